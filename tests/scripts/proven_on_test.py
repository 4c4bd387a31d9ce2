#!/usr/bin/env python3
"""README's "Proven on" section says what the kernel stage proves, no more and no less: its rows
are checked against the stage's boards (tests/kernel/boards.toml) and the description of their
drivers and chips (tests/kernel/drivers.toml), ports expanded as the stage expands them.

- A row proven on a real kernel names its boards by their titles, each board in one row; names
  the binaries their ports run (x86-64, 32-bit ARM, arm64, mipsel); and names each port, a driver as
  drivers.toml says README calls it with the port's line in backquotes, in one part of the list
  (parts are parted by ";"), or "the USB adapters below" for the chips. Every line and driver it
  names is one of its boards' ports'.
- The table of USB adapters has a row for each driver on a USB bus that a port runs, by its
  name, and none other. Its "refused" cell names the rate each speed refusal names (or the speed,
  where the driver keeps its former one), the character size refused and the one kept, and both
  rates of each hidden rate the tool's table of driver facts has for the driver; or says "none" where the
  driver refuses nothing. Its "speeds that run" cell names both rates of each rate a chip of the
  driver must run, and its limits cell the framing a chip runs whatever is asked ("8N1").

Usage: proven_on_test.py SOURCE_DIR DRIVER_FACTS_PRINT [--replace OLD NEW]...
(DRIVER_FACTS_PRINT: the built tests/driver_facts_print, which prints the tool's table of driver
facts, the hidden rates among them.)
With --replace, README is read with each OLD replaced by its NEW, and the check must then fail,
naming each OLD: this shows that it catches a row that drifts.
"""
import os
import re
import sys
import tomllib

from verdict import take_replacements, verdict

# README's name for each binary of the stage.
BINARIES = {"host": "x86-64", "arm32": "32-bit ARM", "arm64": "arm64", "mipsel": "mipsel"}
CHIPS_IN_ROW = "the USB adapters below"


def named(name, text):
    """Whether TEXT names NAME as a word of its own ("8250" is not named by "8250_pci")."""
    return re.search(rf"(?<![\w-]){re.escape(name)}(?![\w-])", text) is not None


def tables(section):
    """The section's tables, each a list of rows of cells, without the header's rule."""
    found, rows = [], []
    for line in section.splitlines() + [""]:
        if line.startswith("|"):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if not all(re.fullmatch(r":?-+:?", cell) for cell in cells):
                rows.append(cells)
        elif rows:
            found.append(rows)
            rows = []
    return found


def proven_on_problems(rows, boards, ports, drivers):
    problems = []
    kernel_rows = [row for row in rows[1:] if "real kernel" in row[3]]
    for board in boards:
        holding = [row for row in kernel_rows if named(board["title"], row[1])]
        if len(holding) != 1:
            problems.append(f'board {board["name"]}: {len(holding)} rows of "Proven on" name its '
                            f'title "{board["title"]}", want 1')
    for row in kernel_rows:
        where = f'"Proven on" row "{row[1]}"'
        its = [port for board in boards if named(board["title"], row[1])
               for port in ports[board["name"]]]
        if not its:
            problems.append(f"{where}: names no board of boards.toml by its title")
            continue
        said = {kind for kind, name in BINARIES.items() if named(name, row[0])}
        run = {port.binary for port in its}
        if said != run:
            problems.append(f'{where}: names the binaries "{row[0]}", its boards run '
                            + ", ".join(BINARIES[kind] for kind in sorted(run)))
        parts = row[2].split(";")
        for port in its:
            known_as = drivers[port.driver]["known_as"]
            if port.chip:
                if CHIPS_IN_ROW not in row[2]:
                    problems.append(f'{where}: lacks "{CHIPS_IN_ROW}", for the chip {port.chip} '
                                    f"of {port.title}")
            elif not any(named(known_as, part) and f"`{port.line}`" in part for part in parts):
                problems.append(f"{where}: lacks {known_as} `{port.line}`, a port of "
                                f"{port.title}")
        for line in re.findall(r"`(tty\w+)`", row[2]):
            if line not in {port.line for port in its}:
                problems.append(f"{where}: names `{line}`, a port none of its boards has")
        # Drivers of two buses may go by one name (the 8250 on ISA by PnP and by platform data).
        run_names = {drivers[port.driver]["known_as"] for port in its if not port.chip}
        for known_as in sorted({description["known_as"] for description in drivers.values()}):
            if named(known_as, row[2]) and known_as not in run_names:
                problems.append(f"{where}: names {known_as}, which none of its boards' ports runs")
        if CHIPS_IN_ROW in row[2] and not any(port.chip for port in its):
            problems.append(f'{where}: says "{CHIPS_IN_ROW}", and none of its boards plays a chip')
    return list(dict.fromkeys(problems))  # a port that runs two binaries, once


def adapter_problems(rows, ports, drivers, chips, hidden_rates):
    problems = []
    by_name = {row[1].strip("`"): row for row in rows[1:]}
    run = {port.driver for board_ports in ports.values() for port in board_ports}
    adapters = {description["known_as"]: (driver, description)
                for driver, description in drivers.items()
                if driver.split("/")[0] in ("usb", "usb-serial") and driver in run}
    for name in sorted(set(by_name) - set(adapters)):
        problems.append(f"the USB adapters' row `{name}`: no port of the stage runs such a "
                        "driver")
    for name, (driver, description) in adapters.items():
        if name not in by_name:
            problems.append(f"the USB adapters: no row for `{name}`, which the stage runs")
            continue
        where = f"the USB adapters' row `{name}`"
        _, _, runs, refused, limits = by_name[name]
        said = []  # what the refused cell must name
        if "speed_refused" in description:
            said.append(str(description.get("speed_named", description["speed_refused"])))
        if "size_refused" in description:
            said += [f"{description['size_refused']} data bits",
                     f"keeps {description['size_held']}"]
        for asked, rate in hidden_rates.get(driver.split("/")[-1], {}).items():
            said += [str(asked), str(rate)]
        if not said and refused != "none":
            problems.append(f'{where}: refuses "{refused}", drivers.toml nothing')
        for words in said:
            if not named(words, refused):
                problems.append(f'{where}: refuses "{refused}", without "{words}"')
        if "speed_runs" in description and named(str(description["speed_runs"]), refused):
            problems.append(f'{where}: refuses {description["speed_runs"]}, which runs')
        for chip, facts in chips.items():
            if facts["driver"] != driver:
                continue
            for asked, rate in facts.get("rates", {}).items():
                if not (named(asked, runs) and named(str(rate), runs)):
                    problems.append(f'{where}: runs "{runs}", without the chip {chip}\'s {asked} '
                                    f"at {rate}")
            framing = facts.get("framing", "").replace(" ", "")
            if framing and not named(framing, limits):
                problems.append(f'{where}: its limits "{limits}" do not say that the chip {chip} '
                                f"runs {framing} whatever is asked")
    return problems


def main():
    args = sys.argv[1:]
    replaced = take_replacements(args)
    source_dir, printer = args[0], args[1]
    sys.path.insert(0, os.path.join(source_dir, "tests", "kernel"))
    import drivers
    from ports import ports_of

    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    for old, new in replaced:
        text = text.replace(old, new)
    section = text.partition("\n## Proven on\n")[2].partition("\n## ")[0]
    found = {rows[0][0]: rows for rows in tables(section)}
    if set(found) != {"binary", "adapter"}:
        print(f'FAILED: README\'s "Proven on" has the tables {sorted(found)}, want its boards '
              "(binary, ...) and the USB adapters (adapter, ...)", file=sys.stderr)
        return 1

    with open(os.path.join(source_dir, "tests", "kernel", "boards.toml"), "rb") as table:
        boards = tomllib.load(table)["board"]
    ports = {board["name"]: ports_of(board) for board in boards}
    described = drivers.described()
    problems = proven_on_problems(found["binary"], boards, ports, described["driver"])
    problems += adapter_problems(found["adapter"], ports, described["driver"],
                                 described["chip"], drivers.hidden_rates(printer))

    return verdict(problems, 'README\'s "Proven on" and the kernel stage disagree',
                   f'README\'s "Proven on" says what the kernel stage\'s {len(boards)} boards '
                   "prove", [old.strip("`") for old, _ in replaced] if replaced else None)


if __name__ == "__main__":
    sys.exit(main())
