"""harness.bootinfo, the tests' and tools' one builder and reader of boot
information: each tag kind built and read back, tags on their 8-byte
boundaries with the padding given, the captures read as the kernel walked
them (their consoles list every tag), and structures or tags that are not
whole refused with where they fail."""

import re
import unittest

import standalone  # first: run directly, it sets the path and the first stage
from harness import bootinfo as b
from harness import fixtures


def first(tag):
    """The first tag of a structure of `tag` and the end tag, read back."""
    return b.parse(b.structure(tag, b.END_TAG)).tags[0]


# name, the tag built, its type, its payload's length, the reader, what it reads.
KINDS = [
    ("command line", b.command_line(b"quiet root=/dev/sda1"), b.COMMAND_LINE, 21, b.string_of,
     b"quiet root=/dev/sda1"),
    ("empty command line", b.command_line(b""), b.COMMAND_LINE, 1, b.string_of, b""),
    ("boot loader name", b.boot_loader_name(b"GRUB 2.06"), b.BOOT_LOADER_NAME, 10, b.string_of,
     b"GRUB 2.06"),
    ("module", b.module(0x200000, 0x280000, b"initrd.img"), b.MODULE, 19, b.module_of,
     b.Module(0x200000, 0x280000, b"initrd.img")),
    ("basic memory", b.basic_memory(639, 129916), b.BASIC_MEMORY, 8, b.basic_memory_of,
     (639, 129916)),
    ("BIOS boot device", b.boot_device(0x80, 1, 0xFFFFFFFF), b.BOOT_DEVICE, 12, b.boot_device_of,
     (0x80, 1, 0xFFFFFFFF)),
    ("memory map", b.memory_map([(0, 0x9FC00, 1), (1 << 20, 0x7EE0000, 1), (1 << 40, 8, 2)]),
     b.MEMORY_MAP, 8 + 3 * 24, b.memory_map_of,
     b.MemoryMap(24, 0, ((0, 0x9FC00, 1), (1 << 20, 0x7EE0000, 1), (1 << 40, 8, 2)))),
    ("memory map of wide entries", b.memory_map([(0, 4096, 3)] * 2, entry_size=40, version=1),
     b.MEMORY_MAP, 8 + 2 * 40, b.memory_map_of, b.MemoryMap(40, 1, ((0, 4096, 3),) * 2)),
    ("memory map without entries", b.memory_map([]), b.MEMORY_MAP, 8, b.memory_map_of,
     b.MemoryMap(24, 0, ())),
    ("RGB framebuffer",
     b.framebuffer(0xFD000000, 4096, 1024, 768, 32, b.RGB, b.rgb(16, 8, 8, 8, 0, 8)),
     b.FRAMEBUFFER, 30, b.framebuffer_of,
     b.Framebuffer(0xFD000000, 4096, 1024, 768, 32, b.RGB, b.RGBFields(16, 8, 8, 8, 0, 8))),
    ("EGA text framebuffer", b.framebuffer(0xB8000, 160, 80, 25, 16, b.EGA_TEXT),
     b.FRAMEBUFFER, 24, b.framebuffer_of,
     b.Framebuffer(0xB8000, 160, 80, 25, 16, b.EGA_TEXT, None)),
    ("indexed framebuffer above 4 GiB",
     b.framebuffer(1 << 40, 320, 320, 200, 8, b.INDEXED, b.palette([(0, 0, 0), (255, 1, 2)])),
     b.FRAMEBUFFER, 24 + 2 + 6, b.framebuffer_of,
     b.Framebuffer(1 << 40, 320, 320, 200, 8, b.INDEXED, ((0, 0, 0), (255, 1, 2)))),
    ("unknown kind", b.tag(42, b"raw bytes"), 42, 9, lambda tag: tag.payload, b"raw bytes"),
]


class Building(unittest.TestCase):
    def test_each_kind_reads_back_as_built(self):
        for name, built, type_, length, reader, expected in KINDS:
            with self.subTest(name):
                tag = first(built)
                self.assertEqual((tag.offset, tag.type, tag.size), (8, type_, 8 + length))
                self.assertEqual(reader(tag), expected)
                self.assertEqual(tag.data + tag.padding, built)

    def test_the_fields_lie_where_the_loader_puts_them(self):
        # Offsets within the tag, as GRUB lays them out: the framebuffer's
        # reserved field is two bytes, its colour information at 32.
        rgb = b.framebuffer(0x11223344_55667788, 0x100, 0x200, 0x300, 24, b.RGB,
                            b.rgb(1, 2, 3, 4, 5, 6))
        self.assertEqual(rgb[8:16], bytes.fromhex("8877665544332211"))
        self.assertEqual((rgb[16:20], rgb[20:24], rgb[24:28]),
                         (bytes.fromhex("00010000"), bytes.fromhex("00020000"),
                          bytes.fromhex("00030000")))
        self.assertEqual(rgb[28:32], bytes([24, b.RGB, 0, 0]))
        self.assertEqual(rgb[32:38], bytes([1, 2, 3, 4, 5, 6]))
        mmap = b.memory_map([(0x0102030405060708, 0x1112131415161718, 0x21222324)])
        self.assertEqual(mmap[8:16], bytes.fromhex("18000000 00000000"))
        self.assertEqual(mmap[16:40], bytes.fromhex("0807060504030201 1817161514131211 "
                                                    "24232221 00000000"))
        module = b.module(0x10, 0x20, b"m")
        self.assertEqual(module[8:18], bytes.fromhex("10000000 20000000") + b"m\0")

    def test_tags_sit_on_8_byte_boundaries_with_the_padding_given(self):
        for length in range(0, 18):
            with self.subTest(payload=length):
                gap = -(8 + length) % 8
                built = b.tag(42, bytes(range(1, length + 1)), fill=b"\xa5\x5a")
                self.assertEqual(len(built), 8 + length + gap)
                self.assertEqual(built[8 + length:], (b"\xa5\x5a" * 4)[:gap])
                info = b.parse(b.structure(built, b.tag(43), b.END_TAG))
                self.assertEqual([(t.offset, t.type, t.size) for t in info.tags],
                                 [(8, 42, 8 + length), (16 + length + gap, 43, 8),
                                  (24 + length + gap, b.END, 8)])
                self.assertEqual(info.tags[0].padding, (b"\xa5\x5a" * 4)[:gap])
                self.assertEqual(info.total_size, 32 + length + gap)

    def test_sizes_and_totals_say_what_they_are_told(self):
        # A lie is written as given; the padding follows the bytes, not the lie.
        lying = b.tag(1, b"abc", size=0xFFFFFFF0)
        self.assertEqual(lying, bytes.fromhex("01000000 f0ffffff") + b"abc" + bytes(5))
        self.assertEqual(b.structure(b.END_TAG, total=64)[:8], bytes.fromhex("40000000 00000000"))
        self.assertEqual(b.total_size(b.structure(b.END_TAG, total=64)), 64)
        self.assertEqual(b.structure(reserved=7), bytes.fromhex("08000000 07000000"))
        self.assertEqual(b.structure(b.END_TAG), bytes.fromhex("10000000 00000000 00000000 "
                                                               "08000000"))


def listed_tags(console):
    """(offset, type, size) of each tag the kernel's console of a boot lists."""
    number = rb"([\0-9]+)"
    root = int(re.search(rb"Root tag address is " + number, console)[1].strip(b"\0"))
    found = re.findall(rb"Tag address is " + number + rb"\n\[DEBUG\] Tag type is " + number
                       + rb"\n\[DEBUG\] Tag length is " + number, console)
    return [(int(a.strip(b"\0")) - root, int(t.strip(b"\0")), int(s.strip(b"\0")))
            for a, t, s in found]


class Captures(unittest.TestCase):
    def test_every_capture_is_the_tags_its_boot_walked(self):
        with_console = [c for c in fixtures.captures() if c.console]
        self.assertGreaterEqual(len(with_console), 3)
        for capture in with_console:
            with self.subTest(capture.name):
                info = b.parse(capture.blob())
                self.assertEqual([(t.offset, t.type, t.size) for t in info.tags],
                                 listed_tags(capture.console.read_bytes()))

    def test_every_capture_is_rebuilt_from_its_tags_byte_for_byte(self):
        for capture in fixtures.captures():
            with self.subTest(capture.name):
                blob = capture.blob()
                info = b.parse(blob)
                rebuilt = b.structure(*(t.data + t.padding for t in info.tags),
                                      reserved=info.reserved)
                self.assertEqual(rebuilt, blob)

    def test_the_bios_capture_reads_as_grub_handed_it_over(self):
        info = b.parse(fixtures.get("grub-bios").blob())
        kinds = {t.type: t for t in info.tags}
        self.assertEqual(b.string_of(kinds[b.COMMAND_LINE]), b"")
        self.assertEqual(b.string_of(kinds[b.BOOT_LOADER_NAME]), b"GRUB 2.06-13+deb12u2")
        self.assertEqual(b.basic_memory_of(kinds[b.BASIC_MEMORY]), (639, 129916))
        self.assertEqual(b.boot_device_of(kinds[b.BOOT_DEVICE]), (0xE0, 0xFFFFFFFF, 0xFFFFFFFF))
        memory_map = b.memory_map_of(kinds[b.MEMORY_MAP])
        self.assertEqual((memory_map.entry_size, memory_map.version, len(memory_map.entries)),
                         (24, 0, 8))
        self.assertEqual(memory_map.entries[3], (0x100000, 0x7EDF000, 1))
        self.assertEqual(b.framebuffer_of(kinds[b.FRAMEBUFFER]),
                         b.Framebuffer(0xB8000, 160, 80, 25, 16, b.EGA_TEXT, None))
        # GRUB leaves what it had there in the padding between tags.
        self.assertTrue(any(any(t.padding) for t in info.tags))

    def test_the_probes_framebuffers_and_their_colours(self):
        rgb = b.RGBFields(16, 8, 8, 8, 0, 8)
        for name, address, pitch, bpp, fb_type, colour in (
                ("grub-bios-rgb", 0xFD000000, 4096, 32, b.RGB, rgb),
                ("grub-efi-x86_64-rgb", 0xC0000000, 4096, 32, b.RGB, rgb),
                ("grub-efi-x86_64-screen", 0xC0000000, 4096, 32, b.RGB, rgb)):
            with self.subTest(name):
                tag, = b.parse(fixtures.get(name).blob()).of_type(b.FRAMEBUFFER)
                self.assertEqual(b.framebuffer_of(tag),
                                 b.Framebuffer(address, pitch, 1024, 768, bpp, fb_type, colour))
        tag, = b.parse(fixtures.get("grub-efi-x86_64-indexed").blob()).of_type(b.FRAMEBUFFER)
        indexed = b.framebuffer_of(tag)
        self.assertEqual((indexed.type, indexed.bpp, indexed.pitch, tag.size),
                         (b.INDEXED, 8, 1024, 82))
        self.assertEqual(indexed.colour[:3], ((0, 0, 0), (0, 0, 0xA8), (0, 0xA8, 0)))
        self.assertEqual(len(indexed.colour), 16)


# name, the bytes, where and why they are refused.
STRUCTURES = [
    ("shorter than the fixed header", bytes.fromhex("10000000"),
     r"^4 bytes: shorter than the fixed header's 8$"),
    ("cut short", b.structure(b.basic_memory(1, 2), b.END_TAG)[:24],
     r"^total_size 32, but 24 bytes: cut short$"),
    ("longer than it says", b.structure(b.END_TAG) + bytes(8),
     r"^total_size 16, but 24 bytes: not the structure alone$"),
    ("no end tag", b.structure(b.basic_memory(1, 2)),
     r"^no end tag: the structure ends at 24, after its last tag$"),
    ("a tag header cut by the end", b.structure(b.basic_memory(1, 2), bytes(4)),
     r"^no end tag: the structure ends at 28, after 4 bytes of a tag header at 24$"),
    ("a tag shorter than its header", b.structure(b.tag(1, size=7), b.END_TAG),
     r"^tag of type 1 at 8: size 7, shorter than its header$"),
    ("a tag past the end", b.structure(b.tag(2, b"GRUB\0", size=40), b.END_TAG),
     r"^tag of type 2 at 8: size 40 runs past the structure's end at 32$"),
    ("an end tag of 16 bytes", b.structure(b.tag(b.END, bytes(8))),
     r"^end tag at 8: size 16, not 8$"),
    ("bytes after the end tag", b.structure(b.END_TAG, b.tag(1)),
     r"^8 bytes after the end tag at 8$"),
]

# name, the tag, its reader, why it is refused.
TAGS = [
    ("a string without its zero", b.tag(b.COMMAND_LINE, b"abc"), b.string_of,
     r"^string tag at 8: no zero byte ends its string$"),
    ("bytes after a string's zero", b.tag(b.BOOT_LOADER_NAME, b"a\0bc"), b.string_of,
     r"^string tag at 8: 2 bytes after its string's zero$"),
    ("a string of another kind", b.basic_memory(1, 2), b.string_of,
     r"^tag at 8: type 4 holds no string$"),
    ("a module without room for a name", b.tag(b.MODULE, bytes(8)), b.module_of,
     r"^module tag at 8: size 16, no room for its name$"),
    ("basic memory of 12 bytes", b.tag(b.BASIC_MEMORY, bytes(4)), b.basic_memory_of,
     r"^basic memory information tag at 8: size 12, not 16$"),
    ("a boot device of 16 bytes", b.tag(b.BOOT_DEVICE, bytes(8)), b.boot_device_of,
     r"^BIOS boot device tag at 8: size 16, not 20$"),
    ("a memory map shorter than 16", b.tag(b.MEMORY_MAP, bytes(4)), b.memory_map_of,
     r"^memory map tag at 8: size 12, shorter than 16$"),
    ("memory map entries without their type", b.memory_map([(0, 1, 1)], entry_size=16),
     b.memory_map_of, r"^memory map tag at 8: entries of 16 bytes, not the 24 of an entry$"),
    ("a memory map entry cut short", b.tag(b.MEMORY_MAP, b.memory_map([(0, 1, 1)] * 2)[8:-4]),
     b.memory_map_of, r"^memory map tag at 8: 20 bytes after its last whole entry$"),
    ("a framebuffer of 31 bytes", b.tag(b.FRAMEBUFFER, bytes(23)), b.framebuffer_of,
     r"^framebuffer tag at 8: size 31, shorter than 32$"),
    ("RGB without its last field", b.framebuffer(0, 4, 1, 1, 32, b.RGB, bytes(5)),
     b.framebuffer_of, r"^RGB framebuffer tag at 8: size 37, not 38$"),
    ("EGA text with colour information", b.framebuffer(0, 4, 1, 1, 16, b.EGA_TEXT, bytes(2)),
     b.framebuffer_of, r"^EGA text framebuffer tag at 8: size 34, not 32$"),
    ("a palette without its count", b.framebuffer(0, 4, 1, 1, 8, b.INDEXED, bytes(1)),
     b.framebuffer_of, r"^indexed framebuffer tag at 8: size 33, no room for its palette's count"),
    ("a palette of fewer colours than it counts",
     b.framebuffer(0, 4, 1, 1, 8, b.INDEXED, b.palette([(1, 2, 3)] * 4)[:-3]), b.framebuffer_of,
     r"^indexed framebuffer of 4 colours tag at 8: size 43, not 46$"),
    ("framebuffer type 3", b.framebuffer(0, 4, 1, 1, 8, 3), b.framebuffer_of,
     r"^framebuffer tag at 8: framebuffer type 3$"),
    ("a reader of another kind", b.basic_memory(1, 2), b.memory_map_of,
     r"^tag at 8: type 4, not a memory map \(6\)$"),
]


class Refusals(unittest.TestCase):
    def test_a_structure_that_is_not_whole_is_refused_where_it_fails(self):
        for name, blob, message in STRUCTURES:
            with self.subTest(name):
                with self.assertRaisesRegex(b.Malformed, message):
                    b.parse(blob)

    def test_a_tag_that_is_not_its_kind_is_refused(self):
        for name, built, reader, message in TAGS:
            with self.subTest(name):
                with self.assertRaisesRegex(b.Malformed, message):
                    reader(first(built))

    def test_a_module_cut_short_keeps_what_it_holds(self):
        whole = b.module(0x1000, 0x2000, b"name")
        for cut, name in ((16, b""), (18, b"na"), (20, b"name"), (len(whole), b"name")):
            with self.subTest(cut=cut):
                self.assertEqual(b.module_fields(whole[:cut]), b.Module(0x1000, 0x2000, name))
        with self.assertRaisesRegex(b.Malformed, r"^15 bytes of a module tag: its start and end "
                                                 r"end at 16$"):
            b.module_fields(whole[:15])

    def test_a_total_size_needs_four_bytes(self):
        self.assertEqual(b.total_size(bytes.fromhex("40000000")), 64)
        with self.assertRaisesRegex(b.Malformed, r"^3 bytes: no total_size$"):
            b.total_size(bytes(3))


if __name__ == "__main__":
    standalone.main()
