"""The tables the kernel stage prints at its end: ports by cases, the ports that run more cases by
those (a table a group), each port's figures and what stty showed, the drivers' notes and the cases run again, and
each board's times."""

from cases import COLUMNS, MORE_CASES, SPEEDS
from drivers import described
from ports import Port, chip_of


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
    # The faster echo cases, named after their group: "late-echo-copy-60" is "copy+60".
    for group in ("late-echo", "held-echo"):
        short |= {f"{group}-copy-{ms}": f"copy+{ms}" for ms in (60, 100, 300)}
        short |= {f"{group}-exception-{ms}": f"exc+{ms}" for ms in (60, 100, 300)}
        short[f"{group}-copy-only"] = "copy only"
    heads = [short.get(c, c) for c in COLUMNS]
    print()
    print(f"{'port':<{width}} " + " ".join(f"{h:<7}" for h in heads))
    for port in ports:
        cells = [verdicts.get((port.target, c), "-") for c in COLUMNS]
        print(f"{label(port):<{width}} " + " ".join(f"{cell:<7}" for cell in cells))
    for group, group_cases in MORE_CASES.items():
        # The cases some ports run besides, a table a group: each cell the verdict and how long
        # send took, or, for the unplugged chip, how long after it was plugged in again read said
        # it was back.
        names = [case.name for case in group_cases]
        more = [port for port in ports if any(c.name in names for c in port.cases)]
        if not more:
            continue
        print()
        print(f"{'port: ' + group:<{width}} " + " ".join(f"{short.get(c, c):<12}" for c in names))
        for port in more:
            got = lambda case, key: boots[port.board].results.get((port.target, case, key), "?")
            cells = []
            for case in names:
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
