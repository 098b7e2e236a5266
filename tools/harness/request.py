"""A boot request: what to boot and how, and the checks a request must pass
before anything starts. Every refusal is a RequestError with one clear
message naming the option (as tools/boot spells it) that cannot be
honoured."""

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from . import elf, files, memory
from .grubcfg import grub_word
from .results import RequestError

# The hand-over a Multiboot2 loader makes, and where the test loader puts
# the boot information unless told otherwise.
MULTIBOOT2_MAGIC = 0x36D76289
DEFAULT_ADDRESS = 0x10000

MACHINES = ("q35", "pc")
DEFAULT_MACHINE = "q35"

# How the boot image can be attached: a CD, a USB stick, a hard disk.
MEDIA = ("cd", "usb", "disk")
DEFAULT_MEDIUM = "cd"

# The display device of a machine that has one: the standard VGA (its VBE
# gives the firmware a linear framebuffer to hand over), or virtio-gpu,
# whose UEFI driver draws through the firmware and has no framebuffer in
# memory: OVMF reports one at address 0.
DISPLAYS = ("std", "virtio-gpu")
DEFAULT_DISPLAY = "std"

# The most guest memory a boot reads back after its halt.
MAX_DUMP = 16 << 20

# QEMU without KVM has no x2APIC, which caps a guest at 255 processors on
# either machine type.
MAX_PROCESSORS = 255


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

    `medium` is how a GRUB loader has the boot image attached (MEDIA; a
    CD when None), `display` the display device of its machine (DISPLAYS;
    the standard VGA when None).

    `serial` gives the machine a COM1 whose output goes to SERIAL (without
    it a QEMU machine has no serial port at all; Bochs keeps its own COM1,
    connected to nothing).

    `dump` is (address, length) of guest physical memory to read once the
    kernel has halted, for a boot whose boot information no gdb stub can
    capture at `_start` (Bochs's): the kernel never writes it."""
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
    medium: Optional[str] = None
    display: Optional[str] = None
    dump: Optional[tuple] = None

    @property
    def configured(self):
        """Whether it asks for more than the build's own boot: such a GRUB
        boot gets a grub.cfg and an ISO of its own."""
        return (self.cmdline is not None or bool(self.modules) or self.memory is not None
                or self.machine is not None or self.processors is not None)


# What a request may ask of a loader beyond the boot medium, by the option
# names tools/boot uses for them.
GRUB_OPTIONS = frozenset({"cmdline", "module", "memory", "machine", "smp", "display"})
TEST_LOADER_OPTIONS = frozenset({"machine", "smp", "hostile"})

HOSTILE_STACKS = ("info", "zero")

# The longest word of its script GRUB 2.06 reads, quotes included (found
# by booting): a longer one leaves it at its prompt. grub_cfg writes each
# space-separated word of a command line as one quoted script word, so
# the command line may be as long as it likes, but no word in it longer.
GRUB_WORD_LIMIT = 8191


FIRST_PAGE = (0, 0x1000)


def _range(start, end):
    return f"{start:#x}..{end:#x}"


def _overlaps(a_start, a_end, b_start, b_end):
    return a_start < a_end and b_start < b_end and a_start < b_end and b_start < a_end


def read_fixture(fixture):
    if isinstance(fixture, (bytes, bytearray, memoryview)):
        data = bytes(fixture)
        name = "the boot information"
    else:
        path = Path(fixture)
        name = f"boot information file {path}"
        try:
            data = files.read_file(path, "boot information file", files.BOOT_INFORMATION_LIMIT)
        except files.FileRefused as e:
            raise RequestError(str(e)) from None
    if not data:
        raise RequestError(f"{name} is empty")
    return data


def _read_elf(path, what):
    path = Path(path)
    try:
        image = elf.read(path, what)
    except files.FileRefused as e:
        hint = " (build it with: make build)" if str(e).endswith("does not exist") else ""
        raise RequestError(f"{e}{hint}") from None
    except elf.ElfError as e:
        raise RequestError(f"{what} {path} is not a 32-bit ELF file ({e})") from None
    if image.machine != elf.EM_386:
        raise RequestError(f"{what} {path} is not an i386 ELF file (machine {image.machine})")
    if not [s for s in image.loads() if s.memsz]:
        raise RequestError(f"{what} {path} has no loadable segment")
    return image


def check_fixture_request(loader, build, request, check_files=True):
    """Everything about a test-loader boot the host can check from the
    files alone. Raises RequestError with one clear message. Without
    `check_files` only what the loader's command line cannot carry is
    refused, and the rest is left to the test loader's own checks."""
    if not 0 <= request.magic <= 0xFFFFFFFF:
        raise RequestError(f"magic {request.magic:#x} does not fit in 32 bits")
    if not 0 <= request.at <= 0xFFFFFFFF:
        raise RequestError(f"address {request.at:#x} does not fit in 32 bits")
    if not build.test_loader.is_file():
        raise RequestError(f"test loader {build.test_loader} does not exist (build it with: make build)")
    if not check_files:
        return
    kernel = _read_elf(request.image or build.image, "kernel image")
    test_loader = _read_elf(build.test_loader, "test loader")
    start, end = request.at, request.at + len(request.fixture)
    where = f"boot information at {_range(start, end)}"
    if start % 8:
        raise RequestError(f"address {start:#x} is not 8-byte aligned")
    if _overlaps(start, end, *FIRST_PAGE):
        raise RequestError(f"{where} overlaps the first 4 KiB ({_range(*FIRST_PAGE)})")
    for segment in kernel.loads():
        if _overlaps(start, end, segment.start, segment.end):
            raise RequestError(f"{where} overlaps the kernel's segment {_range(segment.start, segment.end)}")
    loads = [s for s in test_loader.loads() if s.memsz]
    low, high = min(s.start for s in loads), max(s.end for s in loads)
    if _overlaps(start, end, low, high):
        raise RequestError(f"{where} overlaps the test loader ({_range(low, high)})")
    machine = request.machine or DEFAULT_MACHINE
    ram = memory.low_ram(machine)
    if not any(r_start <= start and end <= r_end for r_start, r_end in ram):
        raise RequestError(f"{where} lies outside the {machine} guest's memory "
                           f"({' and '.join(_range(*r) for r in ram)}): the highest --at for "
                           f"its {len(request.fixture)} bytes is {highest_address(machine, len(request.fixture)):#x}")


def highest_address(machine, size):
    """The highest 8-byte-aligned address at which `size` bytes of boot
    information still lie in the test loader's guest RAM on `machine`: the
    end of its RAM below 4 GiB less the size, rounded down to 8."""
    return (memory.low_ram(machine)[-1][1] - size) & ~7


# Option names as tools/boot spells them, for the messages.
_OPTION_FLAGS = {"cmdline": "--cmdline", "module": "--module", "memory": "--memory",
                 "machine": "--machine", "smp": "--smp", "hostile": "--hostile",
                 "display": "--display"}


def _asked(request):
    """The request options a boot asks for, by name."""
    asked = {"cmdline": request.cmdline is not None, "module": bool(request.modules),
             "memory": request.memory is not None, "machine": request.machine is not None,
             "smp": request.processors is not None, "hostile": request.hostile is not None,
             "display": request.display is not None}
    return [name for name, given in asked.items() if given]


def _cannot(loader, option):
    if option == "hostile":
        return f"the {loader.name} loader makes its own hand-over; the hostile one needs --fixture"
    if option == "display" and not loader.display:
        return f"the {loader.name} loader's machine has no display"
    if loader.takes_fixture and option in ("cmdline", "module"):
        return ("the test loader hands over the fixture as it is; a command line or modules "
                "are tags in the fixture")
    if loader.takes_fixture:
        return "the test loader's guest has all the RAM below 4 GiB its machine type allows"
    if loader.emulator == "bochs":
        return "the bochs loader boots the build's ISO on a machine of its own"
    return f"the {loader.name} loader cannot do that"


def check_options(loader, request):
    """The options of a request against what its loader can do; raises
    RequestError naming the first option that cannot be honoured."""
    for name in _asked(request):
        if name not in loader.options:
            raise RequestError(f"{_OPTION_FLAGS[name]}: {_cannot(loader, name)}")
    if request.cmdline is not None:
        if b"\0" in request.cmdline:
            raise RequestError("--cmdline: a zero byte would end the command line early")
        if b"\r" in request.cmdline:
            raise RequestError("--cmdline: GRUB drops carriage returns from its configuration, "
                               "so one cannot reach the kernel")
        at = 0
        for word in request.cmdline.split(b" "):
            if len(grub_word(word)) > GRUB_WORD_LIMIT:
                raise RequestError(
                    f"--cmdline: the word at byte {at} is {len(word)} bytes, longer than GRUB "
                    f"carries: at most {GRUB_WORD_LIMIT - 2} bytes between two spaces, each ' "
                    "counting as 4")
            at += len(word) + 1
    for module in request.modules:
        path = Path(module)
        if b"\r" in os.fsencode(path.name):
            raise RequestError(f"--module: GRUB drops carriage returns from its configuration, "
                               f"so the name of {str(path)!r} cannot reach the kernel")
        try:
            files.check_input(path, "--module:")
        except files.FileRefused as e:
            raise RequestError(str(e)) from None
    if request.memory is not None:
        try:
            size = memory.memory_bytes(str(request.memory))
        except ValueError as e:
            raise RequestError(f"--memory: {e}") from None
        least = loader.least_memory
        if least is not None and size < least:
            raise RequestError(f"--memory: {request.memory} is less than the {least >> 20} MiB "
                               f"the {loader.name} loader's firmware and GRUB need to boot")
        host = memory.host_memory_bytes()
        if host is not None and size > host:
            raise RequestError(f"--memory: {request.memory} is more than this host's "
                               f"{host / (1 << 30):.1f} GiB of RAM and swap; QEMU could not "
                               "allocate it")
    if request.machine is not None and request.machine not in loader.machines:
        if request.machine in MACHINES:
            raise RequestError(f"--machine: the {loader.name} loader's firmware needs "
                               f"{' or '.join(loader.machines)}")
        raise RequestError(f"--machine: {request.machine!r} is not a machine type "
                           f"({' or '.join(MACHINES)})")
    if request.processors is not None and not (isinstance(request.processors, int)
                                               and 1 <= request.processors <= MAX_PROCESSORS):
        raise RequestError(f"--smp: {request.processors} is not a number of processors from 1 to "
                           f"{MAX_PROCESSORS} (the most QEMU runs without KVM)")
    if request.medium is not None:
        check_medium(loader, request.medium)
    if request.display is not None and request.display not in DISPLAYS:
        raise RequestError(f"--display: {request.display!r} is not a display device "
                           f"({' or '.join(DISPLAYS)})")
    if request.dump is not None:
        address, length = request.dump
        if not (0 <= address and 0 < length <= MAX_DUMP and address + length <= 1 << 32):
            raise RequestError(f"a dump of {length} bytes at {address:#x} does not lie below "
                               f"4 GiB or is not 1 to {MAX_DUMP} bytes")
    if request.hostile is not None and request.hostile not in HOSTILE_STACKS:
        raise RequestError(f"--hostile: {request.hostile!r} is not a stack for the hostile "
                           f"hand-over ({' or '.join(HOSTILE_STACKS)})")


def check_medium(loader, medium):
    """Whether `loader` can boot the image attached as `medium`."""
    if medium not in MEDIA:
        raise RequestError(f"--medium: {medium!r} is not a medium ({', '.join(MEDIA[:-1])} "
                           f"or {MEDIA[-1]})")
    if not loader.media:
        raise RequestError("--medium: the test loader loads the kernel itself, from no boot "
                           "medium")
    if medium not in loader.media:
        raise RequestError(f"--medium: the {loader.name} loader boots the image only as "
                           f"{' or '.join(NAMES[m] for m in loader.media)}")


NAMES = {"cd": "a CD", "usb": "a USB stick", "disk": "a hard disk"}
