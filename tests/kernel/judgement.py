"""The kernel stage's judgement: each port's cases held against what the guest reported and the far
end logged (the simulated device's log, or, on a port whose device is in the guest, usb_chip's,
with the line a chip ran), and its driver line against the drivers and chips of drivers.toml and
the tool's table of hidden rates (those that hold for a chip's USB release)."""

import hashlib
import pathlib
import re

from cases import SPEEDS, Case, with_crc
from drivers import hidden_rates
from far_end import device_log
from ports import Port, chip_of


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
    elif case.kind == "stop":
        want("status", str(case.status))
        want("out", f"{settings}|发送命令hex: {with_crc(case.request)}")
        want("err", "Rx: ")
        want_log("")
        if not value("ms").isdigit() or int(value("ms")) >= 5000:
            problems.append(f"took {value('ms')} ms: the signal, not the 5 s wait, is to end it")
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
        problems += chip_latency_problems(port, case, value("log"))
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


def chip_latency_problems(port: Port, case: Case, log: str) -> list[str]:
    """What is wrong with the latency timers the driver gave the chip in CASE, from usb_chip's
    LOG ("latency MS" each time), where the chip's description gives its `latency`: a send that
    took the port (one not refused) has the timer set to `asked` before its request reaches the
    device and to `default` last, the former flag back, a stop signal notwithstanding; any other
    case sets none but `default`, and a refused send ends with `default` if it set any."""
    timer = chip_of(port).get("latency")
    if not timer:
        return []
    entries = [entry.split(" ", 1) for entry in log.split("|") if " " in entry]
    rx = next((i for i, (kind, _) in enumerate(entries) if kind == "rx"), len(entries))
    set_to = [(i, text) for i, (kind, text) in enumerate(entries) if kind == "latency"]
    told = ", ".join(text for _, text in set_to) or "none"
    asked, default = str(timer["asked"]), str(timer["default"])
    problems = []
    if case.kind in ("send", "stop") and not case.refusal:
        if not any(i < rx and text == asked for i, text in set_to):
            problems.append(f"the chip's latency timer was not set to {asked} ms before the "
                            f"request (set: {told})")
        if not set_to or set_to[-1][1] != default:
            problems.append(f"the chip's latency timer was not set back to {default} ms last "
                            f"(set: {told})")
    elif case.refusal:
        if set_to and set_to[-1][1] != default:
            problems.append(f"the chip's latency timer was left at {set_to[-1][1]} ms by a "
                            f"refused send, not {default} (set: {told})")
    elif any(text != default for _, text in set_to):
        problems.append(f"the chip's latency timer was set to other than {default} ms in a "
                        f"case that asks none (set: {told})")
    return problems


def chip_speed_problems(port: Port, swept: str, hidden: dict[str, dict[int, int]]) -> list[str]:
    """The guest's sweep of every speed ("ASKED:SHOWN:CHIP ...": termios shows SHOWN, the chip
    was given CHIP) held against the tool's table of hidden rates (HIDDEN, by driver) for the
    port's driver: where the chip ran more than 2 % from what termios shows, each row of the table
    as it says, and no other."""
    words = [word.split(":") for word in swept.split()]
    if any(len(word) != 3 for word in words) or [w[0] for w in words] != SPEEDS.split():
        return [f'the chip\'s speeds were not reported whole: "{swept}"']
    off = {int(asked): (shown, ran) for asked, shown, ran in words
           if not ran.isdigit() or not shown.isdigit() or not near(int(ran), int(shown))}
    table = hidden.get(port.driver.split("/")[-1], {})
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


def driver_problems(port: Port, got: dict[str, str], printer: str) -> list[str]:
    """What is wrong with the port's driver line; a chip's sweep held to the hidden rates of the
    tool's table (as PRINTER prints it) that hold for the chip's USB release, which the guest
    read from sysfs as the driver did."""
    if not got:
        return ["the guest reported nothing"]
    problems = []
    if got.get("line") != port.driver:
        line = got.get("line", "(none)")
        problems.append(f'the line\'s driver is "{line}", want "{port.driver}"')
    if got.get("feed", "no ").startswith("no "):
        problems.append(f'the fed port has no driver: "{got.get("feed", "(none)")}"')
    if port.chip:
        release = got.get("release", "")
        if re.fullmatch(r"[0-9a-f]{4}", release):
            problems += chip_speed_problems(port, got.get("chip", "(none)"),
                                            hidden_rates(printer, int(release, 16)))
        else:
            problems.append(f'the chip\'s USB release was not reported: "{release}"')
    return problems


def judge(ports: list[Port], boots: dict, stream: bytes, work: pathlib.Path,
          printer: str) -> tuple[dict, list[str]]:
    """Each port's verdict by case ("pass" or "FAIL", by (target, case)), and every failure, from
    the boots' records (guest.Boot, by board), the device logs in WORK and the tool's table of
    driver facts as PRINTER prints it."""
    verdicts, failures = {}, []
    for port in ports:
        record = boots[port.board]
        got = lambda case: {k: v for (t, c, k), v in record.results.items()
                            if t == port.target and c == case}
        judged = [("driver", driver_problems(port, got("driver"), printer))]
        judged += [(c.name, problems_of(port, c, got(c.name), stream, work)) for c in port.cases]
        for case, problems in judged:
            verdicts[(port.target, case)] = "FAIL" if problems else "pass"
            failures += [f"{case} on {port.target}: {problem}" for problem in problems]
    return verdicts, failures
