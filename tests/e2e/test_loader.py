"""The test loader itself: the hand-overs it makes, tidy and hostile, and
the requests it refuses on its own when the host's checks are skipped."""

import shutil
import struct
import tempfile
import unittest
from dataclasses import dataclass
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
import harness
from harness import Request
from harness import elf
from support import BUILD, HOLD, PUSH, STANDIN, STATE, minimal_boot_info, standin_boot_info

KERNEL_BYTES = BUILD.image.read_bytes()
TEST_LOADER = elf.read(BUILD.test_loader)
KERNEL = elf.parse(KERNEL_BYTES)
LOADER_START = min(s.start for s in elf.read(BUILD.test_loader).loads() if s.memsz)

ELF_TYPE, ELF_ENTRY, ELF_PHOFF = 16, 24, 28
P_PADDR, P_FILESZ = 12, 16


def patched(offset, fmt, value):
    """The kernel image with one field changed."""
    data = bytearray(KERNEL_BYTES)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


def first_segment_field(field):
    phoff = struct.unpack_from("<I", KERNEL_BYTES, ELF_PHOFF)[0]
    index = KERNEL.segments.index(KERNEL.loads()[0])
    return phoff + 32 * index + field


class HandOver(unittest.TestCase):
    def test_enters_like_a_multiboot2_loader_with_the_requested_values(self):
        result = harness.boot(Request(fixture=standin_boot_info(HOLD), magic=0x12345678,
                                      at=0x30000, image=STANDIN))
        regs = result.registers
        self.assertEqual(regs["EAX"], 0x12345678)
        self.assertEqual(regs["EBX"], 0x30000)
        self.assertEqual(regs["CR0"] & 0x1, 0x1, "protected mode")
        self.assertEqual(regs["CR0"] & 0x80000000, 0, "paging off")
        self.assertEqual(regs["EFL"] & 0x200, 0, "interrupts off")
        standin = elf.read(STANDIN).loads()[0]
        self.assertTrue(standin.start <= regs["EIP"] < standin.end, "halted in the stand-in")
        code = regs.segments["CS"]
        self.assertEqual((code.selector, code.base, code.limit), (0x08, 0, 0xFFFFFFFF))
        self.assertTrue(code.flags & (1 << 22), "32-bit code segment")
        for name in ("DS", "ES", "FS", "GS", "SS"):
            data = regs.segments[name]
            self.assertEqual((data.selector, data.base, data.limit), (0x10, 0, 0xFFFFFFFF), name)


EFLAGS = {"TF": 1 << 8, "IF": 1 << 9, "DF": 1 << 10, "NT": 1 << 14, "VM": 1 << 17, "AC": 1 << 18}


@dataclass(frozen=True)
class EntryState:
    """What the stand-in's "state" behaviour writes: the processor as the
    loader handed it over."""
    gdtr: tuple
    idtr: tuple
    eflags: int
    registers: dict
    selectors: dict


def entry_state(**request):
    result = harness.boot(Request(fixture=standin_boot_info(STATE), image=STANDIN, **request))
    values = struct.unpack("<HIHI7I6H", result.console)
    return EntryState(values[0:2], values[2:4], values[4],
                      dict(zip(("ECX", "EDX", "ESI", "EDI", "EBP", "ESP"), values[5:11])),
                      dict(zip(("CS", "DS", "ES", "FS", "GS", "SS"), values[11:17])))


def loader_bytes(address, size):
    """Bytes of the test loader's image at a loaded address."""
    found = TEST_LOADER.file_bytes(address, size)
    if found is None:
        raise AssertionError(f"{address:#x} is not in the test loader's file")
    return found


class HostileHandOver(unittest.TestCase):
    AT = 0x30000

    def test_everything_multiboot2_leaves_open_is_set_badly(self):
        tidy = entry_state(at=self.AT)
        for stack, esp in (("info", self.AT + 8), ("zero", 0)):
            with self.subTest(stack=stack):
                state = entry_state(at=self.AT, hostile=stack)
                self.assertEqual(state.registers["ESP"], esp)
                for flag in ("DF", "AC", "NT"):
                    self.assertTrue(state.eflags & EFLAGS[flag], flag)
                for flag in ("IF", "TF", "VM"):
                    self.assertFalse(state.eflags & EFLAGS[flag], flag)
                # Garbage: neither what the tidy hand-over leaves nor alike.
                garbage = [state.registers[r] for r in ("ECX", "EDX", "ESI", "EDI", "EBP")]
                self.assertEqual(len(set(garbage)), 5, [hex(v) for v in garbage])
                for name in ("ECX", "EDX", "ESI", "EDI", "EBP"):
                    self.assertNotEqual(state.registers[name], tidy.registers[name], name)
                    self.assertNotEqual(state.registers[name], 0, name)
                limit, base = state.gdtr
                self.assertGreaterEqual(limit, 3 * 8 - 1)
                self.assertEqual(loader_bytes(base, limit + 1), bytes(limit + 1), "a GDT of zeros")
                self.assertEqual(state.idtr[0], 0, "IDTR limit")
                self.assertEqual(state.selectors, tidy.selectors)
        # The tidy one, for contrast: the loader's own flat GDT, DF clear.
        self.assertEqual(tidy.selectors, {"CS": 0x08, "DS": 0x10, "ES": 0x10, "FS": 0x10,
                                          "GS": 0x10, "SS": 0x10})
        self.assertNotEqual(loader_bytes(tidy.gdtr[1] + 8, 8), bytes(8))
        self.assertFalse(tidy.eflags & EFLAGS["DF"])

    def test_a_push_before_a_stack_of_its_own_lands_in_the_boot_information(self):
        harness.boot(Request(fixture=standin_boot_info(PUSH), image=STANDIN, at=self.AT))
        with self.assertRaises(harness.BootFailure) as caught:
            harness.boot(Request(fixture=standin_boot_info(PUSH), image=STANDIN, at=self.AT,
                                 hostile="info"))
        self.assertEqual(caught.exception.kind, "boot-info-changed")
        self.assertIn(f"first difference at offset 4 (address {self.AT + 4:#x})",
                      str(caught.exception))

    def test_a_kernel_on_the_loader_s_descriptor_table_fails_the_nmi_check(self):
        # The stand-in's NMI gate names selector 0x08, which GDTR's table
        # of zeros does not hold.
        with self.assertRaises(harness.BootFailure) as caught:
            harness.boot(Request(fixture=standin_boot_info(HOLD), image=STANDIN, hostile="zero"))
        self.assertEqual(caught.exception.kind, "nmi")


class RefusesOnItsOwn(unittest.TestCase):
    """What the host would refuse first, refused by the loader itself."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="kestrune-loader-"))
        self.addCleanup(shutil.rmtree, self.tmp)

    def image(self, name, data):
        path = self.tmp / name
        path.write_bytes(data)
        return path

    def assert_refused(self, message, **request):
        request.setdefault("fixture", minimal_boot_info())
        with self.assertRaises(harness.BootFailure) as caught:
            harness.boot(Request(check_files=False, **request))
        self.assertEqual(caught.exception.kind, "loader-refused", caught.exception)
        self.assertEqual(caught.exception.console, b"test-loader: " + message + b"\n")

    def test_placements(self):
        cases = [
            (0x10004, b"boot information address is not 8-byte aligned"),
            (0xFF8, b"boot information overlaps the first 4 KiB"),
            (KERNEL.loads()[0].start, b"boot information overlaps the kernel's segments"),
            # The last aligned address inside: the statics need not end 8-aligned.
            ((KERNEL.loads()[2].end - 8) & ~7, b"boot information overlaps the kernel's segments"),
            (LOADER_START, b"boot information overlaps the test loader"),
            (0x9FC00, b"boot information lies outside the guest's memory"),
            (harness.memory.low_ram("q35")[-1][1] - 8, b"boot information lies outside the guest's memory"),
            (0xFFFFFFF8, b"boot information runs past 4 GiB"),
        ]
        for at, message in cases:
            with self.subTest(at=hex(at)):
                self.assert_refused(message, at=at)

    def test_images(self):
        elf64 = b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack("<HH", 2, 62) + bytes(44)
        cases = [
            ("text", b"not an image at all, just some text\n",
             b"kernel image: not a 32-bit little-endian i386 ELF file"),
            ("elf64", elf64, b"kernel image: not a 32-bit little-endian i386 ELF file"),
            ("shared", patched(ELF_TYPE, "<H", 3), b"kernel image: not an executable (ELF type EXEC)"),
            ("entry", patched(ELF_ENTRY, "<I", 0x10), b"kernel image: entry point outside the loadable segments"),
            ("filesz", patched(first_segment_field(P_FILESZ), "<I", 0x7FFFFFFF),
             b"kernel image: a segment's file size exceeds its memory size"),
            ("low", patched(first_segment_field(P_PADDR), "<I", 0x800),
             b"kernel segment overlaps the first 4 KiB"),
            ("on-loader", patched(first_segment_field(P_PADDR), "<I", LOADER_START),
             b"kernel segment overlaps the test loader"),
            ("on-code", patched(first_segment_field(P_PADDR), "<I", KERNEL.loads()[1].start),
             b"kernel segment overlaps another kernel segment"),
        ]
        for name, data, message in cases:
            with self.subTest(image=name):
                self.assert_refused(message, image=self.image(name, data))

    def test_modules_the_host_cannot_place(self):
        # QEMU puts the modules in the pages after the loader, where the host
        # checks nothing; 64 KiB from there reaches the kernel image module.
        after_loader = (max(s.end for s in elf.read(BUILD.test_loader).loads()) + 0xFFF) & ~0xFFF
        with self.assertRaises(harness.BootFailure) as caught:
            harness.boot(Request(fixture=bytes(0x10000), at=after_loader))
        self.assertEqual(caught.exception.kind, "loader-refused")
        self.assertRegex(caught.exception.console,
                         rb"^test-loader: boot information overlaps the (kernel image|boot information) module\n$")


if __name__ == "__main__":
    standalone.main()
