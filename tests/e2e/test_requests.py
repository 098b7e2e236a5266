"""Requests tools/boot refuses before starting QEMU: one line on stderr,
exit status 2, nothing on stdout, and no emulator started; and what an
accepted request hands a stand-in QEMU."""

import os
import re
import shutil
import stat
import struct
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
import harness
from harness import elf
from support import BUILD, minimal_boot_info, run_boot

KERNEL = elf.read(BUILD.image).loads()
LOADER = [s for s in elf.read(BUILD.test_loader).loads() if s.memsz]
LOADER_RANGE = (min(s.start for s in LOADER), max(s.end for s in LOADER))
RAM = harness.memory.low_ram("q35")
PC_RAM = harness.memory.low_ram("pc")


def span(start, end):
    return f"{start:#x}..{end:#x}"


class Refused(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="kestrune-requests-"))
        self.addCleanup(shutil.rmtree, self.tmp)
        self.fixture = self.tmp / "minimal.bin"
        self.fixture.write_bytes(minimal_boot_info())
        (self.tmp / "empty.bin").write_bytes(b"")
        (self.tmp / "text.elf").write_bytes(b"not an image\n")
        # The identity of a 64-bit x86-64 executable, padded to a header's size.
        (self.tmp / "elf64.elf").write_bytes(b"\x7fELF\x02\x01\x01" + bytes(9)
                                             + struct.pack("<HH", 2, 62) + bytes(44))
        # A QEMU that only records that it was started, and its arguments.
        self.started = self.tmp / "qemu-started"
        fake = self.tmp / "qemu"
        fake.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{self.started}'\nexit 1\n")
        fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
        self.env = {"KESTRUNE_QEMU": str(fake)}

    def assert_refused(self, args, message):
        run = run_boot(*args, env=self.env)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr.decode(), f"boot: {message}\n")
        self.assertFalse(self.started.exists(), "QEMU was started")

    def test_bad_files(self):
        f = str(self.fixture)
        cases = [
            (["--fixture", self.tmp / "missing.bin"],
             f"boot information file {self.tmp / 'missing.bin'} does not exist"),
            # As tools/replay refuses it: the walk reads the total_size it does not hold.
            (["--fixture", self.tmp / "empty.bin"],
             "the kernel read 4 bytes at 0x10000, outside the structure (0 bytes at 0x10000)"),
            (["--fixture", self.tmp],
             f"boot information file {self.tmp} is a directory"),
            (["--fixture", f, "--image", self.tmp / "text.elf"],
             f"kernel image {self.tmp / 'text.elf'} is not a 32-bit ELF file (no ELF identification)"),
            (["--fixture", f, "--image", self.tmp / "elf64.elf"],
             f"kernel image {self.tmp / 'elf64.elf'} is not a 32-bit ELF file (ELF class 2, not 1 (32-bit))"),
            (["--fixture", f, "--image", self.tmp / "missing.elf"],
             f"kernel image {self.tmp / 'missing.elf'} does not exist (build it with: make build)"),
        ]
        for args, message in cases:
            with self.subTest(args=args[1:]):
                self.assert_refused(args, message)

    def test_bad_placements(self):
        size = len(minimal_boot_info())
        code = KERNEL[1]
        ram = ("q35 guest's memory (" + " and ".join(span(*r) for r in RAM) + "): the highest "
               f"--at for its {size} bytes is {(RAM[-1][1] - size) & ~7:#x}")
        cases = [
            (0x10004, "address 0x10004 is not 8-byte aligned"),
            (0x0, f"boot information at {span(0, size)} overlaps the first 4 KiB (0x0..0x1000)"),
            (0xFF8, f"boot information at {span(0xFF8, 0xFF8 + size)} overlaps the first 4 KiB (0x0..0x1000)"),
            # Ending inside the kernel's first segment, and inside its code.
            (KERNEL[0].start - 8, f"boot information at {span(KERNEL[0].start - 8, KERNEL[0].start + 8)} "
                                  f"overlaps the kernel's segment {span(KERNEL[0].start, KERNEL[0].end)}"),
            (code.start & ~7, f"boot information at {span(code.start & ~7, (code.start & ~7) + size)} "
                              f"overlaps the kernel's segment {span(code.start, code.end)}"),
            (LOADER_RANGE[0], f"boot information at {span(LOADER_RANGE[0], LOADER_RANGE[0] + size)} "
                              f"overlaps the test loader ({span(*LOADER_RANGE)})"),
            (0x9FBF8, f"boot information at {span(0x9FBF8, 0x9FC08)} lies outside the {ram}"),
            (0xA0000, f"boot information at {span(0xA0000, 0xA0010)} lies outside the {ram}"),
            (RAM[-1][1], f"boot information at {span(RAM[-1][1], RAM[-1][1] + size)} "
                         f"lies outside the {ram}"),
            (0xFFFFFFF8, f"boot information at {span(0xFFFFFFF8, 0x100000008)} "
                         f"lies outside the {ram}"),
        ]
        for at, message in cases:
            with self.subTest(at=hex(at)):
                self.assert_refused(["--fixture", self.fixture, "--at", hex(at)], message)

    def test_bad_arguments(self):
        f = str(self.fixture)
        cases = [
            (["--fixture", f, "--magic", "0x1FFFFFFFF"], "argument --magic: 0x1FFFFFFFF does not fit in 32 bits"),
            (["--fixture", f, "--at", "0x"], "argument --at: '0x' is not a number (hex 0x... or decimal)"),
            (["--fixture", f, "--at", "-8"], "argument --at: '-8' is not a number (hex 0x... or decimal)"),
            (["--fixture", f, "--magic", "12ab"], "argument --magic: '12ab' is not a number (hex 0x... or decimal)"),
            (["--fixture", f, "--timeout", "0"], "argument --timeout: 0 is not a positive number of seconds"),
            (["--magic", "0"], "--magic, --at and --image need --fixture"),
            (["--loader", "test-loader"], "the test loader needs --fixture FILE"),
            (["--loader", "grub-bios", "--fixture", f],
             "the grub-bios loader makes its own hand-over: a fixture, magic or address needs the test loader"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_refused(args, message)

    def test_placements_past_the_ram_below_4_gib_name_its_bounds(self):
        f = str(self.fixture)
        cases = [
            ([], 0xAFEE0000, "boot information at 0xafee0000..0xafee0010 lies outside the q35 "
                             "guest's memory (0x0..0x9fc00 and 0x100000..0xafee0000): the highest "
                             "--at for its 16 bytes is 0xafedfff0"),
            (["--machine", "pc"], 0xDFEE0000,
             "boot information at 0xdfee0000..0xdfee0010 lies outside the pc "
             "guest's memory (0x0..0x9fc00 and 0x100000..0xdfee0000): the highest --at for its "
             "16 bytes is 0xdfedfff0"),
        ]
        for options, at, message in cases:
            with self.subTest(options=options):
                self.assert_refused(["--fixture", f, "--at", hex(at), *options], message)

    def test_options_a_loader_cannot_honour_or_that_qemu_would_refuse(self):
        f = str(self.fixture)
        module = self.tmp / "module.bin"
        module.write_bytes(b"module")
        cases = [
            # What a loader cannot do.
            (["--fixture", f, "--module", module],
             "--module: the test loader hands over the fixture as it is; a command line or "
             "modules are tags in the fixture"),
            (["--fixture", f, "--cmdline", "x"],
             "--cmdline: the test loader hands over the fixture as it is; a command line or "
             "modules are tags in the fixture"),
            (["--fixture", f, "--memory", "64M"],
             "--memory: the test loader's guest has all the RAM below 4 GiB its machine type allows"),
            (["--loader", "bochs", "--cmdline", "x"],
             "--cmdline: the bochs loader boots the build's ISO on a machine of its own"),
            (["--loader", "bochs", "--smp", "2"],
             "--smp: the bochs loader boots the build's ISO on a machine of its own"),
            (["--hostile"],
             "--hostile: the grub-bios loader makes its own hand-over; the hostile one needs --fixture"),
            (["--loader", "grub-efi-ia32", "--machine", "pc"],
             "--machine: the grub-efi-ia32 loader's firmware needs q35"),
            (["--loader", "grub-efi-ia32", "--machine", "pc", "--medium", "usb"],
             "--machine: the grub-efi-ia32 loader's firmware needs q35"),
            (["--loader", "bochs", "--medium", "usb"],
             "--medium: the bochs loader boots the image only as a CD"),
            (["--loader", "bochs", "--medium", "disk"],
             "--medium: the bochs loader boots the image only as a CD"),
            (["--fixture", f, "--medium", "cd"],
             "--medium: the test loader loads the kernel itself, from no boot medium"),
            (["--medium", "floppy"],
             "argument --medium: invalid choice: 'floppy' (choose from 'cd', 'usb', 'disk')"),
            (["--fixture", f, "--display", "virtio-gpu"],
             "--display: the test-loader loader's machine has no display"),
            (["--loader", "bochs", "--display", "std"],
             "--display: the bochs loader boots the build's ISO on a machine of its own"),
            (["--display", "cirrus"],
             "argument --display: invalid choice: 'cirrus' (choose from 'std', 'virtio-gpu')"),
            # Files.
            (["--module", module, "--module", self.tmp / "missing.bin"],
             f"--module: {self.tmp / 'missing.bin'} does not exist"),
            (["--module", self.tmp], f"--module: {self.tmp} is a directory"),
            # Values.
            (["--cmdline", "a\rb"],
             "--cmdline: GRUB drops carriage returns from its configuration, so one cannot "
             "reach the kernel"),
            (["--memory", "6GiB"], "argument --memory: '6GiB' is not a size (a number with an "
                                   "optional suffix K, M, G or T, M if none)"),
            (["--memory", "0x100"], "argument --memory: '0x100' is not a size (a number with an "
                                    "optional suffix K, M, G or T, M if none)"),
            (["--memory", "1.5"], "argument --memory: 1.5 has a fraction but no suffix, which "
                                  "QEMU refuses"),
            (["--memory", "0"], "argument --memory: 0 is no memory at all"),
            (["--memory", "1.5B"], "argument --memory: 1.5B is not a whole number of bytes"),
            (["--memory", "16E"], "argument --memory: 16E does not fit in 64 bits"),
            (["--smp", "0"], "--smp: 0 is not a number of processors from 1 to 255 "
                             "(the most QEMU runs without KVM)"),
            (["--smp", "256"], "--smp: 256 is not a number of processors from 1 to 255 "
                               "(the most QEMU runs without KVM)"),
            (["--smp", "four"], "argument --smp: 'four' is not a number of processors"),
            (["--machine", "isapc"],
             "argument --machine: invalid choice: 'isapc' (choose from 'q35', 'pc')"),
            (["--fixture", f, "--hostile", "high"],
             "argument --hostile: invalid choice: 'high' (choose from 'info', 'zero')"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_refused(args, message)

    def test_memory_beyond_this_host_is_refused(self):
        # 8 EiB: more than any host has, so QEMU could not allocate it.
        run = run_boot("--memory", "8E", env=self.env)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertRegex(run.stderr.decode(), r"^boot: --memory: 8E is more than this host's "
                                              r"[0-9.]+ GiB of RAM and swap; QEMU could not "
                                              r"allocate it\n$")
        self.assertFalse(self.started.exists())

    def test_the_fake_emulator_is_used_once_a_request_is_accepted(self):
        # The counterpart of every case above: an accepted request does reach QEMU.
        run = run_boot("--fixture", self.fixture, env=self.env)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stderr.startswith(b"boot: QEMU exited (status 1), before the kernel halted"),
                        run.stderr)
        self.assertTrue(self.started.exists())

    def test_machine_memory_and_processors_reach_qemu(self):
        # Sizes go over in MiB when whole, else in bytes: QEMU reads what was checked.
        cases = [
            (["--fixture", self.fixture], ["-M", "q35", "-m", "2815M"]),
            (["--fixture", self.fixture, "--machine", "pc", "--smp", "2"],
             ["-M", "pc", "-m", "3583M", "-smp", "2"]),
            (["--memory", "6G", "--machine", "pc", "--smp", "4"],
             ["-M", "pc", "-m", "6144M", "-smp", "4"]),
            (["--memory", "1.5g"], ["-M", "q35", "-m", "1536M"]),
            (["--memory", "1000001K"], ["-M", "q35", "-m", "1024001024B"]),
            (["--loader", "grub-efi-ia32"], ["-M", "q35,smm=on", "-m", "128M"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                run_boot(*args, env=self.env)
                argv = self.started.read_text().splitlines()
                self.assertEqual(argv[:len(expected)], expected)
                self.assertEqual("-smp" in argv, "-smp" in expected)

    def test_the_medium_reaches_qemu_as_asked(self):
        # The image attached as a CD, a USB stick, or a disk of its own copy
        # on the machine's controller; nothing else boots.
        usb = ["-device", "qemu-xhci",
               "-drive", "if=none,id=stick,format=raw,readonly=on,file=kestrune.iso",
               "-device", "usb-storage,drive=stick"]
        cases = [
            ([], ["-cdrom", "kestrune.iso"]),
            (["--medium", "cd", "--loader", "grub-efi-x64"], ["-cdrom", "kestrune.iso"]),
            (["--medium", "usb"], usb),
            (["--medium", "usb", "--loader", "grub-efi-ia32"], usb),
            (["--medium", "disk", "--machine", "pc"], ["-drive", "if=ide,format=raw,file=disk.img"]),
            (["--medium", "usb", "--memory", "64M"], usb),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                run_boot(*args, env=self.env)
                argv = self.started.read_text().splitlines()
                self.started.unlink()
                at = argv.index(expected[0]) if expected[0] in argv else -1
                self.assertEqual(argv[at:at + len(expected)], expected, argv)
                attached = [a for a in argv if a in ("-cdrom", "usb-storage,drive=stick")
                            or a.startswith("if=ide")]
                self.assertEqual(len(attached), 1, argv)

    def test_the_display_device_reaches_qemu_as_asked(self):
        # One display device, the standard VGA unless asked; the test
        # loader's machine has none.
        f = str(self.fixture)
        cases = [
            ([], ["-vga", "std"]),
            (["--display", "std", "--loader", "grub-efi-ia32"], ["-vga", "std"]),
            (["--display", "virtio-gpu", "--loader", "grub-efi-x64"],
             ["-device", "virtio-gpu-pci"]),
            (["--display", "virtio-gpu", "--medium", "usb"], ["-device", "virtio-gpu-pci"]),
            (["--fixture", f], []),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                run_boot(*args, env=self.env)
                argv = self.started.read_text().splitlines()
                self.started.unlink()
                displays = [(a, b) for a, b in zip(argv, argv[1:])
                            if a == "-vga" or (a == "-device" and "gpu" in b)]
                self.assertEqual([a for pair in displays for a in pair], expected, argv)

    def test_an_image_that_cannot_be_made_is_one_line_before_qemu_starts(self):
        tools = self.tmp / "bin"
        tools.mkdir()
        fake = tools / "xorriso"
        fake.write_text("#!/bin/sh\necho 'xorriso : FAILURE : no space left'\nexit 1\n")
        fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
        run = run_boot("--memory", "64M",
                       env={**self.env, "PATH": f"{tools}{os.pathsep}{os.environ['PATH']}"})
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr, b"boot: cannot make the boot image: xorriso failed: "
                                     b"xorriso : FAILURE : no space left\n")
        self.assertFalse(self.started.exists())

    def test_a_configured_boot_gets_a_grub_cfg_and_an_image_of_its_own(self):
        module = self.tmp / "it's a module"
        module.write_bytes(b"module")
        cases = [
            # Every word quoted on its own, an embedded quote as '\''.
            (["--cmdline", "a  'b' ;", "--module", module],
             [rb"multiboot2 /boot/kestrune.elf 'a' '' ''\''b'\''' ';'",
              rb"module2 /boot/modules/1 'it'\''s' 'a' 'module'"]),
            (["--memory", "64M"], [b"multiboot2 /boot/kestrune.elf"]),
        ]
        for args, lines in cases:
            with self.subTest(args=args):
                run = run_boot(*args, "--keep", env=self.env)
                kept = re.search(rb"the emulator's files are kept in (.*)\n", run.stderr)
                self.assertIsNotNone(kept, run.stderr)
                workdir = Path(kept[1].decode())
                self.addCleanup(shutil.rmtree, workdir, True)
                self.assertEqual((workdir / "grub.cfg").read_bytes().splitlines()[1:],
                                 [*lines, b"boot"])
                self.assertFalse((workdir / "kestrune.iso").is_symlink())
                self.assertGreater((workdir / "kestrune.iso").stat().st_size, 0)


class HarnessRefuses(unittest.TestCase):
    """harness.boot() on a Request it cannot make: a RequestError naming
    why, before any emulator starts (KESTRUNE_QEMU is a program that
    records its start)."""

    def test_requests_refused_before_the_emulator_starts(self):
        with tempfile.TemporaryDirectory(prefix="kestrune-requests-") as tmp:
            started = Path(tmp) / "started"
            fake = Path(tmp) / "qemu"
            fake.write_text(f"#!/bin/sh\ntouch '{started}'\nexit 1\n")
            fake.chmod(0o755)
            minimal = minimal_boot_info()
            cases = [
                (harness.Request(timeout=0), "timeout 0 is not a positive number of seconds"),
                (harness.Request(loader="nope"), "unknown loader 'nope'"),
                (harness.Request(loader="test-loader"),
                 "the test-loader loader needs a boot information fixture"),
                (harness.Request(fixture=minimal, screenshot=True),
                 "the test-loader loader's machine has no display to take a screenshot of"),
                (harness.Request(loader="bochs", screenshot=True),
                 "the bochs loader runs in Bochs, which has no screendump"),
                (harness.Request(fixture=b""), "the boot information is empty"),
                (harness.Request(fixture=Path(tmp) / "new\nline.bin"),
                 "boot information file .*/new\\\\nline.bin does not exist"),
                (harness.Request(at=0x20000), "the grub-bios loader makes its own hand-over"),
                (harness.Request(iso=Path(tmp) / "missing.iso"),
                 "boot ISO .*/missing.iso does not exist"),
                (harness.Request(fixture=minimal, at=0x20004), "address 0x20004 is not 8-byte aligned"),
                (harness.Request(fixture=minimal, modules=(Path(tmp),)),
                 "--module: the test loader hands over the fixture as it is"),
            ]
            os.environ["KESTRUNE_QEMU"] = str(fake)
            try:
                for request, message in cases:
                    with self.subTest(message):
                        with self.assertRaisesRegex(harness.RequestError, f"^{message}"):
                            harness.boot(request)
                        self.assertFalse(started.exists(), "the emulator was started")
            finally:
                del os.environ["KESTRUNE_QEMU"]


if __name__ == "__main__":
    standalone.main()
