"""The child processes of both QEMU stages, the kernel stage's (tests/kernel/) and the service
stage's (tests/service/, which imports this file from here): every one started here is listed and
stopped by its pid, however the stage ends; the one way a stage waits on what a child says, a line
at a time from a pipe with a deadline (QEMU's console, the simulated device's "ready"); and a
stage's end, its verdict and the process around its main."""

import os
import select
import signal
import subprocess
import sys
import threading
import time


class StageError(Exception):
    """A fault of the set-up, which ends the stage (or a board) before any judging."""


running: list[subprocess.Popen] = []
running_lock = threading.Lock()


def start(argv: list[str], **options) -> subprocess.Popen:
    with running_lock:
        process = subprocess.Popen(argv, **options)
        running.append(process)
    return process


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if process.stdout:
        process.stdout.close()
    with running_lock:
        if process in running:
            running.remove(process)


def stop_all() -> None:
    with running_lock:
        everyone = list(reversed(running))
    for process in everyone:
        stop(process)


def command(*argv: str) -> str:
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def command_bytes(*argv: str) -> bytes:
    return subprocess.run(argv, check=True, capture_output=True).stdout


class Lines:
    """The lines a child writes on a pipe (its standard output), copied into LOG if one is given."""

    def __init__(self, process: subprocess.Popen, log=None):
        self.fd = process.stdout.fileno()
        self.log = log
        self.pending = b""
        self.ended = False

    def next(self, deadline: float) -> str | None:
        """The next line, or None once the pipe has closed or the deadline passed."""
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if self.ended or left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 65536)
            if self.log:
                self.log.write(chunk)
                self.log.flush()
            self.ended = not chunk
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    def wait_for(self, wanted: str, deadline: float) -> bool:
        """Reads lines until one is WANTED (true), or the pipe closes or the deadline passes."""
        while (line := self.next(deadline)) is not None:
            if line == wanted:
                return True
        return False


def verdict(stage: str, faults: list[str], work) -> int:
    """The end of a stage's run: its faults on standard error with where its logs are, and 1; or
    that every case passed, and 0."""
    if faults:
        print("\n" + "\n".join(f"{stage}: {fault}" for fault in faults), file=sys.stderr)
        print(f"{stage}: logs in {work}", file=sys.stderr)
        return 1
    print(f"{stage}: every case passed")
    return 0


def run_stage(stage: str, main, faults=(StageError,)) -> None:
    """Runs a stage's MAIN with its arguments and ends the process with its status: a fault of
    FAULTS ends it with 1 and its text, a termination or an interrupt with the usual status, and
    every child started here is stopped by its pid however it ends."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(main(sys.argv))
    except faults as error:
        print(f"{stage}: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
    finally:
        stop_all()
