"""The kernel stage's case table: the cases every port runs (CASES, then its own speed and size
cases, then LATER_CASES), those a board gives some of its ports besides (MORE_CASES: ECHO_CASES,
LATE_ECHO_CASES, HELD_ECHO_CASES, UNPLUG_CASES, STOP_CASES), the case table of a port, and the
facts the cases share: the speeds tried on each line, the simulated device's tables the answers
come from, the frames' CRC and the monitor's known stream."""

import dataclasses

STREAM_BYTES = 4096
# Every speed mbrtu offers, tried with stty on each line to show what its driver runs.
SPEEDS = (
    "50 75 110 134 150 200 300 600 1200 1800 2400 4800 9600 19200 38400 57600 115200 230400 "
    "460800 500000 576000 921600 1000000 1152000 1500000 2000000 2500000 3000000 3500000 4000000"
)
# The simulated device's unit and tables, which the answers of CASES come from.
SIM_TABLES = [
    "--unit", "1", "--holding", "0=0x1234,1=0xBEEF", "--input", "0=0x0102,1=0x8080,2=0xFFFF",
    "--coils", "0=1,3=1,9=1",
]
# What the tool says after the Rx line of an exception 02 answer.
REFUSED_ADDRESS = "the device refused the request: exception 02 (illegal data address)"


@dataclasses.dataclass(frozen=True)
class Played:
    """A far end that plays a case's answer in the simulated device's place, to time an echo: the
    adapter's echo of the request at once (ECHO) or none, then the device's answer from AFTER_MS
    after the request has left the line on, each byte once it would be in on the line. The
    emulation hands the request over at once, so the far end waits the request's time on a wire
    besides, as a device hears its last byte only then. With
    LATE_MS, the echo comes whole that long after the request has left the line instead, as an
    adapter that holds what it receives hands it over (a pty port's far end only: a chip's device
    echoes at once, and its hold makes the echo late)."""

    echo: bool
    after_ms: int
    late_ms: int = 0


@dataclasses.dataclass
class Case:
    """One case of the table, run on a port's line (on its fed port for the monitor)."""

    name: str
    kind: str  # send, held, monitor, unplug or stop
    baud: int
    bits: int
    stop: int
    parity: str
    request: str = "-"
    answer: str | None = None  # send: the answer wanted; None: a refusal or no answer
    former: str = "2400"  # the speed and framing stty sets before the case
    config: str = "whole"  # or "address": config.json holds Address only
    refusal: str = ""  # send: the refusal wanted
    named: int | None = None  # a speed refusal: the rate it names as the one the device runs
    status: int = 0  # send, stop: the exit status wanted, where no refusal is
    verdict: str = ""  # send: the line wanted after the Rx line
    played: Played | None = None  # send: the far end plays the answer, with or without an echo
    # Run once the guest's jobs are done, one case at a time, with nothing else running: a case
    # that times the line within a few ms, which the jobs' load on the emulated CPU would blur.
    alone: bool = False


CASES = [
    Case("send-8N1", "send", 9600, 8, 1, "N", "010300000002", "0103041234beef"),
    Case("send-7E2", "send", 19200, 7, 2, "E", "010400000003", "01040601028080ffff"),
    Case("send-8O1", "send", 115200, 8, 1, "O", "01010000000a", "0101020902"),
    Case("exception", "send", 9600, 8, 1, "N", "010300640001", "018302", status=2,
         verdict=REFUSED_ADDRESS),
    # Unit 17 is nobody: the simulated device keeps silent.
    Case("no-answer", "send", 9600, 8, 1, "N", "110300000001", status=3),
]
LATER_CASES = [
    # The defaults, 19200 8E1, over settings unlike them in every flag.
    Case("only-address", "held", 19200, 8, 1, "E", former="2400 cs7 cstopb -parenb parodd",
         config="address"),
    Case("held", "held", 38400, 7, 2, "O", former="2400 cs8 -cstopb -parenb -parodd"),
    Case("monitor", "monitor", 115200, 8, 1, "N"),
]
COLUMNS = ["driver", "send-8N1", "send-7E2", "send-8O1", "exception", "no-answer", "speed", "size",
           "only-address", "held", "monitor"]

# A write of one register, answered with a copy of the request: only time tells that copy from an
# echoing adapter's. At 300 bit/s 8E1 its 8 bytes take 293 ms on the line, and the device's answer
# can begin no sooner than 330 ms after the write began: the emulation's echo comes well inside
# that, the device's answer after it. (At 1200 bit/s, 82.5 ms, a loaded machine's emulation once
# brought the echo later than that.)
WRITE_REGISTER = "010600010003"


def echo_cases(prefix: str, copy_only: str, baud: int, parity: str, late_ms: int = 0,
               alone: bool = False) -> list[Case]:
    """The echo's cases at BAUD 8 PARITY 1, named after PREFIX: the echo (LATE_MS after the
    request has left the line, or at once), then the device's copy or the exception 02, 60, 100
    and 300 ms after the request has left the line; and COPY_ONLY, no echo and the device's copy
    100 ms after it. ALONE: each runs with nothing else running."""
    return [
        *(Case(f"{prefix}-copy-{ms}", "send", baud, 8, 1, parity, WRITE_REGISTER, WRITE_REGISTER,
               played=Played(True, ms, late_ms), alone=alone) for ms in (60, 100, 300)),
        *(Case(f"{prefix}-exception-{ms}", "send", baud, 8, 1, parity, WRITE_REGISTER, "018602",
               status=2, verdict=REFUSED_ADDRESS, played=Played(True, ms, late_ms), alone=alone)
          for ms in (60, 100, 300)),
        # No echo, the device's copy alone: the answer, which the quiet after it ends.
        Case(copy_only, "send", baud, 8, 1, parity, WRITE_REGISTER, WRITE_REGISTER,
             played=Played(False, 100), alone=alone),
    ]


ECHO_CASES = echo_cases("echo", "late-copy", 300, "E")
# An echo handed over late: whole after the frame's time and a character from the write's start,
# where the tool before took a copy for the echo only if it began sooner, yet sooner than the
# frame's time twice, before the device could have sent a whole copy, which the tool now takes for
# the echo. The line is faster than the echo cases' so that a few ms late is past a character, and
# slow enough that the emulation's own delay stays inside the window: at LATE_ECHO_BAUD 8N1 a
# character takes 2.08 ms, the frame 16.7 ms, and the window closes 33.3 ms after the write began,
# 13.7 ms after an echo 3 ms late. Run alone, QEMU's 8250 brought an echo back within 1.2 to 5.5 ms
# of the write and a played chip its own within 3.8 to 5.9 ms of the time it held it; beside the
# guest's other jobs, up to 48 and 44 ms (docs/kernel-stage.md, "Times"): so these cases run alone.
# On a pty port the far end hands the echo over LATE_ECHO_MS after the request has left the line
# (late-echo); on a chip's port the device echoes at once and the chip's hold, which must exceed a
# character, keeps it until the line has been quiet that long (held-echo, on the CH340: 3 ms).
LATE_ECHO_BAUD, LATE_ECHO_MS = 4800, 3
LATE_ECHO_CASES = echo_cases("late-echo", "late-echo-copy-only", LATE_ECHO_BAUD, "N",
                             LATE_ECHO_MS, alone=True)
HELD_ECHO_CASES = echo_cases("held-echo", "held-echo-copy-only", LATE_ECHO_BAUD, "N", alone=True)
# `read` while a USB chip's gadget is unbound from its controller and bound again.
UNPLUG_CASES = [Case("unplug", "unplug", 115200, 8, 1, "E")]
# `send` to unit 17, which nobody is, stopped by SIGTERM about a second into its wait, as a service
# manager or a script's timeout stops it: it ends by the signal, with its Rx line, and puts back
# what it changed.
STOP_CASES = [Case("stop", "stop", 9600, 8, 1, "N", "110300000001", status=128 + 15)]
# The cases a board's `more_cases` gives some of its ports, by name.
MORE_CASES = {"echo": ECHO_CASES, "late-echo": LATE_ECHO_CASES, "held-echo": HELD_ECHO_CASES,
              "unplug": UNPLUG_CASES, "stop": STOP_CASES}


def port_cases(row: dict) -> tuple[list[Case], str]:
    """The case table for a port: the common cases with its own speed case and size case."""
    cases = list(CASES)
    # From 9600 bit/s with 7 data bits, which a refusal must show as kept.
    if "speed_runs" in row:
        rate = row["speed_runs"]
        cases.append(Case("speed", "send", rate, 8, 1, "N", "010300000002", "0103041234beef",
                          former="9600"))
        speed = f"{rate} runs"
    else:
        # The rate the refusal names: what the driver runs instead, 9600 where it keeps the old.
        rate, named = row["speed_refused"], row.get("speed_named", 9600)
        cases.append(Case("speed", "send", rate, 8, 1, "N", "010300000002", former="9600",
                          refusal=f"the device runs at {named} bit/s, not {rate}", named=named))
        speed = f"{rate} refused"
    if "size_refused" in row:
        size, held = row["size_refused"], row["size_held"]
        cases.append(Case("size", "send", 9600, size, 1, "N", "010300000002", former="9600",
                          refusal=f"the device runs {held} data bits, not {size}"))
    cases += LATER_CASES
    cases += [case for group in row["more_cases"] for case in MORE_CASES[group]]
    if "chip" in row:
        # With parity the tool asks input parity checking, for which cp210x turns a genuine
        # part's event insertion on: the stream, every byte value in it, then proves the escaping.
        cases = [dataclasses.replace(c, parity="E") if c.kind == "monitor" else c for c in cases]
    if "former_speed" in row:
        cases = [dataclasses.replace(c, former=" ".join([str(row["former_speed"])]
                                                        + c.former.split()[1:]))
                 if c.former.split()[0] == "2400" else c for c in cases]
    return cases, speed


def with_crc(hex_text: str) -> str:
    """HEX followed by its CRC-16/MODBUS, low byte first, computed bit by bit."""
    crc = 0xFFFF
    for byte in bytes.fromhex(hex_text):
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return f"{hex_text}{crc & 0xFF:02x}{crc >> 8:02x}"


def known_stream() -> bytes:
    """The monitor's bytes: the same every run, every value of a byte among them."""
    x, stream = 2026, bytearray()
    for _ in range(STREAM_BYTES):
        x = (x * 1103515245 + 12345) % 2147483648
        stream.append((x >> 16) & 255)
    return bytes(stream)
