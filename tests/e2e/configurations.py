"""The image booted the ways users boot it: GRUB with a command line and
modules, large and small memory, both chipsets, several processors.

Each configuration is booted once by tools/capture, which dumps the boot
information at `_start` and lets the same boot run on to the halt. Its
console must equal tools/replay of that very dump, parse whole, and show
for every tag kind the kernel does not keep (modules among them) its
warning line and nothing else; the dump itself must hold what was asked
for: the command line, the modules in order, the memory and chipset.

The default configurations of grub-bios and grub-efi-x64 are booted the
same way by test_boot_loaders. CTest runs one configuration per test
(KESTRUNE_CONFIGURATION names it), so the UEFI boots, seconds each under
TCG, run side by side; without it every configuration runs here."""

import os
import re
import shutil
import tempfile
import unittest
from dataclasses import dataclass
from pathlib import Path

from harness import bootinfo
from stream import KEPT, check_replays_itself, check_walks_captured_tags, tags_of
from support import capture, ctest_lists_every, debug, made_once, u32_field, usize_field

GIB = 1 << 30
MIB = 1 << 20

# Text that would break a grub.cfg line written without quoting: quotes
# of both kinds, a backslash, '$' expansions, a semicolon, braces, a
# comment sign, a newline, and runs of spaces (leading and trailing too).
HOSTILE_TEXT = " lead 'single' \"double\" a\\b $x ${y}; {z} #c\nnext  line  "


@dataclass(frozen=True)
class Configuration:
    loader: str
    memory: int = 128 * MIB
    machine: str = "q35"
    processors: int = 1
    cmdline: str = None
    modules: tuple = ()  # names of files made in the test's directory, with their sizes


# Two module files: their names need quoting too, and their sizes tell
# them apart in the module tags.
MODULES = (("initrd.img", 65539), ("second module's $data", 4097))

CONFIGURATIONS = {
    "bios-6g-cmdline-modules": Configuration("grub-bios", memory=6 * GIB,
                                             cmdline="quiet root=/dev/sda1", modules=MODULES),
    "efi-x64-6g-cmdline-modules": Configuration("grub-efi-x64", memory=6 * GIB,
                                                cmdline=HOSTILE_TEXT, modules=MODULES),
    "bios-pc-64m-4-processors": Configuration("grub-bios", memory=64 * MIB, machine="pc",
                                              processors=4),
    "efi-ia32-cmdline": Configuration("grub-efi-ia32", cmdline=HOSTILE_TEXT),
}

# Where each chipset's RAM below 4 GiB stops once there is too much of it
# to fit under the PCI hole, and where it then resumes above 4 GiB.
SPLIT = {"q35": (2816 * MIB, 2 * GIB), "pc": (3584 * MIB, 3 * GIB)}
# q35's PCI Express configuration space, reserved in every q35 memory map.
Q35_MMCONFIG = (0xB0000000, 0xC0000000)

AVAILABLE = 1


def handed_by_grub(text):
    """The bytes GRUB hands over for text it was given literally: it puts a
    backslash before every quote and backslash (seen with GRUB 2.06 on
    BIOS and UEFI alike)."""
    return re.sub(rb"([\"'\\\\])", rb"\\\1", os.fsencode(text))


def tags_by_type(blob, type_):
    """Every tag of `type_` in a boot information."""
    return bootinfo.parse(blob).of_type(type_)


def memory_map(blob):
    tag, = tags_by_type(blob, bootinfo.MEMORY_MAP)
    return bootinfo.memory_map_of(tag).entries


BOOTS = {}


def selected():
    name = os.environ.get("KESTRUNE_CONFIGURATION")
    return [name] if name else list(CONFIGURATIONS)


def setUpModule():
    global TMP
    TMP = Path(tempfile.mkdtemp(prefix="kestrune-configurations-"))
    for name, size in MODULES:
        # Each module's bytes differ from the other's and from zero.
        (TMP / name).write_bytes(bytes((i * 7 + size) & 0xFF for i in range(size)))


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def booted(name):
    def make():
        config = CONFIGURATIONS[name]
        options = ["--memory", f"{config.memory // MIB}M", "--machine", config.machine,
                   "--smp", config.processors]
        if config.cmdline is not None:
            options += ["--cmdline", config.cmdline]
        for module, _ in config.modules:
            options += ["--module", TMP / module]
        return capture(config.loader, TMP, *options)
    return made_once(BOOTS, name, make)


class Matrix(unittest.TestCase):
    def test_ctest_runs_every_configuration(self):
        ctest_lists_every(self, "KESTRUNE_CONFIGURATIONS", CONFIGURATIONS)

    def test_stream_equals_the_replay_of_its_own_capture(self):
        for name in selected():
            with self.subTest(name):
                check_replays_itself(self, booted(name))

    def test_stream_is_whole_and_walks_the_captured_tags(self):
        for name in selected():
            with self.subTest(name):
                check_walks_captured_tags(self, booted(name))

    def test_each_tag_the_kernel_does_not_keep_shows_its_warning_and_nothing_else(self):
        for name in selected():
            with self.subTest(name):
                boot = booted(name)
                unknown = [tag for tag in tags_of(boot.blob, boot.address)
                           if tag.type not in KEPT and tag.type != bootinfo.END]
                self.assertTrue(unknown)
                for tag in unknown:
                    lines = (debug(b"Tag address is ", usize_field(tag.address))
                             + debug(b"Tag type is ", u32_field(tag.type))
                             + debug(b"Tag length is ", u32_field(tag.size))
                             + b"[WARN] Unknown tag type " + u32_field(tag.type) + b"\n\n")
                    self.assertEqual(boot.console.count(lines), 1, tag)
                modules = [tag for tag in unknown if tag.type == bootinfo.MODULE]
                self.assertEqual(len(modules), len(CONFIGURATIONS[name].modules))

    def test_the_command_line_tag_holds_the_text_given(self):
        for name in selected():
            with self.subTest(name):
                boot, text = booted(name), CONFIGURATIONS[name].cmdline
                tag, = tags_by_type(boot.blob, bootinfo.COMMAND_LINE)
                expected = handed_by_grub(text) if text is not None else b""
                # The string fills its tag up to its zero: nothing more.
                self.assertEqual(bootinfo.string_of(tag), expected)

    def test_the_modules_come_in_order_with_their_names(self):
        for name in selected():
            config = CONFIGURATIONS[name]
            if not config.modules:
                continue
            with self.subTest(name):
                boot = booted(name)
                found = [bootinfo.module_of(tag)
                         for tag in tags_by_type(boot.blob, bootinfo.MODULE)]
                self.assertEqual([(m.name, m.end - m.start) for m in found],
                                 [(handed_by_grub(module), length)
                                  for module, length in config.modules])

    def test_the_memory_map_shows_the_memory_and_the_chipset(self):
        for name in selected():
            config = CONFIGURATIONS[name]
            with self.subTest(name):
                entries = memory_map(booted(name).blob)
                available = [(base, base + length) for base, length, kind in entries
                             if kind == AVAILABLE]
                threshold, split = SPLIT[config.machine]
                if config.memory >= threshold:
                    # Split around the PCI hole: the rest lies above 4 GiB, to the byte.
                    self.assertIn(4 * GIB + config.memory - split, [end for _, end in available])
                    self.assertFalse([r for r in available if r[1] > split and r[0] < 4 * GIB])
                else:
                    self.assertLessEqual(max(end for _, end in available), config.memory)
                    # Most of it is RAM the kernel could use.
                    self.assertGreater(sum(end - start for start, end in available),
                                       config.memory // 2)
                mmconfig = [(base, base + length) for base, length, _ in entries
                            if (base, base + length) == Q35_MMCONFIG]
                self.assertEqual(bool(mmconfig), config.machine == "q35")


if __name__ == "__main__":
    unittest.main()
