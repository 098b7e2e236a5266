"""The one boot image booted every way a user boots it: as a CD, as a USB
stick and as a hard disk (IDE on pc, SATA on q35), under SeaBIOS on both
chipsets and under both widths of OVMF.

Each boot is made by tools/capture --medium, which dumps the boot
information at `_start` and lets the same boot run on to the halt: its
console must equal tools/replay of that very dump and walk the tags the
dump holds. The CD boots on q35 (and Bochs's) are test_boot_loaders'.
One boot has a grub.cfg that loads the video drivers, as a build that
paints its console on the screen has: GRUB loads them from the medium, and
under UEFI it then hands over a framebuffer.
CTest runs one boot per test (KESTRUNE_MEDIUM names it), so they run side
by side; without it every boot runs here."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path

import harness
from stream import FRAMEBUFFER, check_replays_itself, check_walks_captured_tags, parse, tags_of
from support import capture, ctest_lists_every, made_once

VIDEO_CFG = "insmod all_video\nmultiboot2 /boot/kestrune.elf\nboot\n"

# name: (loader, machine, medium[, grub.cfg])
BOOTS = {
    "bios-pc-cd": ("grub-bios", "pc", "cd"),
    "bios-q35-usb": ("grub-bios", "q35", "usb"),
    "bios-pc-usb": ("grub-bios", "pc", "usb"),
    "bios-q35-disk": ("grub-bios", "q35", "disk"),
    "bios-pc-disk": ("grub-bios", "pc", "disk"),
    "efi-x64-usb": ("grub-efi-x64", "q35", "usb"),
    "efi-x64-disk": ("grub-efi-x64", "q35", "disk"),
    "efi-ia32-usb": ("grub-efi-ia32", "q35", "usb"),
    "efi-ia32-disk": ("grub-efi-ia32", "q35", "disk"),
    "efi-x64-usb-video": ("grub-efi-x64", "q35", "usb", VIDEO_CFG),
}
# The boots test_boot_loaders makes: each loader from the CD, on q35.
BOOTED_ELSEWHERE = {("grub-bios", "q35", "cd"), ("grub-efi-x64", "q35", "cd"),
                    ("grub-efi-ia32", "q35", "cd"), ("bochs", None, "cd")}

MADE = {}


def selected():
    name = os.environ.get("KESTRUNE_MEDIUM")
    return [name] if name else list(BOOTS)


def setUpModule():
    global TMP
    TMP = tempfile.mkdtemp(prefix="kestrune-media-")


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def booted(name):
    def make():
        loader, machine, medium, *cfg = BOOTS[name]
        options = ["--machine", machine, "--medium", medium]
        if cfg:
            path = Path(TMP) / f"{name}.cfg"
            path.write_text(cfg[0])
            options += ["--grub-cfg", path]
        return capture(loader, TMP, *options)
    return made_once(MADE, name, make)


class Media(unittest.TestCase):
    def test_ctest_runs_every_boot(self):
        ctest_lists_every(self, "KESTRUNE_MEDIA", BOOTS)

    def test_every_medium_each_loader_takes_is_booted(self):
        # Whatever tools/boot --medium accepts, some test boots.
        booted_somewhere = {(loader, medium) for loader, _, medium, *_ in
                            (*BOOTS.values(), *BOOTED_ELSEWHERE)}
        for name, loader in harness.loaders.LOADERS.items():
            for medium in loader.media:
                with self.subTest(loader=name, medium=medium):
                    self.assertIn((name, medium), booted_somewhere)

    def test_stream_equals_the_replay_of_its_own_capture(self):
        for name in selected():
            with self.subTest(name):
                check_replays_itself(self, booted(name))

    def test_stream_is_whole_and_walks_the_captured_tags(self):
        for name in selected():
            with self.subTest(name):
                check_walks_captured_tags(self, booted(name))

    def test_video_drivers_loaded_from_the_medium_give_a_framebuffer(self):
        for name in selected():
            if len(BOOTS[name]) < 4:
                continue
            with self.subTest(name):
                boot = booted(name)
                self.assertIn(FRAMEBUFFER, {tag.type for tag in tags_of(boot.blob, boot.address)})
                self.assertIsNotNone(parse(boot.console).framebuffer)


if __name__ == "__main__":
    unittest.main()
