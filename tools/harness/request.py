"""A boot request: what to boot and how, and the checks a request must pass
before anything starts. Every refusal is a RequestError with one clear
message naming the option (as tools/boot spells it) that cannot be
honoured."""

import os
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Optional, Union

from . import accel as accelerators, elf, files, memory, timeouts
from .grubcfg import grub_word
from .results import RequestError

# The hand-over a Multiboot2 loader makes, and where the test loader puts
# the boot information unless told otherwise.
MULTIBOOT2_MAGIC = 0x36D76289
DEFAULT_ADDRESS = 0x10000

# Seconds a boot gets unless the request says otherwise, scaled (timeouts);
# under KVM, accel.BOOT_SECONDS's.
DEFAULT_TIMEOUT = accelerators.BOOT_SECONDS[accelerators.DEFAULT]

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
    """What to boot and how; harness.boot() takes one.

    `loader` is a name from loaders.LOADERS: "test-loader" when a fixture
    is given, else "grub-bios", when None. `image` is the kernel ELF (the
    build's by default; another needs the test loader); `iso` is a GRUB
    ISO to boot instead of the build's (tools/capture's own).

    `fixture` (bytes, or a file's path), `magic` (the Multiboot2 magic
    when None), `at` (DEFAULT_ADDRESS when None) and `hostile` are for the
    test loader, which places the boot information at `at` and enters the
    kernel with `magic` in EAX. `hostile` is None for the tidy hand-over,
    or where the test loader points ESP in the hostile one: "info" (the
    boot information's first bytes) or "zero".

    `cmdline` (bytes, or a str taken as its file-system encoding: the
    text after the image's path on the multiboot2 line) and `modules`
    (files, one module2 line each, in order) are for the GRUB loaders;
    `memory` (QEMU's -m size), `machine` (q35 or pc) and `processors`
    take the loader's defaults when None. `medium` is how a GRUB loader
    has the boot image attached (MEDIA; a CD when None), `display` the
    display device of its machine (DISPLAYS; the standard VGA when None).

    `serial` gives the machine a COM1 whose output goes to SERIAL and to
    BootResult.serial (without it a QEMU machine has no serial port at
    all; Bochs keeps its own COM1, connected to nothing).

    `dump` is (address, length) of guest physical memory to read once the
    kernel has halted, into BootResult.dump, for a boot whose boot
    information no gdb stub can capture at `_start` (Bochs's): the kernel
    never writes it. `screenshot` asks for the display as QEMU shows it
    once the halt has passed its checks, as PNG bytes in
    BootResult.screenshot (the GRUB loaders in QEMU only: Bochs has no
    screendump, the test loader's machine no display).

    `accel` is how a QEMU loader runs the guest (accel.ACCELERATORS: "tcg",
    QEMU's own emulator, when None, or "kvm", the host's processor).

    `timeout` is the seconds from the emulator's start to the halt
    (DEFAULT_TIMEOUT, accel.BOOT_SECONDS's under KVM, times
    KESTRUNE_TIMEOUT_FACTOR when None); `keep`
    keeps the run's working directory (its path is in the result, or in
    the failure); `extra_args` are appended to QEMU's argv (a gdb stub);
    `check_files` False skips the host's checks of the image and the
    placement, so that the test loader's own checks can be exercised."""
    loader: Optional[str] = None
    image: Optional[Path] = None
    iso: Optional[Path] = None
    fixture: Union[bytes, Path, str, None] = None
    magic: Optional[int] = None
    at: Optional[int] = None
    hostile: Optional[str] = None
    cmdline: Union[bytes, str, None] = None
    modules: tuple = ()
    memory: Optional[str] = None
    machine: Optional[str] = None
    processors: Optional[int] = None
    medium: Optional[str] = None
    display: Optional[str] = None
    serial: bool = False
    dump: Optional[tuple] = None
    screenshot: bool = False
    accel: Optional[str] = None
    timeout: Optional[float] = None
    keep: bool = False
    extra_args: tuple = ()
    check_files: bool = True

    @property
    def loader_name(self):
        """The loader asked for, or the one its fixture implies."""
        if self.loader is not None:
            return self.loader
        return "test-loader" if self.fixture is not None else "grub-bios"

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
        name = f"boot information file {files.shown(path)}"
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
        raise RequestError(f"{what} {files.shown(path)} is not a 32-bit ELF file ({e})") from None
    if image.machine != elf.EM_386:
        raise RequestError(f"{what} {files.shown(path)} is not an i386 ELF file "
                           f"(machine {image.machine})")
    if not [s for s in image.loads() if s.memsz]:
        raise RequestError(f"{what} {files.shown(path)} has no loadable segment")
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
        raise RequestError(f"test loader {files.shown(build.test_loader)} does not exist "
                           "(build it with: make build)")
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
    accelerators.check(loader, request.accel)
    for name in _asked(request):
        if name not in loader.options:
            raise RequestError(f"{_OPTION_FLAGS[name]}: {_cannot(loader, name)}")
    if request.cmdline is not None:
        _check_cmdline(request.cmdline)
    for module in request.modules:
        _check_module(Path(module))
    if request.memory is not None:
        _check_memory(loader, request.memory)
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


def _check_cmdline(cmdline):
    if isinstance(cmdline, str):
        cmdline = os.fsencode(cmdline)
    if b"\0" in cmdline:
        raise RequestError("--cmdline: a zero byte would end the command line early")
    if b"\r" in cmdline:
        raise RequestError("--cmdline: GRUB drops carriage returns from its configuration, "
                           "so one cannot reach the kernel")
    at = 0
    for word in cmdline.split(b" "):
        if len(grub_word(word)) > GRUB_WORD_LIMIT:
            raise RequestError(
                f"--cmdline: the word at byte {at} is {len(word)} bytes, longer than GRUB "
                f"carries: at most {GRUB_WORD_LIMIT - 2} bytes between two spaces, each ' "
                "counting as 4")
        at += len(word) + 1


def _check_module(path):
    if b"\r" in os.fsencode(path.name):
        raise RequestError(f"--module: GRUB drops carriage returns from its configuration, "
                           f"so the name of {str(path)!r} cannot reach the kernel")
    try:
        files.check_input(path, "--module:")
    except files.FileRefused as e:
        raise RequestError(str(e)) from None


def _check_memory(loader, asked):
    try:
        size = memory.memory_bytes(str(asked))
    except ValueError as e:
        raise RequestError(f"--memory: {e}") from None
    least = loader.least_memory
    if least is not None and size < least:
        raise RequestError(f"--memory: {asked} is less than the {least >> 20} MiB "
                           f"the {loader.name} loader's firmware and GRUB need to boot")
    host = memory.host_memory_bytes()
    if host is not None and size > host:
        raise RequestError(f"--memory: {asked} is more than this host's "
                           f"{host / (1 << 30):.1f} GiB of RAM and swap; QEMU could not "
                           "allocate it")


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


def prepared(loader, build, request):
    """`request` for `loader` (a loaders.Loader) as a boot runs it, every
    check that needs no emulator passed: its timeout, command line and
    modules in their one form, a fixture read into bytes and its magic
    and address filled in. Raises RequestError with the first refusal."""
    timeout = timeouts.budget(request.timeout, accelerators.boot_seconds(request.accel))
    if not timeout or timeout <= 0:
        raise RequestError(f"timeout {timeout} is not a positive number of seconds")
    cmdline = os.fsencode(request.cmdline) if isinstance(request.cmdline, str) else request.cmdline
    request = replace(request, timeout=timeout, cmdline=cmdline,
                      modules=tuple(Path(m) for m in request.modules))
    _check_screenshot(loader, request)
    if loader.takes_fixture:
        request = _with_fixture(loader, build, request)
    else:
        _check_grub_request(loader, build, request)
    return request


def _check_screenshot(loader, request):
    if request.screenshot and loader.emulator == "bochs":
        raise RequestError(f"the {loader.name} loader runs in Bochs, which has no screendump: "
                           "a screenshot needs a QEMU loader")
    if request.screenshot and not loader.display:
        raise RequestError(f"the {loader.name} loader's machine has no display to take a "
                           "screenshot of")


def _with_fixture(loader, build, request):
    if request.fixture is None:
        raise RequestError(f"the {loader.name} loader needs a boot information fixture")
    request = replace(request, fixture=read_fixture(request.fixture),
                      image=Path(request.image) if request.image else None,
                      magic=MULTIBOOT2_MAGIC if request.magic is None else request.magic,
                      at=DEFAULT_ADDRESS if request.at is None else request.at)
    check_options(loader, request)
    check_fixture_request(loader, build, request, check_files=request.check_files)
    return request


def _check_grub_request(loader, build, request):
    if request.fixture is not None or request.magic is not None or request.at is not None:
        raise RequestError(f"the {loader.name} loader makes its own hand-over: "
                           "a fixture, magic or address needs the test loader")
    if request.image is not None:
        raise RequestError(f"the {loader.name} loader boots the build's image; "
                           "another image needs the test loader")
    check_options(loader, request)
    iso = request.iso or (loader.iso(build) if loader.iso else build.iso)
    if not Path(iso).is_file():
        raise RequestError(f"boot ISO {files.shown(iso)} does not exist (build it with: make build)")
