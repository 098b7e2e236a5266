"""The worst hand-over Multiboot2 allows, over every captured boot
information: the console stream must be byte for byte the tidy
hand-over's, the boot information untouched and an NMI after the halt
silent (boot() checks both), with the kernel halted on its own stack and
its own descriptor tables."""

import unittest

import standalone  # first: run directly, it sets the path and the first stage
import harness
from harness import elf, fixtures
from support import BUILD, outcome, side_by_side


def captured_at(name, further=0):
    return name, fixtures.get(name).address + further


# Each capture where it was captured, unless the kernel lies there: the
# probe that made the -rgb one was smaller, so it goes 1 MiB further up.
# One more sits near the top of q35's RAM below 4 GiB.
PLACES = [
    captured_at("grub-bios"),
    captured_at("grub-efi-x86_64"),
    captured_at("grub-efi-ia32"),
    captured_at("grub-bios-rgb", further=1 << 20),
    captured_at("grub-efi-x86_64-rgb"),
    captured_at("grub-efi-x86_64-indexed"),
    ("grub-efi-x86_64", 0xAF000000),
]
HAND_OVERS = (None, "info", "zero")

IMAGE = elf.read(BUILD.image)
KERNEL = IMAGE.loads()
IDT_LIMIT = 32 * 8 - 1  # one gate for each processor exception

BOOTS = {}


def setUpModule():
    keys = [(name, at, hostile) for name, at in PLACES for hostile in HAND_OVERS]
    jobs = {key: (lambda key=key: harness.boot(harness.Request(
                fixture=fixtures.get(key[0]).bin, at=key[1], hostile=key[2])))
            for key in keys}
    # A few boots at a time: each is a QEMU with its own processor.
    BOOTS.update(side_by_side(jobs, at_once=3))


def booted(test, key):
    return outcome(test, BOOTS, key)


def in_kernel(address):
    return any(s.start <= address < s.end for s in KERNEL)


class HostileHandOver(unittest.TestCase):
    def test_streams_are_those_of_the_tidy_hand_over(self):
        for name, at in PLACES:
            tidy = booted(self, (name, at, None)).console
            self.assertTrue(tidy.endswith(b"[FATAL] kernel unexpectedly exited\n"), name)
            for hostile in HAND_OVERS[1:]:
                with self.subTest(name=name, at=hex(at), stack=hostile):
                    self.assertEqual(booted(self, (name, at, hostile)).console, tidy)

    def test_streams_at_the_capture_address_are_the_captured_ones(self):
        for name, at in PLACES:
            capture = fixtures.get(name)
            if capture.console is None or at != capture.address:
                continue
            for hostile in HAND_OVERS:
                with self.subTest(name=name, stack=hostile):
                    self.assertEqual(booted(self, (name, at, hostile)).console,
                                     capture.console.read_bytes())

    def test_the_kernel_halts_on_its_own_stack_and_tables_and_stays_halted(self):
        for name, at in PLACES:
            for hostile in HAND_OVERS[1:]:
                with self.subTest(name=name, at=hex(at), stack=hostile):
                    result = booted(self, (name, at, hostile))
                    registers = result.registers
                    self.assertTrue(in_kernel(registers["ESP"]), hex(registers["ESP"]))
                    gdt_base, gdt_limit = registers.tables["GDT"]
                    idt_base, idt_limit = registers.tables["IDT"]
                    self.assertTrue(in_kernel(gdt_base) and in_kernel(gdt_base + gdt_limit))
                    self.assertEqual(idt_base, IMAGE.symbol("kernel_idt"))
                    self.assertEqual(idt_limit, IDT_LIMIT)
                    self.assertEqual(registers.segments["CS"].selector, 0x08)
                    self.assertTrue(result.after_nmi.dead_halt)


if __name__ == "__main__":
    standalone.main()
