#!/usr/bin/env python3
"""Every list of the speeds mbrtu takes is the tool's own: README's config.json table, the BaudRate
entry of the manual page and the kernel stage's SPEEDS (tests/kernel/cases.py), each in the
tool's order; and where README counts them ("the 30 speeds", "all 30"), the count is theirs.

The speeds the tool takes are asked of the built binary, whose one table of speed codes decides
them, so the check reads none of its sources and follows that table whatever shape its code
takes: the binary is run with a config.json asking each rate the kernel has a speed code for
(Python's termios knows them) and each rate a copy lists, at a device path that does not exist. A
rate it takes fails only at the open; one it does not is refused before, as an unsupported baud
rate.

Usage: speeds_test.py SOURCE_DIR BINARY [--replace OLD NEW]
With --replace, each copy is read with the speed OLD replaced by NEW, and the check must then
fail, naming both in every copy: this shows that it catches a copy that drifts.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import termios

from verdict import verdict


def readme_speeds(source_dir):
    """The speeds of the BaudRate row of README's config.json table."""
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as readme:
        for line in readme:
            if line.startswith("| `BaudRate` |"):
                return [int(n) for n in re.findall(r"\d+", line.split("|")[3])]
    return []


def manual_speeds(source_dir):
    """The speeds the manual page's BaudRate entry says are supported."""
    with open(os.path.join(source_dir, "man", "mbrtu.1.in"), encoding="utf-8") as page:
        entry = page.read().partition("\n.B BaudRate\n")[2].partition("\n.TP")[0]
    listed = re.search(r"Supported:([\d\s]+)\.", entry)
    return [int(n) for n in listed.group(1).split()] if listed else []


def stage_speeds(source_dir):
    sys.path.insert(0, os.path.join(source_dir, "tests", "kernel"))
    import cases

    return [int(n) for n in cases.SPEEDS.split()]


def readme_counts(source_dir):
    """Each count of speeds README states."""
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    return [int(a or b) for a, b in re.findall(r"\bthe (\d+) speeds\b|\ball (\d+)\b", text)]


def takes(binary, rate, scratch):
    """Whether the tool takes RATE: it fails later, at the open, or refuses the rate first."""
    with open(os.path.join(scratch, "config.json"), "w", encoding="utf-8") as config:
        json.dump({"Address": os.path.join(scratch, "absent"), "BaudRate": rate}, config)
    run = subprocess.run([binary, "send", "010300000001"], cwd=scratch, capture_output=True,
                         text=True, timeout=30, check=False)
    if run.returncode == 0:
        raise SystemExit(f"FAILED: the tool opened {scratch}/absent at {rate} bit/s: {run.stdout}")
    return "unsupported baud rate" not in run.stderr


def main():
    args = sys.argv[1:]
    replace = None
    if "--replace" in args:
        at = args.index("--replace")
        replace = (int(args[at + 1]), int(args[at + 2]))
        del args[at : at + 3]
    source_dir, binary = args[0], os.path.abspath(args[1])

    copies = {
        "README.md's config.json table": readme_speeds(source_dir),
        "the manual page's BaudRate": manual_speeds(source_dir),
        "tests/kernel/cases.py's SPEEDS": stage_speeds(source_dir),
    }
    if replace:
        copies = {name: [replace[1] if n == replace[0] else n for n in listed]
                  for name, listed in copies.items()}
    coded = [int(name[1:]) for name in dir(termios) if re.fullmatch(r"B\d+", name)]
    candidates = sorted({n for n in coded if n > 0} | {n for c in copies.values() for n in c})
    with tempfile.TemporaryDirectory() as scratch:
        tools = [rate for rate in candidates if takes(binary, rate, scratch)]

    problems = []
    for name, listed in copies.items():
        if not listed:
            problems.append(f"{name}: no list of speeds found")
        for rate in sorted(set(listed) - set(tools)):
            problems.append(f"{name}: lists {rate}, which the tool refuses")
        for rate in sorted(set(tools) - set(listed)):
            problems.append(f"{name}: lacks {rate}, which the tool takes")
        if set(listed) == set(tools) and listed != tools:
            problems.append(f"{name}: not in the tool's order ({' '.join(map(str, tools))})")
    for count in readme_counts(source_dir):
        if count != len(tools):
            problems.append(f"README.md: counts {count} speeds; the tool takes {len(tools)}")

    drift = None
    if replace:
        drift = [f"{name}: {said} {rate}" for name in copies
                 for said, rate in (("lists", replace[1]), ("lacks", replace[0]))]
    return verdict(problems, "lists of speeds that are not the tool's",
                   f"README, the manual page and the kernel stage list the tool's {len(tools)} "
                   "speeds", drift)


if __name__ == "__main__":
    sys.exit(main())
