#!/usr/bin/env python3
"""Three facts that the pages repeat from their one home, held to it.

packages: docs/development.md's table of purposes ("Set-up") gives for each purpose of
  scripts/install-deps.sh the packages and purposes it needs, as `install-deps.sh --list` prints
  them. A cell names a purpose it takes in by the purpose's name, a package by its own; words in
  parentheses are notes.
stages: docs/development.md's numbered list under "The test command" names, in order, the stages
  that scripts/test.sh begins with `stage NAME`, as "N. `NAME`: ...".
sizes: README's install table gives for each build with a limit in
  tests/scripts/binary_size_limits.txt "`build/BUILD/mbrtu` (at most LIMIT)", and no size for
  another build; README, docs/development.md and docs/packaging.md state no size in bytes (a
  measured size goes stale with the next change).

Usage: docs_packages_stages_sizes_test.py SOURCE_DIR CHECK [--drift]
CHECK is packages, stages or sizes. With --drift the check runs on pages changed to differ from
the home (a package left out of a row; a stage left out of the list; a limit changed and a size
in bytes added) and must then fail, naming each drift: this shows that it catches them.
"""
import os
import re
import subprocess
import sys

DEV = "docs/development.md"
README = "README.md"
PAGES = (README, DEV, "docs/packaging.md")
LIMITS = "tests/scripts/binary_size_limits.txt"


def section(text, heading):
    """The part of `text` from the line `heading` to the next heading of its level or above."""
    start = text.index(heading + "\n")
    level = heading.split(" ")[0]
    end = re.compile(r"^#{1,%d} " % len(level), re.M).search(text, start + len(heading))
    return text[start : end.start() if end else len(text)]


# packages


def purposes_of(source):
    """install-deps.sh's data: each purpose and what it needs ("@NAME" for a purpose)."""
    run = subprocess.run(["bash", os.path.join(source, "scripts/install-deps.sh"), "--list"],
                         capture_output=True, text=True)
    if run.returncode != 0 or not run.stdout:
        raise SystemExit(f"FAILED: install-deps.sh --list ended with status {run.returncode}: "
                         f"{run.stderr.strip()}")
    return {purpose: needs.split() for purpose, needs in
            (line.split(":", 1) for line in run.stdout.splitlines())}


def table_rows(page):
    """The table of purposes: (line, purpose, its cell of needs) for each row."""
    table = section(page, "## Set-up: the packages per purpose")
    return [(m[0], m[1], m[2]) for m in
            re.finditer(r"^\| `([\w-]+)` \| [^|\n]* \| ([^|\n]*) \|$", table, re.M)]


def words_of(cell):
    return [word for word in re.split(r"[,\s]+", re.sub(r"\([^()]*\)", " ", cell).replace("`", ""))
            if word]


def name(item):
    return f"the purpose `{item[1:]}`" if item.startswith("@") else f"the package `{item}`"


def check_packages(source, pages):
    data = purposes_of(source)
    rows = {purpose: words_of(cell) for _, purpose, cell in table_rows(pages[DEV])}
    faults = []
    for purpose in sorted(set(data) | set(rows)):
        if purpose not in rows:
            faults.append(f"{DEV} has no row for the purpose `{purpose}` of install-deps.sh")
            continue
        if purpose not in data:
            faults.append(f"{DEV} has a row for `{purpose}`, which install-deps.sh does not know")
            continue
        listed = {"@" + word if word in data else word for word in rows[purpose]}
        needed = set(data[purpose])
        faults += [f"{DEV}, purpose `{purpose}`: {name(item)} is not in install-deps.sh's data"
                   for item in sorted(listed - needed)]
        faults += [f"{DEV}, purpose `{purpose}`: {name(item)}, which install-deps.sh installs, "
                   "is missing" for item in sorted(needed - listed)]
    return faults


def drift_packages(source, pages):
    """The last package of the first row that names one, left out."""
    data = purposes_of(source)
    for line, purpose, cell in table_rows(pages[DEV]):
        packages = [word for word in words_of(cell) if word not in data]
        if packages:
            cut = re.sub(r"(?<![\w-])%s(?![\w-])" % re.escape(packages[-1]), "", cell, count=1)
            pages[DEV] = pages[DEV].replace(line, line.replace(cell, cut))
            return [f"purpose `{purpose}`: the package `{packages[-1]}`"]
    raise RuntimeError(f"no row of {DEV} names a package to leave out")


# stages


def run_stages(source):
    with open(os.path.join(source, "scripts/test.sh"), encoding="utf-8") as script:
        return re.findall(r"^\s*stage ([\w-]+)\s*$", script.read(), re.M)


def listed_stages(page):
    return re.findall(r"^\d+\. `([\w-]+)`:", section(page, "## The test command"), re.M)


def check_stages(source, pages):
    run, listed = run_stages(source), listed_stages(pages[DEV])
    if not run:
        return ["scripts/test.sh begins no stage (`stage NAME`)"]
    faults = [f"{DEV}, \"The test command\": the stage `{stage}` of scripts/test.sh is missing"
              for stage in run if stage not in listed]
    faults += [f"{DEV}, \"The test command\": `{stage}` is no stage of scripts/test.sh"
               for stage in listed if stage not in run]
    if not faults and run != listed:
        faults.append(f"{DEV}, \"The test command\": the stages in the order "
                      f"{', '.join(listed)}; scripts/test.sh runs {', '.join(run)}")
    return faults


def drift_stages(source, pages):
    """The last stage of the list no longer named."""
    last = listed_stages(pages[DEV])[-1]
    pages[DEV] = re.sub(r"^(\d+\. )`%s`:" % re.escape(last), r"\1%s:" % last, pages[DEV],
                        flags=re.M)
    return [f"the stage `{last}`"]


# sizes


def limits_of(source):
    """Each build with a limit, and the limit in bytes."""
    with open(os.path.join(source, LIMITS), encoding="utf-8") as limits:
        rows = [line.split() for line in limits if line.strip() and not line.startswith("#")]
    return {build: int(limit) for build, _, limit in rows}


def in_words(size):
    """1048576 as "1 MiB", 786432 as "768 KiB"."""
    for unit, factor in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size % factor == 0:
            return f"{size // factor} {unit}"
    return f"{size} bytes"


# A size in bytes as a measurement gives it: six digits or more, with separators or "bytes".
BYTES = re.compile(r"\b\d{1,3}(?:,\d{3}){2,}\b|\b\d{3},\d{3}\b|\b\d{6,} bytes\b")


def check_sizes(source, pages):
    limits = limits_of(source)
    # The install table's cells of static files, each with what it says of the size, if anything.
    stated = {m[1]: m[2] for m in
              re.finditer(r"\| `build/([\w-]+)/mbrtu`(?: \(([^)]*)\))? \|", pages[README])}
    faults = []
    for build in sorted(set(limits) | set(stated)):
        wanted = f"at most {in_words(limits[build])}" if build in limits else None
        if stated.get(build) is None and wanted is not None:
            faults.append(f"{README} gives no limit for `build/{build}/mbrtu`: {wanted}")
        elif stated[build] is None:
            continue
        elif wanted is None:
            faults.append(f"{README} gives `build/{build}/mbrtu` ({stated[build]}), a build "
                          f"without a limit in {LIMITS}")
        elif stated[build] != wanted:
            faults.append(f"{README} gives `build/{build}/mbrtu` ({stated[build]}); {LIMITS} "
                          f"says {wanted}")
    for page in PAGES:
        faults += [f"{page} states {m[0]}: a measured size goes stale, give the limit instead"
                   for m in BYTES.finditer(pages[page])]
    return faults


def drift_sizes(source, pages):
    """A limit in README one KiB larger, and a measured size in the developer's page."""
    build, limit = sorted(limits_of(source).items())[0]
    text = f"`build/{build}/mbrtu` (at most {in_words(limit)})"
    pages[README] = pages[README].replace(text, text.replace(in_words(limit),
                                                             in_words(limit + 1024)))
    pages[DEV] += "\nThe x86-64 binary is 1,035,656 bytes.\n"
    return [f"`build/{build}/mbrtu`", "1,035,656"]


CHECKS = {"packages": (check_packages, drift_packages), "stages": (check_stages, drift_stages),
          "sizes": (check_sizes, drift_sizes)}


def main():
    args = sys.argv[1:]
    drift = "--drift" in args
    if drift:
        args.remove("--drift")
    if len(args) != 2 or args[1] not in CHECKS:
        print(__doc__, file=sys.stderr)
        return 2
    source, which = args
    check, make_drift = CHECKS[which]
    pages = {}
    for page in PAGES:
        with open(os.path.join(source, page), encoding="utf-8") as text:
            pages[page] = text.read()

    if drift:
        drifts = make_drift(source, pages)
        faults = check(source, pages)
        missed = [d for d in drifts if not any(d in fault for fault in faults)]
        if missed:
            print(f"FAILED: the {which} check did not name {', '.join(missed)} on pages changed "
                  f"so; it said: {faults}", file=sys.stderr)
            return 1
        print(f"as it should, the {which} check fails on pages changed to differ:")
        print("\n".join(faults))
        return 0
    faults = check(source, pages)
    if faults:
        print(f"FAILED: the pages differ from the {which}' home:", file=sys.stderr)
        print("\n".join(faults), file=sys.stderr)
        return 1
    print(f"the pages follow their home ({which})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
