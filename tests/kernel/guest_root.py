"""The guest's root: Debian's kernel and busybox packages fetched with apt-get download (never
installed) and unpacked once per version into MBRTU_KERNEL_CACHE (/var/cache/mbrtu-kernels as
root, else ~/.cache/mbrtu-kernels); a board's device tree copied and edited as its row says; and
its initramfs, a newc cpio archive of busybox, the kernel modules the row names, the guest's shell
(init.sh as /init, the files of init/ it sources in /lib/init) and the files the stage gives."""

import dataclasses
import gzip
import lzma
import os
import pathlib
import pwd
import re
import shutil
import stat
import subprocess

from processes import StageError, command, command_bytes

HERE = pathlib.Path(__file__).resolve().parent


## Debian's packages.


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
                   "lib", "lib/modules", "lib/init"]
    archive = b"".join(newc_entry(d, stat.S_IFDIR | 0o755) for d in directories)
    # The kernel opens /dev/console for /init before devtmpfs is mounted over /dev.
    archive += newc_entry("dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1))
    for path, (mode, content) in sorted(files.items()):
        archive += newc_entry(path, stat.S_IFREG | mode, content)
    archive += newc_entry("TRAILER!!!", 0)
    return gzip.compress(archive, compresslevel=1)


def init_files() -> dict[str, tuple[int, bytes]]:
    """The guest's shell: init.sh as /init, and the files of init/ it sources, one job each."""
    files = {"init": (0o755, (HERE / "init.sh").read_bytes())}
    for part in sorted((HERE / "init").glob("*.sh")):
        files[f"lib/init/{part.name}"] = (0o644, part.read_bytes())
    return files


def busybox_of(board: dict) -> str:
    """The busybox package for the board's kernel: its architecture's static build."""
    _, colon, arch = board["kernel"].partition(":")
    return "busybox-static" + colon + arch


def fetch(boards: list[dict]) -> dict[str, pathlib.Path]:
    """The kernels and busyboxes the boards name, unpacked, by the names the boards give."""
    metas = sorted({b["kernel"] for b in boards})
    wanted = metas + sorted({busybox_of(b) for b in boards})
    versions = prepare_apt(wanted)
    kernels = depended_on(metas)
    versions |= candidates(list(kernels.values()))
    return {name: unpacked(kernels.get(name, name), versions[kernels.get(name, name)])
            for name in wanted}


@dataclasses.dataclass
class Root:
    """What a board boots: its kernel image, initramfs and, if it takes one, device tree."""

    kernel: pathlib.Path
    ramdisk: pathlib.Path
    dtb: pathlib.Path | None


def write_root(board: dict, packages: dict[str, pathlib.Path], files: dict[str, tuple[int, bytes]],
               work: pathlib.Path) -> Root:
    """The board's initramfs (busybox, its modules, the guest's shell and FILES) and edited device
    tree, in WORK."""
    name = board["name"]
    kernel = packages[board["kernel"]]
    files = dict(files) | init_files()
    files["bin/busybox"] = (0o755, (packages[busybox_of(board)] / "bin" / "busybox").read_bytes())
    for module in board.get("modules", []):
        files[f"lib/modules/{module}.ko"] = (0o644, module_bytes(kernel, module))
    ramdisk = work / f"{name}.cpio.gz"
    ramdisk.write_bytes(initramfs(files))

    dtb = None
    if "dtb" in board:
        tree = board["dtb"]
        dtb = work / f"{name}.dtb"
        dtb.write_bytes(only(list(kernel.glob(f"usr/lib/linux-image-*/{tree['file']}")),
                             tree["file"]).read_bytes())
        for node in tree.get("enable", []):
            subprocess.run(["fdtput", "-t", "s", str(dtb), node, "status", "okay"], check=True)
        for node in tree.get("disable", []):
            subprocess.run(["fdtput", "-t", "s", str(dtb), node, "status", "disabled"], check=True)
        for node, prop in tree.get("delete", []):
            subprocess.run(["fdtput", "-d", str(dtb), node, prop], check=True)
    return Root(only(list(kernel.glob("boot/vmlinuz-*")), "vmlinuz"), ramdisk, dtb)
