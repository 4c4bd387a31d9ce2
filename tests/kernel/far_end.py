"""The far end of a pty port for a case the guest asks for ("@KT sim"): the program that serves it,
the simulated device or played_device.py, and where it logs the case's frames."""

import pathlib
import sys

from cases import SIM_TABLES

ROOT = pathlib.Path(__file__).resolve().parents[2]


def program(modbus_sim: pathlib.Path, framing: list[str], play: str) -> list[str]:
    """The program and options that serve a pty port's far end for a case the guest asked for in
    FRAMING (BAUD PARITY BITS STOP), given what it plays (PLAY, a play_word): the simulated device
    in that framing with the tables the answers come from, or played_device.py, which gives what
    it says that framing's time on the line; either takes the options --device PTY --log FILE
    after these, and says "ready"."""
    baud, parity, bits, stop_bits = framing
    line = ["--baud", baud, "--parity", parity, "--data-bits", bits, "--stop-bits", stop_bits]
    if play != "-":
        return [sys.executable, str(ROOT / "tests" / "kernel" / "played_device.py"), play, *line]
    return [str(modbus_sim), *line, *SIM_TABLES]


def device_log(work: pathlib.Path, target: str, case: str) -> pathlib.Path:
    """Where the simulated device logs the frames of a case."""
    return work / f"{target}-{case}.sim"
