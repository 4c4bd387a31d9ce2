#!/usr/bin/env python3
"""The far end of a pty port in the cases that time an echoing adapter (cases.Played), in the
simulated device's place, as usb_chip's device plays it on a chip's port:

    played_device.py PLAY --device PTY --log FILE

PLAY is "echo,AFTER_MS,HEX" or "no-echo,AFTER_MS,HEX": at the first whole request on the line,
the request's echo at once (or none), then the bytes of HEX AFTER_MS after the request came; then
it ends, so that nothing answers what may come later (a tty that echoes once the tool has put its
former settings back). A request is whole as usb_chip's device takes it: codes 15 and 16 by their
byte count, any other at eight bytes. FILE gets "rx HEX" for the request and "tx HEX" for the
answer, as the simulated device logs them, each before its bytes go. Says "ready" once it holds
the line."""

import argparse
import os
import time
import tty


def request_length(heard: bytes) -> int:
    """How many bytes the request beginning HEARD takes; 0 while too few have come to tell."""
    if len(heard) < 2:
        return 0
    if heard[1] in (15, 16):
        return 0 if len(heard) < 7 else 9 + heard[6]
    return 8


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("play")
    parser.add_argument("--device", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    mode, after_ms, reply_hex = args.play.split(",")
    if mode not in ("echo", "no-echo"):
        parser.error(f"no such play: {args.play}")
    reply = bytes.fromhex(reply_hex)
    line = os.open(args.device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(line)
    with open(args.log, "w", encoding="ascii") as log:
        print("ready", flush=True)
        heard = b""
        while not request_length(heard) or len(heard) < request_length(heard):
            heard += os.read(line, 512)
        came = time.monotonic()
        request = heard[:request_length(heard)]
        print(f"rx {request.hex()}", file=log, flush=True)
        if mode == "echo":
            os.write(line, request)
        time.sleep(max(0.0, came + int(after_ms) / 1000 - time.monotonic()))
        print(f"tx {reply.hex()}", file=log, flush=True)
        os.write(line, reply)


if __name__ == "__main__":
    main()
