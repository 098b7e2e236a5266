"""Generated boot information for the walk's scaling figures: a structure of
any number of tags, made by repeating the tags of a real GRUB BIOS boot
(tests/fixtures/grub-bios.bin) in their order and closing with an end tag.

Every size is built from the same tag kinds in the same proportions, so
the cost per tag can be compared between sizes. The structure is placed
at 16 MiB: every tag address of a structure up to 100,000 such tags
(about 12 MB) then has 8 decimal digits, and the digit fields cost the
same for the first tag and the last.
"""

import struct
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
GRUB_BIOS = REPO / "tests" / "fixtures" / "grub-bios.bin"

ADDRESS = 0x1000000
TAG_ALIGNMENT = 8
END_TAG = struct.pack("<II", 0, 8)


def tags_of(blob):
    """The tags of a well-formed structure, end tag excluded, each with its
    padding up to the next tag."""
    total_size, = struct.unpack_from("<I", blob, 0)
    tags, at = [], 8
    while at + 8 <= total_size:
        kind, size = struct.unpack_from("<II", blob, at)
        if kind == 0:
            return tags
        step = (size + TAG_ALIGNMENT - 1) & ~(TAG_ALIGNMENT - 1)
        tags.append(blob[at:at + step])
        at += step
    raise ValueError("the structure has no end tag")


def generate(count, source=GRUB_BIOS):
    """A structure of `count` tags, the last of them the end tag."""
    if count < 1:
        raise ValueError("a structure has at least its end tag")
    cycle = tags_of(Path(source).read_bytes())
    body = b"".join(cycle[i % len(cycle)] for i in range(count - 1)) + END_TAG
    return struct.pack("<II", 8 + len(body), 0) + body
