#!/usr/bin/env python3
"""Makes the kernel's boot image: one hybrid medium that boots under BIOS,
UEFI x86_64 and UEFI ia32, as a CD and written raw to a USB stick or a
hard disk, the same bytes from the same inputs wherever and whenever it is
made.

    make_image.py --elf ELF --cfg GRUB_CFG [--module FILE]... -o IMAGE

The medium is an ISO 9660 file system with an MBR (and the partition
entries a disk-booting firmware looks for) in its first sectors:

- BIOS as a CD: El Torito's no-emulation entry, GRUB's i386-pc core image.
  BIOS as a disk: the MBR's boot code loads that same core from the ISO.
- UEFI as a CD: El Torito's EFI entry, a FAT image holding
  /efi/boot/bootx64.efi and bootia32.efi. UEFI as a disk: the same FAT
  image, at the same blocks, as the EFI system partition of a GPT (behind
  a protective MBR).
- Each core image holds the GRUB modules every boot of the kernel uses:
  it finds the ISO by its UUID, reads /boot/grub/grub.cfg and loads
  /boot/kestrune.elf with multiboot2. /boot/grub/PLATFORM/ holds only the
  few modules a grub.cfg may use besides (the video drivers, GRUB's
  serial terminal, sleep, echo).

Nothing of the moment or the place reaches it: the ISO's dates, every
file's date, the FAT image's serial number and dates, the GPT GUIDs and
the UUID GRUB searches for all come from FIXED_DATE, and the trees it is
made from are staged in a temporary directory under fixed names.

Failures are one line on stderr and exit status 1 (2 for bad arguments,
128 + N on signal N); nothing is left behind but IMAGE, and IMAGE only once
it is whole. Refused before anything is written: a kernel that is no 32-bit
ELF file, a grub.cfg that is not text, and an IMAGE that exists as anything
but a regular file (a device, a FIFO, a directory: the image is made
beside it under a name of its own and renamed over it) or is one of the
inputs."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from harness import elf, files, lifetime  # noqa: E402
from harness.cli import Parser, fail  # noqa: E402

GRUB_LIB = Path("/usr/lib/grub")

# 2000-01-01 00:00:00 UTC: every date on the medium.
FIXED_EPOCH = 946684800
FIXED_DATE = "2000010100000000"          # xorriso's YYYYMMDDhhmmsscc
# GRUB names an ISO 9660 volume by its modification date.
VOLUME_UUID = "2000-01-01-00-00-00-00"
VOLUME_ID = "KESTRUNE"
# The FAT image's serial number ("KEST"), fixed in place of mformat's
# clock-derived one.
FAT_SERIAL = "4B455354"

# The modules every core image holds: reading the medium (the ISO as a CD
# or as a whole disk, found by its UUID), the normal mode that runs
# grub.cfg, and multiboot2 and module2. GRUB adds each one's dependencies.
CORE_MODULES = ("iso9660", "part_msdos", "part_gpt", "search", "normal", "configfile",
                "multiboot2")
# What only a BIOS core needs: its disk driver.
BIOS_MODULES = ("biosdisk",)
# Modules a grub.cfg may use besides, with their dependencies, as files in
# /boot/grub/PLATFORM/: the video drivers (insmod all_video), GRUB's own
# serial terminal, sleep and echo. GRUB loads a module when a command or
# terminal of its is first used, by the lists LISTS, which the medium
# carries cut down to these modules. Only on request: loaded, the video
# drivers make GRUB under UEFI set a graphics mode and hand over a
# framebuffer even to an image that asks for none.
LOADABLE_MODULES = ("all_video", "serial", "sleep", "echo")
LISTS = ("command.lst", "terminal.lst")

# (GRUB platform, grub-mkimage format, file in the image)
BIOS = ("i386-pc", "i386-pc-eltorito", "boot/grub/i386-pc/eltorito.img")
EFI = (("x86_64-efi", "x86_64-efi", "efi/boot/bootx64.efi"),
       ("i386-efi", "i386-efi", "efi/boot/bootia32.efi"))

# Run by each core image before its normal mode reads $prefix/grub.cfg.
EARLY_CONFIG = (f"search --no-floppy --fs-uuid --set=root {VOLUME_UUID}\n"
                "set prefix=($root)/boot/grub\n")

# What a grub.cfg cannot hold: control bytes other than tab, line feed and
# carriage return.
CONTROL = re.compile(r"[\x00-\x08\x0b-\x0c\x0e-\x1f\x7f]")

FAT_SECTOR = 512
# Room in the FAT image beyond its files: boot sector, two FATs, root
# directory and one cluster per directory and file tail.
FAT_SLACK_SECTORS = 128


class Failure(Exception):
    """One line for stderr."""


def run(argv, cwd):
    try:
        done = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT,
                              env={**os.environ, "SOURCE_DATE_EPOCH": str(FIXED_EPOCH),
                                   "TZ": "UTC", "LC_ALL": "C"})
    except OSError as e:
        raise Failure(f"cannot run {argv[0]}: {e.strerror} (tools/setup installs it)") from None
    if done.returncode != 0:
        said = done.stdout.decode(errors="replace").strip().splitlines()
        raise Failure(f"{argv[0]} failed" + (f": {said[-1]}" if said else ""))


def fix_dates(root):
    for path in [root, *root.rglob("*")]:
        os.utime(path, (FIXED_EPOCH, FIXED_EPOCH), follow_symlinks=False)


def copy(source, target):
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source, target)
    target.chmod(0o644)


def module_closure(platform, modules):
    """`modules` and every module they depend on, by GRUB's moddep.lst."""
    depends = {}
    try:
        for line in (GRUB_LIB / platform / "moddep.lst").read_text().splitlines():
            name, _, needs = line.partition(":")
            depends[name.strip()] = needs.split()
    except OSError as e:
        raise Failure(f"cannot read GRUB's {platform} module list: {e.strerror} "
                      "(tools/setup installs GRUB)") from None
    found, wanted = set(), list(modules)
    while wanted:
        module = wanted.pop()
        if module not in found:
            found.add(module)
            wanted += depends.get(module, ())
    return sorted(found)


def core_modules(platform):
    return CORE_MODULES + (BIOS_MODULES if platform == BIOS[0] else ())


def loadable_modules(platform, iso):
    """The modules of LOADABLE_MODULES and their dependencies that the core
    image does not hold already, and the lists that name them."""
    in_core = set(module_closure(platform, core_modules(platform)))
    modules = [m for m in module_closure(platform, LOADABLE_MODULES) if m not in in_core]
    target = iso / "boot/grub" / platform
    for module in modules:
        name = f"{module}.mod"
        try:
            copy(GRUB_LIB / platform / name, target / name)
        except OSError as e:
            raise Failure(f"cannot copy GRUB's {platform} module {name}: {e.strerror}") from None
    # Each line of a list is "NAME: MODULE".
    for name in LISTS:
        try:
            lines = (GRUB_LIB / platform / name).read_text().splitlines()
        except OSError as e:
            raise Failure(f"cannot read GRUB's {platform} {name}: {e.strerror}") from None
        kept = [line for line in lines if line.partition(":")[2].strip() in modules]
        (target / name).write_text("".join(f"{line}\n" for line in kept))


def core_image(platform, fmt, output, work):
    modules = core_modules(platform)
    output.parent.mkdir(parents=True, exist_ok=True)
    run(["grub-mkimage", "--directory", str(GRUB_LIB / platform), "--prefix", "/boot/grub",
         "--format", fmt, "--config", "early.cfg", "--output", str(output), *modules], work)


def fat_image(efi_root, output, work):
    """A FAT image holding efi_root's tree, sized to it."""
    sectors = FAT_SLACK_SECTORS + sum(-(-p.stat().st_size // FAT_SECTOR)
                                      for p in efi_root.rglob("*") if p.is_file())
    # Whole tracks of 32 sectors on 2 heads, as mformat lays them out.
    tracks = -(-sectors // 64)
    run(["mformat", "-i", str(output), "-C", "-N", FAT_SERIAL, "-h", "2", "-s", "32",
         "-t", str(tracks), "::"], work)
    run(["mcopy", "-s", "-m", "-i", str(output), str(efi_root / "efi"), "::/"], work)


def make_image(elf, cfg, modules, output):
    output = Path(output)
    with tempfile.TemporaryDirectory(prefix="kestrune-image-") as tmp:
        work = Path(tmp)
        (work / "early.cfg").write_text(EARLY_CONFIG)
        iso, efi = work / "iso", work / "efi"
        copy(elf, iso / "boot/kestrune.elf")
        copy(cfg, iso / "boot/grub/grub.cfg")
        for number, module in enumerate(modules, 1):
            copy(module, iso / "boot/modules" / str(number))
        core_image(BIOS[0], BIOS[1], iso / BIOS[2], work)
        loadable_modules(BIOS[0], iso)
        for platform, fmt, name in EFI:
            core_image(platform, fmt, efi / name, work)
            loadable_modules(platform, iso)
        fix_dates(efi)
        fat_image(efi, iso / "efi.img", work)
        fix_dates(iso)
        partial = work / "image"
        run(["xorriso", "-as", "mkisofs", "-quiet", "-o", str(partial),
             f"--modification-date={FIXED_DATE}", "--set_all_file_dates", FIXED_DATE,
             "--gpt_disk_guid", "modification-date", "-volid", VOLUME_ID,
             "-r", "-J",
             "-b", BIOS[2], "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table",
             "--grub2-boot-info", "--grub2-mbr", str(GRUB_LIB / BIOS[0] / "boot_hybrid.img"),
             # The FAT image is El Torito's EFI entry and, at the same
             # blocks, the disk's EFI system partition.
             "--efi-boot", "efi.img", "-efi-boot-part", "--efi-boot-image",
             "--protective-msdos-label",
             str(iso)], work)
        # Whole or not at all: copied beside the output, then renamed over it.
        try:
            with open(partial, "rb") as made:
                files.write_whole(output, lambda f: shutil.copyfileobj(made, f))
        except OSError as e:
            raise Failure(f"cannot write {output}: {files.os_reason(e)}") from None


def check_kernel(path):
    """The kernel must be a 32-bit ELF file, as the build links it."""
    try:
        elf.read(path, "--elf")
    except elf.ElfError as e:
        raise files.FileRefused(f"--elf {path} is not a 32-bit ELF file ({e})") from None


def check_text(path):
    """A grub.cfg is text: UTF-8, with no control byte but tab, line feed
    and carriage return (GRUB would read anything else as a word of its
    script, or stop at a zero byte)."""
    data = files.read_file(path, "--cfg", files.TEXT_LIMIT)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise files.FileRefused(f"--cfg {path} is not text: byte {e.start} is not UTF-8") from None
    control = CONTROL.search(text)
    if control:
        raise files.FileRefused(f"--cfg {path} is not text: character {control.start()} is the "
                                f"control byte {ord(control.group()):#04x}")


def main():
    lifetime.stop_on_signals()
    parser = Parser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--elf", required=True, help="the kernel image, /boot/kestrune.elf")
    parser.add_argument("--cfg", required=True, help="its grub.cfg, /boot/grub/grub.cfg")
    parser.add_argument("--module", action="append", default=[],
                        help="a boot module, /boot/modules/1, 2, ... (repeatable)")
    parser.add_argument("-o", "--output", required=True, help="the image to write")
    args = parser.parse_args()
    inputs = (("--elf", args.elf), ("--cfg", args.cfg), *(("--module", m) for m in args.module))
    try:
        check_kernel(args.elf)
        check_text(args.cfg)
        for module in args.module:
            files.check_input(module, "--module")
        files.check_whole_output(args.output, "-o",
                                 [(f"{what}'s file", path) for what, path in inputs])
    except files.FileRefused as e:
        fail(str(e), 2)
    output = Path(args.output)
    try:
        make_image(args.elf, args.cfg, args.module, output)
    except Failure as e:
        fail(str(e))
    except lifetime.Stopped as e:
        fail(str(e), e.status)


if __name__ == "__main__":
    main()
