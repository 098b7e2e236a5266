"""The kernel image as a Multiboot2 loader sees it: ELF facts, segment
layout and the Multiboot2 header, read from the built file's bytes."""

import os
import re
import shutil
import struct
import subprocess
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness import elf

IMAGE = Path(os.environ.get("KESTRUNE_IMAGE", Path(__file__).resolve().parents[2] / "build/kestrune.elf"))
# The same sources built with the serial console, and whether IMAGE is one.
SERIAL_IMAGE = Path(os.environ.get("KESTRUNE_SERIAL_IMAGE", IMAGE.parent / "serial/kestrune.elf"))
IMAGE_IS_SERIAL = os.environ.get("KESTRUNE_CONSOLE_SERIAL", "OFF").upper() in ("1", "ON", "TRUE", "YES")
# And with the screen console.
SCREEN_IMAGE = Path(os.environ.get("KESTRUNE_SCREEN_IMAGE", IMAGE.parent / "screen/kestrune.elf"))
IMAGE_IS_SCREEN = os.environ.get("KESTRUNE_CONSOLE_SCREEN", "OFF").upper() in ("1", "ON", "TRUE", "YES")

HEADER_MAGIC = 0xE85250D6
HEADER_BYTES = 24
HEADER_SEARCH_BYTES = 32768
LINK_ADDRESS = 0x100000
PAGE = 4096

R, RX, RW = elf.PF_R, elf.PF_R | elf.PF_X, elf.PF_R | elf.PF_W

# Every text the kernel writes today; all of them live in the read-only segment.
TEXTS = [b"[FATAL] ", b"[ERROR] ", b"[DEBUG] ", b"[INFO] ", b"[WARN] ",
         b"unknown bootloader", b"kernel unexpectedly exited",
         b"Exception vector: ", b"invalid opcode", b"reserved exception"]

EXCEPTION_VECTORS = 32
NMI_VECTOR = 2
CODE_SELECTOR = 0x08
INTERRUPT_GATE = 0x8E  # present, ring 0, 32-bit interrupt gate


def setUpModule():
    global IMG
    IMG = elf.read(IMAGE)


def segment_bytes(segment):
    return IMG.data[segment.offset:segment.offset + segment.filesz]


class ElfIdentity(unittest.TestCase):
    def test_a_static_32_bit_little_endian_i386_executable(self):
        ident = IMG.data[:16]
        self.assertEqual(ident[:4], b"\x7fELF")
        self.assertEqual(ident[4], 1, "ELFCLASS32")
        self.assertEqual(ident[5], 1, "little-endian")
        self.assertEqual(IMG.machine, elf.EM_386)
        self.assertEqual(IMG.type, elf.ET_EXEC)

    def test_no_dynamic_section_and_no_interpreter(self):
        types = [s.type for s in IMG.segments]
        self.assertNotIn(elf.PT_DYNAMIC, types)
        self.assertNotIn(elf.PT_INTERP, types)
        names = [s.name for s in IMG.sections]
        for name in (".dynamic", ".interp", ".dynsym", ".plt", ".got"):
            self.assertNotIn(name, names)

    def test_entry_is_start(self):
        start = IMG.symbol("_start")
        self.assertIsNotNone(start, "no _start symbol")
        self.assertEqual(IMG.entry, start)


class Segments(unittest.TestCase):
    def setUp(self):
        self.loads = IMG.loads()

    def test_three_loadable_segments_read_only_code_data_in_address_order(self):
        self.assertEqual([s.flags for s in self.loads], [R, RX, RW])
        self.assertEqual(self.loads[0].paddr, LINK_ADDRESS)
        texts, code, data = self.loads
        # No byte of the image's pages lies outside a segment: the code
        # starts where the texts end, and fills the page the statics follow;
        # the statics fill their last page.
        self.assertEqual(texts.paddr % PAGE, 0)
        self.assertEqual(code.paddr, texts.end,
                         f"code at {code.paddr:#x}, texts ending at {texts.end:#x}")
        self.assertEqual(code.end % PAGE, 0, f"code ending at {code.end:#x}")
        # The statics start on the first page after the code's last one: a
        # write to them never lands on a page that holds code.
        self.assertEqual(data.paddr, code.end,
                         f"statics at {data.paddr:#x}, code ending at {code.end:#x}")
        self.assertEqual(data.end % PAGE, 0, f"statics ending at {data.end:#x}")

    def test_page_filling_costs_no_file_bytes(self):
        # Filled and aligned in memory only: the file holds no padding
        # after the code nor before the statics.
        code, data = self.loads[1], self.loads[2]
        self.assertLess(code.filesz, code.memsz)
        self.assertLess(data.offset - (code.offset + code.filesz), max(data.align, 8))

    def test_loaded_where_linked(self):
        for segment in self.loads:
            self.assertEqual(segment.vaddr, segment.paddr)
            self.assertLessEqual(segment.filesz, segment.memsz)

    def test_entry_lies_in_the_code_segment(self):
        code = self.loads[1]
        self.assertTrue(code.vaddr <= IMG.entry < code.vaddr + code.memsz)

    def test_texts_live_in_the_read_only_segment(self):
        read_only = segment_bytes(self.loads[0])
        for text in TEXTS:
            self.assertIn(text, read_only)

    def test_file_bytes_come_from_the_file_and_never_from_the_zero_fill(self):
        code, data = self.loads[1], self.loads[2]
        self.assertEqual(IMG.file_bytes(code.vaddr, 4), struct.pack("<I", HEADER_MAGIC))
        end = data.vaddr + data.filesz
        self.assertEqual(len(IMG.file_bytes(end - 1, 1)), 1)
        for address, size in ((end - 1, 2), (end, 1), (code.vaddr - 1, 2)):
            with self.subTest(address=hex(address), size=size):
                self.assertIsNone(IMG.file_bytes(address, size))

    def test_statics_root_and_offset_are_zero_filled(self):
        data = self.loads[2]
        zero_filled = range(data.paddr + data.filesz, data.paddr + data.memsz)
        for mangled in ("_ZN10entrypoint2RTE", "_ZN10entrypoint1OE"):
            address = IMG.symbol(mangled)
            self.assertIsNotNone(address, mangled)
            self.assertIn(address, zero_filled, mangled)


class MultibootHeader(unittest.TestCase):
    def setUp(self):
        self.code = IMG.loads()[1]
        self.offset = self.code.offset
        self.fields = struct.unpack_from("<IIIIHHI", IMG.data, self.offset)

    def test_first_in_the_code_segment_aligned_and_within_32_kib(self):
        self.assertEqual(self.fields[0], HEADER_MAGIC)
        self.assertEqual(self.offset % 8, 0)
        self.assertEqual(self.code.paddr % 8, 0)
        self.assertLessEqual(self.offset + HEADER_BYTES, HEADER_SEARCH_BYTES)
        # No other header a loader could find first.
        first = IMG.data.find(struct.pack("<I", HEADER_MAGIC))
        self.assertEqual(first, self.offset)

    def test_fields_and_checksum(self):
        if IMAGE_IS_SCREEN:
            self.skipTest("this tree's image is built with the screen console")
        magic, architecture, length, checksum, tag_type, tag_flags, tag_size = self.fields
        self.assertEqual((architecture, length, checksum), (0, 24, 0x17ADAF12))
        self.assertEqual((magic + architecture + length + checksum) % 2**32, 0)
        self.assertEqual((tag_type, tag_flags, tag_size), (0, 0, 8), "only the end tag")

    @unittest.skipUnless(shutil.which("grub-file"), "grub-file is not installed")
    def test_grub_recognises_it(self):
        found = subprocess.run(["grub-file", "--is-x86-multiboot2", str(IMAGE)])
        self.assertEqual(found.returncode, 0)


def instructions_of(image):
    objdump = shutil.which("llvm-objdump") or shutil.which("objdump")
    if objdump is None:
        raise AssertionError("no objdump")
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", str(image)],
                             capture_output=True, text=True, check=True).stdout
    return [re.sub(r"\s+", " ", m[1]).strip() for line in listing.splitlines()
            if (m := re.match(r"\s+[0-9a-f]+:\s*\t(.*)", line))]


# Port instructions: in, ins, out, outs, with or without a rep prefix.
PORT_INSTRUCTION = re.compile(r"^(rep )?(in|out)s?[bwl]? ")
DEBUG_PORT_WRITES = {"outb %al, $233", "rep outsb (%esi), %dx"}


class PortAccess(unittest.TestCase):
    """Without the serial console the image reads no port and writes only
    the debug console (the string writes take the port in DX, which only
    the debug console's writer sets); the serial console's port I/O lives
    in the switch-on image alone."""

    def test_default_image_reads_no_port_and_writes_only_the_debug_console(self):
        if IMAGE_IS_SERIAL:
            self.skipTest("this tree's image is built with the serial console")
        ports = [i for i in instructions_of(IMAGE) if PORT_INSTRUCTION.match(i)]
        self.assertTrue(ports)
        self.assertLessEqual(set(ports), DEBUG_PORT_WRITES)

    def test_serial_image_reads_the_uart(self):
        if not SERIAL_IMAGE.is_file():
            self.skipTest(f"{SERIAL_IMAGE} is not built")
        ports = {i for i in instructions_of(SERIAL_IMAGE) if PORT_INSTRUCTION.match(i)}
        self.assertIn("inb %dx, %al", ports)
        self.assertIn("outb %al, %dx", ports)


# The region check keeps framebuffers off the kernel's memory from 1 MiB up
# to this (screen_region.hpp): the screen image must end below it.
KERNEL_MEMORY_END = 0x200000
FRAMEBUFFER_REQUEST = 5
OPTIONAL = 1


class ScreenImage(unittest.TestCase):
    """The screen console image: its header asks for a framebuffer without
    insisting on one, its memory ends where the region check thinks it
    does, and it writes no port the default image does not."""

    def setUp(self):
        if not SCREEN_IMAGE.is_file():
            self.skipTest(f"{SCREEN_IMAGE} is not built")
        self.image = elf.read(SCREEN_IMAGE)

    def test_header_asks_for_1024x768x32_optionally(self):
        code = next(s for s in self.image.loads() if s.flags == RX)
        fields = struct.unpack_from("<IIII HHI III I HHI", self.image.data, code.offset)
        magic, architecture, length, checksum = fields[:4]
        self.assertEqual((magic, architecture, length), (HEADER_MAGIC, 0, 48))
        self.assertEqual((magic + architecture + length + checksum) % 2**32, 0)
        self.assertEqual(fields[4:7], (FRAMEBUFFER_REQUEST, OPTIONAL, 20))
        self.assertEqual(fields[7:10], (1024, 768, 32))
        self.assertEqual(fields[11:], (0, 0, 8), "the end tag, 8-byte aligned")

    def test_memory_ends_inside_the_kernels_reserved_range(self):
        loads = self.image.loads()
        self.assertEqual(loads[0].paddr, LINK_ADDRESS)
        self.assertLessEqual(max(s.paddr + s.memsz for s in loads), KERNEL_MEMORY_END)

    def test_writes_only_the_debug_console_port(self):
        if IMAGE_IS_SERIAL:
            self.skipTest("this tree's images are built with the serial console")
        ports = {i for i in instructions_of(SCREEN_IMAGE) if PORT_INSTRUCTION.match(i)}
        self.assertLessEqual(ports, DEBUG_PORT_WRITES)

    @unittest.skipUnless(shutil.which("grub-file"), "grub-file is not installed")
    def test_grub_recognises_it(self):
        found = subprocess.run(["grub-file", "--is-x86-multiboot2", str(SCREEN_IMAGE)])
        self.assertEqual(found.returncode, 0)


def loaded(address, size):
    """The bytes a loader places at `address`, from the file."""
    found = IMG.file_bytes(address, size)
    if found is None:
        raise AssertionError(f"{size} bytes at {address:#x} are not in any segment's file bytes")
    return found


def symbol(name):
    address = IMG.symbol(name)
    if address is None:
        raise AssertionError(f"the image has no symbol {name}")
    return address


class InterruptTable(unittest.TestCase):
    """The table the processor reads on an exception, as the file holds it:
    constants the linker completed, nothing computed at run time."""

    def setUp(self):
        limit, base = struct.unpack("<HI", loaded(symbol("_ZN12_GLOBAL__N_111IDT_POINTERE"), 6))
        self.limit, self.base = limit, base
        self.stubs = symbol("exception_stubs")
        self.common = symbol("exception_stubs_end")

    def gate(self, vector):
        low, selector, zero, flags, high = struct.unpack("<HHBBH", loaded(self.base + 8 * vector, 8))
        return (high << 16) | low, selector, zero, flags

    def test_one_gate_per_processor_vector_in_the_read_only_segment(self):
        self.assertEqual(self.limit, EXCEPTION_VECTORS * 8 - 1)
        self.assertEqual(self.base, symbol("kernel_idt"))
        read_only = IMG.loads()[0]
        self.assertTrue(read_only.start <= self.base and self.base + self.limit < read_only.end)

    def test_every_gate_is_a_present_ring_0_interrupt_gate_to_its_stub(self):
        for vector in range(EXCEPTION_VECTORS):
            with self.subTest(vector=vector):
                offset, selector, zero, flags = self.gate(vector)
                self.assertEqual((selector, zero, flags), (CODE_SELECTOR, 0, INTERRUPT_GATE))
                self.assertEqual(offset, self.stubs + 4 * vector)

    def test_each_stub_passes_its_vector_to_the_common_path(self):
        # mov $vector, %al; jmp short to the common path, which jumps on.
        for vector in range(EXCEPTION_VECTORS):
            if vector == NMI_VECTOR:
                continue
            with self.subTest(vector=vector):
                stub = self.stubs + 4 * vector
                mov, value, jmp, displacement = struct.unpack("<BBBb", loaded(stub, 4))
                self.assertEqual((mov, value, jmp), (0xB0, vector, 0xEB))
                self.assertEqual(stub + 4 + displacement, self.common)
        opcode, displacement = struct.unpack("<Bi", loaded(self.common, 5))
        self.assertEqual(opcode, 0xE9)
        self.assertEqual(self.common + 5 + displacement, symbol("exception_entry"))

    def test_the_nmi_gate_leads_into_a_halt_loop(self):
        offset = self.gate(NMI_VECTOR)[0]
        self.assertEqual(offset, symbol("nmi_halt"))
        self.assertEqual(loaded(offset, 4), bytes.fromhex("faf4ebfc"), "cli; hlt; jmp back to the cli")


class FreestandingCode(unittest.TestCase):
    def test_no_floating_point_or_vector_instructions(self):
        instructions = instructions_of(IMAGE)
        self.assertGreater(len(instructions), 0)
        for instruction in instructions:
            self.assertNotRegex(instruction, r"^f[a-z]+|%(x|y|z)?mm\d|%st\b", instruction)

    def test_no_runtime_library_division(self):
        for routine in ("__udivdi3", "__umoddi3", "__divdi3", "__moddi3", "__udivmoddi4"):
            self.assertIsNone(IMG.symbol(routine), routine)


if __name__ == "__main__":
    standalone.main()
