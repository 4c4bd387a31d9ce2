"""What the kernel stage knows of drivers and chips: tests/kernel/drivers.toml, each driver and
chip described once (the ports take their facts from it), and the tool's own table of driver
facts (serial/driver_facts.cpp), the rates drivers give their chips unseen among them, as the
built tests/driver_facts_print prints it."""

import functools
import json
import pathlib
import subprocess
import tomllib

ROOT = pathlib.Path(__file__).resolve().parents[2]


@functools.cache
def described() -> dict[str, dict]:
    """drivers.toml: each driver ("driver", by sysfs's BUS/NAME) and chip ("chip", by usb_chip's
    name) described once."""
    return tomllib.loads((ROOT / "tests" / "kernel" / "drivers.toml").read_text())


@functools.cache
def tool_facts(printer: str) -> dict[str, dict]:
    """The tool's table of driver facts, by driver name as the kernel gives it: {"wire": bool,
    "low_latency": bool, "hidden": [{"asked": ASKED, "runs": RUNS, "releases": {RELEASE, ...}}]},
    a hidden rate's releases the bcdDevice of the chips it holds for (none: every chip), read from
    the built table PRINTER."""
    rows = json.loads(subprocess.run([printer], capture_output=True, text=True,
                                     check=True).stdout)
    return {row["driver"]: {"wire": row["wire"], "low_latency": row["low_latency"],
                            "hidden": [{**hidden, "releases": set(hidden["releases"])}
                                       for hidden in row["hidden"]]}
            for row in rows}


def hidden_rates(printer: str, release: int | None = None) -> dict[str, dict[int, int]]:
    """The rates drivers give their chips unseen, of the tool's table: by driver name, the rate
    asked and the one the chip runs; for a chip of RELEASE (its bcdDevice) those that hold for it,
    without one every row."""
    return {driver: {hidden["asked"]: hidden["runs"] for hidden in facts["hidden"]
                     if release is None or not hidden["releases"] or release in hidden["releases"]}
            for driver, facts in tool_facts(printer).items()}
