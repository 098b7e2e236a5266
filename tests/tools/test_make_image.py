"""tools/iso/make_image.py, the boot image's maker, on bad arguments, a
failing or stopped tool beneath it, and a good run: one line on stderr
(none on success), status 2 for refusals, 1 for failures, 128 + N on
signal N, no temporary directory left, and no image but a whole one. An
output that is a device, a FIFO, a directory or one of the inputs is left
as it was. The good run's medium holds what every boot needs: the kernel
and grub.cfg given, each platform's core image, and on each platform the
modules a grub.cfg may load, found through GRUB's lists."""

import os
import signal
import stat
import subprocess
import sys
import unittest

import standalone  # first: run directly, it sets the path and the first stage
from cases import (IMAGE, REPO, Case, DeviceToolCases, ToolCases, device_outputs, hard_linked,
                   kept, made, still)

MAKE_IMAGE = REPO / "tools/iso/make_image.py"
CFG = REPO / "tools/iso/grub.cfg"


def make_image(name, *args, status=2, line=None, **options):
    return Case(name, [sys.executable, str(MAKE_IMAGE), *map(str, args)], status, line, **options)


def fake_tool(name, body):
    """A `name` earlier on PATH than the real one, doing `body`."""
    def setup(run_dir):
        tools = run_dir / "bin"
        tools.mkdir()
        fake = tools / name
        fake.write_text(f"#!/bin/sh\n{body}\n")
        fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
    return setup


# The run's bin/ first on PATH ({dir} is the run's directory).
FAKES_FIRST = {"PATH": f"{{dir}}/bin{os.pathsep}{os.environ['PATH']}"}


def no_image(test, run_dir, completed):
    test.assertFalse((run_dir / "out.iso").exists(), "an image was written")


# The GRUB platforms the medium boots, and where each one's core image is:
# on the ISO, or in the FAT image of the EFI system partition.
CORES = {"i386-pc": "/boot/grub/i386-pc/eltorito.img",
         "x86_64-efi": "::/efi/boot/bootx64.efi",
         "i386-efi": "::/efi/boot/bootia32.efi"}
# What a grub.cfg may use besides the core (the screen build's insmod
# all_video, GRUB's serial terminal, sleep, echo): each platform's module
# directory holds the modules, its lists name the commands and terminals
# GRUB loads them by.
LOADABLE = ("all_video", "serial", "sleep", "echo")
COMMANDS = ("serial", "sleep", "echo")
TERMINALS = ("iserial", "oserial")  # its input and its output


def medium_files(test, image, extracted):
    """The paths of the files on the ISO `image`, and of those in its FAT
    image (as ::/PATH); the FAT image, grub.cfg, the kernel and the lists
    are extracted into `extracted`."""
    listed = subprocess.run(["xorriso", "-indev", str(image), "-find", "/", "-type", "f"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    test.assertEqual(listed.returncode, 0)
    paths = [line.strip("'") for line in listed.stdout.splitlines()]
    extracted.mkdir()
    wanted = [p for p in paths if p.endswith((".lst", ".cfg", ".elf")) or p == "/efi.img"]
    pairs = [arg for p in wanted for arg in ("-extract", p, str(extracted / p.lstrip("/")))]
    done = subprocess.run(["xorriso", "-osirrox", "on", "-indev", str(image), *pairs],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.assertEqual(done.returncode, 0)
    fat = subprocess.run(["mdir", "-i", str(extracted / "efi.img"), "-/", "-b", "::"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
    test.assertEqual(fat.returncode, 0)
    return paths + [line for line in fat.stdout.splitlines() if not line.endswith("/")]


def named(lst):
    """What a GRUB list file names: the NAME of each "NAME: MODULE" line."""
    return {line.partition(":")[0].lstrip("*") for line in lst.read_text().splitlines()}


def a_whole_image(test, run_dir, completed):
    image = (run_dir / "out.iso").read_bytes()
    # An ISO 9660 volume descriptor at 32 KiB, the MBR's signature at 510.
    test.assertEqual(image[0x8001:0x8006], b"CD001")
    test.assertEqual(image[510:512], b"\x55\xaa")
    test.assertEqual(sorted(p.name for p in run_dir.iterdir()), ["out.iso", "tmp"])
    extracted = run_dir / "medium"
    paths = medium_files(test, run_dir / "out.iso", extracted)
    test.assertEqual((extracted / "boot/kestrune.elf").read_bytes(), IMAGE.read_bytes())
    test.assertEqual((extracted / "boot/grub/grub.cfg").read_bytes(), CFG.read_bytes())
    for platform, core in CORES.items():
        with test.subTest(platform=platform):
            modules = f"/boot/grub/{platform}"
            wanted = [core, *(f"{modules}/{module}.mod" for module in LOADABLE)]
            test.assertEqual([path for path in wanted if path not in paths], [], "missing")
            lists = extracted / modules.lstrip("/")
            test.assertLessEqual(set(COMMANDS), named(lists / "command.lst"))
            test.assertLessEqual(set(TERMINALS), named(lists / "terminal.lst"))


def xorriso_started(run_dir, stderr):
    return (run_dir / "xorriso-started").exists()


# A grub.cfg with a zero byte in its sixth character.
BINARY_CFG = b"boot\n\0\n"


def written(name, content):
    def setup(run_dir):
        (run_dir / name).write_bytes(content)
    return setup


GOOD = ("--elf", IMAGE, "--cfg", CFG)

CASES = (
    make_image("no arguments", line=r"^make_image: the following arguments are required: "
                                    r"--elf, --cfg, -o/--output$"),
    make_image("a missing kernel", "--elf", "missing.elf", "--cfg", CFG, "-o", "out.iso",
               line=r"^make_image: --elf missing.elf does not exist$", after=no_image),
    make_image("a kernel that is no ELF", "--elf", CFG, "--cfg", CFG, "-o", "out.iso",
               line=r"^make_image: --elf .*grub.cfg is not a 32-bit ELF file "
                    r"\(no ELF identification\)$", after=no_image),
    make_image("a directory as grub.cfg", "--elf", IMAGE, "--cfg", "{dir}", "-o", "out.iso",
               line=r"^make_image: --cfg .* is a directory$", after=no_image),
    make_image("a grub.cfg with a zero byte", "--elf", IMAGE, "--cfg", "binary.cfg", "-o",
               "out.iso", setup=written("binary.cfg", BINARY_CFG), after=no_image,
               line=r"^make_image: --cfg binary.cfg is not text: character 5 is the control "
                    r"byte 0x00$"),
    make_image("a kernel as grub.cfg", "--elf", IMAGE, "--cfg", IMAGE, "-o", "out.iso",
               line=r"^make_image: --cfg .*kestrune.elf is not text: byte \d+ is not UTF-8$",
               after=no_image),
    make_image("a missing module", *GOOD, "--module", "gone", "-o", "out.iso",
               line=r"^make_image: --module gone does not exist$", after=no_image),
    make_image("an output in no directory", *GOOD, "-o", "no/out.iso",
               line=r"^make_image: -o no/out.iso: there is no directory no$"),
    make_image("a directory as output", *GOOD, "-o", "tmp",
               line=r"^make_image: -o tmp is a directory, not a regular file$"),
    make_image("a FIFO as output", *GOOD, "-o", "out.iso", setup=made("out.iso", "fifo"),
               line=r"^make_image: -o out.iso is a FIFO, not a regular file$",
               after=still("out.iso", "fifo")),
    # The same file under another name: told by its inode.
    make_image("the kernel as output", "--elf", "kernel.elf", "--cfg", CFG, "-o", "out.iso",
               setup=hard_linked("kernel.elf", "out.iso", IMAGE.read_bytes()),
               line=r"^make_image: -o out.iso is --elf's file: an output must not overwrite an "
                    r"input$", after=kept("out.iso", IMAGE.read_bytes())),
    make_image("a module as output", *GOOD, "--module", "module", "-o", "out.iso",
               setup=hard_linked("module", "out.iso", b"a module\n"),
               line=r"^make_image: -o out.iso is --module's file: an output must not overwrite "
                    r"an input$", after=kept("out.iso", b"a module\n")),
    make_image("a failing xorriso", *GOOD, "-o", "out.iso", status=1,
               line=r"^make_image: xorriso failed: xorriso : FAILURE : no space left$",
               setup=fake_tool("xorriso", "echo 'xorriso : FAILURE : no space left'; exit 1"),
               env=FAKES_FIRST, after=no_image),
    make_image("a missing grub-mkimage", *GOOD, "-o", "out.iso", status=1,
               line=r"^make_image: grub-mkimage failed: .*not found",
               setup=fake_tool("grub-mkimage", "echo 'grub-mkimage: not found' >&2; exit 127"),
               env=FAKES_FIRST, after=no_image),
    make_image("SIGTERM while xorriso works", *GOOD, "-o", "out.iso",
               status=128 + signal.SIGTERM, line=r"^make_image: stopped by SIGTERM$",
               setup=fake_tool("xorriso", "touch \"$TMPDIR/../xorriso-started\"; exec sleep 60"),
               env=FAKES_FIRST, signal=signal.SIGTERM, ready=xorriso_started, after=no_image),
    make_image("a good run", *GOOD, "-o", "out.iso", status=0, after=a_whole_image),
)

# Device nodes of the run's own, in the place of the system's: a rename
# over one of these once left a regular file where /dev/full was.
DEVICE_CASES = device_outputs(
    lambda name, **options: make_image(name, *GOOD, "-o", "out.iso", **options), "out.iso",
    r"^make_image: -o out.iso is a {kind}\w* device, not a regular file$")


class MakeImage(ToolCases, unittest.TestCase):
    CASES = CASES


class MakeImageOnDevices(DeviceToolCases, unittest.TestCase):
    CASES = DEVICE_CASES


if __name__ == "__main__":
    standalone.main()
