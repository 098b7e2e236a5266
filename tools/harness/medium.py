"""How a boot medium is made and attached: each loader's `stage` puts its
medium into the run's working directory and returns what attaches it (QEMU
arguments, or bochsrc lines for Bochs). Every GRUB loader boots the same
image, the build's kestrune.iso (one hybrid medium for BIOS and UEFI); a
GRUB boot that asks for more than the build's own boot (Request.configured)
gets a grub.cfg and an image of its own, made here by the build's own
maker (tools/iso/make_image.py); nothing else makes either.

The image is attached as the request's medium: a CD (the default), a USB
stick on an xHCI controller, or a hard disk on the machine's own disk
controller (IDE on pc, SATA on q35)."""

import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

from .grubcfg import grub_cfg
from .request import DEFAULT_MEDIUM

MAKE_IMAGE = Path(__file__).resolve().parents[1] / "iso" / "make_image.py"

# The only 32-bit UEFI firmware (Debian's ovmf-ia32) is the Secure Boot
# build, which needs SMM and a variable store of its own: each run gets a
# fresh copy, since a store another boot has written can drop the firmware
# into its shell.
OVMF_IA32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_IA32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"

IMAGE = "kestrune.iso"
# A hard disk is written to as QEMU pleases (its IDE and SATA disks cannot
# be read-only): a copy of its own, so that boots side by side share no
# file lock and the build's image stays as it was made.
DISK = "disk.img"


# The Multiboot2 header: within the file's first 32 KiB, 8-byte aligned,
# its magic, architecture, length and checksum summing to zero, then tags
# of type, flags, size (each padded to 8 bytes) up to the end tag.
HEADER_MAGIC = 0xE85250D6
HEADER_SEARCH_BYTES = 32768
FRAMEBUFFER_REQUEST = 5


def asks_for_framebuffer(image):
    """Whether the image file's Multiboot2 header carries a framebuffer
    request tag (the screen console build's does)."""
    data = Path(image).read_bytes()[:HEADER_SEARCH_BYTES]
    for at in range(0, len(data) - 15, 8):
        magic, arch, length, checksum = struct.unpack_from("<IIII", data, at)
        if magic != HEADER_MAGIC or (magic + arch + length + checksum) & 0xFFFFFFFF:
            continue
        tag, end = at + 16, min(at + length, len(data))
        while tag + 8 <= end:
            kind, _, size = struct.unpack_from("<HHI", data, tag)
            if kind == FRAMEBUFFER_REQUEST:
                return True
            if kind == 0 or size < 8:
                return False
            tag += (size + 7) & ~7
        return False
    return False


class StagingError(RuntimeError):
    """The boot medium could not be made."""


def make_boot_image(image, cfg, modules, workdir, name=IMAGE):
    """A boot image in `workdir`, made as the build makes its own: `image`
    as /boot/kestrune.elf, `cfg` (bytes) as its grub.cfg (also left in
    `workdir` as grub.cfg), the module files as /boot/modules/1, 2, ...
    Returns its name in `workdir`."""
    workdir = Path(workdir)
    (workdir / "grub.cfg").write_bytes(cfg)
    made = subprocess.run([sys.executable, str(MAKE_IMAGE), "--elf", str(Path(image).resolve()),
                           "--cfg", "grub.cfg", *(a for m in modules
                                                  for a in ("--module", str(Path(m).resolve()))),
                           "-o", name], cwd=workdir, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        said = made.stdout.decode(errors="replace").strip().splitlines()
        raise StagingError("cannot make the boot image: "
                           + (said[-1].removeprefix("make_image: ") if said else
                              f"make_image.py exited with status {made.returncode}"))
    return name


def grub_image(build, workdir, request):
    """The image a GRUB boot of `request` starts from, in `workdir`."""
    if request.image is not None and Path(request.image).resolve() != build.image.resolve():
        raise ValueError("the GRUB image holds the build's own kernel; another kernel needs "
                         "the test loader")
    if request.configured and request.iso is None:
        cfg = grub_cfg(request, video=asks_for_framebuffer(build.image))
        return make_boot_image(build.image, cfg, request.modules, workdir)
    os.symlink(Path(request.iso or build.iso).resolve(), Path(workdir) / IMAGE)
    return IMAGE


def attach(medium, workdir, name):
    """QEMU's arguments that attach image `name` in `workdir` as `medium`."""
    if medium == "usb":
        return ["-device", "qemu-xhci",
                "-drive", f"if=none,id=stick,format=raw,readonly=on,file={name}",
                "-device", "usb-storage,drive=stick"]
    if medium == "disk":
        shutil.copyfile(Path(workdir) / name, Path(workdir) / DISK)
        return ["-drive", f"if=ide,format=raw,file={DISK}"]
    return ["-cdrom", name]


# --- Each loader's stage: (build, workdir, request) -> what attaches it ---------

def stage_grub(build, workdir, request):
    return attach(request.medium or DEFAULT_MEDIUM, workdir, grub_image(build, workdir, request))


def stage_grub_efi_ia32(build, workdir, request):
    shutil.copyfile(OVMF_IA32_VARS, Path(workdir) / "ovmf-vars.fd")
    return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_IA32_CODE}",
            "-drive", "if=pflash,format=raw,unit=1,file=ovmf-vars.fd",
            *stage_grub(build, workdir, request)]


# Bochs reads its whole machine from a bochsrc; the stage adds the medium,
# always a CD.
def stage_bochs(build, workdir, request):
    return ["ata0-master: type=cdrom, path=" + grub_image(build, workdir, request)
            + ", status=inserted",
            "boot: cdrom"]


# QEMU passes the loader's own file name first on its command line, then
# -append; the loader skips words without '='.
def stage_test_loader(build, workdir, request):
    shutil.copyfile(build.test_loader, workdir / "test-loader.elf")
    shutil.copyfile(request.image or build.image, workdir / "kernel.elf")
    (workdir / "boot-info.bin").write_bytes(request.fixture)
    line = f"magic={request.magic:#x} at={request.at:#x}"
    if request.hostile is not None:
        line += f" hostile={request.hostile}"
    return ["-kernel", "test-loader.elf", "-append", line,
            "-initrd", "kernel.elf,boot-info.bin"]
