"""The kernel stage's cases and their judgement: each board's ports, its rows of boards.toml and
a port per chip it names, with their drivers' and chips' facts from drivers.toml; the case table
every port runs (CASES, with each port's own speed and size case); what the guest is given to carry
them out (/etc/cases and /etc/stage.conf, read by init.sh), the simulated device's tables the
answers come from, the judgement of what the guest reports and the device logs (on a USB chip's
port, usb_chip's log, with the line the chip ran), and the tables printed at the end."""

import dataclasses
import functools
import hashlib
import pathlib
import re
import sys
import tomllib

from processes import StageError

ROOT = pathlib.Path(__file__).resolve().parents[2]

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
    adapter's echo of the request at once (ECHO) or none, then the device's answer AFTER_MS after
    the request has left the line. The emulation hands the request over at once, so the far end
    waits the request's time on a wire besides, as a device hears its last byte only then."""

    echo: bool
    after_ms: int


@dataclasses.dataclass
class Case:
    """One case of the table, run on a port's line (on its fed port for the monitor)."""

    name: str
    kind: str  # send, held or monitor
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
    status: int = 0  # send: the exit status wanted, where no refusal is
    verdict: str = ""  # send: the line wanted after the Rx line
    played: Played | None = None  # send: the far end plays the answer, with or without an echo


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
ECHO_CASES = [
    *(Case(f"echo-copy-{ms}", "send", 300, 8, 1, "E", WRITE_REGISTER, WRITE_REGISTER,
           played=Played(True, ms)) for ms in (60, 100, 300)),
    *(Case(f"echo-exception-{ms}", "send", 300, 8, 1, "E", WRITE_REGISTER, "018602", status=2,
           verdict=REFUSED_ADDRESS, played=Played(True, ms)) for ms in (60, 100, 300)),
    # No echo, the device's copy alone: the answer, which the quiet after it ends.
    Case("late-copy", "send", 300, 8, 1, "E", WRITE_REGISTER, WRITE_REGISTER,
         played=Played(False, 100)),
]
# `read` while a USB chip's gadget is unbound from its controller and bound again.
UNPLUG_CASES = [Case("unplug", "unplug", 115200, 8, 1, "E")]
# The cases a board's `more_cases` gives some of its ports, by name.
MORE_CASES = {"echo": ECHO_CASES, "unplug": UNPLUG_CASES}
MORE_COLUMNS = [case.name for cases in MORE_CASES.values() for case in cases]


@dataclasses.dataclass
class Port:
    """One port of a board with one binary: a column of cases."""

    board: str
    title: str
    line: str
    feed: str
    driver: str
    binary: str
    cases: list[Case]
    speed: str  # what the speed case is, for the tables
    chip: str | None = None  # the USB chip usb_chip plays on this port, if any
    guest_device: bool = False  # its device is usb_chip's in the guest, which reports its log

    @property
    def target(self) -> str:
        return f"{self.board}-{self.line}-{self.binary}"


# A port's speed and size cases, from its row of boards.toml or its driver's description.
PORT_FACTS = ("speed_refused", "speed_named", "speed_runs", "size_refused", "size_held",
              "former_speed")


@functools.cache
def described() -> dict[str, dict]:
    """drivers.toml: each driver ("driver", by sysfs's BUS/NAME) and chip ("chip", by usb_chip's
    name) described once."""
    return tomllib.loads((ROOT / "tests" / "kernel" / "drivers.toml").read_text())


def chip_of(port: Port) -> dict:
    return described()["chip"][port.chip]


def port_rows(board: dict) -> list[dict]:
    """The board's port rows, each with its driver's facts and the groups of MORE_CASES the board
    gives it: those it writes out, then one per chip it names, run by the board's chips_binary."""
    drivers, chips = described()["driver"], described()["chip"]
    unknown = set(board.get("chips", [])) - set(chips)
    if unknown:
        raise StageError(f"{board['name']}: no chip {', '.join(sorted(unknown))} in drivers.toml")
    rows = board.get("port", []) + [
        {"line": chip, "feed": chip, "chip": chip, "driver": chips[chip]["driver"],
         "binaries": [board["chips_binary"]]} for chip in board.get("chips", [])]
    more = board.get("more_cases", {})
    strangers = sorted(set(more) - {row["line"] for row in rows})
    if strangers:
        raise StageError(f"{board['name']}: more_cases for {', '.join(strangers)}, none of its "
                         "ports")
    for line, groups in more.items():
        for group in groups:
            if group not in MORE_CASES:
                raise StageError(f"{board['name']} {line}: no cases {group}; the cases: "
                                 + ", ".join(MORE_CASES))
        # Unplugging is unbinding the chip's gadget from its controller.
        if "unplug" in groups and line not in board.get("chips", []):
            raise StageError(f"{board['name']} {line}: only a chip's port can be unplugged")
    rows = [row | {"more_cases": more.get(row["line"], [])} for row in rows]
    expanded = []
    for row in rows:
        if row["driver"] not in drivers:
            raise StageError(f"{board['name']} {row['line']}: no driver {row['driver']} in "
                             "drivers.toml")
        facts = {key: value for key, value in drivers[row["driver"]].items() if key in PORT_FACTS}
        twice = sorted(set(facts) & set(row))
        if twice:
            raise StageError(f"{board['name']} {row['line']}: {', '.join(twice)} told both in "
                             f"boards.toml and by {row['driver']} in drivers.toml")
        expanded.append(row | facts)
    return expanded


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


def ports_of(board: dict) -> list[Port]:
    ports = []
    for row in port_rows(board):
        if ("chip" in row or row.get("device") == "guest") and len(row["binaries"]) != 1:
            # Its device, log and fed stream are the guest's one usb_chip's: one job at a time.
            raise StageError(f"{board['name']} {row['line']}: a port whose device is in the "
                             "guest runs one binary")
        cases, speed = port_cases(row)
        for binary in row["binaries"]:
            ports.append(Port(board["name"], board["title"], row["line"], row["feed"],
                              row["driver"], binary, cases, speed, row.get("chip"),
                              "chip" in row or row.get("device") == "guest"))
    return ports


def case_lines(ports: list[Port]) -> str:
    """/etc/cases for the guest (its format is in init/cases.sh)."""
    lines = []
    for port in ports:
        lines.append(f"driver {port.target} {port.line} {port.feed}")
        for case in port.cases:
            dev = port.feed if case.kind == "monitor" else port.line
            lines.append(
                f"{case.kind} {port.target} /bin/mbrtu-{port.binary} {dev} {case.name} "
                f"{case.config} {case.baud} {case.bits} {case.stop} {case.parity} {case.request} "
                f"{play_word(case)} {case.former}"
            )
    return "\n".join(lines) + "\n"


def play_word(case: Case) -> str:
    """What a case's far end plays, as the players take it (init/cases.sh's PLAY):
    "echo,AFTER_MS,HEX" or "no-echo,AFTER_MS,HEX", AFTER_MS counted from when the request came, HEX
    the answer with its CRC; "-" where the device answers itself."""
    if not case.played:
        return "-"
    echo = "echo" if case.played.echo else "no-echo"
    bits = 1 + case.bits + (case.parity != "N") + case.stop  # a character on the wire
    on_the_wire_ms = round(len(with_crc(case.request)) // 2 * bits * 1000 / case.baud)
    return f"{echo},{on_the_wire_ms + case.played.after_ms},{with_crc(case.answer)}"


def guest_files(board: dict, ports: list[Port], jobs_limit: int) -> dict[str, tuple[int, bytes]]:
    """/etc/stage.conf, /etc/cases and the stream the chips' device feeds, for the board's guest
    (its shell reads them); its jobs report what they have once it has been up JOBS_LIMIT s."""
    conf = (f"MODULES='{' '.join(board.get('modules', []))}'\n"
            f"JOBS_LIMIT={jobs_limit}\n"
            f"GADGETS='{' '.join(board.get('gadgets', {}).values())}'\n"
            f"CHIPS='{' '.join(board.get('chips', []))}'\n"
            f"DEVICE_TABLES='{' '.join(SIM_TABLES)}'\n"
            f"STREAM_BYTES={STREAM_BYTES}\nSPEEDS='{SPEEDS}'\n")
    return {"etc/stage.conf": (0o644, conf.encode()),
            "etc/cases": (0o644, case_lines(ports).encode()),
            "etc/stream.bin": (0o644, known_stream())}


def far_end(modbus_sim: pathlib.Path, framing: list[str], play: str) -> list[str]:
    """The program and options that serve a pty port's far end for a case the guest asked for in
    FRAMING (BAUD PARITY BITS STOP), given what it plays (PLAY, a play_word): the simulated device
    in that framing with the tables the answers come from, or played_device.py; either takes the
    options --device PTY --log FILE after these, and says "ready"."""
    if play != "-":
        return [sys.executable, str(ROOT / "tests" / "kernel" / "played_device.py"), play]
    baud, parity, bits, stop_bits = framing
    return [str(modbus_sim), "--baud", baud, "--parity", parity, "--data-bits", bits,
            "--stop-bits", stop_bits, *SIM_TABLES]


def device_log(work: pathlib.Path, target: str, case: str) -> pathlib.Path:
    """Where the simulated device logs the frames of a case."""
    return work / f"{target}-{case}.sim"


## Judging what the guest reported.


def with_crc(hex_text: str) -> str:
    """HEX followed by its CRC-16/MODBUS, low byte first, computed bit by bit."""
    crc = 0xFFFF
    for byte in bytes.fromhex(hex_text):
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return f"{hex_text}{crc & 0xFF:02x}{crc >> 8:02x}"


# The raw mode the tool sets, as busybox stty -a shows it; the guest sets each otherwise before
# the case but -ignbrk, -parmrk and -igncr.
RAW_WORDS = ["-ignbrk", "-brkint", "-parmrk", "-istrip", "-inlcr", "-igncr", "-icrnl", "-ixon",
             "-ixoff", "-opost", "-isig", "-icanon", "-iexten", "-echo", "min = 0", "time = 0"]


def framing_words(case: Case) -> list[str]:
    return [f"speed {case.baud}", f"cs{case.bits}", "cstopb" if case.stop == 2 else "-cstopb",
            "-parenb" if case.parity == "N" else "parenb",
            "parodd" if case.parity == "O" else "-parodd", "inpck" if case.parity != "N" else "",
            "cread", "clocal", "-crtscts", "-hupcl"]


def problems_of(port: Port, case: Case, got: dict[str, str], stream: bytes,
                work: pathlib.Path) -> list[str]:
    """What is wrong with CASE on PORT, given the guest's results and the device's log."""
    if not got:
        return ["the guest reported nothing"]
    problems = []
    value = lambda key: got.get(key, "(none)")

    def want(key: str, wanted: str) -> None:
        if value(key) != wanted:
            problems.append(f'{key} is "{value(key)}", want "{wanted}"')

    def want_words(key: str, words: list[str]) -> None:
        flat = " " + re.sub(r"[ ;]+", " ", value(key)) + " "
        for word in filter(None, words):
            if f" {word} " not in flat:
                problems.append(f'{key} lacks "{word}": {value(key)}')

    def want_log(wanted: str) -> None:
        log = device_log(work, port.target, case.name)
        if port.guest_device and "log" not in got:
            logged = "(the device's log was not reported)"
        elif port.guest_device:
            logged = "|".join(e for e in value("log").split("|") if e[:3] in ("rx ", "tx "))
        elif log.exists():
            logged = "|".join(log.read_text().split("\n")[:-1])
        else:
            logged = "(no device ran)"
        if logged != wanted:
            problems.append(f'the device logged "{logged}", want "{wanted}"')

    dev = port.feed if case.kind == "monitor" else port.line
    settings = f"{{ /dev/{dev} {case.baud} {case.bits} {case.stop} {case.parity}}}"
    if case.kind == "send":
        frame = with_crc(case.request)
        if case.refusal:
            want("status", "1")
            want("out", settings)
            want("err", f"serial: could not set setting: {case.refusal}")
        else:
            want("status", str(case.status))
            want("out", f"{settings}|发送命令hex: {frame}")
        if case.answer:
            echo = frame if case.played and case.played.echo else ""
            want("err", "|".join(filter(None, [f"Rx: {echo}{with_crc(case.answer)}",
                                                case.verdict])))
            want_log(f"rx {frame}|tx {with_crc(case.answer)}")
        elif not case.refusal:
            want("err", "serial: timeout|Rx: ")
            if not value("ms").isdigit() or int(value("ms")) < 5000:
                problems.append(f"gave up after {value('ms')} ms, before 5 s")
        if not case.answer:
            want_log("")
        if case.played and (not value("ms").isdigit() or int(value("ms")) >= 5000):
            problems.append(f"took {value('ms')} ms: the answer, not the 5 s wait, is to end it")
        if value("before") == "(none)" or value("before") != value("after"):
            problems.append(f'settings before "{value("before")}", after "{value("after")}"')
    elif case.kind == "held":
        want("out", "{ /dev/%s 0 0 0 }" % dev if case.config == "address" else settings)
        want_words("held", framing_words(case) + RAW_WORDS)
        want_log("")
    elif case.kind == "monitor":
        want("out", settings)
        want("bytes", str(len(stream)))
        want("sha256", hashlib.sha256(stream.hex().encode()).hexdigest())
        want("others", "0")
    elif case.kind == "unplug":
        want("out", settings)
        gone = value("gone").split("|")
        if len(gone) != 1 or not re.fullmatch(
                r"read: the device is gone \(.+\); opening it again every 5 s", gone[0]):
            problems.append(f'the gone lines are "{value("gone")}", want one')
        want("back", "read: the device is back")
        # The stream, fed before and after; fed while the chip was away, it reached no one.
        for part in ("before", "after"):
            want(f"{part}_bytes", str(len(stream)))
            want(f"{part}_sha256", hashlib.sha256(stream.hex().encode()).hexdigest())
        fed = [text for kind, _, text in (e.partition(" ") for e in value("log").split("|"))
               if kind == "fed"]
        if fed != [str(len(stream)), "0", str(len(stream))]:
            problems.append(f"the chip's feeds reached the host with {', '.join(fed) or 'no'} "
                            f"bytes, want {len(stream)}, 0 while unplugged, {len(stream)}")
        want("others", "0")
    if port.chip:
        problems += chip_line_problems(port, case, value("log"))
    return problems


def near(ran: int, wanted: int) -> bool:
    """RAN within 2 % of WANTED: what a UART at the other end takes."""
    return abs(ran - wanted) * 50 <= wanted


def chip_line_problems(port: Port, case: Case, log: str) -> list[str]:
    """What is wrong with the line a chip ran in CASE, from usb_chip's LOG: for a request the
    device answered, the line set before it; for a refusal, the rate it names among those the
    chip was given; for `read`, the last one set before the guest stopped it (the log's "stop"),
    which puts the former settings back, and through an unplug, after the chip came back as it
    powers up (the log's last "plug out"); for a request nobody answers, which puts the former
    settings back, any one set.
    The speed within 2 %, the framing equal, or the framing its description says it runs whatever
    is asked. In the parity-checked read, the chip's event insertion as its description says."""
    entries = [entry.split(" ", 1) for entry in log.split("|") if " " in entry]
    if case.kind == "unplug":
        unplugged = [i for i, entry in enumerate(entries) if entry == ["plug", "out"]]
        if not unplugged:
            return [f"the chip was never unplugged: {log}"]
        entries = entries[unplugged[-1] + 1:]
    stopped = next((i for i, (kind, _) in enumerate(entries) if kind == "stop"), len(entries))
    lines = [(i, text) for i, (kind, text) in enumerate(entries[:stopped]) if kind == "line"]
    if not lines:
        return [f"the chip was given no line setting: {log}"]
    framing = chip_of(port).get("framing", f"{case.bits} {case.parity} {case.stop}")
    speed = case.named if case.refusal else case.baud
    if speed is None:
        return []  # a refusal of another setting: the line is the former one's
    fits = lambda text: near(int(text.split()[0]), speed) and (
        bool(case.refusal) or text.split(" ", 1)[1] == framing)
    problems = []
    # Parity asks input parity checking.
    if case.kind in ("monitor", "unplug") and case.parity != "N":
        inserts = any(kind == "events" and text != "off" for kind, text in entries)
        if inserts != chip_of(port).get("events", False):
            problems.append("the chip " + ("inserted" if inserts else "did not insert")
                            + " events in the parity-checked read")
    rx = next((i for i, (kind, _) in enumerate(entries) if kind == "rx"), None)
    if rx is not None:
        ran = [text for i, text in lines if i < rx]
        judged, where = ran[-1:], "for the request"
    elif case.kind in ("held", "monitor", "unplug"):
        judged, where = [lines[-1][1]], "while read ran"
    else:
        judged, where = [text for _, text in lines], "in the case"
    if not any(fits(text) for text in judged):
        problems.append(f'the chip ran "{"|".join(judged) or "(nothing)"}" {where}, want {speed} '
                        f'bit/s within 2 %' + ("" if case.refusal else f', "{framing}"'))
    return problems


@functools.cache
def hidden_rates() -> dict[str, dict[int, int]]:
    """The tool's own table of the rates drivers give their chips unseen: by driver, the rate
    asked and the one the chip runs. Its rows are read by their values, {"DRIVER", ASKED, RUNS},
    the only rows of that shape in serial/'s sources, whatever the table and its file are called."""
    sources = sorted(path for path in (ROOT / "serial").iterdir() if path.suffix in (".cpp", ".h"))
    rows = [row for source in sources
            for row in re.findall(r'\{"([\w-]+)", (\d+), (\d+)\}', source.read_text())]
    if not rows:
        raise StageError('no rows {"DRIVER", ASKED, RUNS} of the tool\'s table of hidden rates '
                         "found in serial/")
    table: dict[str, dict[int, int]] = {}
    for driver, asked, runs in rows:
        table.setdefault(driver, {})[int(asked)] = int(runs)
    return table


def chip_speed_problems(port: Port, swept: str) -> list[str]:
    """The guest's sweep of every speed ("ASKED:SHOWN:CHIP ...": termios shows SHOWN, the chip
    was given CHIP) held against the tool's table for the port's driver: where the chip ran more
    than 2 % from what termios shows, each row of the table as it says, and no other."""
    words = [word.split(":") for word in swept.split()]
    if any(len(word) != 3 for word in words) or [w[0] for w in words] != SPEEDS.split():
        return [f'the chip\'s speeds were not reported whole: "{swept}"']
    off = {int(asked): (shown, ran) for asked, shown, ran in words
           if not ran.isdigit() or not shown.isdigit() or not near(int(ran), int(shown))}
    table = hidden_rates().get(port.driver.split("/")[-1], {})
    problems = []
    for asked, runs in table.items():
        shown, ran = off.get(asked, ("", ""))
        if not ran.isdigit() or not near(int(ran), runs):
            problems.append(f"asked {asked}, the chip ran {ran or 'what termios shows'}; the "
                            f"tool's table says {runs}")
    for asked in sorted(set(off) - set(table)):
        shown, ran = off[asked]
        problems.append(f"asked {asked}, termios shows {shown}, the chip ran {ran or 'nothing'}: "
                        f"more than 2 % off, and the tool's table has no row for it")
    ran_at = {int(asked): ran for asked, _, ran in words}
    rates = {int(asked): rate for asked, rate in chip_of(port).get("rates", {}).items()}
    for asked, rate in rates.items():
        if ran_at.get(asked) != str(rate):
            problems.append(f"asked {asked}, the chip ran {ran_at.get(asked) or 'nothing'}, not "
                            f"{rate}: the driver did not take it for a {port.chip}")
    return problems


def driver_problems(port: Port, got: dict[str, str]) -> list[str]:
    if not got:
        return ["the guest reported nothing"]
    problems = []
    if got.get("line") != port.driver:
        line = got.get("line", "(none)")
        problems.append(f'the line\'s driver is "{line}", want "{port.driver}"')
    if got.get("feed", "no ").startswith("no "):
        problems.append(f'the fed port has no driver: "{got.get("feed", "(none)")}"')
    if port.chip:
        problems += chip_speed_problems(port, got.get("chip", "(none)"))
    return problems


## The stream the monitor case is fed, and the tables at the end.


def known_stream() -> bytes:
    """The monitor's bytes: the same every run, every value of a byte among them."""
    x, stream = 2026, bytearray()
    for _ in range(STREAM_BYTES):
        x = (x * 1103515245 + 12345) % 2147483648
        stream.append((x >> 16) & 255)
    return bytes(stream)


def speeds_shown(pairs: str) -> str:
    """What stty showed after each speed, from the guest's "ASKED:SHOWN ..." where it differed."""
    if any(":" not in pair for pair in pairs.split()):
        return pairs  # not reported
    shown = dict(pair.split(":") for pair in pairs.split())
    if not shown:
        return "every speed as asked"
    speeds = SPEEDS.split()
    first = min(speeds.index(asked) for asked in shown)
    if set(shown.values()) == {"9600"} and set(shown) == set(speeds[first:]):
        return f"9600 kept from {speeds[first]} up"
    return " ".join(f"{asked} shows {held}" for asked, held in shown.items())


def judge(ports: list[Port], boots: dict, stream: bytes,
          work: pathlib.Path) -> tuple[dict, list[str]]:
    """Each port's verdict by case ("pass" or "FAIL", by (target, case)), and every failure, from
    the boots' records (guest.Boot, by board) and the device logs in WORK."""
    verdicts, failures = {}, []
    for port in ports:
        record = boots[port.board]
        got = lambda case: {k: v for (t, c, k), v in record.results.items()
                            if t == port.target and c == case}
        judged = [("driver", driver_problems(port, got("driver")))]
        judged += [(c.name, problems_of(port, c, got(c.name), stream, work)) for c in port.cases]
        for case, problems in judged:
            verdicts[(port.target, case)] = "FAIL" if problems else "pass"
            failures += [f"{case} on {port.target}: {problem}" for problem in problems]
    return verdicts, failures


def print_tables(ports: list[Port], boots: dict, verdicts: dict) -> None:
    """Ports by cases, the ports that run more cases by those, each port's figures, and each
    board's times (BOOTS: guest.Boot by board)."""
    label = lambda p: f"{p.title}: {p.line} {p.driver}, {p.binary}"
    width = max(len(label(p)) for p in ports)
    short = {"send-8N1": "8N1", "send-7E2": "7E2", "send-8O1": "8O1", "exception": "exc",
             "no-answer": "silent", "only-address": "address", "monitor": "read",
             "echo-copy-60": "echo+60", "echo-copy-100": "echo+100", "echo-copy-300": "echo+300",
             "echo-exception-60": "echo+exc60", "echo-exception-100": "echo+exc100",
             "echo-exception-300": "echo+exc300", "late-copy": "late copy", "unplug": "unplug"}
    heads = [short.get(c, c) for c in COLUMNS]
    print()
    print(f"{'port':<{width}} " + " ".join(f"{h:<7}" for h in heads))
    for port in ports:
        cells = [verdicts.get((port.target, c), "-") for c in COLUMNS]
        print(f"{label(port):<{width}} " + " ".join(f"{cell:<7}" for cell in cells))
    more = [port for port in ports if any(c.name in MORE_COLUMNS for c in port.cases)]
    if more:
        # The cases some ports run besides: each cell the verdict and how long send took, or, for
        # the unplugged chip, how long after it was plugged in again read said it was back.
        print()
        print(f"{'port':<{width}} " + " ".join(f"{short.get(c, c):<12}" for c in MORE_COLUMNS))
        for port in more:
            got = lambda case, key: boots[port.board].results.get((port.target, case, key), "?")
            cells = []
            for case in MORE_COLUMNS:
                if (port.target, case) not in verdicts:
                    cells.append("-")
                elif case == "unplug":
                    back = got(case, "back_ms")
                    back = f"{int(back) / 1000:.1f} s" if back.isdigit() else back
                    cells.append(f"{verdicts[(port.target, case)]} {back}")
                else:
                    cells.append(f"{verdicts[(port.target, case)]} {got(case, 'ms')} ms")
            print(f"{label(port):<{width}} " + " ".join(f"{cell:<12}" for cell in cells))
    print()
    print(f"{'port':<{width}} {'speed case':<16} {'silent (ms)':>11} {'read batches':>12}  stty")
    for port in ports:
        got = lambda case, key: boots[port.board].results.get((port.target, case, key), "?")
        print(f"{label(port):<{width}} {port.speed:<16} {got('no-answer', 'ms'):>11} "
              f"{got('monitor', 'batches'):>12}  {speeds_shown(got('driver', 'speeds'))}")
    # Once a driver, whichever ports and binaries ran it.
    notes = lambda p: described()["driver"][p.driver].get("notes", {})
    noted = dict.fromkeys(f"{p.driver}, {case}: {why}"
                          for p in ports for case, why in notes(p).items())
    noted |= dict.fromkeys(f"{p.chip} on {p.driver}: {chip_of(p)['framing_note']}"
                           for p in ports if p.chip and "framing_note" in chip_of(p))
    # The guest runs a chip's case again when its driver gave up on a request to the chip.
    again = [f"{target} {case}" for record in boots.values()
             for (target, case, key) in record.results if key == "again"]
    if again:
        noted[f"run again after the driver lost a request to the chip: {', '.join(again)}"] = None
    if noted:
        print()
        print("\n".join(noted))
    print()
    print(f"{'board':<12} {'kernel':<16} {'boot (s)':>8} {'cases (s)':>9} {'in all (s)':>10}")
    seconds = lambda s: "?" if s is None else f"{s:.1f}"
    for record in boots.values():
        print(f"{record.name:<12} {record.kernel:<16} {seconds(record.boot_s):>8} "
              f"{seconds(record.cases_s):>9} {seconds(record.whole_s):>10}")
