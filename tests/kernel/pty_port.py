"""The port kind "pty": a guest serial port whose other end is a host pty QEMU makes, as a board's
row names them (`ptys`: each pty's id and the guest device it becomes; `serial` and `devices`
plug them in). For a case, the stage serves that end with the simulated device or feeds it.

A port kind is a module like this one, listed in guest.PORT_KINDS: QEMU's options for the
board's ports (qemu_options), how many host ends to wait for before the guest runs (count), how
to recognise one in what QEMU prints on its standard output (claim), and the end itself (an
object with serve, feed and close)."""

import os
import pathlib
import re
import subprocess
import time
import tty

from processes import Lines, start, stop

FEEDER = pathlib.Path(__file__).resolve().parent / "feed.sh"


def qemu_options(board: dict) -> list[str]:
    return [word for pty in board.get("ptys", {}) for word in ("-chardev", f"pty,id={pty}")]


def count(board: dict) -> int:
    return len(board.get("ptys", {}))


def claim(board: dict, text: str) -> tuple[str, "End"] | None:
    """The guest device and its host end, when TEXT is QEMU saying it made one of the ptys."""
    made = re.fullmatch(r"char device redirected to (\S+) \(label (\S+)\)", text)
    if not made or made.group(2) not in board.get("ptys", {}):
        return None
    return board["ptys"][made.group(2)], End(made.group(1))


class End:
    """The host's end of one guest port: a pty QEMU made, held open and raw, and the simulated
    device or the feeder that serves it for a case."""

    def __init__(self, path: str):
        self.path = path
        # Someone must hold the pty open from the start: QEMU drops what the guest writes to a pty
        # nobody holds, and unplugs the USB adapter.
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        # Raw and without echo: a byte of the guest's is never sent back to it.
        tty.setraw(self.fd)
        self.device: subprocess.Popen | None = None

    def serve(self, device: list[str], log: pathlib.Path) -> str:
        """Starts the simulated device (its program and options, DEVICE) on the pty, logging its
        frames to LOG; returns once it says it is ready: "", or what went wrong."""
        self.stop()
        errors = log.with_suffix(".sim.err")
        with errors.open("wb") as sink:
            self.device = start([*device, "--device", self.path, "--log", str(log)],
                                stdout=subprocess.PIPE, stderr=sink)
        if Lines(self.device).wait_for("ready", time.monotonic() + 10):
            return ""
        return f"the simulated device on {self.path} did not start: {errors.read_text()}"

    def feed(self, stream: pathlib.Path) -> str:
        """Writes the known stream into the port as a busy device would; a fault or ""."""
        self.stop()
        feeder = start(["bash", str(FEEDER), self.path, str(stream)])
        try:
            status = feeder.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = "not done after 60 s"
        stop(feeder)
        return "" if status == 0 else f"feeding {self.path} ended with {status}"

    def stop(self) -> None:
        if self.device:
            stop(self.device)
            self.device = None

    def close(self) -> None:
        self.stop()
        os.close(self.fd)
