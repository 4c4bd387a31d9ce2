"""The tool's table of driver facts (serial/driver_facts.cpp), as tests/driver_facts_print, built
from the same sources as the tool, prints it: read by the checks that hold copies of its facts."""
import json
import subprocess


def load(printer):
    """By driver name, as the kernel gives it: {"wire": bool, "low_latency": bool,
    "hidden": {ASKED: RUNS}}, the hidden bauds as numbers."""
    rows = json.loads(subprocess.run([printer], capture_output=True, text=True,
                                     check=True).stdout)
    return {row["driver"]: {"wire": row["wire"], "low_latency": row["low_latency"],
                            "hidden": {int(asked): runs for asked, runs in row["hidden"].items()}}
            for row in rows}
