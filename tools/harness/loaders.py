"""The loaders the kernel can be booted under, and the QEMU command line
for each.

A loader is a record: its name, the emulator it runs in, its firmware and
devices, the machine types it boots on, and a `stage` function that puts
the boot medium into the run's working directory and returns the
arguments that attach it. Every QEMU runs with its working directory set
to that directory, and every file is named relative to it, so paths with
spaces or commas never reach QEMU's option parser (and the QMP socket path
stays short).

A boot is a Request: what to boot and how (memory, machine type,
processors, a command line and modules for GRUB, a hostile hand-over for
the test loader). `qemu_argv` turns one into QEMU's arguments and, for a
GRUB request that asks for any of these, a grub.cfg and an ISO of its own
in the working directory; nothing else builds either.

To add a loader (grub-efi-x64, ...): write its stage function and add one
`Loader` to LOADERS. Everything else (console, QMP, halt detection, the NMI
check) is shared by `qemu_argv` and `machine.Machine`. A loader that runs in
Bochs has emulator "bochs": its stage returns bochsrc lines instead of QEMU
arguments, and bochs.py runs it.
"""

import os
import re
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

REPO = Path(__file__).resolve().parents[2]

# Names inside a run's working directory.
CONSOLE = "console.bin"
SERIAL = "serial.bin"
QMP_SOCKET = "qmp.sock"
QEMU_LOG = "qemu.log"

# The hand-over a Multiboot2 loader makes, and where the test loader puts
# the boot information unless told otherwise.
MULTIBOOT2_MAGIC = 0x36D76289
DEFAULT_ADDRESS = 0x10000

# Guest memory of a GRUB boot unless a request asks for another size.
GUEST_MEMORY = "128M"
MACHINES = ("q35", "pc")
DEFAULT_MACHINE = "q35"

# QEMU without KVM has no x2APIC, which caps a guest at 255 processors on
# either machine type.
MAX_PROCESSORS = 255

# UEFI firmware from Debian's ovmf and ovmf-ia32 packages. OVMF.fd holds
# code and variables in one image, volatile under -bios. The only 32-bit
# build is the Secure Boot one, which needs SMM and a variable store of its
# own: each run gets a fresh copy, since a store another boot has written
# can drop the firmware into its shell.
OVMF_X64 = "/usr/share/ovmf/OVMF.fd"
OVMF_IA32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_IA32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"


@dataclass(frozen=True)
class Build:
    """Where one build tree keeps the artefacts the loaders boot."""
    dir: Path

    @property
    def image(self):
        return self.dir / "kestrune.elf"

    @property
    def iso(self):
        return self.dir / "kestrune.iso"

    @property
    def test_loader(self):
        return self.dir / "test-loader.elf"

    @property
    def efi_x64_iso(self):
        return self.dir / "kestrune-efi-x64.iso"

    @property
    def efi_ia32_iso(self):
        return self.dir / "kestrune-efi-ia32.iso"


def default_build():
    return Build(Path(os.environ.get("KESTRUNE_BUILD", REPO / "build")).resolve())


@dataclass(frozen=True)
class Request:
    """What to boot, and how. `image` is the kernel ELF (the build's by
    default); `fixture`, `magic`, `at` and `hostile` are for loaders that
    take a boot information of the caller's (the test loader); `iso` is a
    GRUB ISO to boot instead of the build's (tools/capture's own).

    `cmdline` (bytes, the text after the image's path on the multiboot2
    line) and `modules` (files, one module2 line each, in order) are for
    the GRUB loaders; `memory` (QEMU's -m size), `machine` (q35 or pc) and
    `processors` take the loader's defaults when None. `hostile` is None
    for the tidy hand-over, or where the test loader points ESP in the
    hostile one: "info" (the boot information's first bytes) or "zero".

    `serial` gives the machine a COM1 whose output goes to SERIAL (without
    it a QEMU machine has no serial port at all; Bochs keeps its own COM1,
    connected to nothing)."""
    image: Optional[Path] = None
    fixture: Optional[bytes] = None
    magic: int = MULTIBOOT2_MAGIC
    at: int = DEFAULT_ADDRESS
    iso: Optional[Path] = None
    cmdline: Optional[bytes] = None
    modules: tuple = ()
    memory: Optional[str] = None
    machine: Optional[str] = None
    processors: Optional[int] = None
    hostile: Optional[str] = None
    serial: bool = False

    @property
    def configured(self):
        """Whether it asks for more than the build's own boot: such a GRUB
        boot gets a grub.cfg and an ISO of its own."""
        return (self.cmdline is not None or bool(self.modules) or self.memory is not None
                or self.machine is not None or self.processors is not None)


# What a request may ask of a loader beyond the boot medium, by the option
# names tools/boot uses for them.
GRUB_OPTIONS = frozenset({"cmdline", "module", "memory", "machine", "smp"})
TEST_LOADER_OPTIONS = frozenset({"machine", "smp", "hostile"})

HOSTILE_STACKS = ("info", "zero")


class StagingError(RuntimeError):
    """The boot medium could not be made (grub-mkrescue failed)."""


@dataclass(frozen=True)
class Loader:
    name: str
    qemu: str                     # emulator binary, overridable by KESTRUNE_QEMU (KESTRUNE_BOCHS)
    devices: tuple                # firmware and devices, after machine, memory and processors
    stage: Callable               # (build, workdir, request) -> boot medium arguments
    takes_fixture: bool = False
    # The boot ISO in the build tree (GRUB loaders), checked before a boot.
    iso: Optional[Callable] = None  # (build) -> path
    # "qemu" (machine.Machine) or "bochs" (bochs.Bochs).
    emulator: str = "qemu"
    # The machine types it boots on, and what its firmware needs added to
    # the type (",smm=on").
    machines: tuple = MACHINES
    machine_options: str = ""
    # Guest memory unless the request gives a size; None: the most RAM
    # below 4 GiB that the machine type allows (LOW_MEMORY).
    memory: Optional[str] = GUEST_MEMORY
    # The GRUB platform (a directory under /usr/lib/grub) an ISO of a
    # request's own is made for.
    grub_platform: Optional[str] = None
    # The request options it honours (GRUB_OPTIONS, TEST_LOADER_OPTIONS).
    options: frozenset = frozenset()


# --- Memory ---------------------------------------------------------------

_SIZE = re.compile(r"([0-9]+)(?:\.([0-9]+))?([BKMGTPE]?)", re.IGNORECASE)
_SIZE_SHIFT = {"": 20, "B": 0, "K": 10, "M": 20, "G": 30, "T": 40, "P": 50, "E": 60}


def memory_bytes(text):
    """The bytes a QEMU -m size stands for: a decimal number with an
    optional suffix B, K, M, G, T, P or E (M if none), a fraction allowed
    with a suffix.
    Raises ValueError for what QEMU would refuse, and for zero, which QEMU
    reads as its own default."""
    match = _SIZE.fullmatch(text)
    if match is None:
        raise ValueError(f"{text!r} is not a size (a number with an optional suffix "
                         "K, M, G or T, M if none)")
    whole, fraction, suffix = match.groups()
    if fraction is not None and not suffix:
        raise ValueError(f"{text} has a fraction but no suffix, which QEMU refuses")
    shift = _SIZE_SHIFT[suffix.upper()]
    fraction = fraction or ""
    scaled = (int(whole + fraction) << shift)
    value, rest = divmod(scaled, 10 ** len(fraction))
    if rest:
        raise ValueError(f"{text} is not a whole number of bytes")
    if value == 0:
        raise ValueError(f"{text} is no memory at all")
    if value >= 1 << 64:
        raise ValueError(f"{text} does not fit in 64 bits")
    return value


def host_memory_bytes():
    """RAM and swap of this host: QEMU cannot allocate a guest larger."""
    total = 0
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            name, _, value = line.partition(":")
            if name in ("MemTotal", "SwapTotal"):
                total += int(value.split()[0]) * 1024
    except (OSError, ValueError, IndexError):
        return None
    return total or None


# The test loader's guest gets all the RAM a machine type keeps below
# 4 GiB: q35 keeps it all there below 2816 MiB (from 2816 MiB on it puts
# RAM from 2 GiB above 4 GiB), pc below 3584 MiB (from there on, from
# 3 GiB). SeaBIOS's memory map then has RAM below its EBDA at 0x9FC00
# and from 1 MiB to 128 KiB short of the top, where it keeps its tables.
LOW_MEMORY = {"q35": 2815 << 20, "pc": 3583 << 20}
FIRMWARE_RESERVE = 0x20000


def low_ram(machine):
    """The test loader's guest RAM as [start, end) ranges, as its memory
    map reports it."""
    return ((0x0, 0x9FC00), (0x100000, LOW_MEMORY[machine] - FIRMWARE_RESERVE))


# --- grub.cfg ---------------------------------------------------------------

def grub_word(text):
    """`text` (bytes) as one word of GRUB's script, every byte literal:
    single-quoted, an embedded quote as '\''."""
    return b"'" + text.replace(b"'", b"'\\''") + b"'"


def grub_words(text):
    """`text` (bytes) as words of GRUB's script that a command taking the
    rest of its line (multiboot2, module2) joins back into `text`.

    GRUB joins the words after a command's file with one space each, and
    hands a word with a space inside it over in double quotes; so the text
    goes over as its space-separated words, each quoted on its own, and a
    run of spaces as empty words between them."""
    return b" ".join(grub_word(word) for word in text.split(b" "))


def grub_cfg(request):
    """The grub.cfg of a request: the image at /boot/kestrune.elf with the
    request's command line, module N at /boot/modules/N, every module's
    string its file's name."""
    line = b"multiboot2 /boot/kestrune.elf"
    if request.cmdline is not None:
        line += b" " + grub_words(request.cmdline)
    lines = [b"# Made for one boot by the kestrune harness.", line]
    for number, module in enumerate(request.modules, 1):
        lines.append(b"module2 /boot/modules/%d %s"
                     % (number, grub_words(os.fsencode(Path(module).name))))
    lines.append(b"boot")
    return b"\n".join(lines) + b"\n"


def make_grub_iso(platform, image, cfg, modules, workdir, name="kestrune.iso"):
    """An ISO for GRUB `platform` in `workdir`: `image` as
    /boot/kestrune.elf, `cfg` (bytes) as its grub.cfg, the module files as
    /boot/modules/1, 2, ... Returns its name in `workdir`."""
    root = Path(workdir) / "iso"
    (root / "boot" / "grub").mkdir(parents=True)
    (root / "boot" / "modules").mkdir()
    shutil.copyfile(image, root / "boot" / "kestrune.elf")
    for number, module in enumerate(modules, 1):
        shutil.copyfile(module, root / "boot" / "modules" / str(number))
    (root / "boot" / "grub" / "grub.cfg").write_bytes(cfg)
    (Path(workdir) / "grub.cfg").write_bytes(cfg)
    made = subprocess.run(["grub-mkrescue", "-d", f"/usr/lib/grub/{platform}",
                           "-o", name, "iso"], cwd=workdir, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        raise StagingError("grub-mkrescue failed: "
                           + made.stdout.decode(errors="replace").strip().replace("\n", "; "))
    shutil.rmtree(root)
    return name


# --- Boot media -------------------------------------------------------------

def _grub_iso(build, iso, platform, workdir, request):
    """The ISO a GRUB boot of `request` starts from, in `workdir`."""
    if request.image is not None and Path(request.image).resolve() != build.image.resolve():
        raise ValueError("the GRUB ISO holds the build's own image; another image needs the test loader")
    if request.configured and request.iso is None:
        return make_grub_iso(platform, build.image, grub_cfg(request), request.modules, workdir)
    os.symlink(Path(request.iso or iso).resolve(), Path(workdir) / "kestrune.iso")
    return "kestrune.iso"


def _stage_grub_bios(build, workdir, request):
    return ["-cdrom", _grub_iso(build, build.iso, "i386-pc", workdir, request)]


def _stage_grub_efi_x64(build, workdir, request):
    return ["-cdrom", _grub_iso(build, build.iso, "x86_64-efi", workdir, request)]


def _stage_grub_efi_ia32(build, workdir, request):
    shutil.copyfile(OVMF_IA32_VARS, Path(workdir) / "ovmf-vars.fd")
    return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_IA32_CODE}",
            "-drive", "if=pflash,format=raw,unit=1,file=ovmf-vars.fd",
            "-cdrom", _grub_iso(build, build.iso, "i386-efi", workdir, request)]


# Bochs reads its whole machine from a bochsrc; the stage adds the medium.
def _stage_bochs(build, workdir, request):
    return ["ata0-master: type=cdrom, path=" + _grub_iso(build, build.iso, "i386-pc", workdir, request)
            + ", status=inserted",
            "boot: cdrom"]


# QEMU passes the loader's own file name first on its command line, then
# -append; the loader skips words without '='.
def _stage_test_loader(build, workdir, request):
    shutil.copyfile(build.test_loader, workdir / "test-loader.elf")
    shutil.copyfile(request.image or build.image, workdir / "kernel.elf")
    (workdir / "boot-info.bin").write_bytes(request.fixture)
    line = f"magic={request.magic:#x} at={request.at:#x}"
    if request.hostile is not None:
        line += f" hostile={request.hostile}"
    return ["-kernel", "test-loader.elf", "-append", line,
            "-initrd", "kernel.elf,boot-info.bin"]


LOADERS = {
    # GRUB needs a VGA device to hand over a framebuffer tag.
    "grub-bios": Loader(
        name="grub-bios",
        qemu="qemu-system-i386",
        devices=("-vga", "std"),
        stage=_stage_grub_bios,
        iso=lambda build: build.iso,
        grub_platform="i386-pc",
        options=GRUB_OPTIONS),
    # GRUB under UEFI sets no video mode for an image that requests none,
    # so these boots hand over no framebuffer tag.
    "grub-efi-x64": Loader(
        name="grub-efi-x64",
        qemu="qemu-system-x86_64",
        devices=("-vga", "std", "-bios", OVMF_X64),
        stage=_stage_grub_efi_x64,
        iso=lambda build: build.iso,
        grub_platform="x86_64-efi",
        options=GRUB_OPTIONS),
    # Its SMM keeps this firmware to q35: OVMF has no SMM on pc's chipset.
    "grub-efi-ia32": Loader(
        name="grub-efi-ia32",
        qemu="qemu-system-i386",
        devices=("-vga", "std", "-global", "driver=cfi.pflash01,property=secure,value=on"),
        stage=_stage_grub_efi_ia32,
        iso=lambda build: build.iso,
        machines=("q35",),
        machine_options=",smm=on",
        grub_platform="i386-efi",
        options=GRUB_OPTIONS),
    # The GRUB BIOS ISO on Bochs's own BIOS, its port 0xE9 as the console.
    # Its machine is bochs.MACHINE, whatever the request.
    "bochs": Loader(
        name="bochs",
        qemu="bochs",
        devices=(),
        stage=_stage_bochs,
        iso=lambda build: build.iso,
        emulator="bochs"),
    # q35 by default, as under GRUB. microvm boots in half the time, but
    # its firmware leaves the local APIC's LINT1 masked, so QEMU's `nmi`
    # never reaches the processor there and the NMI check would prove
    # nothing. The guest has all the RAM below 4 GiB the machine type
    # keeps (low_ram).
    "test-loader": Loader(
        name="test-loader",
        qemu="qemu-system-i386",
        devices=(),
        stage=_stage_test_loader,
        takes_fixture=True,
        memory=None,
        options=TEST_LOADER_OPTIONS),
}


def get(name):
    try:
        return LOADERS[name]
    except KeyError:
        raise KeyError(f"unknown loader {name!r} (known: {', '.join(sorted(LOADERS))})") from None


def machine_argv(loader, request):
    """Machine type, memory and processors of a boot, as QEMU arguments."""
    machine = request.machine or DEFAULT_MACHINE
    asked = request.memory or loader.memory
    size = memory_bytes(str(asked)) if asked else LOW_MEMORY[machine]
    # In bytes, or in MiB when whole: QEMU reads exactly the size checked.
    memory = f"{size >> 20}M" if size % (1 << 20) == 0 else f"{size}B"
    argv = ["-M", machine + loader.machine_options, "-m", memory]
    if request.processors is not None:
        argv += ["-smp", str(request.processors)]
    return argv


def qemu_argv(loader, build, workdir, request, extra=()):
    """Stages the boot medium in `workdir` and returns QEMU's whole argv,
    to be run with `workdir` as its working directory. The debug console
    goes to CONSOLE, COM1 (when the request has one) to SERIAL, the QMP
    server listens on QMP_SOCKET."""
    if isinstance(loader, str):
        loader = get(loader)
    medium = loader.stage(build, Path(workdir), request)
    return [os.environ.get("KESTRUNE_QEMU", loader.qemu),
            *machine_argv(loader, request), *loader.devices,
            "-nodefaults", "-display", "none", "-no-reboot",
            "-debugcon", f"file:{CONSOLE}",
            "-qmp", f"unix:{QMP_SOCKET},server=on,wait=off",
            *(("-serial", f"file:{SERIAL}") if request.serial else ()),
            *medium, *extra]
