"""tests/fixtures/fixtures.json, the one source of every capture's numbers:
it names every file of tests/fixtures, and each capture's address and
length are those its own boot's console gives. A manifest that is not
whole or well formed is refused in one line, by harness.fixtures and by
cmake/fixture_header.py, which makes the C++ tests' header of it and
writes that header whole, or not at all, and never over anything but a
regular file."""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from cases import REPO, Case, ToolCases
from harness import MULTIBOOT2_MAGIC, bootinfo, fixtures

GENERATOR = REPO / "cmake/fixture_header.py"
# What tests/fixtures holds besides the captures.
NOT_CAPTURES = {"README.md", "fixtures.json", "probe"}


def field(console, text):
    """The number of the kernel's console line that starts with `text`."""
    found = re.search(rb"\[DEBUG\] " + text + rb"([\0-9]+)\n", console)
    return int(found[1].strip(b"\0"))


class TheManifest(unittest.TestCase):
    def test_it_names_every_file_of_the_fixtures_once(self):
        named = []
        for capture in fixtures.captures():
            named += [path.name for path in (capture.bin, capture.console, capture.screen) if path]
        on_disk = sorted(set(os.listdir(fixtures.MANIFEST.parent)) - NOT_CAPTURES)
        self.assertEqual(sorted(named), on_disk)

    def test_each_capture_is_a_whole_structure_on_a_boundary(self):
        for capture in fixtures.captures():
            with self.subTest(capture.name):
                info = bootinfo.parse(capture.blob())
                self.assertEqual(capture.address % 8, 0)
                self.assertEqual(capture.magic, MULTIBOOT2_MAGIC)
                self.assertEqual(info.tags[-1].type, bootinfo.END)

    def test_each_address_and_length_is_the_one_its_boot_printed(self):
        with_console = [c for c in fixtures.captures() if c.console]
        self.assertGreaterEqual(len(with_console), 3)
        for capture in with_console:
            with self.subTest(capture.name):
                console = capture.console.read_bytes()
                self.assertEqual(field(console, b"Root tag address is "), capture.address)
                self.assertEqual(field(console, b"Total boot info length is "),
                                 len(capture.blob()))

    def test_each_file_is_of_its_kind(self):
        for capture in fixtures.captures():
            with self.subTest(capture.name):
                self.assertEqual(capture.bin.suffix, ".bin")
                if capture.console:
                    self.assertEqual(capture.console.suffix, ".console")
                if capture.screen:
                    self.assertEqual(capture.screen.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
                    self.assertIsNotNone(capture.console, "a screen without its console")


# --- Manifests that are not whole or well formed -----------------------------

GOOD = {"bin": "a.bin", "address": "0x10000", "magic": "0x36d76289", "loader": "grub-bios",
        "machine": "q35", "image": "default", "console": "a.console", "screen": None}


def manifest_of(captures, raw=None):
    """A setup() that writes a manifest of `captures` ({name: fields}, or
    `raw` bytes as they are), and the files a.bin, a.console, b.bin."""
    def setup(run_dir):
        for name in ("a.bin", "a.console", "b.bin"):
            (run_dir / name).write_bytes(bootinfo.structure(bootinfo.END_TAG))
        (run_dir / "bad.png").mkdir()
        (run_dir / "fixtures.json").write_bytes(raw if raw is not None
                                                else json.dumps(captures).encode())
    return setup


def changed(**fields):
    return {"a": {**GOOD, **fields}}


# name, the manifest's setup, the one line that refuses it.
REFUSED = [
    ("not JSON", manifest_of(None, b'{"a": '), r"not JSON: Expecting value at line 1 column 7"),
    ("not UTF-8", manifest_of(None, b'{"\xff": 1}'), r"it is not UTF-8 text"),
    ("a list", manifest_of([GOOD]), r"it is not an object of captures by name"),
    ("empty", manifest_of({}), r"it is not an object of captures by name"),
    ("a capture given twice", manifest_of(None, b'{"a": {}, "a": {}}'), r"'a' is given twice"),
    ("a field given twice", manifest_of(None, json.dumps({"a": GOOD})[:-2].encode()
                                        + b', "bin": "b.bin"}}'), r"'bin' is given twice"),
    ("a name of capitals", manifest_of({"A": GOOD}), r'capture name "A" is not lower-case words'),
    ("a name that is no word", manifest_of({"a-": GOOD}), r'capture name "a-" is not lower-case'),
    ("a capture that is no object", manifest_of({"a": 1}), r"capture a is not an object"),
    ("a field missing and one unknown",
     manifest_of({"a": {**{k: v for k, v in GOOD.items() if k != "magic"}, "size": 1}}),
     r"capture a: no magic; unknown size"),
    ("an address in capitals", manifest_of(changed(address="0X10000")),
     r'capture a: address "0X10000" is not a 32-bit number in lower-case hex, 0x\.\.\.'),
    ("an address past 32 bits", manifest_of(changed(address="0x100000000")),
     r"capture a: address \"0x100000000\" is not a 32-bit number"),
    ("an address as a number", manifest_of(changed(address=65536)),
     r"capture a: address 65536 is not a 32-bit number"),
    ("an address off a boundary", manifest_of(changed(address="0x10004")),
     r"capture a: address 0x10004 is not on an 8-byte boundary"),
    ("a magic in decimal", manifest_of(changed(magic="920085129")),
     r"capture a: magic \"920085129\" is not a 32-bit number"),
    ("an unknown loader", manifest_of(changed(loader="lilo")),
     r'capture a: loader "lilo" is none of grub-bios, grub-efi-x64, '),
    ("an unknown machine", manifest_of(changed(machine="isapc")),
     r'capture a: machine "isapc" is none of q35, pc'),
    ("an unknown image", manifest_of(changed(image="other")),
     r'capture a: image "other" is none of default, serial, screen, probe'),
    ("no bin", manifest_of(changed(bin=None)), r"capture a: bin is not a non-empty string"),
    ("a bin elsewhere", manifest_of(changed(bin="../a.bin")),
     r'capture a: bin "\.\./a\.bin" is not the name of a \.bin file beside the manifest'),
    ("a bin of another kind", manifest_of(changed(bin="a.console")),
     r'capture a: bin "a\.console" is not the name of a \.bin file'),
    ("a missing bin", manifest_of(changed(bin="missing.bin")),
     r"capture a: bin missing\.bin: No such file or directory"),
    ("a screen that is a directory", manifest_of(changed(screen="bad.png")),
     r"capture a: screen bad\.png is not a regular file"),
    ("a file of two captures", manifest_of({"a": GOOD, "b": {**GOOD, "console": None}}),
     r"bin a\.bin belongs to more than one capture"),
]


def generate(name, setup, line, out="fixtures.hpp", status=1, after=None):
    return Case(name, [sys.executable, str(GENERATOR), "fixtures.json", out], status,
                rf"^fixture_header\.py: {line}", setup=setup, after=after)


def leaves_nothing_but(*names):
    """An after() that finds only the setup's files and `names` in the run's directory."""
    def after(test, run_dir, completed):
        made = {"a.bin", "a.console", "b.bin", "bad.png", "fixtures.json", "tmp"}
        test.assertEqual(sorted(set(os.listdir(run_dir)) - made), sorted(names))
    return after


class ManifestRefusals(unittest.TestCase):
    def test_the_reader_refuses_in_one_line(self):
        for name, setup, line in REFUSED:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                setup(Path(tmp))
                with self.assertRaises(fixtures.ManifestError) as refused:
                    fixtures.load(Path(tmp) / "fixtures.json")
                self.assertRegex(str(refused.exception), "^" + line)
                self.assertNotIn("\n", str(refused.exception))

    def test_a_good_manifest_reads_whole(self):
        with tempfile.TemporaryDirectory() as tmp:
            manifest_of({"a": GOOD, "b": {**GOOD, "bin": "b.bin", "console": None,
                                          "machine": "pc"}})(Path(tmp))
            read = fixtures.load(Path(tmp) / "fixtures.json")
        self.assertEqual(list(read), ["a", "b"])
        self.assertEqual((read["a"].address, read["a"].magic, read["a"].console.name,
                          read["b"].console, read["b"].machine),
                         (0x10000, 0x36D76289, "a.console", None, "pc"))


class GeneratorRefusals(ToolCases, unittest.TestCase):
    CASES = [
        *(generate(name, setup, rf"fixtures\.json: {line}", after=leaves_nothing_but())
          for name, setup, line in REFUSED),
        Case("no arguments", [sys.executable, str(GENERATOR)], 2,
             r"^usage: fixture_header\.py MANIFEST OUT\.hpp$"),
        Case("an empty output name", [sys.executable, str(GENERATOR), "fixtures.json", ""], 2,
             r"^usage: fixture_header\.py MANIFEST OUT\.hpp$", setup=manifest_of(changed())),
    ]


class GeneratorOutput(unittest.TestCase):
    """The header of the real manifest, and where it may go."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="kestrune-fixture-header-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def run_generator(self, out):
        return subprocess.run([sys.executable, str(GENERATOR), str(fixtures.MANIFEST), str(out)],
                              capture_output=True, text=True, timeout=60)

    def test_a_constant_per_capture_from_the_manifest(self):
        out = self.dir / "fixtures.hpp"
        ran = self.run_generator(out)
        self.assertEqual((ran.returncode, ran.stderr), (0, ""))
        text = out.read_text()
        for capture in fixtures.captures():
            constant = capture.name.upper().replace("-", "_")
            console = f'"{capture.console.name}"' if capture.console else "nullptr"
            screen = f'"{capture.screen.name}"' if capture.screen else "nullptr"
            self.assertIn(f'inline constexpr Capture {constant}{{"{capture.name}", '
                          f'"{capture.bin.name}", 0x{capture.address:X}, 0x{capture.magic:X}, '
                          f'"{capture.loader}", "{capture.machine}", "{capture.image}", '
                          f"{console}, {screen}}};", text)
        self.assertIn(f'DIRECTORY = "{fixtures.MANIFEST.parent}";', text)
        self.assertEqual(os.listdir(self.dir), ["fixtures.hpp"])

    def test_it_replaces_a_regular_file_and_leaves_one_that_says_the_same(self):
        out = self.dir / "fixtures.hpp"
        out.write_text("old\n")
        self.assertEqual(self.run_generator(out).returncode, 0)
        first = out.stat()
        self.assertNotEqual(out.read_text(), "old\n")
        os.utime(out, ns=(first.st_atime_ns, first.st_mtime_ns - 10**9))
        before = out.stat()
        self.assertEqual(self.run_generator(out).returncode, 0)
        after = out.stat()
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(sorted(os.listdir(self.dir)), ["fixtures.hpp"])

    def test_anything_but_a_regular_file_is_left_alone(self):
        target = self.dir / "target.hpp"
        target.write_text("the link's target\n")
        cases = {
            "a link": lambda out: out.symlink_to(target),
            "a dangling link": lambda out: out.symlink_to(self.dir / "nowhere"),
            "a directory": lambda out: out.mkdir(),
            "a FIFO": lambda out: os.mkfifo(out),
        }
        for name, make in cases.items():
            with self.subTest(name):
                out = self.dir / name.replace(" ", "-")
                make(out)
                mode = os.lstat(out).st_mode
                ran = self.run_generator(out)
                self.assertEqual(ran.returncode, 1)
                self.assertRegex(ran.stderr, rf"^fixture_header\.py: {re.escape(str(out))}: is not "
                                 r"a regular file: it is left alone\n\Z")
                self.assertEqual(os.lstat(out).st_mode, mode)
                self.assertFalse(stat.S_ISREG(os.lstat(out).st_mode))
        self.assertEqual(target.read_text(), "the link's target\n")
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(["target.hpp", *(n.replace(" ", "-") for n in cases)]))

    def test_an_output_directory_that_is_missing_is_one_line(self):
        out = self.dir / "missing" / "fixtures.hpp"
        ran = self.run_generator(out)
        self.assertEqual(ran.returncode, 1)
        self.assertRegex(ran.stderr, r"^fixture_header\.py: .*: cannot write beside it: No such "
                         r"file or directory\n\Z")


if __name__ == "__main__":
    standalone.main()
