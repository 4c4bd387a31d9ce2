#!/usr/bin/env python3
"""The service stage: the package's unit mbrtu-read@.service under a real systemd.

    stage.py [PACKAGE]   (build/packages/mbrtu_*_amd64.deb)

A Debian 12 amd64 guest boots twice under qemu-system-x86_64 without KVM: its root is made once
by mmdebstrap and cached (image.py); each run installs the package into an overlay of it with
dpkg and drives systemd through the console, feeds the buses and plugs the USB adapter through
QEMU's monitor (machine.py), and judges what the journal and the kernel show (checks.py, where
each case says what it proves). The first boot installs, enables and runs the cases with the
adapter plugged in and out; the second starts with the adapter plugged in, as a board whose
adapter stays in. From tests/kernel it takes processes.py, both stages' child processes and end,
and the kernel stage's guest.py and guest_root.py, for QEMU's monitor and the cache, and cases.py,
for the known stream.

Any case that fails, or a guest that does not come up within MBRTU_SERVICE_LIMIT seconds (300),
fails the stage. Logs go to build/service/: each boot's console and QEMU's errors.
"""

import os
import pathlib
import re
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.append(str(ROOT / "tests" / "kernel"))

import checks  # noqa: E402
import image  # noqa: E402
from cases import known_stream  # noqa: E402  the kernel stage's monitor stream
from machine import Machine  # noqa: E402
from processes import StageError, run_stage, verdict  # noqa: E402

WORK = ROOT / "build" / "service"
LIMIT = float(os.environ.get("MBRTU_SERVICE_LIMIT", "300"))


def readme_journal() -> tuple[str, set[str]]:
    """README's journal command, from its "As a service" section, and the groups the section
    names among those that may read the journal."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## As a service\n", 1)[1].split("\n## ", 1)[0]
    commands = [line.split("#", 1)[0].strip() for line in section.splitlines()
                if re.match(r"^(sudo )?journalctl ", line)]
    if not commands:
        raise StageError("README's \"As a service\" shows no journalctl command")
    groups = {g for g in checks.JOURNAL_GROUPS if re.search(rf"`{g}`", section)}
    return commands[0], groups


def boot(number: int, cases, run: checks.Run, kernel, initrd, disks) -> list:
    """One boot of the guest with its CASES in order; each case's name and verdict. A case that
    cannot be carried out fails, and the next one runs."""
    verdicts = []
    m = Machine(f"boot{number}", kernel, initrd, disks, WORK)
    try:
        up = m.wait_ready(LIMIT)
        state = m.run("systemctl is-system-running --wait", LIMIT)[1]
        print(f"service stage: boot {number}: the shell after {up:.1f} s, systemd {state[-1]}"
              f" after {time.monotonic() - m.began:.1f} s", flush=True)
        # The disk that carries the package brings the guest's helpers too.
        m.must("mount -o ro /dev/vdb /mnt && . /mnt/guest.sh")
        for case in cases:
            name = case.__name__.replace("_", " ")
            try:
                verdict = case(m, run)
            except StageError as error:
                verdict = checks.Verdict([str(error)], "")
            print(f"  {name}: {'FAIL' if verdict.faults else 'pass'}", flush=True)
            verdicts.append((name, verdict))
        print(f"service stage: boot {number}: done after {time.monotonic() - m.began:.1f} s; the"
              f" guest sent {m.sent['line']} bytes on ttyS1, {m.sent['usb']} on the adapter",
              flush=True)
        m.power_off()
    finally:
        m.close()
    return verdicts


def main(argv: list[str]) -> int:
    began = time.monotonic()
    if len(argv) > 1:
        package = pathlib.Path(argv[1]).resolve()
    else:
        found = sorted((ROOT / "build" / "packages").glob("mbrtu_*_amd64.deb"))
        if not found:
            raise StageError("no build/packages/mbrtu_*_amd64.deb: run scripts/package.sh first")
        package = found[-1]
    run = checks.Run(package.name, known_stream(), readme_journal())
    base = image.base_image()
    kernel, initrd = image.boot_files(base)
    WORK.mkdir(parents=True, exist_ok=True)
    overlay, payload = image.run_disks(base, [package, image.HERE / "guest.sh"], WORK)
    disks = [(overlay, "format=qcow2"), (payload, "format=raw,readonly=on")]
    ready = time.monotonic()
    print(f"service stage: the image ready after {ready - began:.0f} s", flush=True)
    verdicts = []
    for number, cases in enumerate(checks.BOOTS, 1):
        verdicts += boot(number, cases, run, kernel, initrd, disks)

    width = max(len(name) for name, _ in verdicts)
    print()
    for name, v in verdicts:
        print(f"{name:<{width}}  {'FAIL' if v.faults else 'pass'}  {v.seen}")
    print(f"\nservice stage: {time.monotonic() - began:.0f} s in all, the guests"
          f" {time.monotonic() - ready:.0f} s")
    faults = [f"{name}: {fault}" for name, v in verdicts for fault in v.faults]
    return verdict("service stage", faults, WORK)


if __name__ == "__main__":
    run_stage("service stage", main, (StageError, subprocess.CalledProcessError))
