"""The boards' ports: each board's rows of boards.toml, and a port per chip it names, expanded with
their drivers' facts from drivers.toml into ports, one per binary, each with its case table."""

import dataclasses

from cases import MORE_CASES, Case, port_cases
from drivers import described
from processes import StageError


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


def chip_of(port: Port) -> dict:
    """What drivers.toml says of the port's chip."""
    return described()["chip"][port.chip]


# A port's speed and size cases, from its row of boards.toml or its driver's description.
PORT_FACTS = ("speed_refused", "speed_named", "speed_runs", "size_refused", "size_held",
              "former_speed")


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
    in_guest = {row["line"] for row in rows if "chip" in row or row.get("device") == "guest"}
    for line, groups in more.items():
        for group in groups:
            if group not in MORE_CASES:
                raise StageError(f"{board['name']} {line}: no cases {group}; the cases: "
                                 + ", ".join(MORE_CASES))
        # Unplugging is unbinding the chip's gadget from its controller.
        if "unplug" in groups and line not in board.get("chips", []):
            raise StageError(f"{board['name']} {line}: only a chip's port can be unplugged")
        group_cases = [case for group in groups for case in MORE_CASES[group]]
        if line in in_guest and any(c.played and c.played.late_ms for c in group_cases):
            raise StageError(f"{board['name']} {line}: usb_chip's device echoes at once; a late "
                             "echo is played by a pty port's far end (a chip's hold makes its "
                             "echo late: held-echo)")
        # The chip's echo is late only if the chip keeps holding it from one character to the next.
        if "held-echo" in groups:
            hold_ms = chips.get(line, {}).get("hold_ms", 0)
            for case in MORE_CASES["held-echo"]:
                character_ms = (1 + case.bits + (case.parity != "N") + case.stop) * 1000 / case.baud
                if hold_ms <= character_ms:
                    raise StageError(f"{board['name']} {line}: held-echo needs a chip whose hold "
                                     f"exceeds a character at {case.baud} bit/s "
                                     f"({character_ms:.2f} ms), not {hold_ms} ms")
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
