"""Guest memory sizes: QEMU's -m sizes in bytes, what this host can
allocate, and the RAM the test loader's guest has on each machine type."""

import re
from pathlib import Path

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
