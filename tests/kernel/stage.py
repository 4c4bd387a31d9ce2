#!/usr/bin/env python3
"""The kernel stage: mbrtu on real kernels and real serial drivers, under QEMU's system emulation.

    stage.py [HOST_BUILD [ARM32_BUILD [ARM64_BUILD]]]   (build/host, build/arm32, build/arm64)

Each board of tests/kernel/boards.toml boots Debian's kernel with an initramfs of busybox, the
binaries its ports run, and tests/kernel/init.sh as /init, which carries out the case table
(CASES below) on each port and reports on the console. The guest's ports are host ptys: this
runner serves the line with HOST_BUILD/sim/modbus_sim, feeds the monitor's port with
tests/kernel/feed.sh, judges what the guest reports, and prints a table of ports by cases and one
of times. Any case that fails, or a guest not done within MBRTU_KERNEL_LIMIT seconds (300), fails
the stage. MBRTU_KERNEL_JOBS guests (2) run at a time.

MBRTU_KERNEL_BOARDS=imx6q,raspi2b runs those boards only. Kernel and busybox packages are fetched
with apt-get download (never installed) and unpacked once per version into MBRTU_KERNEL_CACHE
(/var/cache/mbrtu-kernels as root, else ~/.cache/mbrtu-kernels); logs, device trees and
initramfs images go to build/kernel/. Every process started here is stopped by its pid.
"""

import concurrent.futures
import dataclasses
import gzip
import hashlib
import lzma
import os
import pathlib
import pwd
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import tomllib
import tty

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = ROOT / "tests" / "kernel"
WORK = ROOT / "build" / "kernel"
LIMIT = float(os.environ.get("MBRTU_KERNEL_LIMIT", "300"))
JOBS = int(os.environ.get("MBRTU_KERNEL_JOBS", "2"))
STREAM_BYTES = 4096
# Every speed mbrtu offers, tried with stty on each line to show what its driver runs.
SPEEDS = (
    "50 75 110 134 150 200 300 600 1200 1800 2400 4800 9600 19200 38400 57600 115200 230400 "
    "460800 500000 576000 921600 1000000 1152000 1500000 2000000 2500000 3000000 3500000 4000000"
)
# The simulated device's tables, which the answers of CASES come from.
SIM_TABLES = [
    "--unit", "1", "--holding", "0=0x1234,1=0xBEEF", "--input", "0=0x0102,1=0x8080,2=0xFFFF",
    "--coils", "0=1,3=1,9=1",
]


class StageError(Exception):
    """A fault of the set-up, which ends the stage before any judging."""


## Processes: every one started here is listed and stopped by its pid, however the stage ends.

running: list[subprocess.Popen] = []
running_lock = threading.Lock()


def start(argv, **options) -> subprocess.Popen:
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


## The kernels and busybox, from the Debian archive.


def cache_dir() -> pathlib.Path:
    if "MBRTU_KERNEL_CACHE" in os.environ:
        return pathlib.Path(os.environ["MBRTU_KERNEL_CACHE"])
    if os.geteuid() == 0:
        return pathlib.Path("/var/cache/mbrtu-kernels")
    base = os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache"
    return pathlib.Path(base) / "mbrtu-kernels"


def as_root(*argv: str) -> list[str]:
    return list(argv) if os.geteuid() == 0 else ["sudo", *argv]


def blocks(text: str) -> dict[str, str]:
    """apt-cache's output for several packages, by package: each block starts at column 0."""
    found, name = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            name = line.rstrip(":")
            found[name] = ""
        elif name:
            found[name] += line + "\n"
    return found


def candidates(packages: list[str]) -> dict[str, str]:
    """The version apt would fetch of each NAME[:ARCH], where it knows one. apt-cache may rebuild
    its whole cache at each call, so all are asked at once."""
    versions = {}
    for name, block in blocks(command("apt-cache", "policy", *packages)).items():
        found = re.search(r"^\s*Candidate: (\S+)", block, re.M)
        if found and found.group(1) != "(none)":
            versions[name] = found.group(1)
    return versions


def architecture(package: str) -> str:
    """The architecture of NAME[:ARCH], the host's where none is named."""
    if ":" in package:
        return package.split(":", 1)[1]
    return command("dpkg", "--print-architecture").strip()


def prepare_apt(packages: list[str]) -> dict[str, str]:
    """Makes apt know each package, adding their foreign architectures and updating its lists if
    needed; their candidate versions."""
    versions = candidates(packages)
    if set(packages) <= set(versions):
        return versions
    foreign = set(command("dpkg", "--print-foreign-architectures").split())
    native = architecture("")
    for arch in sorted({architecture(p) for p in packages} - foreign - {native}):
        subprocess.run(as_root("dpkg", "--add-architecture", arch), check=True)
    subprocess.run(as_root("apt-get", "update", "-qq"), check=True)
    versions = candidates(packages)
    missing = set(packages) - set(versions)
    if missing:
        raise StageError(f"apt knows no package {', '.join(sorted(missing))}")
    return versions


def depended_on(metas: list[str]) -> dict[str, str]:
    """The package each meta package stands for: linux-image-amd64 -> linux-image-6.1.0-58-amd64."""
    found = {}
    for name, block in blocks(command("apt-cache", "depends", *metas)).items():
        depends = re.search(r"^\s*Depends: (\S+)", block, re.M)
        if depends:
            found[name] = depends.group(1)
    missing = set(metas) - set(found)
    if missing:
        raise StageError(f"apt knows nothing that {', '.join(sorted(missing))} depends on")
    return found


def unpacked(package: str, version: str) -> pathlib.Path:
    """NAME[:ARCH] at VERSION downloaded and unpacked into the cache, once; its directory."""
    cache = cache_dir()
    directory = cache / f"{package.replace(':', '_')}_{version.replace(':', '_')}"
    if not (directory / ".complete").exists():
        print(f"downloading {package} {version} into {cache}", flush=True)
        cache.mkdir(parents=True, exist_ok=True)
        download = cache / f".download.{os.getpid()}"
        shutil.rmtree(download, ignore_errors=True)
        shutil.rmtree(directory, ignore_errors=True)
        download.mkdir()
        # apt fetches as its own user where it can.
        download.chmod(0o755)
        try:
            os.chown(download, pwd.getpwnam("_apt").pw_uid, -1)
        except (KeyError, PermissionError):
            pass
        subprocess.run(["apt-get", "download", "-qq", f"{package}={version}"], cwd=download,
                       check=True)
        debs = list(download.glob("*.deb"))
        subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(directory)], check=True)
        shutil.rmtree(download)
        (directory / ".complete").touch()
    return directory


def only(paths: list[pathlib.Path], what: str) -> pathlib.Path:
    if len(paths) != 1:
        raise StageError(f"want one {what}, found {[str(p) for p in paths]}")
    return paths[0]


def module_bytes(kernel: pathlib.Path, name: str) -> bytes:
    """A kernel module of the unpacked kernel, uncompressed: busybox insmod takes no other."""
    for suffix, read in ((".ko", pathlib.Path.read_bytes),
                         (".ko.xz", lambda p: lzma.decompress(p.read_bytes())),
                         (".ko.zst", lambda p: command_bytes("zstd", "-qdc", str(p)))):
        found = list((kernel / "lib" / "modules").rglob(name + suffix))
        if found:
            return read(found[0])
    raise StageError(f"no module {name} in {kernel}")


def command_bytes(*argv: str) -> bytes:
    return subprocess.run(argv, check=True, capture_output=True).stdout


## The guest's root: a newc cpio archive, as the kernel unpacks it into its initramfs.


def newc_entry(name: str, mode: int, data: bytes = b"", rdev: tuple[int, int] = (0, 0)) -> bytes:
    encoded = name.encode() + b"\0"
    fields = (0, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(encoded), 0)
    header = b"070701" + b"".join(b"%08x" % value for value in fields)
    pad = lambda size: b"\0" * (-size % 4)
    return header + encoded + pad(len(header) + len(encoded)) + data + pad(len(data))


def initramfs(files: dict[str, tuple[int, bytes]]) -> bytes:
    """The directories, a console device and FILES (path: (mode, content)), gzipped."""
    directories = ["bin", "sbin", "usr", "usr/bin", "usr/sbin", "dev", "proc", "sys", "tmp", "etc",
                   "lib", "lib/modules"]
    archive = b"".join(newc_entry(d, stat.S_IFDIR | 0o755) for d in directories)
    # The kernel opens /dev/console for /init before devtmpfs is mounted over /dev.
    archive += newc_entry("dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1))
    for path, (mode, content) in sorted(files.items()):
        archive += newc_entry(path, stat.S_IFREG | mode, content)
    archive += newc_entry("TRAILER!!!", 0)
    return gzip.compress(archive, compresslevel=1)


## The boards and their cases.


@dataclasses.dataclass
class Case:
    """One case of the table, run on a port's line (on its fed port for the monitor)."""

    name: str
    kind: str  # send, held or monitor
    baud: int
    bits: int
    stop: int
    parity: str
    request: str = "-"
    answer: str | None = None  # send: the answer wanted; None: a refusal or no answer
    former: str = "2400"  # the speed and framing stty sets before the case
    config: str = "whole"  # or "address": config.json holds Address only
    refusal: str = ""  # send: the refusal wanted


CASES = [
    Case("send-8N1", "send", 9600, 8, 1, "N", "010300000002", "0103041234beef"),
    Case("send-7E2", "send", 19200, 7, 2, "E", "010400000003", "01040601028080ffff"),
    Case("send-8O1", "send", 115200, 8, 1, "O", "01010000000a", "0101020902"),
    Case("exception", "send", 9600, 8, 1, "N", "010300640001", "018302"),
    # Unit 17 is nobody: the simulated device keeps silent.
    Case("no-answer", "send", 9600, 8, 1, "N", "110300000001"),
]
LATER_CASES = [
    # The defaults, 19200 8E1, over settings unlike them in every flag.
    Case("only-address", "held", 19200, 8, 1, "E", former="2400 cs7 cstopb -parenb parodd",
         config="address"),
    Case("held", "held", 38400, 7, 2, "O", former="2400 cs8 -cstopb -parenb -parodd"),
    Case("monitor", "monitor", 115200, 8, 1, "N"),
]
COLUMNS = ["driver", "send-8N1", "send-7E2", "send-8O1", "exception", "no-answer", "speed", "size",
           "only-address", "held", "monitor"]


@dataclasses.dataclass
class Port:
    """One port of a board with one binary: a column of cases."""

    board: str
    title: str
    line: str
    feed: str
    driver: str
    binary: str
    cases: list[Case]
    speed: str  # what the speed case is, for the tables

    @property
    def target(self) -> str:
        return f"{self.board}-{self.line}-{self.binary}"


def port_cases(row: dict) -> tuple[list[Case], str]:
    """The case table for a port: the common cases with its own speed case and size case."""
    cases = list(CASES)
    # From 9600 bit/s with 7 data bits, which a refusal must show as kept.
    if "speed_runs" in row:
        rate = row["speed_runs"]
        cases.append(Case("speed", "send", rate, 8, 1, "N", "010300000002", "0103041234beef",
                          former="9600"))
        speed = f"{rate} runs"
    else:
        rate = row["speed_refused"]
        cases.append(Case("speed", "send", rate, 8, 1, "N", "010300000002", former="9600",
                          refusal=f"the device runs at 9600 bit/s, not {rate}"))
        speed = f"{rate} refused"
    if "size_refused" in row:
        size, held = row["size_refused"], row["size_held"]
        cases.append(Case("size", "send", 9600, size, 1, "N", "010300000002", former="9600",
                          refusal=f"the device runs {held} data bits, not {size}"))
    return cases + LATER_CASES, speed


def ports_of(board: dict) -> list[Port]:
    ports = []
    for row in board["port"]:
        cases, speed = port_cases(row)
        for binary in row["binaries"]:
            ports.append(Port(board["name"], board["title"], row["line"], row["feed"],
                              row["driver"], binary, cases, speed))
    return ports


def case_lines(ports: list[Port]) -> str:
    """/etc/cases for the guest (its format is in init.sh)."""
    lines = []
    for port in ports:
        lines.append(f"driver {port.target} {port.line} {port.feed}")
        for case in port.cases:
            dev = port.feed if case.kind == "monitor" else port.line
            lines.append(
                f"{case.kind} {port.target} /bin/mbrtu-{port.binary} {dev} {case.name} "
                f"{case.config} {case.baud} {case.bits} {case.stop} {case.parity} {case.request} "
                f"{case.former}"
            )
    return "\n".join(lines) + "\n"


## Judging what the guest reported.


def with_crc(hex_text: str) -> str:
    """HEX followed by its CRC-16/MODBUS, low byte first, computed bit by bit."""
    crc = 0xFFFF
    for byte in bytes.fromhex(hex_text):
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return f"{hex_text}{crc & 0xFF:02x}{crc >> 8:02x}"


# The raw mode the tool sets, as busybox stty -a shows it; the guest sets each otherwise before
# the case but -ignbrk, -parmrk and -igncr.
RAW_WORDS = ["-ignbrk", "-brkint", "-parmrk", "-istrip", "-inlcr", "-igncr", "-icrnl", "-ixon",
             "-ixoff", "-opost", "-isig", "-icanon", "-iexten", "-echo", "min = 0", "time = 0"]


def framing_words(case: Case) -> list[str]:
    return [f"speed {case.baud}", f"cs{case.bits}", "cstopb" if case.stop == 2 else "-cstopb",
            "-parenb" if case.parity == "N" else "parenb",
            "parodd" if case.parity == "O" else "-parodd", "inpck" if case.parity != "N" else "",
            "cread", "clocal", "-crtscts", "-hupcl"]


def problems_of(port: Port, case: Case, got: dict[str, str], stream: bytes) -> list[str]:
    """What is wrong with CASE on PORT, given the guest's results and the device's log."""
    if not got:
        return ["the guest reported nothing"]
    problems = []
    value = lambda key: got.get(key, "(none)")

    def want(key: str, wanted: str) -> None:
        if value(key) != wanted:
            problems.append(f'{key} is "{value(key)}", want "{wanted}"')

    def want_words(key: str, words: list[str]) -> None:
        flat = " " + re.sub(r"[ ;]+", " ", value(key)) + " "
        for word in filter(None, words):
            if f" {word} " not in flat:
                problems.append(f'{key} lacks "{word}": {value(key)}')

    def want_log(wanted: str) -> None:
        log = WORK / f"{port.target}-{case.name}.sim"
        logged = "|".join(log.read_text().split("\n")[:-1]) if log.exists() else "(no device ran)"
        if logged != wanted:
            problems.append(f'the device logged "{logged}", want "{wanted}"')

    dev = port.feed if case.kind == "monitor" else port.line
    settings = f"{{ /dev/{dev} {case.baud} {case.bits} {case.stop} {case.parity}}}"
    if case.kind == "send":
        frame = with_crc(case.request)
        if case.refusal:
            want("status", "1")
            want("out", settings)
            want("err", f"serial: could not set setting: {case.refusal}")
        else:
            want("status", "0")
            want("out", f"{settings}|发送命令hex: {frame}")
        if case.answer:
            want("err", f"Rx: {with_crc(case.answer)}")
            want_log(f"rx {frame}|tx {with_crc(case.answer)}")
        elif not case.refusal:
            want("err", "serial: timeout|Rx: ")
            if not value("ms").isdigit() or int(value("ms")) < 5000:
                problems.append(f"gave up after {value('ms')} ms, before 5 s")
        if not case.answer:
            want_log("")
        if value("before") == "(none)" or value("before") != value("after"):
            problems.append(f'settings before "{value("before")}", after "{value("after")}"')
    elif case.kind == "held":
        want("out", "{ /dev/%s 0 0 0 }" % dev if case.config == "address" else settings)
        want_words("held", framing_words(case) + RAW_WORDS)
        want_log("")
    elif case.kind == "monitor":
        want("out", settings)
        want("bytes", str(len(stream)))
        want("sha256", hashlib.sha256(stream.hex().encode()).hexdigest())
        want("others", "0")
    return problems


def driver_problems(port: Port, got: dict[str, str]) -> list[str]:
    if not got:
        return ["the guest reported nothing"]
    problems = []
    if got.get("line") != port.driver:
        line = got.get("line", "(none)")
        problems.append(f'the line\'s driver is "{line}", want "{port.driver}"')
    if got.get("feed", "no ").startswith("no "):
        problems.append(f'the fed port has no driver: "{got.get("feed", "(none)")}"')
    return problems


## A boot.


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


class Console:
    """The lines QEMU writes on its standard output (the guest's console), copied into a log."""

    def __init__(self, process: subprocess.Popen, log: pathlib.Path):
        self.fd = process.stdout.fileno()
        self.log = log.open("wb")
        self.pending = b""
        self.ended = False

    def line(self, deadline: float) -> str | None:
        """The next line, or None once QEMU has ended or the deadline passed."""
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if self.ended or left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 65536)
            self.log.write(chunk)
            self.log.flush()
            self.ended = not chunk
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    def close(self) -> None:
        self.log.close()


def qemu_argv(board: dict, kernel: pathlib.Path, ramdisk: pathlib.Path,
              dtb: pathlib.Path | None, monitor: pathlib.Path) -> list[str]:
    argv = [*board["qemu"], "-S", "-nodefaults", "-display", "none", "-no-reboot",
            "-monitor", f"unix:{monitor},server=on,wait=off",
            "-chardev", "stdio,id=console,signal=off",
            "-kernel", str(kernel), "-initrd", str(ramdisk),
            "-append", f"console={board['console']} quiet panic=-1"]
    if dtb:
        argv += ["-dtb", str(dtb)]
    for pty in board.get("ptys", {}):
        argv += ["-chardev", f"pty,id={pty}"]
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


class Line:
    """The host's side of one guest port: a pty QEMU made, held open and raw, and the simulated
    device or the feeder that serves it for a case."""

    def __init__(self, path: str):
        self.path = path
        # Someone must hold the pty open from the start: QEMU drops what the guest writes to a pty
        # nobody holds, and unplugs the USB adapter.
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        # Raw and without echo: a byte of the guest's is never sent back to it.
        tty.setraw(self.fd)
        self.sim: subprocess.Popen | None = None

    def serve(self, modbus_sim: pathlib.Path, log: pathlib.Path, framing: list[str]) -> str:
        """Starts the simulated device in FRAMING (BAUD PARITY BITS STOP); a fault or ""."""
        self.stop()
        baud, parity, bits, stop_bits = framing
        out = log.with_suffix(".sim.out")
        with out.open("wb") as sink:
            self.sim = start([str(modbus_sim), "--device", self.path, "--baud", baud, "--parity",
                              parity, "--data-bits", bits, "--stop-bits", stop_bits, *SIM_TABLES,
                              "--log", str(log)], stdout=sink, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.sim.poll() is None:
            if "ready" in out.read_text().split("\n"):
                return ""
            time.sleep(0.05)
        return f"the simulated device on {self.path} did not start: {out.read_text()}"

    def feed(self, stream: pathlib.Path) -> str:
        """Writes the known stream into the port as a busy device would; a fault or ""."""
        self.stop()
        feeder = start(["bash", str(HERE / "feed.sh"), self.path, str(stream)])
        try:
            status = feeder.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = "not done after 60 s"
        stop(feeder)
        return "" if status == 0 else f"feeding {self.path} ended with {status}"

    def stop(self) -> None:
        if self.sim:
            stop(self.sim)
            self.sim = None

    def close(self) -> None:
        self.stop()
        os.close(self.fd)


def boot(board: dict, argv: list[str], modbus_sim: pathlib.Path, stream: pathlib.Path) -> Boot:
    """Runs the guest, paused until its ptys are held, and serves its requests until it says its
    cases are over; then stops it."""
    name = board["name"]
    record = Boot(name)
    monitor = WORK / f"{name}.hmp"
    monitor.unlink(missing_ok=True)
    with (WORK / f"{name}.qemu.err").open("wb") as errors:
        qemu = start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
    console = Console(qemu, WORK / f"{name}.console")
    lines: dict[str, Line] = {}
    try:
        # QEMU names the ptys it made on its standard output, before the guest starts.
        deadline = time.monotonic() + 30
        while len(lines) < len(board.get("ptys", {})):
            text = console.line(deadline)
            if text is None:
                said = (WORK / f"{name}.qemu.err").read_text()
                raise StageError(f"{name}: QEMU made no ptys: {said}")
            made = re.fullmatch(r"char device redirected to (\S+) \(label (\S+)\)", text)
            if made:
                lines[board["ptys"][made.group(2)]] = Line(made.group(1))
        send_monitor(monitor, "cont\n", time.monotonic() + 10)
        began = time.monotonic()
        deadline = began + LIMIT
        cases_began = None

        def answer() -> None:
            qemu.stdin.write(b"go\n")
            qemu.stdin.flush()

        while True:
            text = console.line(deadline)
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
                _, target, dev, case, *framing = words
                fault = lines[dev].serve(modbus_sim, WORK / f"{target}-{case}.sim", framing)
                if fault:
                    record.problems.append(fault)
                answer()
            elif words[0] == "feed":
                fault = lines[words[2]].feed(stream)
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
        for line in lines.values():
            line.close()
        stop(qemu)
        console.close()
    if record.problems:
        tail = (WORK / f"{name}.console").read_text(errors="replace").splitlines()[-20:]
        print(f"  {name}: the console's last lines:\n" + "\n".join("    " + t for t in tail))
    return record


## The stage.


def prepare_board(board: dict, packages: dict[str, pathlib.Path], binaries: dict[str, pathlib.Path],
                  ports: list[Port]) -> list[str]:
    """The board's device tree and initramfs; the QEMU command that boots them with its kernel.
    PACKAGES holds the unpacked kernels and busyboxes, by the names the board gives."""
    name = board["name"]
    kernel = packages[board["kernel"]]
    busybox = packages[busybox_of(board)] / "bin" / "busybox"
    files = {
        "init": (0o755, (HERE / "init.sh").read_bytes()),
        "bin/busybox": (0o755, busybox.read_bytes()),
        "etc/stage.conf": (0o644, (f"MODULES='{' '.join(board.get('modules', []))}'\n"
                                   f"STREAM_BYTES={STREAM_BYTES}\nSPEEDS='{SPEEDS}'\n").encode()),
        "etc/cases": (0o644, case_lines(ports).encode()),
    }
    for binary in {port.binary for port in ports}:
        files[f"bin/mbrtu-{binary}"] = (0o755, binaries[binary].read_bytes())
    for module in board.get("modules", []):
        files[f"lib/modules/{module}.ko"] = (0o644, module_bytes(kernel, module))
    ramdisk = WORK / f"{name}.cpio.gz"
    ramdisk.write_bytes(initramfs(files))

    dtb = None
    if "dtb" in board:
        tree = board["dtb"]
        dtb = WORK / f"{name}.dtb"
        dtb.write_bytes(only(list(kernel.glob(f"usr/lib/linux-image-*/{tree['file']}")),
                             tree["file"]).read_bytes())
        for node in tree.get("enable", []):
            subprocess.run(["fdtput", "-t", "s", str(dtb), node, "status", "okay"], check=True)
        for node in tree.get("disable", []):
            subprocess.run(["fdtput", "-t", "s", str(dtb), node, "status", "disabled"], check=True)
        for node, prop in tree.get("delete", []):
            subprocess.run(["fdtput", "-d", str(dtb), node, prop], check=True)
    vmlinuz = only(list(kernel.glob("boot/vmlinuz-*")), "vmlinuz")
    return qemu_argv(board, vmlinuz, ramdisk, dtb, WORK / f"{name}.hmp")


def busybox_of(board: dict) -> str:
    """The busybox package for the board's kernel: its architecture's static build."""
    _, colon, arch = board["kernel"].partition(":")
    return "busybox-static" + colon + arch


def known_stream() -> bytes:
    """The monitor's bytes: the same every run, every value of a byte among them."""
    x, stream = 2026, bytearray()
    for _ in range(STREAM_BYTES):
        x = (x * 1103515245 + 12345) % 2147483648
        stream.append((x >> 16) & 255)
    return bytes(stream)


def speeds_shown(pairs: str) -> str:
    """What stty showed after each speed, from the guest's "ASKED:SHOWN ..." where it differed."""
    if any(":" not in pair for pair in pairs.split()):
        return pairs  # not reported
    shown = dict(pair.split(":") for pair in pairs.split())
    if not shown:
        return "every speed as asked"
    speeds = SPEEDS.split()
    first = min(speeds.index(asked) for asked in shown)
    if set(shown.values()) == {"9600"} and set(shown) == set(speeds[first:]):
        return f"9600 kept from {speeds[first]} up"
    return " ".join(f"{asked} shows {held}" for asked, held in shown.items())


def print_tables(ports: list[Port], boots: dict[str, Boot], verdicts: dict) -> None:
    label = lambda p: f"{p.title}: {p.line} {p.driver}, {p.binary}"
    width = max(len(label(p)) for p in ports)
    short = {"send-8N1": "8N1", "send-7E2": "7E2", "send-8O1": "8O1", "exception": "exc",
             "no-answer": "silent", "only-address": "address", "monitor": "read"}
    heads = [short.get(c, c) for c in COLUMNS]
    print()
    print(f"{'port':<{width}} " + " ".join(f"{h:<7}" for h in heads))
    for port in ports:
        cells = [verdicts.get((port.target, c), "-") for c in COLUMNS]
        print(f"{label(port):<{width}} " + " ".join(f"{cell:<7}" for cell in cells))
    print()
    print(f"{'port':<{width}} {'speed case':<16} {'silent (ms)':>11} {'read batches':>12}  stty")
    for port in ports:
        got = lambda case, key: boots[port.board].results.get((port.target, case, key), "?")
        print(f"{label(port):<{width}} {port.speed:<16} {got('no-answer', 'ms'):>11} "
              f"{got('monitor', 'batches'):>12}  {speeds_shown(got('driver', 'speeds'))}")
    print()
    print(f"{'board':<12} {'kernel':<16} {'boot (s)':>8} {'cases (s)':>9} {'in all (s)':>10}")
    seconds = lambda s: "?" if s is None else f"{s:.1f}"
    for record in boots.values():
        print(f"{record.name:<12} {record.kernel:<16} {seconds(record.boot_s):>8} "
              f"{seconds(record.cases_s):>9} {seconds(record.whole_s):>10}")


def main(argv: list[str]) -> int:
    builds = [pathlib.Path(a).resolve() for a in argv[1:4]]
    defaults = [ROOT / "build" / kind for kind in ("host", "arm32", "arm64")]
    builds += defaults[len(builds):]
    binaries = {kind: build / "mbrtu" for kind, build in zip(("host", "arm32", "arm64"), builds)}
    modbus_sim = binaries["host"].parent / "sim" / "modbus_sim"

    boards = tomllib.loads((HERE / "boards.toml").read_text())["board"]
    chosen = os.environ.get("MBRTU_KERNEL_BOARDS", "")
    if chosen:
        names = chosen.split(",")
        unknown = set(names) - {b["name"] for b in boards}
        if unknown:
            raise StageError(f"no board {', '.join(sorted(unknown))}; the boards: "
                             + ", ".join(b["name"] for b in boards))
        boards = [b for b in boards if b["name"] in names]
    ports_by_board = {b["name"]: ports_of(b) for b in boards}
    needed = {p.binary for ports in ports_by_board.values() for p in ports}
    for path in [modbus_sim] + [binaries[kind] for kind in sorted(needed)]:
        if not os.access(path, os.X_OK):
            raise StageError(f"{path} is missing; build the host, arm32 and arm64 presets first")

    WORK.mkdir(parents=True, exist_ok=True)
    for old in WORK.glob("*.sim*"):
        old.unlink()
    stream_bytes = known_stream()
    stream = WORK / "stream.bin"
    stream.write_bytes(stream_bytes)

    metas = sorted({b["kernel"] for b in boards})
    wanted = metas + sorted({busybox_of(b) for b in boards})
    versions = prepare_apt(wanted)
    kernels = depended_on(metas)
    versions |= candidates(list(kernels.values()))
    packages = {name: unpacked(kernels.get(name, name), versions[kernels.get(name, name)])
                for name in wanted}
    stage_began = time.monotonic()

    def run(board: dict) -> Boot:
        argv = prepare_board(board, packages, binaries, ports_by_board[board["name"]])
        print(f"kernel stage: {board['name']}: {board['title']} ({board['kernel']}, "
              f"{argv[0]})", flush=True)
        return boot(board, argv, modbus_sim, stream)

    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        try:
            boots = dict(zip([b["name"] for b in boards], pool.map(run, boards)))
        except BaseException:
            # Interrupted: the pool would wait for the running guests; stopping them ends their
            # workers at once.
            stop_all()
            raise

    ports = [p for ports in ports_by_board.values() for p in ports]
    verdicts, failures = {}, []
    for port in ports:
        record = boots[port.board]
        got = lambda case: {k: v for (t, c, k), v in record.results.items()
                            if t == port.target and c == case}
        judged = [("driver", driver_problems(port, got("driver")))]
        judged += [(c.name, problems_of(port, c, got(c.name), stream_bytes)) for c in port.cases]
        for case, problems in judged:
            verdicts[(port.target, case)] = "FAIL" if problems else "pass"
            failures += [f"{case} on {port.target}: {problem}" for problem in problems]
    print_tables(ports, boots, verdicts)
    print(f"\nkernel stage: {len(boards)} boards in {time.monotonic() - stage_began:.0f} s")
    failures += [problem for record in boots.values() for problem in record.problems]
    if failures:
        print("\n" + "\n".join(f"kernel stage: {f}" for f in failures), file=sys.stderr)
        print(f"kernel stage: logs in {WORK}", file=sys.stderr)
        return 1
    print("kernel stage: every case passed")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(main(sys.argv))
    except StageError as error:
        print(f"kernel stage: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
    finally:
        stop_all()
