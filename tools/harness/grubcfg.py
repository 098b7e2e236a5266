"""The grub.cfg of a request: its command line and module names as words
of GRUB's script that reach the kernel byte for byte."""

import os
from pathlib import Path


def grub_word(text):
    """`text` (bytes) as one word of GRUB's script, every byte literal:
    single-quoted, an embedded quote as '\''."""
    return b"'" + text.replace(b"'", b"'\\''") + b"'"


def grub_words(text):
    """`text` (bytes) as words of GRUB's script that a command taking the
    rest of its line (multiboot2, module2) joins back into `text`.

    GRUB joins the words after a command's file with one space each, and
    hands a word with a space inside it over in double quotes; so the text
    goes over as its space-separated words, each quoted on its own, and a
    run of spaces as empty words between them."""
    return b" ".join(grub_word(word) for word in text.split(b" "))


# GRUB on UEFI hands over a framebuffer only with a video driver loaded.
VIDEO_DRIVERS = b"insmod all_video"


def grub_cfg(request, video=False):
    """The grub.cfg of a request: the image at /boot/kestrune.elf with the
    request's command line, module N at /boot/modules/N, every module's
    string its file's name; with `video` (an image that asks for a
    framebuffer), GRUB's video drivers loaded first, as the screen console
    build's own grub.cfg loads them."""
    line = b"multiboot2 /boot/kestrune.elf"
    if request.cmdline is not None:
        line += b" " + grub_words(request.cmdline)
    lines = [b"# Made for one boot by the kestrune harness.", *([VIDEO_DRIVERS] if video else []),
             line]
    for number, module in enumerate(request.modules, 1):
        lines.append(b"module2 /boot/modules/%d %s"
                     % (number, grub_words(os.fsencode(Path(module).name))))
    lines.append(b"boot")
    return b"\n".join(lines) + b"\n"
