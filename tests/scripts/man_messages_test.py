#!/usr/bin/env python3
"""Every message mbrtu can print is named in its manual page.

The messages are taken from the sources themselves, so that a new one cannot be missed: every
string literal of the tool's sources (app/, modbus/, serial/, util/; comments and #include lines
left out, adjacent literals joined as the compiler joins them) that holds a word must appear in
the page as rendered, blanks and the page's typographic dashes and quotes evened out. A literal is
a whole message or the fixed part of one ("serial: unsupported baud rate " before the number).
The few literals that are no text for people are listed below with the reason.

The settings decoder puts its messages together at run time from such literals; as a second
net, the tool is run on every settings file of the fuzz corpus that it must refuse, and the first
two words of each text that holds no literal of ours must appear in the page.

Usage: man_messages_test.py PAGE SOURCE_DIR BINARY [--without TEXT]
With --without, the lines of the page holding TEXT are left out first, and the check must then
fail naming TEXT: this shows that it catches a message missing from the page.
"""
import os
import re
import subprocess
import sys
import tempfile

# Literals that are not shown to anyone, with why.
NOT_MESSAGES = {
    "0123456789abcdef": "the hex digits",
    '"\\/bfnrt': "the letters of JSON's one-letter string escapes",
    "%s/dev/char/%u:%u/device/driver": "the sysfs link that names a device's driver",
    "%s/dev/char/%u:%u/device/../../bcdDevice": "the sysfs file of a USB device's release",
    "UTC0": "the POSIX TZ string of UTC, the log lines' zone where the system names none",
}

SOURCE_DIRS = ("app", "modbus", "serial", "util")
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'"}


def literals(code):
    """The string literals of C++ `code`, adjacent ones joined, comments skipped."""
    found, i, joined, pending = [], 0, None, False
    while i < len(code):
        c = code[i]
        if code.startswith("//", i):
            i = code.find("\n", i)
            i = len(code) if i < 0 else i
        elif code.startswith("/*", i):
            i = code.index("*/", i) + 2
        elif c == "#" and code.startswith("#include", i):
            i = code.find("\n", i)
        elif c == "'":
            i = re.compile(r"'(\\.|[^\\'])*'").match(code, i).end()
        elif c == '"':
            match = re.compile(r'"((?:\\.|[^\\"])*)"').match(code, i)
            text = decode(match.group(1))
            joined = joined + text if pending else text
            pending = True
            i = match.end()
            continue
        elif c.isspace():
            i += 1
            continue
        else:
            i += 1
        if pending:
            found.append(joined)
            pending = False
    if pending:
        found.append(joined)
    return found


def decode(body):
    out, i = [], 0
    while i < len(body):
        if body[i] == "\\":
            kind = body[i + 1]
            if kind == "x":
                digits = re.match(r"[0-9a-fA-F]+", body[i + 2 :]).group(0)
                out.append(chr(int(digits, 16)))
                i += 2 + len(digits)
                continue
            out.append(ESCAPES.get(kind, kind))
            i += 2
        else:
            out.append(body[i])
            i += 1
    return "".join(out)


def even(text):
    """Blanks to single spaces; the typographic dashes and quotes groff makes to ASCII."""
    for fancy, plain in (("\u2212", "-"), ("\u2010", "-"), ("\u2018", "'"), ("\u2019", "'"),
                         ("\u201c", '"'), ("\u201d", '"'), ("\u00a0", " ")):
        text = text.replace(fancy, plain)
    return re.sub(r"\s+", " ", text)


def page_text(page, without):
    with open(page, encoding="utf-8") as source:
        lines = source.readlines()
    if without:
        lines = [line for line in lines if without not in line]
    rendered = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou"], input="".join(lines),
                              capture_output=True, text=True, check=True).stdout
    return even(rendered)


def fragment(literal):
    """What of `literal` must appear in the page: without the blanks and punctuation at its
    ends, where the variable parts join it; None for a literal without a word."""
    if not re.search(r"[A-Za-z]{3}", literal):
        return None
    return even(literal).strip(" :,.()'\"\n")


def library_texts(binary, corpus):
    """The problems the tool names for the settings files of the corpus it must refuse."""
    texts = []
    with tempfile.TemporaryDirectory() as scratch:
        for name in sorted(os.listdir(corpus)):
            if not name.startswith("error_"):
                continue
            with open(os.path.join(corpus, name), "rb") as source:
                data = source.read()
            with open(os.path.join(scratch, "config.json"), "wb") as config:
                config.write(data)
            run = subprocess.run([binary, "none"], cwd=scratch, capture_output=True)
            for line in run.stderr.decode("utf-8", "replace").splitlines():
                match = re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*?line \d+, column \d+: (.*)", line)
                if match:
                    texts.append((name, match.group(1)))
    return texts


def main():
    args = sys.argv[1:]
    without = None
    if "--without" in args:
        at = args.index("--without")
        without = args[at + 1]
        del args[at : at + 2]
    page, source_dir, binary = args[0], args[1], os.path.abspath(args[2])
    text = page_text(page, without)

    ours, missing = [], []
    for folder in SOURCE_DIRS:
        for name in sorted(os.listdir(os.path.join(source_dir, folder))):
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(source_dir, folder, name), encoding="utf-8") as source:
                for literal in literals(source.read()):
                    wanted = fragment(literal)
                    if wanted is None or literal in NOT_MESSAGES:
                        continue
                    ours.append(wanted)
                    if wanted not in text:
                        missing.append(f"{folder}/{name}: \"{wanted}\"")

    corpus = os.path.join(source_dir, "fuzz", "corpus", "settings")
    for name, problem in library_texts(binary, corpus):
        if any(len(part) >= 8 and part in problem for part in ours):
            continue
        head = " ".join(problem.split()[:2])
        if head not in text:
            missing.append(f"the parser's text for {name}: \"{head}\" (\"{problem}\")")

    if without is not None:
        named = [line for line in missing if without in line]
        if named:
            print(f"as it should, the check fails without \"{without}\" in the page:")
            print("\n".join(named))
            return 0
        print(f"FAILED: the page without \"{without}\" passed the check", file=sys.stderr)
        return 1
    if missing:
        print("FAILED: messages the manual page does not name:", file=sys.stderr)
        print("\n".join(missing), file=sys.stderr)
        return 1
    print(f"every message is named in the page ({len(ours)} texts of the sources, "
          "and the parser's on the corpus)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
