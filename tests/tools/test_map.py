"""tools/map: the picture of the physical address space, checked as XML.

Every rectangle must sit where the axis marks its start and end, one per
region the record and the image give, with its label; oddities of a map
are drawn without a crash and named in the legend; bad paths give one line
and exit 2."""

import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from functools import partial
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness import bootinfo, elf, fixtures
from harness.buildtree import default_build

REPO = Path(__file__).resolve().parents[2]
MAP = REPO / "tools/map"
SVG = "{http://www.w3.org/2000/svg}"
TOP = 1 << 64

MEMORY_KINDS = {"available", "reserved", "ACPI reclaimable", "ACPI NVS", "defective", "unknown"}
TYPE_NAMES = {1: "available", 2: "reserved", 3: "ACPI reclaimable", 4: "ACPI NVS", 5: "defective"}


# --- Boot informations made here ----------------------------------------------

# Padding of bytes that are not zero, as GRUB leaves it.
PADDING = b"\xa5"
tag = partial(bootinfo.tag, fill=PADDING)


def memory_map(entries, entry_size=24):
    return bootinfo.memory_map(entries, entry_size, fill=PADDING)


def module(start, end, name):
    return bootinfo.module(start, end, name, fill=PADDING)


def framebuffer(address, pitch, width, height):
    # EGA text: two bytes a cell.
    return bootinfo.framebuffer(address, pitch, width, height, 16, bootinfo.EGA_TEXT, fill=PADDING)


def boot_info(*tags, total=None):
    return bootinfo.structure(*tags, bootinfo.END_TAG, total=total)


def entries_of(blob):
    """The memory-map entries of a capture, read by the harness's own reader."""
    for found in bootinfo.parse(blob).of_type(bootinfo.MEMORY_MAP):
        return list(bootinfo.memory_map_of(found).entries)
    return []


# --- Running the tool and reading its picture ---------------------------------

class Drawn:
    def __init__(self, root):
        self.root = root
        self.ticks = {int(line.get("data-address"), 16): float(line.get("y1"))
                      for line in root.iter(f"{SVG}line") if line.get("class") == "tick"}
        self.regions = [r for r in root.iter(f"{SVG}rect") if r.get("class") == "region"]
        self.labels = [t.text for t in root.iter(f"{SVG}text") if t.get("class") == "label"]
        self.legend = "\n".join(t.text or "" for t in root.iter(f"{SVG}text")
                                if t.get("class") == "legend")
        self.markers = [float(m.get("y1")) for m in root.iter(f"{SVG}line")
                        if m.get("class") == "marker"]

    def spans(self, kinds):
        return sorted((int(r.get("data-start"), 16), int(r.get("data-end"), 16),
                       r.get("data-kind")) for r in self.regions if r.get("data-kind") in kinds)


def run_map(*args):
    return subprocess.run([sys.executable, str(MAP), "--no-build", *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def draw(blob_or_path, *args):
    with tempfile.TemporaryDirectory() as tmp:
        path = blob_or_path
        if isinstance(blob_or_path, bytes):
            path = Path(tmp) / "bootinfo.bin"
            path.write_bytes(blob_or_path)
        out = Path(tmp) / "map.svg"
        ran = run_map(path, "-o", out, *args)
        if ran.returncode != 0:
            raise AssertionError(f"tools/map failed ({ran.returncode}): {ran.stderr}")
        return Drawn(ET.parse(out).getroot())


def overlap_notes(drawn):
    """The legend's notes of overlapping regions, each on one line."""
    notes = " ".join(drawn.legend.split()).split("Oddities", 1)[-1]
    return re.findall(r"(?:entry|the|image|module) [^,]*? overlap in 0x[0-9a-f]+\.\.0x[0-9a-f]+",
                      notes)


def image_segments():
    image = elf.read(default_build().image)
    return [(s.paddr, s.paddr + s.memsz, "image") for s in image.loads() if s.memsz]


class Geometry:
    def assert_placed_on_the_axis(self, drawn):
        # The axis climbs with the address: a higher address is higher up.
        addresses = sorted(drawn.ticks)
        ys = [drawn.ticks[a] for a in addresses]
        self.assertEqual(ys, sorted(ys, reverse=True))
        self.assertEqual(len(set(ys)), len(ys))
        for rect in drawn.regions:
            start, end = int(rect.get("data-start"), 16), int(rect.get("data-end"), 16)
            with self.subTest(start=hex(start), end=hex(end)):
                top, height = float(rect.get("y")), float(rect.get("height"))
                self.assertEqual(top, drawn.ticks[end])
                self.assertEqual(top + height, drawn.ticks[start])


class CapturedMaps(Geometry, unittest.TestCase):
    CAPTURES = [fixtures.get(name) for name in ("grub-bios", "grub-efi-x86_64", "grub-efi-ia32")]

    def test_one_rectangle_per_region_where_the_axis_marks_it(self):
        for capture in self.CAPTURES:
            name, at = capture.name, capture.address
            with self.subTest(capture=name):
                blob = capture.blob()
                drawn = draw(capture.bin, "--at", hex(at))
                entries = entries_of(blob)
                self.assertEqual(
                    drawn.spans(MEMORY_KINDS),
                    sorted((b, b + l, TYPE_NAMES.get(t, "unknown")) for b, l, t in entries))
                loaded = image_segments() + [(at, at + len(blob), "boot information")]
                if name == "grub-bios":
                    loaded.append((0xB8000, 0xB8000 + 160 * 25, "framebuffer"))
                self.assertEqual(drawn.spans({"image", "boot information", "framebuffer"}),
                                 sorted(loaded))
                self.assertEqual(len(drawn.regions), len(entries) + len(loaded))
                self.assert_placed_on_the_axis(drawn)
                # Memory-map entries side by side never overlap here: one lane,
                # and no note of an overlap, though many entries touch.
                self.assertEqual(len({r.get("x") for r in drawn.regions
                                      if r.get("data-kind") in MEMORY_KINDS}), 1)
                self.assertEqual(overlap_notes(drawn), [])

    def test_every_region_is_labelled(self):
        bios = fixtures.get("grub-bios")
        drawn = draw(bios.bin, "--at", hex(bios.address))
        for label in ("#0 available 639 KiB", "#1 reserved 1 KiB", "#2 reserved 64 KiB",
                      "#3 available 126.9 MiB", "#4 reserved 132 KiB", "#5 reserved 256 MiB",
                      "#6 reserved 16 KiB", "#7 reserved 256 KiB", "boot information 1.1 KiB",
                      "framebuffer EGA text 3.9 KiB"):
            self.assertIn(label, drawn.labels)
        self.assertEqual(sum(label.startswith("image ") for label in drawn.labels), 3)
        self.assertEqual(len(drawn.labels), len(drawn.regions))
        for line in ("available (2)", "reserved (6)", "image (3)", "boot information (1)",
                     "framebuffer (1)"):
            self.assertIn(line, drawn.legend.splitlines())
        self.assertIn("GRUB 2.06-13+deb12u2", ET.tostring(drawn.root, encoding="unicode"))

    def test_the_low_mib_and_the_space_below_4_gib_are_not_crushed(self):
        # The structure placed 8 bytes past the image's end.
        image_end = max(end for _, end, _ in image_segments())
        gap = (image_end, image_end + 8)
        drawn = draw(fixtures.get("grub-bios").bin, "--at", hex(gap[1]))
        height = drawn.ticks[0] - drawn.ticks[1 << 32]
        # The 1 KiB EBDA and the few bytes between the image and the
        # structure still get a line's height; the low MiB a good part of
        # the axis.
        for start, end in ((0x9FC00, 0xA0000), gap):
            self.assertGreaterEqual(drawn.ticks[start] - drawn.ticks[end], 20)
        self.assertGreater(drawn.ticks[0] - drawn.ticks[1 << 20], height / 10)


class WithoutMemoryMap(Geometry, unittest.TestCase):
    def test_image_and_structure_only(self):
        blob = boot_info()
        drawn = draw(blob, "--at", "0x20000")
        self.assertEqual(drawn.spans(MEMORY_KINDS), [])
        self.assertEqual(drawn.spans({"image", "boot information"}),
                         sorted(image_segments() + [(0x20000, 0x20000 + len(blob),
                                                     "boot information")]))
        self.assertEqual(len(drawn.regions), len(image_segments()) + 1)
        self.assertIn("no memory map", drawn.legend)
        self.assert_placed_on_the_axis(drawn)

    def test_the_legend_explains_the_shaded_spans_and_the_gaps(self):
        drawn = draw(boot_info(), "--at", "0x20000")
        shades = {r.get("fill") for r in drawn.root.iter(f"{SVG}rect") if r.get("class") == "span"}
        swatches = {r.get("fill") for r in drawn.root.iter(f"{SVG}rect") if r.get("class") == "swatch"}
        self.assertEqual(len(shades), 1)
        self.assertLessEqual(shades, swatches)
        legend = " ".join(drawn.legend.split())
        self.assertIn("every other span between two marks is shaded", legend)
        self.assertIn("no entry covers the range", legend)

    def test_a_wrong_magic_still_draws_the_structure(self):
        drawn = draw(boot_info(memory_map([(0, 0x1000, 1)])), "--magic", "0x2BADB002")
        self.assertEqual(drawn.spans(MEMORY_KINDS), [])
        self.assertEqual(len(drawn.spans({"boot information"})), 1)


class OddMaps(Geometry, unittest.TestCase):
    def test_oddities_are_drawn_and_named(self):
        near_top = TOP - 0x1000
        cases = [
            ("overlapping entries",
             boot_info(memory_map([(0x100000, 0x1000000, 1), (0x800000, 0x100000, 2)])),
             "entry 0 and entry 1 overlap in 0x800000..0x900000",
             [(0x100000, 0x1100000, "available"), (0x800000, 0x900000, "reserved")]),
            ("an entry past 2^64",
             boot_info(memory_map([(near_top, 0x2000, 2)])),
             "runs past 2^64 to 0x10000000000001000; drawn up to 2^64",
             [(near_top, TOP, "reserved")]),
            ("a base beyond 52 bits",
             boot_info(memory_map([(1 << 60, 0x1000, 5)])),
             "base beyond 2^52",
             [(1 << 60, (1 << 60) + 0x1000, "defective")]),
            ("an entry of length 0",
             boot_info(memory_map([(0x2000000, 0, 1), (0, 0x1000, 7)])),
             "entry 0: available at 0x2000000, length 0x0 (0): length 0",
             [(0, 0x1000, "unknown")]),
            ("entries too small to decode",
             boot_info(memory_map([(0, 0x1000, 1)], entry_size=16)),
             "has no room for base, length and type", []),
        ]
        for name, blob, note, spans in cases:
            with self.subTest(name):
                drawn = draw(blob)
                self.assertIn(note, " ".join(drawn.legend.split()))
                self.assertEqual(drawn.spans(MEMORY_KINDS), sorted(spans))
                self.assert_placed_on_the_axis(drawn)

    def test_only_entries_that_share_a_byte_overlap(self):
        cases = [
            ("touching", [(0, 0x1000, 1), (0x1000, 0x1000, 2)], []),
            ("one byte shared", [(0, 0x1001, 1), (0x1000, 0x1000, 2)],
             ["entry 0 and entry 1 overlap in 0x1000..0x1001"]),
            ("one inside another", [(0, 0x10000, 1), (0x2000, 0x1000, 2), (0x10000, 0x10, 1)],
             ["entry 0 and entry 1 overlap in 0x2000..0x3000"]),
            ("the same range twice", [(0x4000, 0x1000, 1), (0x4000, 0x1000, 2)],
             ["entry 0 and entry 1 overlap in 0x4000..0x5000"]),
        ]
        for name, entries, notes in cases:
            with self.subTest(name):
                self.assertEqual(overlap_notes(draw(boot_info(memory_map(entries)), "--at",
                                                    "0x20000")), notes)

    def test_a_structure_over_the_image_is_named(self):
        # Linked at 1 MiB: a structure placed there lies over the image
        # drawn, which cannot be the one that was booted.
        first = min(image_segments())
        blob = boot_info()
        drawn = draw(blob, "--at", hex(first[0]))
        self.assertIn(f"the boot information and image segment 0 (r--) overlap in "
                      f"{first[0]:#x}..{first[0] + len(blob):#x}", " ".join(drawn.legend.split()))
        self.assert_placed_on_the_axis(drawn)

    def test_a_zero_length_entry_is_a_marker_on_its_address(self):
        drawn = draw(boot_info(memory_map([(0x2000000, 0, 1)])))
        self.assertEqual(drawn.markers, [drawn.ticks[0x2000000]])

    def test_modules_from_their_tags(self):
        drawn = draw(boot_info(module(0x200000, 0x280000, b"initrd.img <x>"),
                               module(0x300000, 0x300000, b"empty")))
        self.assertEqual(drawn.spans({"module"}), [(0x200000, 0x280000, "module")])
        self.assertIn("module initrd.img <x> 512 KiB", drawn.labels)
        self.assertIn("ends at its start", drawn.legend)
        self.assert_placed_on_the_axis(drawn)

    def test_a_module_tag_cut_by_the_structure_is_not_read(self):
        # The module tag, at 24 after the command line's, runs 12 bytes into
        # the structure: its end field lies outside.
        cut = 24 + 12
        drawn = draw(boot_info(tag(1, b"\0"), module(0x200000, 0x280000, b"m"), total=cut)[:cut])
        self.assertEqual(drawn.spans({"module"}), [])
        self.assertIn("module tag at 0x10018: 12 of its 18 bytes inside the structure",
                      " ".join(drawn.legend.split()))

    def test_a_framebuffer_past_2_64_is_drawn_up_to_it(self):
        drawn = draw(boot_info(framebuffer(TOP - 0x800, 160, 80, 25)))
        self.assertEqual(drawn.spans({"framebuffer"}), [(TOP - 0x800, TOP, "framebuffer")])
        self.assertIn("runs past 2^64", drawn.legend)


class BadInput(unittest.TestCase):
    def test_one_line_and_exit_2(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            blob = tmp / "bootinfo.bin"
            blob.write_bytes(boot_info())
            not_elf = tmp / "not.elf"
            not_elf.write_bytes(b"not an ELF")
            # The build's image cut short inside its loadable segments, as
            # tools/emulate refuses it.
            cut = tmp / "cut.elf"
            whole = default_build().image.read_bytes()
            last = max(s.offset + s.filesz for s in elf.parse(whole).loads() if s.memsz)
            cut.write_bytes(whole[:last - 1])
            (tmp / "loop").symlink_to("loop")
            short = tmp / "short.bin"
            short.write_bytes(boot_info()[:8])
            svg = tmp / "m.svg"
            cases = [
                ("unwritable output", (blob, "-o", tmp / "no/such/dir/map.svg"),
                 "there is no directory"),
                ("output is a directory", (blob, "-o", tmp), "is a directory"),
                ("output is the input", (blob, "-o", blob), "is the boot information file"),
                ("output is the image", (blob, "-o", not_elf, "--image", not_elf),
                 "is the kernel image"),
                ("a missing input", (tmp / "missing.bin", "-o", svg), "missing.bin does not exist"),
                ("a name holding a newline", (tmp / "new\nline.bin", "-o", svg),
                 "new\\nline.bin does not exist"),
                ("an output directory holding a newline", (blob, "-o", tmp / "no\ndir" / "m.svg"),
                 "no\\ndir/m.svg: there is no directory"),
                ("a directory as input", (tmp, "-o", svg), "is a directory"),
                ("a symbolic link loop as input", (tmp / "loop", "-o", svg),
                 "is a loop of symbolic links"),
                ("a device as input", ("/dev/zero", "-o", svg), "/dev/zero is not a regular file"),
                ("an empty input name", ("", "-o", svg), "file: an empty value"),
                ("an image that is no ELF", (blob, "-o", svg, "--image", not_elf),
                 "not.elf is not a 32-bit ELF file (no ELF identification)"),
                ("a truncated image", (blob, "-o", svg, "--image", cut),
                 "a loadable segment's bytes lie outside the file"),
                ("a structure longer than the file", (short, "-o", svg), "tools/replay failed"),
                ("an address past 4 GiB", (blob, "-o", svg, "--at", "0x100000008"), "--at"),
                ("an option given twice", (blob, "-o", svg, "--at", "0x10000", "--at", "0x20000"),
                 "--at is given twice"),
                ("an abbreviated option", (blob, "-o", svg, "--ima", not_elf),
                 "unrecognized arguments: --ima"),
                ("no arguments", (), "the following arguments are required"),
            ]
            for name, args, words in cases:
                with self.subTest(name):
                    ran = run_map(*args)
                    self.assertEqual(ran.returncode, 2, ran.stderr)
                    self.assertEqual(len(ran.stderr.splitlines()), 1, ran.stderr)
                    self.assertRegex(ran.stderr, f"^map: .*{re.escape(words)}")
                    self.assertFalse(svg.exists(), "an output was written")
            self.assertEqual(blob.read_bytes(), boot_info())
            self.assertEqual(not_elf.read_bytes(), b"not an ELF")

    def test_the_end_of_options(self):
        # `--` ends the options: a file whose name starts with a dash.
        with tempfile.TemporaryDirectory() as tmp:
            (Path(tmp) / "-info.bin").write_bytes(boot_info())
            ran = subprocess.run([sys.executable, str(MAP), "--no-build", "-o", "m.svg", "--",
                                  "-info.bin"], capture_output=True, text=True, timeout=60, cwd=tmp)
            self.assertEqual(ran.returncode, 0, ran.stderr)
            self.assertTrue((Path(tmp) / "m.svg").is_file())


if __name__ == "__main__":
    standalone.main()
