#!/usr/bin/env python3
"""Seeded generator of malformed Multiboot2 boot information for the soak.

    tests/soak/generate.py --seed S --count N --out DIR

writes N cases to DIR (NNNN-<mutations>.bin, and cases.tsv with the name,
magic and address of each). The same seed always gives the same cases.

Each case starts from a well-formed structure (a GRUB-like one built here,
a minimal one, or a boot information captured from GRUB in tests/fixtures)
taken apart into its tags, gets one to three mutations, is laid out again
(tags on 8-byte boundaries, non-zero padding as GRUB leaves it), sometimes
gets byte-level damage, and ends with its total_size set to its length, so
that the structure the kernel is told about is exactly what is placed.
About one case in twenty gets a wrong hand-over magic. The address is
8-byte aligned in the guest's memory: below 640 KiB, between the kernel
and the test loader, above the loader's modules, or ending exactly at the
top of the guest's RAM.
"""

import argparse
import random
import struct
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

from harness import bootinfo, fixtures  # noqa: E402

MULTIBOOT2_MAGIC = 0x36D76289
WRONG_MAGICS = (0, 0x2BADB002, 0xDEADBEEF, 0x36D76288, 0xFFFFFFFF)

# Where a structure may go in the test loader's guest (128 MiB, q35):
# conventional memory above the first page, the gap between the kernel's
# segments at 1 MiB and the loader at 8 MiB, and from 16 MiB, clear of the
# loader and the modules QEMU puts after it, to the top of RAM, which
# SeaBIOS reports 128 KiB short of 128 MiB.
REGIONS = ((0x1000, 0x9F000), (0x200000, 0x780000), (0x1000000, 0x7FE0000))
TOP_OF_RAM = 0x7FE0000

RECOGNISED = (0, 1, 2, 4, 5, 6, 8)
UNKNOWN = (3, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 42, 0x7FFFFFFF, 0xFFFFFFFF)
EDGE_SIZES = (0, 1, 4, 7, 8, 9, 12, 13, 15, 16, 17, 19, 20, 21, 23, 24, 30, 31, 32, 33, 34, 37,
              38, 40, 0x7FFFFFFF, 0xFFFFFFF8, 0xFFFFFFFF)


class Tag:
    """A tag as the mutations change it: its type, its payload and the size
    its header gives, which they may make a lie."""

    def __init__(self, type_, payload, size=None):
        self.type = type_
        self.payload = bytes(payload)
        self.size = 8 + len(self.payload) if size is None else size

    def copy(self):
        return Tag(self.type, self.payload, self.size)


def tags_of(blob):
    """A well-formed structure taken apart into its tags, the end tag last."""
    return [Tag(tag.type, tag.payload, tag.size) for tag in bootinfo.parse(blob).tags]


def built(tag):
    """The one tag of `tag`'s bytes, as a mutation changes it."""
    return tags_of(bootinfo.structure(tag, bootinfo.END_TAG))[0]


def grub_like():
    b = bootinfo
    return tags_of(b.structure(
        b.command_line(b"root=/dev/sda1 quiet"),
        b.boot_loader_name(b"GRUB 2.06-13+deb12u2"),
        b.tag(10, bytes(16)),
        b.basic_memory(639, 523136),
        b.boot_device(0x80, 0xFFFFFFFF, 0xFFFFFFFF),
        b.memory_map([(i << 20, 1 << 20, 1 + i % 2) for i in range(6)]),
        b.framebuffer(0xFD000000, 4096, 1024, 768, 32, b.RGB, b.rgb(16, 8, 8, 8, 0, 8)),
        b.tag(14, bytes(20)),
        b.END_TAG))


def palette_structure():
    colours = bootinfo.palette([(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)])
    return tags_of(bootinfo.structure(
        bootinfo.framebuffer(0xA0000, 320, 320, 200, 8, bootinfo.INDEXED, colours),
        bootinfo.END_TAG))


def ega_structure():
    return tags_of(bootinfo.structure(
        bootinfo.boot_loader_name(b"GRUB"),
        bootinfo.framebuffer(0xB8000, 160, 80, 25, 16, bootinfo.EGA_TEXT), bootinfo.END_TAG))


def bases():
    made = [("grub-like", grub_like()), ("palette", palette_structure()), ("ega", ega_structure()),
            ("minimal", tags_of(bootinfo.structure(bootinfo.END_TAG)))]
    for capture in sorted(fixtures.captures(), key=lambda c: c.bin.name):
        made.append((capture.name, tags_of(capture.blob())))
    return made


def lay_out(tags, rng):
    """The tags on their boundaries, padded as GRUB leaves it: bytes of
    any value. Its total_size is left 0."""
    laid = []
    for tag in tags:
        gap = -len(tag.payload) % bootinfo.TAG_ALIGNMENT
        padding = bytes(rng.choice((0xA5, 0x00, 0xFF, rng.randrange(256))) for _ in range(gap))
        laid.append(bootinfo.tag(tag.type, tag.payload, tag.size, fill=padding))
    return bytearray(bootinfo.structure(*laid, total=0))


def pick(rng, tags, types=None):
    chosen = [t for t in tags if types is None or t.type in types]
    return rng.choice(chosen) if chosen else None


# --- Mutations of the tag list: each returns a short name ------------------

def edge_size(rng, tags):
    tag = pick(rng, tags)
    if tag is None:
        return None
    tag.size = rng.choice(EDGE_SIZES + (len(tag.payload) + 8 + rng.randrange(-8, 9),))
    tag.size &= 0xFFFFFFFF
    return "size"


def retype(rng, tags):
    tag = pick(rng, tags)
    if tag is None:
        return None
    tag.type = rng.choice(RECOGNISED + UNKNOWN + (rng.randrange(1 << 32),))
    return "type"


def drop_end(rng, tags):
    before = len(tags)
    tags[:] = [t for t in tags if t.type != 0]
    return "no-end" if len(tags) != before else None


def drop_tag(rng, tags):
    if not tags:
        return None
    tags.pop(rng.randrange(len(tags)))
    return "drop"


def duplicate(rng, tags):
    tag = pick(rng, tags, set(RECOGNISED) - {0})
    if tag is None:
        return None
    tags.insert(rng.randrange(len(tags)), tag.copy())
    return "dup"


def unknown_tag(rng, tags):
    payload = bytes(rng.randrange(256) for _ in range(rng.choice((0, 0, 3, 8, 13, 40))))
    size = rng.choice((8 + len(payload), 0, rng.choice(EDGE_SIZES)))
    tags.insert(rng.randrange(len(tags) + 1), Tag(rng.choice(UNKNOWN), payload, size))
    return "unknown" if size else "unknown-size-0"


def memory_map_entries(rng, tags):
    tag = pick(rng, tags, {6})
    if tag is None:
        tag = built(bootinfo.memory_map([(i << 20, 1 << 20, 1 + i % 2)
                                         for i in range(rng.randrange(0, 4))]))
        tags.insert(rng.randrange(len(tags) + 1), tag)
    entry_size = rng.choice((0, 0, 1, 8, 20, 23, 24, 25, 48, tag.size - 16, tag.size - 15,
                             0xFFFFFFFF)) & 0xFFFFFFFF
    tag.payload = struct.pack("<I", entry_size) + tag.payload[4:]
    if rng.random() < 0.3:
        tag.size = 16
    return "mmap"


def framebuffer_colour(rng, tags):
    tag = pick(rng, tags, {8})
    if tag is None:
        tag = built(bootinfo.framebuffer(0xFD000000, 4096, 1024, 768, 32, bootinfo.RGB, bytes(6)))
        tags.insert(rng.randrange(len(tags) + 1), tag)
    payload = bytearray(tag.payload.ljust(24, b"\0"))
    payload[21] = rng.choice((0, 1, 2, 3, 3, 4, 255))  # the framebuffer type, offset 29 in the tag
    if payload[21] == 0:
        count = rng.choice((0, 1, 16, 256, 0xFFFF))
        payload[24:] = struct.pack("<H", count) + bytes(3 * min(count, rng.choice((0, 1, 16))))
    else:
        payload[24:] = bytes(rng.choice((0, 2, 5, 6, 8)))
    tag.payload = bytes(payload)
    tag.size = rng.choice((8 + len(payload), 8 + len(payload), 30, 31, 32, 33, 37))
    return f"fb-type-{payload[21]}"


def unterminated(rng, tags):
    tag = pick(rng, tags, {1, 2})
    if tag is None:
        tag = Tag(1, b"")
        tags.insert(0, tag)
    tag.payload = bytes(rng.randrange(1, 256) for _ in range(rng.choice((0, 1, 7, 8, 21))))
    tag.size = 8 + len(tag.payload)
    return "unterminated"


def end_tag_size(rng, tags):
    tag = pick(rng, tags, {0})
    if tag is None:
        return None
    tag.size = rng.choice((0, 7, 9, 16, 0xFFFFFFFF))
    return "end-size"


TAG_MUTATIONS = (edge_size, edge_size, retype, drop_end, drop_tag, duplicate, unknown_tag,
                 memory_map_entries, framebuffer_colour, unterminated, end_tag_size)


# --- Damage to the laid-out bytes ------------------------------------------

def truncate(rng, blob):
    return blob[:rng.randrange(4, len(blob) + 1)], "cut"


def flip(rng, blob):
    for _ in range(rng.randrange(1, 6)):
        if len(blob) > 8:
            at = rng.randrange(8, len(blob))
            blob[at] ^= 1 << rng.randrange(8)
    return blob, "flip"


def short_total(rng, blob):
    return blob[:rng.randrange(4, 16)], "short"


BYTE_MUTATIONS = (truncate, flip, flip, short_total)


def address_for(rng, length):
    span = (length + 7) & ~7
    if rng.random() < 0.15:
        return TOP_OF_RAM - span, "top-of-ram"
    low, high = rng.choice(REGIONS)
    return rng.randrange(low, high - span) & ~7, hex(low)


def generate(seed, count):
    """[(name, blob, magic, address)] for `count` cases from `seed`."""
    rng = random.Random(seed)
    structures = bases()
    cases = []
    for number in range(count):
        base_name, base = rng.choice(structures)
        tags = [t.copy() for t in base]
        done = []
        for _ in range(rng.randrange(1, 4)):
            name = rng.choice(TAG_MUTATIONS)(rng, tags)
            if name:
                done.append(name)
        blob = lay_out(tags, rng)
        if rng.random() < 0.3:
            blob, name = rng.choice(BYTE_MUTATIONS)(rng, blob)
            done.append(name)
        blob = bytearray(blob)
        blob[0:4] = struct.pack("<I", len(blob))
        magic = MULTIBOOT2_MAGIC
        if rng.random() < 0.05:
            magic = rng.choice(WRONG_MAGICS)
            done.append("magic")
        address, region = address_for(rng, len(blob))
        name = f"{number:04d}-{base_name}-{'-'.join(done) or 'intact'}"
        cases.append((name, bytes(blob), magic, address))
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    lines = []
    for name, blob, magic, address in generate(args.seed, args.count):
        (out / f"{name}.bin").write_bytes(blob)
        lines.append(f"{name}\t{magic:#010x}\t{address:#x}\n")
    (out / "cases.tsv").write_text("".join(lines))
    print(f"{len(lines)} cases from seed {args.seed} in {out}")


if __name__ == "__main__":
    main()
