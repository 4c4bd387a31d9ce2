"""The guest: Debian's amd64 kernel booted under qemu-system-x86_64 (no KVM) on the stage's root,
with the bus's two kinds of port whose far ends the stage holds as sockets (ttyS1, a 16550; a
USB adapter, QEMU's usb-serial on xhci, which the guest's ftdi_sio makes ttyUSB0), a virtio
console (hvc0, a tty of a driver the unit does not allow) and QEMU's monitor, which plugs and
unplugs the adapter. The console (ttyS0) is a shell without echo: each command's output is
what it prints between two marker lines."""

import os
import pathlib
import queue
import socket
import subprocess
import threading
import time

from guest import send_monitor
from processes import StageError, start, stop

MEMORY_MIB = 512
# The adapter as QEMU's monitor adds it back after an unplug.
ADAPTER = "usb-serial,chardev=usb,id=adapter,bus=xhci.0,port=1"


class Machine:
    """One boot of the guest. The far ends of ttyS1 ("line") and of the adapter ("usb") are
    connected before the guest runs: QEMU's usb-serial is plugged in only while its far end is
    held, so the adapter is there at boot."""

    def __init__(self, name: str, kernel: pathlib.Path, initrd: pathlib.Path,
                 disks: list[tuple[pathlib.Path, str]], work: pathlib.Path):
        self.name = name
        self.monitor = work / f"{name}.hmp"
        ends = {end: work / f"{name}.{end}" for end in ("line", "usb")}
        for path in [self.monitor, *ends.values()]:
            path.unlink(missing_ok=True)
        argv = ["qemu-system-x86_64", "-m", str(MEMORY_MIB), "-S", "-nodefaults", "-nic", "none",
                "-display", "none", "-no-reboot",
                "-monitor", f"unix:{self.monitor},server=on,wait=off",
                "-kernel", str(kernel), "-initrd", str(initrd),
                "-append", "root=/dev/vda rw console=ttyS0,115200 quiet",
                "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console"]
        for end, path in ends.items():
            argv += ["-chardev", f"socket,id={end},path={path},server=on,wait=off"]
        argv += ["-serial", "chardev:line", "-device", "qemu-xhci,id=xhci", "-device", ADAPTER,
                 "-chardev", "null,id=hvc", "-device", "virtio-serial",
                 "-device", "virtconsole,chardev=hvc"]
        for disk, options in disks:
            argv += ["-drive", f"file={disk},if=virtio,{options}"]
        self.errors = (work / f"{name}.qemu.err").open("wb")
        self.qemu = start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=self.errors)
        self.lines: queue.Queue = queue.Queue()
        self.console_log = (work / f"{name}.console").open("wb")
        threading.Thread(target=self._read_console, daemon=True).start()
        self.ends: dict[str, socket.socket] = {}
        self.sent = {end: 0 for end in ends}
        deadline = time.monotonic() + 30
        for end, path in ends.items():
            self.ends[end] = connect(path, deadline)
            threading.Thread(target=self._drain, args=(end,), daemon=True).start()
        self.began = time.monotonic()
        send_monitor(self.monitor, "cont\n", time.monotonic() + 10)
        self.count = 0

    def _read_console(self) -> None:
        # Read all the time, so that the guest never waits on a full pipe; until QEMU ends, or
        # close() has closed the pipe.
        pending = b""
        try:
            while chunk := os.read(self.qemu.stdout.fileno(), 65536):
                self.console_log.write(chunk)
                self.console_log.flush()
                pending += chunk
                *whole, pending = pending.split(b"\n")
                for line in whole:
                    self.lines.put(line.decode(errors="replace").rstrip("\r"))
        except (OSError, ValueError):
            pass
        self.lines.put(None)

    def _drain(self, end: str) -> None:
        # What the guest sends on a bus is counted, never left unread: QEMU writes a chardev's
        # bytes whole, and would wait, guest and all, on a socket nobody reads.
        try:
            while chunk := self.ends[end].recv(65536):
                self.sent[end] += len(chunk)
        except OSError:
            pass

    def _next_line(self, deadline: float) -> str:
        try:
            line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise StageError(f"{self.name}: the guest said nothing more within the time given")
        if line is None:
            self.lines.put(None)
            raise StageError(f"{self.name}: QEMU ended: "
                             f"{pathlib.Path(self.errors.name).read_text()}")
        return line

    def wait_ready(self, limit: float) -> float:
        """Waits for the console's shell; the seconds from the start of the guest."""
        deadline = time.monotonic() + limit
        while "@KT ready" not in self._next_line(deadline):
            pass
        return time.monotonic() - self.began

    def run(self, command: str, limit: float = 60) -> tuple[int, list[str]]:
        """Runs COMMAND (a shell's, dash's) in the guest; its status and the lines it printed,
        standard error among them."""
        self.count += 1
        number = self.count
        self.qemu.stdin.write(f"echo '@KT begin {number}'; {{ {command}\n}} </dev/null 2>&1;"
                              f" echo \"@KT end {number} $?\"\n".encode())
        self.qemu.stdin.flush()
        deadline = time.monotonic() + limit
        while not self._next_line(deadline).endswith(f"@KT begin {number}"):
            pass
        output = []
        while True:
            line = self._next_line(deadline)
            if f"@KT end {number} " in line:
                before, _, status = line.partition(f"@KT end {number} ")
                if before:
                    output.append(before)
                return int(status), output
            output.append(line)

    def must(self, command: str, limit: float = 60) -> list[str]:
        """COMMAND's output, which must end with status 0."""
        status, output = self.run(command, limit)
        if status != 0:
            raise StageError(f"{self.name}: `{command}` ended with {status}: "
                             + " / ".join(output[-10:]))
        return output

    def monitor_command(self, text: str) -> None:
        send_monitor(self.monitor, text + "\n", time.monotonic() + 10)

    def unplug_adapter(self) -> None:
        self.monitor_command("device_del adapter")

    def plug_adapter(self) -> None:
        self.monitor_command(f"device_add {ADAPTER}")

    def feed(self, end: str, data: bytes) -> None:
        """DATA into the port's far end, as a device on the bus would send it."""
        self.ends[end].sendall(data)

    def power_off(self) -> None:
        """Powers the guest off and waits for QEMU to end (stopped after a minute). Forced: the
        file systems are unmounted, but no unit is stopped one by one, which takes systemd a
        minute and a half under emulation."""
        self.qemu.stdin.write(b"systemctl poweroff --force\n")
        self.qemu.stdin.flush()
        try:
            self.qemu.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass

    def close(self) -> None:
        for end in self.ends.values():
            end.close()
        stop(self.qemu)
        self.console_log.close()
        self.errors.close()


def connect(path: pathlib.Path, deadline: float) -> socket.socket:
    while True:
        end = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            end.connect(str(path))
            return end
        except (FileNotFoundError, ConnectionRefusedError):
            end.close()
            if time.monotonic() > deadline:
                raise StageError(f"QEMU made no socket {path}")
            time.sleep(0.1)
