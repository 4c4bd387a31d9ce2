"""The guest's disk: a Debian 12 amd64 root made by mmdebstrap from Debian's packages, with the
files of tests/service/root/ laid over it, written into an ext4 image by `mke2fs -d` and cached
(in MBRTU_KERNEL_CACHE, beside the kernel stage's packages) under a key of everything that goes
into it; each run boots a copy-on-write overlay of it, so the cached image is never changed, and
a small ext4 image of its own carrying the project's package, which the guest installs."""

import hashlib
import pathlib
import shutil
import subprocess
import tempfile

from guest_root import as_root, cache_dir, prepare_apt
from processes import StageError

HERE = pathlib.Path(__file__).resolve().parent
SUITE = "bookworm"
VARIANT = "minbase"
# What the guest is: systemd as init with udev and D-Bus, Debian's kernel (its image and initrd
# are booted by QEMU from the root), kmod for the drivers' modules, sudo for README's command.
PACKAGES = ["linux-image-amd64", "systemd", "systemd-sysv", "udev", "dbus", "kmod", "sudo"]
# Run in the new root before the image is written: the users README's journal command names
# (a member of sudo, of adm, of systemd-journal), one in none of them, and the console's shell.
CUSTOMIZE = [
    "useradd --create-home --groups sudo sudoer",
    "useradd --create-home --groups adm auditor",
    "useradd --create-home --groups systemd-journal journal-reader",
    "useradd --create-home visitor",
    "systemctl --quiet enable stage-console.service",
    "systemctl --quiet mask serial-getty@ttyS0.service apt-daily.timer apt-daily-upgrade.timer"
    " e2scrub_all.timer fstrim.timer",
]
IMAGE_MIB = 1536


def root_files() -> list[pathlib.Path]:
    return sorted(p for p in (HERE / "root").rglob("*") if p.is_file())


def key() -> str:
    """What the image is made of: the suite and variant, the packages at the versions apt would
    fetch now, the commands run in the root, the files laid over it and the image's size; a
    change to any makes a new image."""
    versions = prepare_apt(PACKAGES)
    digest = hashlib.sha256()
    for part in [SUITE, VARIANT, *(f"{p}={versions[p]}" for p in PACKAGES), *CUSTOMIZE,
                 str(IMAGE_MIB)]:
        digest.update(part.encode() + b"\0")
    for path in root_files():
        digest.update(str(path.relative_to(HERE)).encode() + b"\0" + path.read_bytes())
    return digest.hexdigest()[:16]


def base_image() -> pathlib.Path:
    """The cached root image, made first if there is none for the current key."""
    directory = cache_dir() / "service"
    image = directory / f"root-{key()}.ext4"
    if image.exists():
        return image
    print(f"service stage: making the guest's root into {image} (mmdebstrap)", flush=True)
    directory.mkdir(parents=True, exist_ok=True)
    # An image of another key, with the kernel and initrd read out of it, is not used again.
    for old in directory.glob("root-*"):
        old.unlink()
    with tempfile.TemporaryDirectory(dir=directory) as work:
        root = pathlib.Path(work) / "root"
        # The files are laid over the root before the commands run (they enable its units).
        hooks = [f"--customize-hook=sync-in {HERE / 'root'} /",
                 *(f'--customize-hook=chroot "$1" {command}' for command in CUSTOMIZE)]
        subprocess.run(as_root("mmdebstrap", "--quiet", f"--variant={VARIANT}",
                               "--include=" + ",".join(PACKAGES), *hooks, SUITE, str(root)),
                       check=True)
        partial = directory / f".{image.name}.partial"
        subprocess.run(as_root("mke2fs", "-q", "-t", "ext4", "-L", "stage-root", "-d", str(root),
                               str(partial), f"{IMAGE_MIB}M"),
                       check=True, stdout=subprocess.DEVNULL)
        # mmdebstrap's root is root's: only root removes it.
        subprocess.run(as_root("rm", "-rf", "--one-file-system", str(root)), check=True)
        partial.rename(image)
    return image


def boot_files(image: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """The kernel and initrd of the cached image, copied out of it once (debugfs reads the
    ext4 file without mounting it)."""
    kernel, initrd = image.with_suffix(".vmlinuz"), image.with_suffix(".initrd")
    for target, source in ((kernel, "/vmlinuz"), (initrd, "/initrd.img")):
        if not target.exists():
            # /vmlinuz and /initrd.img are Debian's links to the files in /boot.
            link = subprocess.run(["debugfs", "-R", f"stat {source}", str(image)], check=True,
                                  capture_output=True, text=True).stdout
            found = [line.split('"')[1] for line in link.splitlines() if "Fast link dest" in line]
            if not found:
                raise StageError(f"{image} has no {source} link")
            path = found[0] if found[0].startswith("/") else "/" + found[0]
            partial = target.with_suffix(".partial")
            subprocess.run(["debugfs", "-R", f"dump {path} {partial}", str(image)], check=True,
                           capture_output=True)
            partial.rename(target)
    return kernel, initrd


def run_disks(image: pathlib.Path, carried_files: list[pathlib.Path], work: pathlib.Path):
    """This run's root, an overlay of IMAGE that takes every write, and the disk that carries
    the files (the package) to the guest."""
    overlay = work / "root.qcow2"
    overlay.unlink(missing_ok=True)
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", str(image),
                    str(overlay)], check=True)
    carried = work / "carried"
    shutil.rmtree(carried, ignore_errors=True)
    carried.mkdir()
    for path in carried_files:
        shutil.copy(path, carried / path.name)
    payload = work / "payload.ext4"
    payload.unlink(missing_ok=True)
    subprocess.run(["mke2fs", "-q", "-t", "ext4", "-L", "payload", "-d", str(carried),
                    str(payload), "16M"], check=True, stdout=subprocess.DEVNULL)
    return overlay, payload
