#!/usr/bin/env python3
"""What the pages say of Modbus function codes and exception codes is the tool's own table.

The one home is modbus/answer.cpp: the table of function codes (which answers are counted, which
are eight bytes, which repeat the request) and the table of exception names. The copies a user
reads: the manual page's description of `send` (the fixed lengths, the codes answered with a
copy) and its list of exception names, and README's sentence on the codes answered with a copy
and its table of exception codes. Each must say what the tables hold.

Usage: function_codes_test.py SOURCE_DIR [--replace OLD NEW]...
With --replace, the pages are read with OLD replaced by NEW, and the check must then fail,
naming every copy that changed: this shows that it catches a copy that drifts.
"""
import os
import re
import sys

from verdict import take_replacements, verdict


def read(source_dir, *path):
    with open(os.path.join(source_dir, *path), encoding="utf-8") as file:
        return file.read()


def tables(source_dir):
    """The function codes by their answer's length rule and whether it repeats the request, and
    the exception names by code, as modbus/answer.cpp holds them."""
    source = read(source_dir, "modbus", "answer.cpp")
    codes = re.findall(r"\{0x([0-9a-f]{2}), AnswerLength::k(\w+), (true|false)\}", source)
    lengths = {}
    for code, length, _ in codes:
        lengths.setdefault(length, set()).add(int(code, 16))
    repeats = {int(code, 16) for code, _, repeat in codes if repeat == "true"}
    names = {int(code, 16): name for code, name in re.findall(r'\{0x([0-9a-f]{2}), "([^"]+)"\}',
                                                                 source)}
    return lengths, repeats, names


def numbers_between(text, start, end):
    """The numbers a page lists between START and END (sub-function numbers left out); None
    when the passage is not there."""
    passage = re.search(re.escape(start) + r"(.*?)" + re.escape(end), text, re.S)
    if not passage:
        return None
    words = re.sub(r"sub-function \w+|\([^)]*\)", " ", passage.group(1).replace("\\-", "-"))
    return {int(n) for n in re.findall(r"\b\d+\b", words)}


def check(problems, where, said, wanted):
    if said is None:
        problems.append(f"{where}: the passage is not there")
    elif said != wanted:
        problems.append(f"{where}: says {sorted(said)}, the table {sorted(wanted)}")


def main():
    args = sys.argv[1:]
    replacements = take_replacements(args)
    source_dir = args[0]
    pages = {"README.md": read(source_dir, "README.md"),
             "the manual page": read(source_dir, "man", "mbrtu.1.in")}
    for old, new in replacements:
        pages = {name: text.replace(old, new) for name, text in pages.items()}
    readme, manual = pages["README.md"], pages["the manual page"]
    lengths, repeats, names = tables(source_dir)

    problems = []
    check(problems, "the manual page, the counted answers",
          numbers_between(manual, "byte count in the third byte for function codes", ";"), lengths.get("Counted", set()))
    check(problems, "the manual page, the answers of eight bytes",
          numbers_between(manual, "8 bytes for function codes", "."),
          lengths.get("Eight", set()))
    check(problems, "the manual page, the answers that repeat the request",
          numbers_between(manual, "\nFunction codes", "are answered with a copy"),
          repeats)
    check(problems, "README.md, the answers that repeat the request",
          numbers_between(readme, "For function codes", "the answer itself is a copy"),
          repeats)

    readme_names = {int(code, 16): name
                    for code, name in re.findall(r"^\| ([0-9A-F]{2}) \| ([^|]+?) \|", readme, re.M)}
    entry = manual.partition("the device refused the request: exception")[2].partition(".TP")[0]
    manual_names = {int(code, 16): name for name, code in
                    re.findall(r"([a-z][a-z ]+?) \((0[0-9a-f])\)", " ".join(entry.split()))}
    for code in sorted(set(readme_names) | set(names)):
        wanted = names.get(code, "(not defined)")
        if readme_names.get(code) != wanted:
            problems.append(f"README.md's exception table: {code:02X} is "
                            f"\"{readme_names.get(code)}\", the table \"{wanted}\"")
    for code in sorted(set(manual_names) | set(names)):
        if manual_names.get(code) != names.get(code):
            problems.append(f"the manual page's exception names: {code:02x} is "
                            f"\"{manual_names.get(code)}\", the table \"{names.get(code)}\"")

    drift = None
    if replacements:
        drift = ["the manual page, the counted answers", "README.md, the answers that repeat",
                 "README.md's exception table: 02", "the manual page's exception names: 02"]
    return verdict(problems, "pages that say otherwise than the tool's tables of function codes "
                   "and exceptions", f"README and the manual page say what the tables hold "
                   f"({len(repeats)} codes answered with a copy, {len(names)} exception names)",
                   drift)


if __name__ == "__main__":
    sys.exit(main())
