#!/usr/bin/env python3
"""README's recipes for the service, each tried on the unit it is for.

README's "As a service" gives blocks a user copies, and each is tried here as systemd would take
it, so that a block with a key systemd does not know, or that points the unit at nothing, fails:

unit drop-in: the ```ini block that begins with [Service], its NAME a driver's (hvc), put in
  /etc/systemd/system/mbrtu-read@bus1.service.d/ of a root holding the unit
  (cmake/debian/mbrtu-read@.service, as the package installs it), the binary at /usr/bin/mbrtu
  and this machine's units; `systemd-analyze verify` on the instance must say nothing.
journald drop-in: the ```ini block that begins with a comment naming its file, then [Journal]:
  the file is a .conf of /etc/systemd/journald.conf.d/ (journald reads no other), and every key
  is one that journald knows (the journald.conf systemd installs names every one of them).
copied binary: the `sed -i 's|OLD|NEW|' /etc/systemd/system/mbrtu-read@.service` that puts the
  unit beside a static binary copied to /usr/local/bin (README's install line), made on the unit
  in a root whose only binary is there: verify must say nothing.

Usage: service_recipes_test.py SOURCE_DIR BINARY [--replace OLD NEW]...
With --replace, README is read with OLD replaced by NEW, and the check must then fail, naming
every recipe that changed: this shows that it catches a recipe that drifts.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from verdict import take_replacements, verdict

UNIT = "mbrtu-read@.service"
INSTANCE = "mbrtu-read@bus1.service"
DRIVER = "hvc"
COPIED_BINARY = "usr/local/bin/mbrtu"
JOURNALD_CONF = "/etc/systemd/journald.conf"
JOURNALD_DROP_INS = "/etc/systemd/journald.conf.d/"


def section(readme):
    return readme.split("\n## As a service\n", 1)[1].split("\n## ", 1)[0]


def ini_blocks(text):
    return re.findall(r"^ *```ini\n(.*?)^ *```$", text, re.S | re.M)


def root_with(unit_text, unit_dir, binary, binary_at, drop_in=None):
    """A root for systemd-analyze: this machine's units, the unit in UNIT_DIR, the binary at
    BINARY_AT, and DROP_IN as the instance's drop-in when given."""
    root = tempfile.mkdtemp(prefix="mbrtu-recipe.")
    shutil.copytree("/lib/systemd/system", os.path.join(root, "lib/systemd/system"),
                    symlinks=True, dirs_exist_ok=True)
    os.makedirs(os.path.join(root, unit_dir), exist_ok=True)
    with open(os.path.join(root, unit_dir, UNIT), "w", encoding="utf-8") as unit:
        unit.write(unit_text)
    os.makedirs(os.path.join(root, os.path.dirname(binary_at)), exist_ok=True)
    shutil.copy(binary, os.path.join(root, binary_at))
    if drop_in is not None:
        directory = os.path.join(root, "etc/systemd/system", INSTANCE + ".d")
        os.makedirs(directory)
        with open(os.path.join(directory, "override.conf"), "w", encoding="utf-8") as conf:
            conf.write(drop_in)
    return root


def verified(root):
    """What `systemd-analyze verify` says of the instance in ROOT: empty when it takes it."""
    run = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={root}", INSTANCE],
                         capture_output=True, text=True)
    shutil.rmtree(root)
    said = (run.stdout + run.stderr).strip()
    return said if run.returncode == 0 or said else f"status {run.returncode}"


def journald_keys():
    with open(JOURNALD_CONF, encoding="utf-8") as conf:
        return set(re.findall(r"^#?(\w+)=", conf.read(), re.M))


def main():
    args = sys.argv[1:]
    replacements = take_replacements(args)
    source_dir, binary = args[0], os.path.abspath(args[1])
    if shutil.which("systemd-analyze") is None:
        print("FAILED: systemd-analyze is not installed (scripts/install-deps.sh check)",
              file=sys.stderr)
        return 1
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as page:
        readme = page.read()
    for old, new in replacements:
        readme = readme.replace(old, new)
    with open(os.path.join(source_dir, "cmake", "debian", UNIT), encoding="utf-8") as unit:
        unit_text = unit.read()
    text = section(readme)
    blocks = ini_blocks(text)
    problems = []

    drop_ins = [block for block in blocks if block.startswith("[Service]\n")]
    if len(drop_ins) != 1:
        problems.append(f"unit drop-in: README's \"As a service\" gives {len(drop_ins)} blocks "
                        "that begin with [Service], not one")
    for block in drop_ins:
        said = verified(root_with(unit_text, "lib/systemd/system", binary, "usr/bin/mbrtu",
                                  block.replace("NAME", DRIVER)))
        if said:
            problems.append(f"unit drop-in: systemd-analyze verify says: {said}")

    journald = [block for block in blocks if "\n[Journal]\n" in block]
    if len(journald) != 1:
        problems.append(f"journald drop-in: README's \"As a service\" gives {len(journald)} "
                        "blocks with [Journal], not one")
    known = journald_keys()
    for block in journald:
        path = block.split("\n", 1)[0].lstrip("# ").strip()
        if not (path.startswith(JOURNALD_DROP_INS) and path.endswith(".conf")):
            problems.append(f"journald drop-in: its file {path} is no .conf of "
                            f"{JOURNALD_DROP_INS}, which journald does not read")
        for key in re.findall(r"^(\w+)=", block, re.M):
            if key not in known:
                problems.append(f"journald drop-in: {key} is no setting of journald's "
                                f"(as {JOURNALD_CONF} names them)")

    edits = re.findall(r"sed -i 's\|([^|]*)\|([^|]*)\|' /etc/systemd/system/" + re.escape(UNIT),
                       text)
    if len(edits) != 1:
        problems.append(f"copied binary: README's \"As a service\" gives {len(edits)} sed edits "
                        f"of /etc/systemd/system/{UNIT}, not one")
    for old, new in edits:
        edited = re.sub(old, new, unit_text, flags=re.M)
        if edited == unit_text:
            problems.append(f"copied binary: s|{old}|{new}| changes nothing in the unit")
        said = verified(root_with(edited, "etc/systemd/system", binary, COPIED_BINARY))
        if said:
            problems.append(f"copied binary: with the binary at /{COPIED_BINARY}, systemd-analyze "
                            f"verify says: {said}")

    drift = None
    if replacements:
        drift = ["unit drop-in: systemd-analyze", "journald drop-in: SystemMaxSize",
                 "copied binary: with the binary"]
    return verdict(problems, "README's recipes for the service that systemd would not take",
                   "README's recipes for the service are taken as they are written (the unit's "
                   "drop-in and the unit beside a copied binary verified, journald's keys known)",
                   drift)


if __name__ == "__main__":
    sys.exit(main())
