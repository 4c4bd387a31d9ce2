"""What the kernel stage knows of drivers and chips: tests/kernel/drivers.toml, each driver and
chip described once (the ports take their facts from it), and the tool's own table of the rates
drivers give their chips unseen, read from its sources."""

import functools
import pathlib
import re
import tomllib

from processes import StageError

ROOT = pathlib.Path(__file__).resolve().parents[2]


@functools.cache
def described() -> dict[str, dict]:
    """drivers.toml: each driver ("driver", by sysfs's BUS/NAME) and chip ("chip", by usb_chip's
    name) described once."""
    return tomllib.loads((ROOT / "tests" / "kernel" / "drivers.toml").read_text())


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
