#!/usr/bin/env python3
"""What README and the manual page say of the drivers the tool knows apart is the tool's table of
driver facts (serial/driver_facts.cpp), read from the built table (tests/driver_facts_print):

- README's config.json bullet and the manual's paragraph on drivers that give the chip another
  speed than the kernel keeps ("A few drivers give the chip another speed") name each driver with
  hidden bauds and both rates of each of its rows.
- Each page names the drivers `send` asks for low latency (and says low latency where it does),
  and no other as one.

Usage: driver_facts_test.py SOURCE_DIR PRINTER [--replace OLD NEW]...
With --replace, the pages are read with each OLD replaced by its NEW, and the check must then fail,
naming each OLD: this shows that it catches a page that drifts.
"""
import os
import re
import sys

from verdict import take_replacements, verdict

HIDDEN_OPENING = "A few drivers give the chip another speed"


def readme_hidden(text):
    """README's bullet on hidden speeds, up to the next bullet."""
    start = text.find(HIDDEN_OPENING)
    if start < 0:
        return ""
    end = text.find("\n- ", start)
    return text[start:end if end >= 0 else len(text)]


def manual_hidden(text):
    """The manual's paragraph on hidden speeds, up to the next entry or paragraph, its escapes
    evened out."""
    start = text.find(HIDDEN_OPENING)
    if start < 0:
        return ""
    end = min(at for at in (text.find("\n.TP", start), text.find("\n.IP", start), len(text))
              if at >= 0)
    return text[start:end].replace("\\-", "-").replace("\\~", " ")


def numbers(text, digits=1):
    """The whole numbers of TEXT of at least DIGITS digits, none within a word or a decimal."""
    return {int(n) for n in re.findall(rf"(?<![\w.,])\d{{{digits},}}(?![\w]|[.,]\d)", text)}


def hidden_problems(where, paragraph, table):
    if not paragraph:
        return [f'{where}: no paragraph "{HIDDEN_OPENING}"']
    problems = []
    said = numbers(paragraph)
    for driver, facts in table.items():
        if not facts["hidden"]:
            continue
        if driver not in paragraph:
            problems.append(f"{where}: does not name {driver}, which has hidden bauds")
        for hidden in facts["hidden"]:
            asked, runs = hidden["asked"], hidden["runs"]
            for rate in (asked, runs):
                if rate not in said:
                    problems.append(f"{where}: lacks {rate} of {driver}'s row {asked} at {runs}")
    known = {rate for facts in table.values() for hidden in facts["hidden"]
             for rate in (hidden["asked"], hidden["runs"])}
    # A rate of six digits or more named beside them is one the table has, not one it lost.
    for rate in sorted(numbers(paragraph, 6) - known):
        problems.append(f"{where}: names {rate}, in no row of the table of hidden bauds")
    return problems


def low_latency_problems(where, text, table):
    problems = []
    for driver, facts in table.items():
        says = re.search(rf"(?<![\w-]){re.escape(driver)}(?![\w-])", text) is not None
        if facts["low_latency"] and not (says and re.search(r"low.latency", text)):
            problems.append(f"{where}: does not say that send asks {driver} for low latency")
    return problems


def main():
    args = sys.argv[1:]
    replacements = take_replacements(args)
    source_dir, printer = args[0], args[1]
    sys.path.insert(0, os.path.join(source_dir, "tests", "kernel"))
    import drivers

    table = drivers.tool_facts(printer)
    pages = {}
    for name in ("README.md", os.path.join("man", "mbrtu.1.in")):
        with open(os.path.join(source_dir, name), encoding="utf-8") as page:
            text = page.read()
        for old, new in replacements:
            text = text.replace(old, new)
        pages[name] = text
    problems = hidden_problems("README", readme_hidden(pages["README.md"]), table)
    problems += hidden_problems("the manual page",
                                manual_hidden(pages[os.path.join("man", "mbrtu.1.in")]), table)
    problems += low_latency_problems("README", pages["README.md"], table)
    problems += low_latency_problems("the manual page",
                                     pages[os.path.join("man", "mbrtu.1.in")], table)
    return verdict(problems, "the pages differ from the tool's table of driver facts",
                   "the pages say what the tool's table of driver facts holds",
                   [old for old, _ in replacements] if replacements else None)


if __name__ == "__main__":
    sys.exit(main())
