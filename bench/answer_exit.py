#!/usr/bin/env python3
"""How long `mbrtu send` takes from the last byte of the device's answer to its own exit.

The device is played on a pty pair made here; each round runs every binary given once, in turn,
so two builds are compared side by side under the same load. Cases: a read answer, which ends
the wait at once, and the copy that answers a write of a single register, which a line without
echo follows with the quiet that tells it from an echo.

Usage: answer_exit.py BINARY [BINARY...] [--rounds N]     prints medians, minima and maxima in ms
"""
import json
import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import time
import tty


def with_crc(body: bytes) -> bytes:
    """The frame: the body and its CRC-16/MODBUS, low byte first, computed bit by bit."""
    crc = 0xFFFF
    for byte in body:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return body + bytes([crc & 0xFF, crc >> 8])


CASES = {
    "read answer": ("010300000001", lambda frame: with_crc(bytes.fromhex("0103022a2b"))),
    "write copy": ("010600010003", lambda frame: frame),
}


def exchange(binary: str, request: str, answer_to) -> float:
    """Milliseconds from the answer's last byte written to the tool's exit."""
    master, slave = pty.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    with tempfile.TemporaryDirectory() as work:
        settings = {"Address": os.ttyname(slave), "BaudRate": 9600, "DataBits": 8,
                    "StopBits": 1, "Parity": "N"}
        with open(os.path.join(work, "config.json"), "w", encoding="ascii") as file:
            json.dump(settings, file)
        tool = subprocess.Popen([binary, "send", request], cwd=work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        frame, seen = with_crc(bytes.fromhex(request)), b""
        while len(seen) < len(frame):
            if not select.select([master], [], [], 10)[0]:
                sys.exit(f"{binary}: no frame within 10 s")
            seen += os.read(master, 256)
        os.write(master, answer_to(frame))
        written = time.perf_counter()
        tool.wait()
        ended = time.perf_counter()
        log = tool.stderr.read().decode()
    os.close(master)
    os.close(slave)
    if tool.returncode != 0 or "Rx: " not in log:
        sys.exit(f"{binary}: status {tool.returncode}, log {log!r}")
    return (ended - written) * 1000


def main() -> None:
    args = sys.argv[1:]
    rounds = 30
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    if not args:
        sys.exit(__doc__)
    args = [os.path.abspath(binary) for binary in args]  # each run has its own working directory
    for name, (request, answer_to) in CASES.items():
        times = {binary: [] for binary in args}
        for _ in range(rounds):
            for binary in args:
                times[binary].append(exchange(binary, request, answer_to))
        for binary in args:
            series = times[binary]
            print(f"{name:12} {binary}: median {statistics.median(series):.2f} ms,"
                  f" min {min(series):.2f}, max {max(series):.2f} ({rounds} runs)")


if __name__ == "__main__":
    main()
