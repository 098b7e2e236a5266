"""Generated boot information for the walk's scaling figures: a structure of
any number of tags, made by repeating the tags of a real GRUB BIOS boot
(tests/fixtures/grub-bios.bin) in their order and closing with an end tag.

Every size is built from the same tag kinds in the same proportions, so
the cost per tag can be compared between sizes. The structure is placed
at 16 MiB: every tag address of a structure up to 100,000 such tags
(about 12 MB) then has 8 decimal digits, and the digit fields cost the
same for the first tag and the last.
"""

from harness import bootinfo, fixtures

GRUB_BIOS = fixtures.get("grub-bios")

ADDRESS = 0x1000000


def tags_of(blob):
    """The tags of a well-formed structure, end tag excluded, each with its
    padding up to the next tag."""
    return [tag.data + tag.padding for tag in bootinfo.parse(blob).tags
            if tag.type != bootinfo.END]


def generate(count, source=GRUB_BIOS.bin):
    """A structure of `count` tags, the last of them the end tag."""
    if count < 1:
        raise ValueError("a structure has at least its end tag")
    with open(source, "rb") as f:
        cycle = tags_of(f.read())
    return bootinfo.structure(*(cycle[i % len(cycle)] for i in range(count - 1)),
                              bootinfo.END_TAG)
