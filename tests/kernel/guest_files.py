"""What the guest is given to carry out a board's cases, read by init.sh and the files of init/:
/etc/stage.conf, /etc/cases and /etc/cases.alone (their format is in init/cases.sh) and the stream
the chips' device feeds."""

from cases import SIM_TABLES, SPEEDS, STREAM_BYTES, Case, known_stream, with_crc
from drivers import described
from ports import Port


def case_lines(ports: list[Port], alone: bool = False) -> str:
    """/etc/cases for the guest (its format is in init/cases.sh), each port's driver line and the
    cases its jobs run; or, ALONE, /etc/cases.alone, the cases run one at a time once they are
    done."""
    lines = []
    for port in ports:
        if not alone:
            lines.append(f"driver {port.target} {port.line} {port.feed}")
        for case in (case for case in port.cases if case.alone == alone):
            dev = port.feed if case.kind == "monitor" else port.line
            lines.append(
                f"{case.kind} {port.target} /bin/mbrtu-{port.binary} {dev} {case.name} "
                f"{case.config} {case.baud} {case.bits} {case.stop} {case.parity} {case.request} "
                f"{play_word(case)} {case.former}"
            )
    return "".join(f"{line}\n" for line in lines)


def play_word(case: Case) -> str:
    """What a case's far end plays, as the players take it (init/cases.sh's PLAY):
    "echo,AFTER_MS,HEX", "no-echo,AFTER_MS,HEX" or "late-echo,ECHO_MS,AFTER_MS,HEX", ECHO_MS and
    AFTER_MS counted from when the request came, HEX the answer with its CRC; "-" where the device
    answers itself."""
    if not case.played:
        return "-"
    bits = 1 + case.bits + (case.parity != "N") + case.stop  # a character on the wire
    on_the_wire_ms = round(len(with_crc(case.request)) // 2 * bits * 1000 / case.baud)
    answer = f"{on_the_wire_ms + case.played.after_ms},{with_crc(case.answer)}"
    if case.played.echo and case.played.late_ms:
        return f"late-echo,{on_the_wire_ms + case.played.late_ms},{answer}"
    return f"{'echo' if case.played.echo else 'no-echo'},{answer}"


def chip_entries(board: dict, fact: str) -> list[str]:
    """"NAME=VALUE" for each chip the board plays whose description in drivers.toml gives FACT."""
    chips = described()["chip"]
    return [f"{chip}={chips[chip][fact]}" for chip in board.get("chips", [])
            if fact in chips[chip]]


def for_board(board: dict, ports: list[Port], jobs_limit: int) -> dict[str, tuple[int, bytes]]:
    """/etc/stage.conf, /etc/cases, /etc/cases.alone and the stream the chips' device feeds, for
    the board's guest; its jobs report what they have once it has been up JOBS_LIMIT s."""
    conf = (f"MODULES='{' '.join(board.get('modules', []))}'\n"
            f"JOBS_LIMIT={jobs_limit}\n"
            f"GADGETS='{' '.join(board.get('gadgets', {}).values())}'\n"
            f"CHIPS='{' '.join(board.get('chips', []))}'\n"
            f"CHIP_HOLDS='{' '.join(chip_entries(board, 'hold_ms'))}'\n"
            f"CHIP_SPEEDS='{' '.join(chip_entries(board, 'usb_speed'))}'\n"
            f"DEVICE_TABLES='{' '.join(SIM_TABLES)}'\n"
            f"STREAM_BYTES={STREAM_BYTES}\nSPEEDS='{SPEEDS}'\n")
    return {"etc/stage.conf": (0o644, conf.encode()),
            "etc/cases": (0o644, case_lines(ports).encode()),
            "etc/cases.alone": (0o644, case_lines(ports, alone=True).encode()),
            "etc/stream.bin": (0o644, known_stream())}
