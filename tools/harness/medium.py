"""How a boot medium is made and attached: each loader's `stage` puts its
medium into the run's working directory and returns what attaches it (QEMU
arguments, or bochsrc lines for Bochs). A GRUB boot that asks for more than
the build's own boot (Request.configured) gets a grub.cfg and an ISO of its
own, made here; nothing else makes either."""

import os
import shutil
import struct
import subprocess
from pathlib import Path

from .grubcfg import grub_cfg

# The only 32-bit UEFI firmware (Debian's ovmf-ia32) is the Secure Boot
# build, which needs SMM and a variable store of its own: each run gets a
# fresh copy, since a store another boot has written can drop the firmware
# into its shell.
OVMF_IA32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_IA32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"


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
    """The boot medium could not be made (grub-mkrescue failed)."""


def make_grub_iso(platform, image, cfg, modules, workdir, name="kestrune.iso"):
    """An ISO for GRUB `platform` in `workdir`: `image` as
    /boot/kestrune.elf, `cfg` (bytes) as its grub.cfg, the module files as
    /boot/modules/1, 2, ... Returns its name in `workdir`."""
    root = Path(workdir) / "iso"
    (root / "boot" / "grub").mkdir(parents=True)
    (root / "boot" / "modules").mkdir()
    shutil.copyfile(image, root / "boot" / "kestrune.elf")
    for number, module in enumerate(modules, 1):
        shutil.copyfile(module, root / "boot" / "modules" / str(number))
    (root / "boot" / "grub" / "grub.cfg").write_bytes(cfg)
    (Path(workdir) / "grub.cfg").write_bytes(cfg)
    made = subprocess.run(["grub-mkrescue", "-d", f"/usr/lib/grub/{platform}",
                           "-o", name, "iso"], cwd=workdir, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        raise StagingError("grub-mkrescue failed: "
                           + made.stdout.decode(errors="replace").strip().replace("\n", "; "))
    shutil.rmtree(root)
    return name


def grub_iso(build, iso, platform, workdir, request):
    """The ISO a GRUB boot of `request` starts from, in `workdir`."""
    if request.image is not None and Path(request.image).resolve() != build.image.resolve():
        raise ValueError("the GRUB ISO holds the build's own image; another image needs the test loader")
    if request.configured and request.iso is None:
        cfg = grub_cfg(request, video=asks_for_framebuffer(build.image))
        return make_grub_iso(platform, build.image, cfg, request.modules, workdir)
    os.symlink(Path(request.iso or iso).resolve(), Path(workdir) / "kestrune.iso")
    return "kestrune.iso"


# --- Each loader's stage: (build, workdir, request) -> what attaches it ---------

def stage_grub_bios(build, workdir, request):
    return ["-cdrom", grub_iso(build, build.iso, "i386-pc", workdir, request)]


def stage_grub_efi_x64(build, workdir, request):
    return ["-cdrom", grub_iso(build, build.efi_x64_iso, "x86_64-efi", workdir, request)]


def stage_grub_efi_ia32(build, workdir, request):
    shutil.copyfile(OVMF_IA32_VARS, Path(workdir) / "ovmf-vars.fd")
    return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_IA32_CODE}",
            "-drive", "if=pflash,format=raw,unit=1,file=ovmf-vars.fd",
            "-cdrom", grub_iso(build, build.efi_ia32_iso, "i386-efi", workdir, request)]


# Bochs reads its whole machine from a bochsrc; the stage adds the medium.
def stage_bochs(build, workdir, request):
    return ["ata0-master: type=cdrom, path=" + grub_iso(build, build.iso, "i386-pc", workdir, request)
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
