"""The service stage's cases, in the order they run on the guest's two boots, and their
judgement. Each case drives the guest through its console and QEMU's monitor, feeds the buses'
far ends, and judges what the guest shows: its verdict is a list of faults (none: it passed) and
a note of what it saw. Three instances of the unit run: bus1 on ttyS1 (README's name), usb on
the adapter's /dev/serial/by-id link, hvc on a virtio console, whose driver the unit does not
allow."""

import dataclasses
import hashlib
import re
import shlex
import time

from machine import Machine
from processes import StageError

# A device on a busy line: more Rx lines within journald's 30 s than the guest's journald lets a
# unit log (its burst, 1,000, times at most 2 for the space its journal in /run may take, 32 MiB:
# tests/service/root/etc/systemd/journald.conf.d/stage.conf).
BUSY_LINES = 2_000
BUSY_BYTES = 16_000
# Where the guest's dynamic users are (systemd's range for them).
DYNAMIC_UIDS = range(61184, 65520)
BY_ID = "/dev/serial/by-id"
# What stty -a shows of a framing: size, parity and stop bits.
FRAMING_FLAGS = r"-?(cs[5-8]|parenb|parodd|cstopb)"


@dataclasses.dataclass
class Verdict:
    """A case's faults (none: it passed) and a note of what it saw."""

    faults: list[str]
    seen: str


@dataclasses.dataclass
class Run:
    """What the cases share: the package's file name, the known stream, README's journal
    command and the groups it names, and what the cases learn on the way."""

    package: str
    stream: bytes
    readme: tuple[str, set[str]]
    link: str = ""
    former: str = ""  # ttyS1's settings before bus1 started (stty -g)
    marks: dict[str, int] = dataclasses.field(default_factory=dict)  # by instance


def busy_stream() -> bytes:
    return bytes((i * 37 + i // 251) & 255 for i in range(BUSY_BYTES))


def config(bus: str, address: str, baud: int = 115200) -> str:
    return f"bus_config {bus} {shlex.quote(address)} {baud}"


def feed(m: Machine, end: str, data: bytes, sizes=(1, 2, 3, 16, 17, 64, 100, 255, 256),
         pause: float = 0.02) -> None:
    """DATA into a bus in batches of varied sizes with short pauses, as a device would send it."""
    offset, batch = 0, 0
    while offset < len(data):
        size = sizes[batch % len(sizes)]
        m.feed(end, data[offset:offset + size])
        offset += size
        batch += 1
        time.sleep(pause)


def summary(m: Machine, unit: str, since: int) -> dict:
    """rx_summary's fields (guest.sh): lines, first, last, timeouts, hexchars, hexsum, and
    every other line of mbrtu's in "other"; of UNIT's lines after the first SINCE of this boot."""
    found: dict = {"other": []}
    for line in m.must(f"rx_summary {unit} {since}"):
        key, _, value = line.partition("=")
        if key == "other":
            found["other"].append(value)
        elif key:
            found[key] = value.strip()
    return found


def bytes_faults(m: Machine, found: dict, data: bytes, what: str) -> list[str]:
    """Whether the Rx lines of FOUND carry DATA whole and in order, and nothing else; if not,
    where they part (from the hex rx_summary leaves in the guest)."""
    if found.get("hexsum") == hashlib.sha256(data.hex().encode()).hexdigest():
        return []
    logged = bytes.fromhex("".join(m.must("cat /tmp/rx.hex")))
    same = next((i for i, (a, b) in enumerate(zip(logged, data)) if a != b),
                min(len(logged), len(data)))
    return [f"{what}: the journal's Rx lines carry {len(logged)} bytes, not the {len(data)} fed;"
            f" they part at byte {same}"]


def wait_bytes(m: Machine, unit: str, since: int, data: bytes, limit: float) -> dict:
    """The summary once the Rx lines carry as many bytes as DATA, or after LIMIT seconds."""
    deadline = time.monotonic() + limit
    while True:
        found = summary(m, unit, since)
        if int(found.get("hexchars", 0)) >= 2 * len(data) or time.monotonic() > deadline:
            return found
        time.sleep(1)


def mark(m: Machine, unit: str) -> int:
    return int(m.must(f"mark {unit}")[-1])


def unit_state(m: Machine, unit: str) -> dict[str, str]:
    lines = m.must(f"systemctl show -p ActiveState,SubState,NRestarts,Result,MainPID {unit}")
    return dict(line.split("=", 1) for line in lines if "=" in line)


def states(m: Machine, unit: str) -> str:
    s = unit_state(m, unit)
    return f"{s['ActiveState']}/{s['SubState']}, {s['NRestarts']} restarts"


# Boot 1.


def install(m: Machine, run: Run) -> Verdict:
    """The package installs with dpkg, and its postinst makes the running systemd read the unit."""
    status, out = m.run(f"dpkg -i /mnt/{run.package} >/dev/null && systemctl show -p LoadState"
                        " --value mbrtu-read@x")
    faults = [] if status == 0 and out[-1:] == ["loaded"] else [f"installing: {' / '.join(out)}"]
    return Verdict(faults, f"dpkg -i {run.package}")


def enable_now(m: Machine, run: Run) -> Verdict:
    """enable --now starts bus1 at once and for every boot; ttyS1 first runs 1800 7O2."""
    m.must(config("bus1", "/dev/ttyS1"))
    run.former = m.must("stty -F /dev/ttyS1 1800 cs7 parenb parodd cstopb &&"
                        " stty -F /dev/ttyS1 -g")[-1]
    run.marks["bus1"] = mark(m, "mbrtu-read@bus1")
    status, out = m.run("systemctl enable --now mbrtu-read@bus1 2>&1 >/dev/null; systemctl"
                        " is-enabled mbrtu-read@bus1; systemctl is-active mbrtu-read@bus1")
    faults = [] if out[-2:] == ["enabled", "active"] else [f"enable --now: {' / '.join(out)}"]
    return Verdict(faults, " ".join(out[-2:]))


def dynamic_user(m: Machine, run: Run) -> Verdict:
    """The process is a user of its own, in dialout, with no capabilities at all."""
    pid = unit_state(m, "mbrtu-read@bus1")["MainPID"]
    status_lines = m.must(f"grep -E '^(Uid|Groups|Cap...|NoNewPrivs):' /proc/{pid}/status")
    fields = {k: v.split() for k, _, v in (line.partition(":") for line in status_lines)}
    dialout = m.must("getent group dialout")[-1].split(":")[2]
    faults = []
    uids = {int(u) for u in fields.get("Uid", [])}
    if len(uids) != 1 or not uids <= set(DYNAMIC_UIDS):
        faults.append(f"uids {sorted(uids)}, not one dynamic user's")
    if dialout not in fields.get("Groups", []):
        faults.append(f"groups {fields.get('Groups')}, dialout ({dialout}) not among them")
    caps = {k: v[0] for k, v in fields.items() if k.startswith("Cap")}
    if len(caps) != 5 or any(int(v, 16) for v in caps.values()):
        faults.append(f"capabilities {caps}")
    if fields.get("NoNewPrivs") != ["1"]:
        faults.append("new privileges allowed")
    return Verdict(faults,
                   f"uid {' '.join(map(str, uids))}, groups {' '.join(fields.get('Groups', []))},"
                   " no capabilities" if not faults else "")


def stream(m: Machine, run: Run) -> Verdict:
    """The known stream fed on ttyS1 is in journalctl -u byte for byte, with no other line."""
    feed(m, "line", run.stream)
    found = wait_bytes(m, "mbrtu-read@bus1", run.marks["bus1"], run.stream, 30)
    faults = bytes_faults(m, found, run.stream, "stream")
    faults += [f"a line of mbrtu's: {line}" for line in found["other"]]
    return Verdict(faults, f"{len(run.stream)} bytes in {found.get('lines')} Rx lines")


def timeouts(m: Machine, run: Run) -> Verdict:
    """A silent line logs the timeout line and an empty Rx line, 5 s after the last bytes and
    every 5 s after that, never sooner."""
    deadline = time.monotonic() + 20
    while True:
        found = summary(m, "mbrtu-read@bus1", run.marks["bus1"])
        times = [float(t) for t in found.get("timeouts", "").split()]
        if len(times) >= 2 or time.monotonic() > deadline:
            break
        time.sleep(2)
    if len(times) < 2:
        return Verdict([f"{len(times)} timeout lines in the 20 s after the last bytes, not 2"], "")
    gaps = [b - a for a, b in zip([float(found["last"])] + times, times)]
    # The journal stamps a line when it takes it, which a busy guest does late (a gap of 4.87 s
    # was seen): half a second allowed, still far from a wait cut short.
    faults = [f"a timeout line {gap:.2f} s after the line before it" for gap in gaps if gap < 4.5]
    return Verdict(faults, "after " + ", ".join(f"{gap:.1f}" for gap in gaps) + " s")


def uucp_lock(m: Machine, run: Run) -> Verdict:
    """While bus1 runs, the UUCP lock file of ttyS1 holds its process id, readable by all, so
    that minicom and its kin keep out of the bus; stopped, it removes the file."""
    pid = unit_state(m, "mbrtu-read@bus1")["MainPID"]
    _, held = m.run("stat -c %a /run/lock/LCK..ttyS1 && cat /run/lock/LCK..ttyS1")
    faults = []
    if held[-2:] != ["644", pid.rjust(10)]:
        faults.append(f"/run/lock/LCK..ttyS1 is {' / '.join(held) or 'not there'}, not process "
                      f"{pid}'s, mode 644")
    m.must("systemctl stop mbrtu-read@bus1")
    status, _ = m.run("test -e /run/lock/LCK..ttyS1")
    if status == 0:
        faults.append("the lock file is left after stop")
    m.must("systemctl start mbrtu-read@bus1")
    return Verdict(faults, f"held by {pid} while it ran, gone after stop" if not faults else "")


def stop_restores(m: Machine, run: Run) -> Verdict:
    """systemctl stop gives ttyS1 back the settings it had before the start (1800 7O2)."""
    m.must("systemctl stop mbrtu-read@bus1")
    after = m.must("stty -F /dev/ttyS1 -g")[-1]
    words = " ".join(m.must("stty -F /dev/ttyS1 speed; stty -F /dev/ttyS1 -a")).split()
    shown = " ".join([words[0]] + [w for w in words if re.fullmatch(FRAMING_FLAGS, w)])
    faults = [] if after == run.former else [f"after stop ttyS1 runs {shown}, not 1800 cs7 parenb"
                                             " parodd cstopb"]
    m.must("systemctl start mbrtu-read@bus1")
    return Verdict(faults, shown)


def refused_device(m: Machine, run: Run) -> Verdict:
    """A device of a driver the unit does not allow (hvc0, open to dialout) is refused, and the
    drop-in README gives (DeviceAllow=char-NAME rw) lets it be read."""
    # hvc0 runs 38400 bit/s whatever it is asked.
    m.must(config("hvc", "/dev/hvc0", 38400)
           + " && chgrp dialout /dev/hvc0 && chmod 660 /dev/hvc0")
    since = mark(m, "mbrtu-read@hvc")
    m.must("systemctl start mbrtu-read@hvc; sleep 3")
    refused = summary(m, "mbrtu-read@hvc", since)["other"]
    faults = [] if any(line.endswith("operation not permitted") for line in refused) else [
        f"hvc0 not refused: {refused}"]
    m.must("mkdir -p /etc/systemd/system/mbrtu-read@hvc.service.d && printf '[Service]\\n"
           "DeviceAllow=char-hvc rw\\n' >/etc/systemd/system/mbrtu-read@hvc.service.d/allow.conf"
           " && systemctl daemon-reload && systemctl restart mbrtu-read@hvc")
    since = mark(m, "mbrtu-read@hvc")
    m.must("sleep 7")
    allowed = summary(m, "mbrtu-read@hvc", since)
    state = unit_state(m, "mbrtu-read@hvc")
    if allowed["other"] or state["SubState"] != "running":
        faults.append(f"with the drop-in: {state['SubState']}, {allowed['other']}")
    m.must("systemctl stop mbrtu-read@hvc")
    return Verdict(faults, refused[0] if refused else "")


def adapter_link(m: Machine) -> str:
    links = m.must(f"ls {BY_ID}")
    if len(links) != 1:
        raise StageError(f"{BY_ID} holds {links}, not the adapter's one link")
    return f"{BY_ID}/{links[0]}"


def unplug(m: Machine, run: Run) -> None:
    m.unplug_adapter()
    m.must(f"wait_path 20 {run.link} gone")


def plug(m: Machine, run: Run) -> None:
    m.plug_adapter()
    m.must(f"wait_path 20 {run.link}")


def later_device(m: Machine, run: Run) -> Verdict:
    """Started with the adapter unplugged, usb fails and is started again until the adapter,
    plugged in later, is read through its by-id link."""
    run.link = adapter_link(m)
    unplug(m, run)
    m.must(config("usb", run.link))
    since = mark(m, "mbrtu-read@usb")
    m.must("systemctl start mbrtu-read@usb; sleep 2")
    missing = summary(m, "mbrtu-read@usb", since)["other"]
    faults = [] if any(line.endswith("no such file or directory") for line in missing) else [
        f"no failure logged without the adapter: {missing}"]
    plug(m, run)
    run.marks["usb"] = mark(m, "mbrtu-read@usb")
    # Restarted within RestartSec (5 s) of the adapter's coming.
    m.must("sleep 8")
    feed(m, "usb", run.stream)
    found = wait_bytes(m, "mbrtu-read@usb", run.marks["usb"], run.stream, 30)
    faults += bytes_faults(m, found, run.stream, "the adapter plugged in later")
    return Verdict(faults, states(m, "mbrtu-read@usb"))


def by_id(m: Machine, run: Run) -> Verdict:
    """The instance reads the adapter through its /dev/serial/by-id link: the settings line
    names the link."""
    lines = m.must(f"lines_after mbrtu-read@usb {run.marks['usb']}"
                   " | grep -F '{ /dev/serial/by-id/' | tail -n 1")
    faults = [] if lines and run.link in lines[-1] else [f"no settings line naming {run.link}"]
    return Verdict(faults, run.link.rsplit("/", 1)[-1])


def replug(m: Machine, run: Run) -> Verdict:
    """Unplugged and plugged in again while usb runs, the adapter is read again through its
    by-id link: the bytes fed after the replug are in the journal, and mbrtu said once that the
    device was gone and once that it was back."""
    since = mark(m, "mbrtu-read@usb")
    unplug(m, run)
    m.must("sleep 2")
    plug(m, run)
    # The tool tries the device again every 5 s.
    m.must("sleep 8")
    feed(m, "usb", run.stream)
    found = wait_bytes(m, "mbrtu-read@usb", since, run.stream, 20)
    faults = bytes_faults(m, found, run.stream, "after the replug")
    said = found["other"]
    for word in ("gone", "back"):
        if sum(word in line for line in said) != 1:
            faults.append(f"not one line saying the device is {word}: {said}")
    tty = m.must(f"readlink -f {run.link}")[-1]
    return Verdict(faults, f"the link leads to {tty}; {states(m, 'mbrtu-read@usb')}")


def late_driver_next_boot(m: Machine, run: Run) -> Verdict:
    """usb is enabled for the next boot, where the adapter is plugged in from the start and its
    driver registers while usb starts, as it may on a board: udev does not load ftdi_sio, usb's
    own start does (a drop-in's ExecStartPre, with full privileges, waits for udev's link)."""
    status, out = m.run(
        "systemctl enable mbrtu-read@usb 2>/dev/null && echo 'blacklist ftdi_sio'"
        " >/etc/modprobe.d/stage-late-driver.conf && mkdir -p /etc/systemd/system/mbrtu-read@usb"
        ".service.d && printf '[Service]\\nExecStartPre=+/sbin/modprobe ftdi_sio\\n"
        "ExecStartPre=+/bin/udevadm settle\\n' >/etc/systemd/system/mbrtu-read@usb.service.d/"
        "late-driver.conf && systemctl is-enabled mbrtu-read@usb")
    return Verdict([] if status == 0 else [f"enable: {out}"], " ".join(out))


# Boot 2: the adapter plugged in at boot, bus1 and usb enabled.


def present_at_boot(m: Machine, run: Run) -> Verdict:
    """With the adapter plugged in at boot and its driver registering while usb starts, usb's
    first start reads it: no error line, no restart, and the bytes fed are in the journal."""
    state = unit_state(m, "mbrtu-read@usb")
    faults = [f"a line of mbrtu's: {line}"
              for line in summary(m, "mbrtu-read@usb", 0)["other"]]
    if state["NRestarts"] != "0" or state["SubState"] != "running":
        faults.append(f"usb {state['ActiveState']}/{state['SubState']} after {state['NRestarts']}"
                      " restarts")
        # The stream waits for the restart, to be read by the tool rather than held for a port
        # nobody has open.
        m.run("for i in $(seq 30); do systemctl -q is-active mbrtu-read@usb && break; sleep 1;"
              " done; sleep 2", 60)
    feed(m, "usb", run.stream)
    found = wait_bytes(m, "mbrtu-read@usb", 0, run.stream, 30)
    faults += bytes_faults(m, found, run.stream, "at boot")
    return Verdict(faults, states(m, "mbrtu-read@usb"))


def busy_line(m: Machine, run: Run) -> Verdict:
    """More Rx lines within 30 s on bus1 than journald's burst are all in journalctl -u, and
    journald suppressed none of them."""
    data = busy_stream()
    since = mark(m, "mbrtu-read@bus1")
    # One byte at a time, as fast as the guest reads them one by one.
    feed(m, "line", data, sizes=(1,), pause=0.0015)
    found = wait_bytes(m, "mbrtu-read@bus1", since, data, 60)
    faults = bytes_faults(m, found, data, "busy line")
    lines, busiest = int(found.get("lines", 0)), int(found.get("busiest", 0))
    suppressed = m.must("journalctl -b -u systemd-journald -o cat -q"
                        " | grep 'Suppressed.*mbrtu-read@bus1' || :")
    faults += [f"journald: {line}" for line in suppressed]
    if busiest <= BUSY_LINES:
        faults.append(f"not busy enough to show it: at most {busiest} Rx lines within 30 s")
    # The space journald counts its burst's growth from.
    journal = m.must("journalctl -b -u systemd-journald -o cat | grep -m 1 '^Runtime Journal' || :")
    return Verdict(faults, f"{len(data)} bytes in {lines} Rx lines, {busiest} of them within"
                   f" 30 s; {journal[-1] if journal else ''}")


def readme_journal(m: Machine, run: Run) -> Verdict:
    """README's journal command, run as the users README names (with sudo by a sudoer; without
    it by a member of each group it names), shows bus1's lines; as written, by a user in no such
    group, where README names none."""
    command, groups = run.readme
    plain = command.removeprefix("sudo ")
    runs = [("sudoer", command)] if command.startswith("sudo ") else []
    runs += [(member, plain) for group, member in JOURNAL_GROUPS.items() if group in groups]
    runs = runs or [("visitor", command)]
    faults, seen = [], []
    for user, line in runs:
        _, out = m.run(f"timeout 5 runuser -u {user} -- sh -c {shlex.quote(line)}", 30)
        shown = sum(" mbrtu[" in text for text in out)
        seen.append(f"{user}: {shown} lines")
        if not shown:
            faults.append(f"`{line}` as {user} shows none of bus1's lines: {' / '.join(out[-3:])}")
    return Verdict(faults, ", ".join(seen))


# The groups whose members may read the whole journal, and the guest's user in each.
JOURNAL_GROUPS = {"adm": "auditor", "systemd-journal": "journal-reader"}

BOOTS = [
    [install, enable_now, dynamic_user, stream, timeouts, uucp_lock, stop_restores, refused_device,
     later_device, by_id, replug, late_driver_next_boot],
    [present_at_boot, busy_line, readme_journal],
]
