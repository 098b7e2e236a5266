#!/usr/bin/env python3
"""Writes the C++ tests' header of the captures in tests/fixtures from their
manifest (tests/fixtures/fixtures.json, read by harness.fixtures): a
Capture constant for each, named for it in capitals (grub-bios: GRUB_BIOS,
grub-efi-x86_64: GRUB_EFI_X86_64), and fixture(), which reads a file of
the fixtures directory.

usage: fixture_header.py MANIFEST OUT.hpp

A manifest harness.fixtures refuses is refused here in one line, status 1,
and OUT is left as it was. OUT is written whole or not at all (a new file
beside it, renamed over it) and only ever over a regular file: a link, a
directory or a device at OUT is refused and left alone."""

import os
import stat
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # nothing of the build goes into the checkout
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))

from harness.fixtures import ManifestError, load  # noqa: E402

PROGRAM = "fixture_header.py"
USAGE = f"usage: {PROGRAM} MANIFEST OUT.hpp"


class OutputRefused(Exception):
    pass


def identifier(name):
    return name.upper().replace("-", "_")


def c_string(text):
    if text is None:
        return "nullptr"
    # Names are checked words and paths are the checkout's: escape what C++ would read.
    return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"') + '"'


def header(manifest, captures):
    lines = [
        f"// Generated from {manifest.name} by cmake/{PROGRAM} at build time: not edited.",
        "// The boot informations captured from real loaders, as their manifest names them.",
        "#pragma once",
        "",
        "#include <gtest/gtest.h>",
        "",
        "#include <cstdint>",
        "#include <fstream>",
        "#include <iterator>",
        "#include <string>",
        "#include <vector>",
        "",
        "namespace testing_fixtures {",
        "",
        "struct Capture {",
        "    const char* name;",
        "    const char* bin;        // its boot information, a file of DIRECTORY",
        "    std::uint32_t address;  // where the loader placed it",
        "    std::uint32_t magic;    // what the loader handed over in EAX",
        "    const char* loader;",
        "    const char* machine;",
        "    const char* image;",
        "    const char* console;  // the debug console of that boot; nullptr: none",
        "    const char* screen;   // its screendump at the stop; nullptr: none",
        "};",
        "",
        f"inline constexpr const char* DIRECTORY = {c_string(manifest.parent)};",
        "",
    ]
    for c in captures.values():
        fields = [c_string(c.name), c_string(c.bin.name), f"0x{c.address:X}", f"0x{c.magic:X}",
                  c_string(c.loader), c_string(c.machine), c_string(c.image),
                  c_string(c.console and c.console.name), c_string(c.screen and c.screen.name)]
        lines.append(f"inline constexpr Capture {identifier(c.name)}{{{', '.join(fields)}}};")
    lines += [
        "",
        "// The whole file `name` of DIRECTORY; a missing one fails the test that asked for it.",
        "inline std::vector<std::uint8_t> fixture(const std::string& name) {",
        '    std::ifstream in(std::string(DIRECTORY) + "/" + name, std::ios::binary);',
        "    EXPECT_TRUE(in) << name;",
        "    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};",
        "}",
        "",
        "}  // namespace testing_fixtures",
        "",
    ]
    return "\n".join(lines)


def regular_or_absent(out):
    try:
        mode = os.lstat(out).st_mode
    except FileNotFoundError:
        return
    except OSError as e:
        raise OutputRefused(e.strerror) from None
    if not stat.S_ISREG(mode):
        raise OutputRefused("is not a regular file: it is left alone")


def unchanged(out, text):
    try:
        with open(out, encoding="utf-8") as stream:
            return stream.read() == text
    except (OSError, UnicodeDecodeError):
        return False


def write_atomically(out, text):
    """`text` at `out`, whole or not at all, over a regular file at most.
    A file that already says `text` is left as it is, so that what
    includes it is not built again."""
    regular_or_absent(out)
    if unchanged(out, text):
        return
    directory = os.path.dirname(out) or "."
    try:
        fd, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(out)}.", dir=directory)
    except OSError as e:
        raise OutputRefused(f"cannot write beside it: {e.strerror}") from None
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as stream:
            stream.write(text)
        os.chmod(temporary, 0o644)
        regular_or_absent(out)
        os.replace(temporary, out)
    except OSError as e:
        os.unlink(temporary)
        raise OutputRefused(e.strerror) from None
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv):
    if len(argv) != 3 or not argv[1] or not argv[2]:
        print(USAGE, file=sys.stderr)
        return 2
    manifest, out = Path(argv[1]).resolve(), argv[2]
    try:
        text = header(manifest, load(manifest))
    except ManifestError as error:
        print(f"{PROGRAM}: {argv[1]}: {error}", file=sys.stderr)
        return 1
    try:
        write_atomically(out, text)
    except OutputRefused as error:
        print(f"{PROGRAM}: {out}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
