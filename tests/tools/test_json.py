"""The run as JSON (tools/replay --json, tools/emulate --json) and tools/map
reading it.

Every document is pure ASCII and strict JSON whatever bytes the boot
information holds; each text field gives back its exact bytes (each code
point one byte); the console's lines joined by newlines are the console
stream byte for byte; the record's fields are those of the structure, read
here independently; replay and emulate agree on every field. The map
draws a saved document as it draws FILE, and refuses in one line a
document it cannot use."""

import json
import os
import random
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from cases import REPO, Case, ToolCases
from harness import bootinfo, fixtures
from test_map import boot_info, entries_of, framebuffer, memory_map, module, tag

TOOLS = {name: REPO / f"tools/{name}" for name in ("replay", "emulate")}
ALL_BYTES = bytes(range(256))
BIOS = fixtures.get("grub-bios")


def run(tool, blob, *args):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "bootinfo.bin"
        path.write_bytes(blob)
        return subprocess.run([str(TOOLS[tool]), "--no-build", *args, str(path)],
                              capture_output=True, timeout=60)


def document(tool, blob, *args):
    """The parsed document, after holding that the bytes are strict ASCII JSON."""
    ran = run(tool, blob, "--json", *args)
    ran.stdout.decode("ascii")  # raises on any byte above 0x7F

    def constant(name):
        raise AssertionError(f"{tool} --json wrote {name}")
    return ran, json.loads(ran.stdout, parse_constant=constant)


def text(value):
    return value.encode("latin-1")


def odd_blobs():
    """Boot informations of every kind the record keeps, with text fields
    that hold every byte, and random ones."""
    names = [
        ("strings of every byte", boot_info(tag(1, ALL_BYTES), tag(2, ALL_BYTES[::-1]))),
        ("a string without its zero", boot_info(tag(1, b"\xff\x00\x7f\"\\"), tag(2, b"x" * 8),
                                               total=8 + 16 + 4)),
        ("a memory map past 2^64", boot_info(memory_map([(0, 0xA0000, 1), ((1 << 64) - 0x1000,
                                                                          0x2000, 9)]))),
        ("entries too small", boot_info(memory_map([(0, 0x1000, 1)], entry_size=16))),
        ("entries cut by the structure", boot_info(memory_map([(0, 0x1000, 1)] * 4), total=60)),
        ("an EGA framebuffer and a module", boot_info(framebuffer(0xB8000, 160, 80, 25),
                                                      module(0x200000, 0x300000, b"m\n\x00"))),
        ("basic memory", boot_info(bootinfo.basic_memory(639, 0xFFFFFFFF))),
        ("the root tag alone", bootinfo.structure()),
        ("nothing but a size", bootinfo.structure(total=0)),
        ("a run that reads past the file", bootinfo.structure(bootinfo.tag(1), total=64)),
    ]
    rng = random.Random(22)
    for i in range(12):
        body = bytes(rng.randrange(256) for _ in range(rng.randrange(8, 200)))
        names.append((f"random {i}", bootinfo.structure(body)))
    return names


class Documents(unittest.TestCase):
    def test_every_run_is_strict_json_that_gives_its_bytes_back(self):
        for name, blob in odd_blobs():
            for tool in TOOLS:
                with self.subTest(name, tool=tool):
                    ran, doc = document(tool, blob, "--at", "0x20000")
                    raw = run(tool, blob, "--at", "0x20000")
                    self.assertEqual(ran.returncode, raw.returncode)
                    self.assertEqual(ran.stderr, raw.stderr)
                    self.assertEqual(b"\n".join(map(text, doc["console"])), raw.stdout)
                    declared = bootinfo.total_size(blob)
                    self.assertEqual(text(doc["structure"]), blob[:max(8, declared)])
                    self.assertEqual((doc["tool"], doc["address"], doc["halted"]),
                                     (tool, 0x20000, raw.returncode == 0))
                    self.assertEqual(doc["stop"] is None, raw.returncode == 0)
                    if doc["stop"] is not None:
                        self.assertEqual(raw.stderr.decode(), f"{tool}: {doc['stop']}\n")

    def test_text_fields_hold_any_byte(self):
        blob = boot_info(tag(1, ALL_BYTES[1:] + b"\0"), tag(2, ALL_BYTES[::-1]))
        for tool in TOOLS:
            with self.subTest(tool):
                _, doc = document(tool, blob)
                record = doc["record"]
                self.assertEqual(text(record["cmdline"]["bytes"]), ALL_BYTES[1:])
                self.assertEqual(record["cmdline"]["length"], 255)
                # The name stops at its first zero byte: the reversed bytes end in it.
                self.assertEqual(text(record["bootloader_name"]["bytes"]), ALL_BYTES[:0:-1])
                self.assertTrue(record["cmdline"]["whole"])

    def test_replay_and_emulate_agree(self):
        blobs = [(name, blob, "0x20000") for name, blob in odd_blobs()]
        captured = [(fixtures.get(name), None) for name in
                    ("grub-bios", "grub-efi-x86_64", "grub-efi-ia32")]
        captured += [(fixtures.get(name), 0x20000) for name in
                     ("grub-bios-rgb", "grub-efi-x86_64-indexed")]
        blobs += [(c.bin.name, c.blob(), hex(c.address if at is None else at))
                  for c, at in captured]
        for name, blob, at in blobs:
            with self.subTest(name):
                docs = [document(tool, blob, "--at", at)[1] for tool in TOOLS]
                if not docs[0]["halted"]:
                    continue  # emulate keeps the record of where the image stopped
                for doc in docs:
                    del doc["tool"]
                self.assertEqual(docs[0], docs[1])

    def test_the_record_is_the_structures(self):
        # The captures' maps and framebuffers read here from the bytes.
        for name, at in (("grub-bios", None), ("grub-efi-x86_64", None),
                         ("grub-efi-x86_64-indexed", 0x20000)):
            with self.subTest(name):
                capture = fixtures.get(name)
                blob, at = capture.blob(), capture.address if at is None else at
                _, doc = document("replay", blob, "--at", hex(at))
                record = doc["record"]
                self.assertEqual([(e["base"], e["length"], e["type"])
                                  for e in record["memory_map"]["decoded"]], entries_of(blob))
                for e in record["memory_map"]["decoded"]:
                    self.assertEqual(e["end"], e["base"] + e["length"])
                self.assertEqual(text(record["bootloader_name"]["bytes"]),
                                 b"GRUB 2.06-13+deb12u2")
        _, doc = document("replay", BIOS.blob(), "--at", hex(BIOS.address))
        self.assertEqual(doc["record"]["framebuffer_info"] | {"length": 0},
                         {"tag_type": 8, "length": 0, "address": 0xB8000, "pitch": 160,
                          "width": 80, "height": 25, "bpp": 16, "fb_type": 2,
                          "fb_type_name": "EGA text", "reserved": 0})
        self.assertEqual(doc["record"]["color_info"], {"kind": 2, "kind_name": "EGAText"})
        self.assertEqual((doc["record"]["mem_lower"], doc["record"]["mem_upper"]), (639, 129916))
        indexed = document("replay", fixtures.get("grub-efi-x86_64-indexed").blob(),
                           "--at", "0x20000")[1]["record"]["color_info"]
        self.assertEqual((indexed["kind_name"], indexed["num_colors"], len(indexed["colors"]),
                          indexed["outside"]), ("Palette", 16, 16, None))

    def test_absent_fields_are_null(self):
        # A map cut by the structure keeps only its whole entries inside.
        _, doc = document("replay", boot_info(memory_map([(0, 0x1000, 1)] * 4), total=60))
        mmap = doc["record"]["memory_map"]
        self.assertEqual((len(mmap["decoded"]), mmap["entry_count"], mmap["outside"]),
                         (1, 1, None))
        self.assertEqual({k: v for k, v in doc["record"].items() if v is not None},
                         {"memory_map": mmap})
        _, doc = document("replay", boot_info(memory_map([((1 << 64) - 16, 32, 1)])))
        self.assertEqual(doc["record"]["memory_map"]["decoded"][0]["end"], (1 << 64) + 16)
        _, doc = document("replay", boot_info(memory_map([(0, 1, 1)], entry_size=16)))
        self.assertIsNone(doc["record"]["memory_map"]["decoded"])


# --- tools/map on documents ----------------------------------------------------

def saved(doc):
    """A setup that writes `doc` (bytes, or an object made JSON) to doc.json."""
    def setup(run_dir):
        (run_dir / "doc.json").write_bytes(doc if isinstance(doc, bytes)
                                           else json.dumps(doc).encode())
    return setup


def bios_document():
    return json.loads(subprocess.run([str(TOOLS["replay"]), "--no-build", "--json", "--at",
                                      hex(BIOS.address), str(BIOS.bin)], capture_output=True,
                                     check=True).stdout)


def changed(change):
    doc = bios_document()
    change(doc)
    return doc


def map_case(name, setup, line, *args):
    return Case(name, [sys.executable, str(REPO / "tools/map"), "--no-build", *args, "-o",
                       "map.svg"], 2, rf"^map: {line}", setup=setup,
                after=lambda test, run_dir, _: test.assertFalse((run_dir / "map.svg").exists()))


def unusable(name, change, line):
    return map_case(name, saved(changed(change)), rf"doc\.json: not a run this tool can draw: "
                    rf"{line}$", "--json", "doc.json")


def setitem(*path_and_value):
    *path, key, value = path_and_value

    def change(doc):
        for step in path:
            doc = doc[step]
        doc[key] = value
    return change


class MapRefusals(ToolCases, unittest.TestCase):
    CASES = (
        map_case("not JSON", saved(b"{\"format\": "), r"doc\.json is not JSON: ", "--json",
                 "doc.json"),
        map_case("not ASCII", saved(b"\"\xff\""), r"doc\.json is not a run document: byte 1 ",
                 "--json", "doc.json"),
        map_case("NaN", saved(b"[NaN]"), r"doc\.json is not JSON: NaN is not a JSON number",
                 "--json", "doc.json"),
        map_case("another format", saved({"format": "kestrune run 0"}),
                 r"doc\.json is not a run document .*its format is not 'kestrune run 1'",
                 "--json", "doc.json"),
        map_case("a directory", None, r"run document \. is a directory$",
                 "--json", "."),
        map_case("a device", None, r"run document /dev/zero is not a regular file$", "--json",
                 "/dev/zero"),
        map_case("a pipe", lambda run_dir: os.mkfifo(run_dir / "fifo"),
                 r"run document fifo is not a regular file$", "--json", "fifo"),
        map_case("a missing document", None, r"run document missing\.json does not exist$",
                 "--json", "missing.json"),
        map_case("FILE and a document", saved(b"{}"), r"FILE or --json DOC, not both", "--json",
                 "doc.json", str(BIOS.bin)),
        map_case("--at with a document", saved(b"{}"), r"--at is for FILE", "--json", "doc.json",
                 "--at", hex(BIOS.address)),
        map_case("neither", None, r"no FILE given, nor --json DOC"),
        unusable("no record", lambda doc: doc.pop("record"), "it has no record"),
        unusable("a base that is text", setitem("record", "memory_map", "decoded", 0, "base",
                                                "0x0"),
                 r"record\.memory_map\.decoded\[0\]\.base is not a number from 0 to "
                 r"0xffffffffffffffff"),
        unusable("a negative length", setitem("record", "memory_map", "decoded", 1, "length", -1),
                 r"record\.memory_map\.decoded\[1\]\.length is not a number.*"),
        unusable("a length of true", setitem("record", "memory_map", "decoded", 1, "length", True),
                 r"record\.memory_map\.decoded\[1\]\.length is not a number.*"),
        unusable("a base past 2^64", setitem("record", "memory_map", "decoded", 1, "base", 1 << 64),
                 r"record\.memory_map\.decoded\[1\]\.base is not a number.*"),
        unusable("entries that are no list", setitem("record", "memory_map", "decoded", {}),
                 r"record\.memory_map\.decoded is not a list"),
        unusable("an address past 4 GiB", setitem("address", 1 << 32),
                 r"address is not a number from 0 to 0xffffffff"),
        unusable("a character that is no byte", setitem("structure", "\u0100"),
                 r"structure holds a character above \\u00ff, which is no byte"),
        unusable("a console line that is no string", setitem("console", 3, 7),
                 r"console\[3\]\.line is not a string"),
        unusable("a run that did not halt", lambda doc: doc.update(halted=False, stop="why"),
                 r"its run did not end in the kernel's halt: why"),
        # The image is built in a configured tree only: in any other folder
        # nothing is written, not even the build's lock.
        Case("a document and a tree that is not configured",
             [sys.executable, str(REPO / "tools/map"), "--json", "doc.json", "--build-dir",
              "fresh", "-o", "map.svg"], 2,
             r"^map: --build-dir .*/fresh is not a configured build tree: configure it "
             r"\(make configure BUILD=DIR\), or give --image or --no-build$",
             setup=lambda run_dir: (saved(bios_document())(run_dir), (run_dir / "fresh").mkdir()),
             after=lambda test, run_dir, _: (test.assertFalse((run_dir / "map.svg").exists()),
                                             test.assertEqual(list((run_dir / "fresh").iterdir()),
                                                              []))),
    )


class MapOfDocuments(unittest.TestCase):
    def test_a_saved_document_draws_as_its_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            for tool in TOOLS:
                with self.subTest(tool):
                    doc = subprocess.run([str(TOOLS[tool]), "--no-build", "--json", "--at",
                                          hex(BIOS.address), str(BIOS.bin)], capture_output=True,
                                         check=True).stdout
                    (tmp / "grub-bios.bin").write_bytes(doc)  # same name, same title
                    made = [subprocess.run([sys.executable, str(REPO / "tools/map"), "--no-build",
                                            *args, "-o", str(tmp / f"{i}.svg")],
                                           capture_output=True, text=True, timeout=60)
                            for i, args in enumerate((["--at", hex(BIOS.address), str(BIOS.bin)],
                                                      ["--json", str(tmp / "grub-bios.bin")]))]
                    for ran in made:
                        self.assertEqual((ran.returncode, ran.stderr), (0, ""))
                    self.assertEqual((tmp / "0.svg").read_text(), (tmp / "1.svg").read_text())


if __name__ == "__main__":
    standalone.main()
