#!/usr/bin/env python3
"""The kernel stage: mbrtu on real kernels and real serial drivers, under QEMU's system emulation.

    stage.py [HOST_BUILD [ARM32_BUILD [ARM64_BUILD [MIPSEL_BUILD]]]]
    (build/host, build/arm32, build/arm64, build/mipsel by default)

Each board of tests/kernel/boards.toml boots Debian's kernel with an initramfs of busybox, the
binaries its ports run, and tests/kernel/init.sh as /init (its jobs in tests/kernel/init/), which
carries out the case table on each port and reports on the console. The jobs are in modules of
their own: ports.py expands each board's ports with the drivers and chips of drivers.toml
(drivers.py), cases.py holds the case table, guest_files.py writes what the guest is given of
it, guest_root.py fetches the packages and writes the initramfs, guest.py boots a guest and talks
with it (the host ends of its ports are a port kind's, pty_port.py, served by far_end.py's
programs), judgement.py judges what the guests reported and tables.py prints the tables;
processes.py stops every process started, by its pid, however the stage ends.

Any case that fails, or a guest not done within MBRTU_KERNEL_LIMIT seconds (300), fails the stage.
MBRTU_KERNEL_JOBS guests (2) run at a time; MBRTU_KERNEL_BOARDS=imx6q,raspi2b runs those boards
only. Logs, device trees and initramfs images go to build/kernel/.
"""

import concurrent.futures
import os
import pathlib
import subprocess
import time
import tomllib

import cases
import guest
import guest_files
import guest_root
import judgement
import tables
from ports import ports_of
from processes import StageError, run_stage, stop_all, verdict

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = ROOT / "tests" / "kernel"
WORK = ROOT / "build" / "kernel"
JOBS = int(os.environ.get("MBRTU_KERNEL_JOBS", "2"))
# The binaries a port may run (boards.toml's `binaries`), in the order of the builds' arguments.
BINARY_KINDS = ("host", "arm32", "arm64", "mipsel")


def chosen_boards() -> list[dict]:
    """The rows of boards.toml that MBRTU_KERNEL_BOARDS names, or all."""
    boards = tomllib.loads((HERE / "boards.toml").read_text())["board"]
    chosen = os.environ.get("MBRTU_KERNEL_BOARDS", "")
    if not chosen:
        return boards
    names = chosen.split(",")
    unknown = set(names) - {b["name"] for b in boards}
    if unknown:
        raise StageError(f"no board {', '.join(sorted(unknown))}; the boards: "
                         + ", ".join(b["name"] for b in boards))
    return [b for b in boards if b["name"] in names]


def main(argv: list[str]) -> int:
    builds = [pathlib.Path(a).resolve() for a in argv[1:1 + len(BINARY_KINDS)]]
    defaults = [ROOT / "build" / kind for kind in BINARY_KINDS]
    builds += defaults[len(builds):]
    binaries = {kind: build / "mbrtu" for kind, build in zip(BINARY_KINDS, builds)}
    modbus_sim = binaries["host"].parent / "sim" / "modbus_sim"
    # The tool's table of driver facts, which the judgement holds the chips' sweeps to.
    facts_printer = binaries["host"].parent / "tests" / "driver_facts_print"

    boards = chosen_boards()
    ports_by_board = {b["name"]: ports_of(b) for b in boards}
    needed = {p.binary for ports in ports_by_board.values() for p in ports}
    for path in [modbus_sim, facts_printer] + [binaries[kind] for kind in sorted(needed)]:
        if not os.access(path, os.X_OK):
            raise StageError(f"{path} is missing; build the {', '.join(BINARY_KINDS)} presets "
                             "first")
    # The USB chips a board plays, and the device of its ports that have it in the guest, run as
    # those ports' binary does; usb_chip is built here, as no build makes it unasked.
    device_binary = {b["name"]: next((p.binary for p in ports_by_board[b["name"]]
                                      if p.guest_device), None)
                     for b in boards}
    usb_chips = {}
    for kind in sorted(set(filter(None, device_binary.values()))):
        build = binaries[kind].parent
        subprocess.run(["cmake", "--build", str(build), "--target", "usb_chip"], check=True,
                       stdout=subprocess.DEVNULL)
        usb_chips[kind] = build / "tests" / "kernel" / "chip" / "usb_chip"

    WORK.mkdir(parents=True, exist_ok=True)
    for old in WORK.glob("*.sim*"):
        old.unlink()
    stream_bytes = cases.known_stream()
    stream = WORK / "stream.bin"
    stream.write_bytes(stream_bytes)
    packages = guest_root.fetch(boards)
    stage_began = time.monotonic()

    def run(board: dict) -> guest.Boot:
        ports = ports_by_board[board["name"]]
        # The guest's jobs report before the host's limit, so that one that hangs shows where.
        files = guest_files.for_board(board, ports, max(30, int(guest.LIMIT) - 60))
        for binary in {port.binary for port in ports}:
            files[f"bin/mbrtu-{binary}"] = (0o755, binaries[binary].read_bytes())
        if device_binary[board["name"]]:
            files["bin/usb_chip"] = (0o755, usb_chips[device_binary[board["name"]]].read_bytes())
        root = guest_root.write_root(board, packages, files, WORK)
        return guest.boot(board, root, modbus_sim, stream, WORK)

    # The boards with the most ports first, so that the longest guests do not start last.
    by_ports = sorted(boards, key=lambda b: -len(ports_by_board[b["name"]]))
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        try:
            booted = dict(zip([b["name"] for b in by_ports], pool.map(run, by_ports)))
            boots = {b["name"]: booted[b["name"]] for b in boards}
        except BaseException:
            # Interrupted: the pool would wait for the running guests; stopping them ends their
            # workers at once.
            stop_all()
            raise

    ports = [p for ports in ports_by_board.values() for p in ports]
    verdicts, failures = judgement.judge(ports, boots, stream_bytes, WORK, str(facts_printer))
    tables.print_tables(ports, boots, verdicts)
    print(f"\nkernel stage: {len(boards)} boards in {time.monotonic() - stage_began:.0f} s")
    failures += [problem for record in boots.values() for problem in record.problems]
    return verdict("kernel stage", failures, WORK)


if __name__ == "__main__":
    run_stage("kernel stage", main)
