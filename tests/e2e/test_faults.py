"""Processor exceptions in the real image: faults written into the running
kernel through QEMU's gdb stub once its tables are loaded, under the test
loader, under GRUB BIOS, and once under GRUB on 32-bit UEFI. Each ends in the report's lines, the one fatal
line naming the exception, the dead halt, and an NMI that changes nothing."""

import unittest

import harness
from harness import elf, inject
from support import BUILD, digits, minimal_boot_info, scaled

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


def error_line(label, field):
    return b"[ERROR] " + label + field + b"\n"


def report_lines(vector, eip, error_code=None):
    lines = error_line(b"Exception vector: ", digits(vector, 3))
    if error_code is not None:
        lines += error_line(b"Exception error code: ", digits(error_code, 10))
    return (lines + error_line(b"Exception EIP: ", digits(eip, 20))
            + error_line(b"Exception CS: ", digits(0x08, 10)))


def report(vector, eip, name, error_code=None):
    return report_lines(vector, eip, error_code) + b"[FATAL] " + name + b"\n"


# name, the code written at enter_kernel, vector, EIP's offset from it in the
# frame (a fault's own address, or the address after a trap), error code.
FAULTS = [
    (b"invalid opcode", inject.UD2, 6, 0, None),
    (b"divide error", inject.DIVIDE_BY_ZERO, 0, 2, None),
    (b"general protection", inject.load_selector(0x18), 13, 4, 0x18),
    (b"breakpoint", inject.INT3, 3, 1, None),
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
        return inject.boot(fault, self.loader, **self.options)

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
        for name, code, vector, eip_offset, error_code in self.faults:
            with self.subTest(name.decode()):
                result = self.boot(inject.fault_at(ENTER_KERNEL, code))
                self.assertEqual(result.console,
                                 report(vector, ENTER_KERNEL + eip_offset, name, error_code))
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
        # error lines, in the stop that would write the fatal line.
        stop_with_text = symbol("_ZN10entrypoint14stop_with_textEN8kestrune4util10ByteStringENS_14SourceLocationE")
        cases = [
            ("at the report's entry", symbol("exception_report"), b""),
            ("at the fatal line", stop_with_text, report_lines(6, ENTER_KERNEL)),
        ]
        for where, second, console in cases:
            with self.subTest(where):
                fault = inject.Fault(ENTER_KERNEL, ((ENTER_KERNEL, inject.UD2), (second, inject.UD2)))
                result = self.boot(fault)
                self.assertEqual(result.console, console)
                self.assert_halted_for_good(result, silently=True)


class FaultsUnderGrubBios(Faults, unittest.TestCase):
    loader = "grub-bios"

    def test_a_fault_inside_the_walk_follows_the_lines_before_it(self):
        string_of = symbol("_ZN10entrypoint12_GLOBAL__N_19string_ofERKNS0_3TagE")
        normal = harness.boot("grub-bios").console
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


class Requests(unittest.TestCase):
    def test_loaders_the_injector_cannot_drive_are_refused_before_starting(self):
        fault = inject.fault_at(ENTER_KERNEL, inject.UD2)
        for loader in ("bochs", "grub-efi-x64"):
            with self.subTest(loader):
                with self.assertRaisesRegex(harness.RequestError, "qemu-system-i386 loaders only"):
                    inject.boot(fault, loader)
        with self.assertRaisesRegex(harness.RequestError, "no byte"):
            inject.boot(inject.Fault(ENTER_KERNEL, ((ENTER_KERNEL, b""),)))


if __name__ == "__main__":
    unittest.main()
