#!/usr/bin/env python3
"""The far end of a pty port in the cases that time an echoing adapter (cases.Played), in the
simulated device's place, as usb_chip's device plays it on a chip's port:

    played_device.py PLAY --baud B --parity P --data-bits N --stop-bits S --device PTY --log FILE

PLAY is "echo,AFTER_MS,HEX", "no-echo,AFTER_MS,HEX" or "late-echo,ECHO_MS,AFTER_MS,HEX": at the
first whole request on the line, the request's echo at once (none; whole ECHO_MS after the request
came, as an adapter that holds what it receives hands it over), then the device's answer, the bytes
of HEX, from AFTER_MS after the request came on, each once its last bit would be in on a line of
that framing: QEMU's UARTs hand over what they are given at once, and a device's answer takes its
time on the line (a copy of the request whole sooner than the request's time twice after it was
written would be the adapter's echo, not the device's). Then it ends, so that nothing answers what
may come later (a tty that echoes once the tool has put its former settings back). A request is
whole as usb_chip's device takes it: codes 15 and 16 by their byte count, any other at eight
bytes. FILE gets "rx HEX" for the request and "tx HEX" for the answer, as the simulated device
logs them, each before its bytes go. Says "ready" once it holds the line."""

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


def sleep_until(moment: float) -> None:
    time.sleep(max(0.0, moment - time.monotonic()))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("play")
    parser.add_argument("--baud", type=int, required=True)
    parser.add_argument("--parity", choices=("N", "E", "O"), required=True)
    parser.add_argument("--data-bits", type=int, required=True)
    parser.add_argument("--stop-bits", type=int, required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    words = args.play.split(",")
    if words[0] in ("echo", "no-echo") and len(words) == 3:
        echo_ms = 0 if words[0] == "echo" else None
        after_ms, reply_hex = int(words[1]), words[2]
    elif words[0] == "late-echo" and len(words) == 4:
        echo_ms, after_ms, reply_hex = int(words[1]), int(words[2]), words[3]
    else:
        parser.error(f"no such play: {args.play}")
    reply = bytes.fromhex(reply_hex)
    # A character on the line: start bit, data bits, parity bit, stop bits.
    character_s = (1 + args.data_bits + (args.parity != "N") + args.stop_bits) / args.baud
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
        if echo_ms is not None:
            sleep_until(came + echo_ms / 1000)
            os.write(line, request)
        sleep_until(came + after_ms / 1000)
        print(f"tx {reply.hex()}", file=log, flush=True)
        for sent, byte in enumerate(reply, 1):
            sleep_until(came + after_ms / 1000 + sent * character_s)
            os.write(line, bytes([byte]))


if __name__ == "__main__":
    main()
