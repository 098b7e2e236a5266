"""Processor exceptions in the real image: faults written into the running
kernel through QEMU's gdb stub once its tables are loaded, under the test
loader, under GRUB BIOS, and once under GRUB on 32-bit UEFI. Each ends in the report's lines, the one fatal
line naming the exception, the dead halt, and an NMI that changes nothing."""

import unittest

import standalone  # first: run directly, it sets the path and the first stage
import harness
from harness import elf, inject
from support import BUILD, digits, error_line, minimal_boot_info, report, report_lines, scaled

IMAGE = elf.read(BUILD.image)
HLT = 0xF4


def symbol(name):
    address = IMAGE.symbol(name)
    if address is None:
        raise AssertionError(f"the image has no symbol {name} (inlined away?)")
    return address


ENTER_KERNEL = symbol("enter_kernel")
NMI_HALT = symbol("nmi_halt")
NMI_HALT_END = NMI_HALT + 4
GDT = symbol("_ZN12_GLOBAL__N_13GDTE")
KERNEL_IDT = symbol("kernel_idt")
# The stack's far end, which the run never reaches: room for code longer
# than enter_kernel, whose bytes are followed by the exception entry's.
KERNEL_STACK = symbol("_ZN12_GLOBAL__N_112kernel_stackE")
STOP_WITH_TEXT = symbol("_ZN10entrypoint14stop_with_textEN8kestrune4util10ByteStringENS_14SourceLocationE")


def jump(source, target):
    """jmp rel32 from `source` to `target`."""
    return b"\xe9" + ((target - (source + 5)) & 0xFFFFFFFF).to_bytes(4, "little")


def at_entry(code):
    return ((ENTER_KERNEL, code),)


def elsewhere(code):
    """`code` at the stack's far end, reached from enter_kernel by a jump."""
    return ((ENTER_KERNEL, jump(ENTER_KERNEL, KERNEL_STACK)), (KERNEL_STACK, code))


# The data descriptor's base bits 31..24 in the kernel's GDT. Code that sets
# them to 1, loads DS with the data selector (its cached base now 16 MiB)
# and puts them back through ES leaves DS reading 16 MiB above every
# address, and the table as it was: only the exception entry's reload of
# DS from the table makes the report read its own text again. A null DS
# would not show a missing reload (QEMU reads through it regardless).
DATA_BASE_HIGH = (GDT + 0x10 + 7).to_bytes(4, "little")
SHIFTED_DS = (b"\xc6\x05" + DATA_BASE_HIGH + b"\x01"      # movb $1, base_high
              + b"\x66\xb8\x10\x00\x8e\xd8"                # mov $0x10, %ax; mov %ax, %ds
              + b"\x26\xc6\x05" + DATA_BASE_HIGH + b"\x00")  # movb $0, %es:base_high

STD = b"\xfd"

# Vector 13's gate with its present bit clear: a general protection fault
# then meets a gate that is not there, and the two make a double fault.
GATE_13_ABSENT = ((KERNEL_IDT + 13 * 8 + 5, b"\x0e"),)

# name, the writes made at enter_kernel (the code it then runs, and any
# other bytes), vector, EIP in the frame (a fault's own address, or the
# address after a trap), error code.
FAULTS = [
    (b"invalid opcode", at_entry(inject.UD2), 6, ENTER_KERNEL, None),
    # Raised with the direction flag set (std first): the report's string
    # copies and port writes still go forwards.
    (b"invalid opcode", at_entry(STD + inject.UD2), 6, ENTER_KERNEL + len(STD), None),
    (b"divide error", at_entry(inject.DIVIDE_BY_ZERO), 0, ENTER_KERNEL + 2, None),
    (b"general protection", at_entry(inject.load_selector(0x18)), 13, ENTER_KERNEL + 4, 0x18),
    (b"breakpoint", at_entry(inject.INT3), 3, ENTER_KERNEL + 1, None),
    # The error code the processor pushes for a double fault (zero) is
    # taken off the frame, as vector 13's is.
    (b"double fault", at_entry(inject.load_selector(0x18)) + GATE_13_ABSENT, 8, ENTER_KERNEL + 4, 0),
    # The report reads through the kernel's own data segment, whatever
    # the faulting code left in DS.
    (b"invalid opcode", elsewhere(SHIFTED_DS + inject.UD2), 6, KERNEL_STACK + len(SHIFTED_DS), None),
]

# xor %esp,%esp, then ud2: the frame goes to the top of the address space,
# the firmware's ROM, where nothing written stays.
NO_STACK = bytes.fromhex("31e4") + inject.UD2


class Faults:
    """The cases every loader runs; the subclasses name the loader."""
    loader = None
    options = {}
    faults = FAULTS

    def boot(self, fault):
        return inject.boot(fault, harness.Request(self.loader, **self.options))

    def assert_halted_for_good(self, result, silently=False):
        """In a dead halt at one of the kernel's hlt instructions: the stop's
        own, or for a silent halt the NMI's loop; and after the NMI (which
        boot() has checked wrote nothing and woke nothing), in the NMI's
        loop with its frame pushed."""
        halt = result.registers
        self.assertTrue(halt.dead_halt)
        self.assertEqual(IMAGE.file_bytes(halt["EIP"] - 1, 1), bytes([HLT]), f"{halt['EIP']:#x}")
        self.assertEqual(NMI_HALT <= halt["EIP"] < NMI_HALT_END, silently, f"{halt['EIP']:#x}")
        after = result.after_nmi
        self.assertTrue(after.dead_halt)
        self.assertTrue(NMI_HALT <= after["EIP"] < NMI_HALT_END, f"{after['EIP']:#x}")
        self.assertEqual(halt["ESP"] - after["ESP"], 12, "the NMI's frame")

    def test_each_fault_is_reported_and_stops(self):
        for name, writes, vector, eip, error_code in self.faults:
            with self.subTest(name.decode(), eip=hex(eip)):
                result = self.boot(inject.Fault(ENTER_KERNEL, writes))
                self.assertEqual(result.console, report(vector, eip, name, error_code))
                self.assert_halted_for_good(result)


class FaultsUnderTheTestLoader(Faults, unittest.TestCase):
    loader = "test-loader"
    options = {"fixture": minimal_boot_info()}

    def test_a_stack_that_keeps_nothing_still_names_the_exception(self):
        # The vector comes in a register and the report runs on the kernel's
        # own stack: only the frame's values are whatever the ROM holds.
        result = self.boot(inject.fault_at(ENTER_KERNEL, NO_STACK))
        console = result.console
        self.assertTrue(console.startswith(error_line(b"Exception vector: ", digits(6, 3))), console)
        self.assertTrue(console.endswith(b"\n[FATAL] invalid opcode\n"), console)
        self.assertEqual(console.count(b"[FATAL] "), 1)
        self.assertEqual(console.count(b"\n"), 4, "vector, EIP, CS and the fatal line")
        self.assert_halted_for_good(result)

    def test_an_exception_while_reporting_halts_at_once_and_silently(self):
        # The second fault hits before the report's first line, or after its
        # error lines, in the stop that would write the fatal line. The
        # first fault taken with DS shifted shows that the flag which tells
        # the second from the first is reached through SS, not DS.
        shifted_eip = KERNEL_STACK + len(SHIFTED_DS)
        cases = [
            ("at the report's entry", at_entry(inject.UD2), symbol("exception_report"), b""),
            ("at the fatal line", at_entry(inject.UD2), STOP_WITH_TEXT, report_lines(6, ENTER_KERNEL)),
            ("at the fatal line, the first fault with DS shifted",
             elsewhere(SHIFTED_DS + inject.UD2), STOP_WITH_TEXT, report_lines(6, shifted_eip)),
        ]
        for where, first, second, console in cases:
            with self.subTest(where):
                result = self.boot(inject.Fault(ENTER_KERNEL, (*first, (second, inject.UD2))))
                self.assertEqual(result.console, console)
                self.assert_halted_for_good(result, silently=True)


class FaultsUnderGrubBios(Faults, unittest.TestCase):
    loader = "grub-bios"

    def test_a_fault_inside_the_walk_follows_the_lines_before_it(self):
        string_of = symbol("_ZN10entrypoint12_GLOBAL__N_19string_ofERKNS0_3TagE")
        normal = harness.boot(harness.Request("grub-bios")).console
        result = self.boot(inject.fault_at(string_of, inject.UD2))
        tail = report(6, string_of, b"invalid opcode")
        self.assertTrue(result.console.endswith(tail), result.console[-300:])
        before = result.console[:-len(tail)]
        # The walk got as far as its first string tag: its three lines, then
        # the fault at the string's scan.
        self.assertTrue(normal.startswith(before), before[-300:])
        self.assertRegex(before, rb"\[DEBUG\] Tag length is [\0-9]{10}\n$")
        self.assertIn(b"[DEBUG] Tag type is " + digits(1, 10) + b"\n", before)
        self.assertEqual(result.console.count(b"[FATAL] "), 1)
        self.assert_halted_for_good(result)


class FaultUnderGrubEfiIa32(Faults, unittest.TestCase):
    """GRUB on UEFI hands over with the firmware's interrupt table still
    loaded: the kernel's own must be the one the fault finds. One case is
    enough here; the firmware boot is the slow part."""
    loader = "grub-efi-ia32"
    options = {"timeout": scaled(60)}
    faults = [f for f in FAULTS if f[0] == b"general protection"]


class FaultUnderGrubEfiX64(Faults, unittest.TestCase):
    """The same under qemu-system-x86_64, whose gdb stub numbers and sizes
    its registers otherwise: the injector reads where the processor
    stopped from QEMU's monitor, as under the 32-bit emulator."""
    loader = "grub-efi-x64"
    options = {"timeout": scaled(60)}
    faults = [f for f in FAULTS if f[0] == b"general protection"]


class Requests(unittest.TestCase):
    def test_loaders_the_injector_cannot_drive_are_refused_before_starting(self):
        fault = inject.fault_at(ENTER_KERNEL, inject.UD2)
        with self.assertRaisesRegex(harness.RequestError, "QEMU loaders only, not bochs"):
            inject.boot(fault, harness.Request("bochs"))
        with self.assertRaisesRegex(harness.RequestError, "no byte"):
            inject.boot(inject.Fault(ENTER_KERNEL, ((ENTER_KERNEL, b""),)))


if __name__ == "__main__":
    standalone.main()
