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
