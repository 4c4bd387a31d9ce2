"""A guest: QEMU started paused with the board's kernel, root and ports, let run once the host ends
of its ports are held, and talked with on its console (init.sh's "@KT" lines) until it says its
cases are over: it asks for the simulated device (or a player of the case's answer) or the feeder on
a port, and reports results, which are kept for the judgement. Some boards halt without ending QEMU,
so it is stopped then; a guest not done within MBRTU_KERNEL_LIMIT seconds (300) is stopped and
fails."""

import dataclasses
import os
import pathlib
import socket
import subprocess
import time

import far_end
import pty_port
from guest_root import Root
from processes import Lines, StageError, start, stop

LIMIT = float(os.environ.get("MBRTU_KERNEL_LIMIT", "300"))
# The kinds of port a board may have (see pty_port for what a kind provides).
PORT_KINDS = (pty_port,)


@dataclasses.dataclass
class Boot:
    """What one guest did: its results by (target, case, key), its times and its faults."""

    name: str
    results: dict[tuple[str, str, str], str] = dataclasses.field(default_factory=dict)
    kernel: str = "?"
    boot_s: float | None = None
    cases_s: float | None = None
    whole_s: float | None = None
    problems: list[str] = dataclasses.field(default_factory=list)


def qemu_argv(board: dict, root: Root, monitor: pathlib.Path) -> list[str]:
    argv = [*board["qemu"], "-S", "-nodefaults", "-display", "none", "-no-reboot",
            "-monitor", f"unix:{monitor},server=on,wait=off",
            "-chardev", "stdio,id=console,signal=off",
            "-kernel", str(root.kernel), "-initrd", str(root.ramdisk),
            "-append", " ".join(filter(None, [f"console={board['console']}",
                                              board.get("append"), "quiet panic=-1"]))]
    if root.dtb:
        argv += ["-dtb", str(root.dtb)]
    for kind in PORT_KINDS:
        argv += kind.qemu_options(board)
    for serial in board["serial"]:
        argv += ["-serial", f"chardev:{serial}"]
    for device in board.get("devices", []):
        argv += ["-device", device]
    return argv


def send_monitor(path: pathlib.Path, text: str, deadline: float) -> None:
    """A command to QEMU's monitor, once its socket is there; returns once it has been taken."""
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as monitor:
                monitor.connect(str(path))
                monitor.settimeout(max(1.0, deadline - time.monotonic()))
                monitor.sendall(text.encode())
                # The monitor prompts once on connecting and again when the command is done.
                said = b""
                while said.count(b"(qemu)") < 2:
                    chunk = monitor.recv(4096)
                    if not chunk:
                        break
                    said += chunk
                return
        except (FileNotFoundError, ConnectionRefusedError):
            if time.monotonic() > deadline:
                raise StageError(f"QEMU's monitor {path} did not open")
            time.sleep(0.1)


def boot(board: dict, root: Root, modbus_sim: pathlib.Path, stream: pathlib.Path,
         work: pathlib.Path) -> Boot:
    """Runs the guest, paused until the host ends of its ports are held, and serves its requests
    until it says its cases are over; then stops it. Its console and QEMU's errors are logged in
    WORK, and the simulated device's frames of each case."""
    name = board["name"]
    record = Boot(name)
    monitor = work / f"{name}.hmp"
    monitor.unlink(missing_ok=True)
    argv = qemu_argv(board, root, monitor)
    print(f"kernel stage: {name}: {board['title']} ({board['kernel']}, {argv[0]})", flush=True)
    qemu_errors = work / f"{name}.qemu.err"
    with qemu_errors.open("wb") as errors:
        qemu = start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
    console_log = (work / f"{name}.console").open("wb")
    console = Lines(qemu, console_log)
    ends: dict = {}
    try:
        # QEMU names the host ends it made on its standard output, before the guest starts.
        deadline = time.monotonic() + 30
        while len(ends) < sum(kind.count(board) for kind in PORT_KINDS):
            text = console.next(deadline)
            if text is None:
                raise StageError(f"{name}: QEMU made not all the ports' host ends: "
                                 f"{qemu_errors.read_text()}")
            for kind in PORT_KINDS:
                claimed = kind.claim(board, text)
                if claimed:
                    ends[claimed[0]] = claimed[1]
        send_monitor(monitor, "cont\n", time.monotonic() + 10)
        began = time.monotonic()
        deadline = began + LIMIT
        cases_began = None

        def answer() -> None:
            qemu.stdin.write(b"go\n")
            qemu.stdin.flush()

        while True:
            text = console.next(deadline)
            if text is None and console.ended:
                try:
                    qemu.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
            if text is None:
                record.problems.append(
                    f"{name}: the guest was not done after {LIMIT:.0f} s"
                    if qemu.poll() is None
                    else f"{name}: QEMU ended ({qemu.returncode}) before the cases were over"
                )
                break
            if "@KT " not in text:
                continue
            words = text.split("@KT ", 1)[1].split(" ")
            if words[0] == "start":
                cases_began = time.monotonic()
                record.boot_s = cases_began - began
                record.kernel = words[1].removeprefix("kernel=")
                print(f"  {name}: booted in {record.boot_s:.1f} s: {' '.join(words[1:])}",
                      flush=True)
            elif words[0] == "sim":
                _, target, dev, case, *framing, play = words
                device = far_end.program(modbus_sim, framing, play)
                fault = ends[dev].serve(device, far_end.device_log(work, target, case))
                if fault:
                    record.problems.append(fault)
                answer()
            elif words[0] == "feed":
                fault = ends[words[2]].feed(stream)
                if fault:
                    record.problems.append(fault)
                answer()
            elif words[0] == "result":
                target, case, pair = words[1], words[2], " ".join(words[3:])
                key, _, value = pair.partition("=")
                record.results[(target, case, key)] = value
            elif words[0] == "end":
                if cases_began is not None:
                    record.cases_s = time.monotonic() - cases_began
                break
            else:
                print(f"  {name}: {' '.join(words)}", flush=True)
        # Some boards halt without ending QEMU: it is stopped once the guest is done.
        record.whole_s = time.monotonic() - began
    except StageError as error:
        record.problems.append(str(error))
    finally:
        for end in ends.values():
            end.close()
        stop(qemu)
        console_log.close()
    if record.problems:
        tail = (work / f"{name}.console").read_text(errors="replace").splitlines()[-20:]
        print(f"  {name}: the console's last lines:\n" + "\n".join("    " + t for t in tail))
    return record
