"""tools/replay on what a careless user hands it: every refusal is one line
with status 2, a number reads as it does in every other tool, and no input
makes it read without end."""

import os
import struct
import unittest
import zlib

import standalone  # first: run directly, it sets the path and the first stage
from cases import REPO, Case, ToolCases, empty, lists
from harness import bootinfo, fixtures

CAPTURED = fixtures.get("grub-bios")
BIOS = str(CAPTURED.bin)  # 1168 bytes
AT = hex(CAPTURED.address)  # where it was captured


def replay(name, *args, status=2, line=None, **options):
    return Case(name, [str(REPO / "tools/replay"), "--no-build", *args], status, line, **options)


def fifo(run_dir):
    os.mkfifo(run_dir / "fifo")


def short(run_dir):
    # 16 bytes that declare 64: the walk reads the tag after the first,
    # which lies outside what the file holds.
    (run_dir / "short.bin").write_bytes(bootinfo.structure(bootinfo.tag(1), total=64))


def stdout_to(target):
    """The command run with stdout on `target` (a path, or None: closed)."""
    def argv(*args):
        redirect = f'>"{target}"' if target else ">&-"
        return ["sh", "-c", f'exec "$0" "$@" {redirect}', str(REPO / "tools/replay"),
                "--no-build", *args]
    return argv


EFI = fixtures.get("grub-efi-x86_64")  # no framebuffer tag


def png_rows(path):
    """(width, height, rows of RGB bytes) of an 8-bit RGB PNG, every
    chunk's CRC checked."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    at, idat = 8, b""
    while at < len(data):
        (length,) = struct.unpack_from(">I", data, at)
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack_from(">I", data, at + 8 + length)
        assert zlib.crc32(kind + body) == crc, f"bad CRC in {kind!r}"
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack_from(">IIBB", body)
            assert (depth, colour) == (8, 2), "not 8-bit RGB"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3 + 1
    assert len(raw) == stride * height
    return width, height, [raw[y * stride + 1:(y + 1) * stride] for y in range(height)]


def shows_the_fatal_line_last(test, run_dir, completed):
    width, height, rows = png_rows(run_dir / "screen.png")
    test.assertEqual((width, height), (640, 400), "80 x 25 cells of 8 x 16")
    bottom = b"".join(rows[-16:])
    colours = {bottom[i:i + 3] for i in range(0, len(bottom), 3)}
    test.assertEqual(colours, {b"\0\0\0", b"\xff\x55\x55"}, "the last row: red on black")
    test.assertGreater(len({row for row in rows}), 100, "text all over the screen")


def no_file(name):
    def after(test, run_dir, completed):
        test.assertFalse((run_dir / name).exists(), f"{name} is left behind")
    return after


def com1_is_the_terminal_text(test, run_dir, completed):
    """COM1 of the PC image's build on GRUB's EGA text, which it takes: the
    debug console as terminal text, no line about the screen."""
    text = completed.stdout.replace(b"\n", b"\r\n").replace(b"\0", b" ")
    test.assertEqual((run_dir / "com1.txt").read_bytes(), text)


def com1_names_no_framebuffer(test, run_dir, completed):
    com1 = (run_dir / "com1.txt").read_bytes()
    test.assertIn(b"successfully loaded\r\n\r\n[WARN] Screen not used: the loader handed over "
                  b"no framebuffer\r\n[FATAL] kernel unexpectedly exited\r\n", com1)


# Each option and a valid spelling of it.
TWICE = (
    ("--magic", ("--magic", "0x36D76289")),
    ("--at", ("--at", AT)),
    ("--record", ("--record",)),
    ("--json", ("--json",)),
    ("--screen", ("--screen", "screen.png")),
    ("--serial-out", ("--serial-out", "com1.txt")),
    ("--no-build", ("--no-build",)),
    ("--first-stage", ("--first-stage",)),
)


NUMBER = r"^replay: --at wants a number up to 4294967295 \(hex 0x\.\.\. or decimal, no sign or spaces\), not '.*'$"

CASES = (
    replay("the capture at its own address", "--at", AT, BIOS, status=0),
    replay("hex with 0X", "--at", f"0X{CAPTURED.address:X}", BIOS, status=0),
    replay("decimal", "--at", str(CAPTURED.address), BIOS, status=0),
    replay("a directory", "{dir}", line=r"^replay: .* is not a regular file$"),
    replay("a device without end", "/dev/zero", line=r"^replay: /dev/zero is not a regular file$"),
    replay("a pipe", "fifo", line=r"^replay: fifo is not a regular file$", setup=fifo),
    replay("a missing file", "missing.bin",
           line=r"^replay: cannot read missing.bin: No such file or directory$"),
    # Octal 010 would be 8, which is aligned, and the run would succeed.
    replay("a leading zero is decimal", "--at", "010", BIOS,
           line=r"^replay: --at 10 is not 8-byte aligned$"),
    replay("a leading space", "--at", " 65536", BIOS, line=NUMBER),
    replay("a plus sign", "--at", "+65536", BIOS, line=NUMBER),
    replay("a minus sign", "--at", "-65536", BIOS, line=NUMBER),
    replay("4 GiB", "--at", "4294967296", BIOS, line=NUMBER),
    replay("0x alone", "--at", "0x", BIOS, line=NUMBER),
    replay("a trailing letter", "--at", "65536k", BIOS, line=NUMBER),
    replay("a magic over 32 bits", "--magic", "0x100000000", BIOS,
           line=r"^replay: --magic wants a number up to 4294967295 .*not '0x100000000'$"),
    replay("a structure past 4 GiB", "--at", "0xFFFFFFF8", BIOS,
           line=r"^replay: a structure of 1168 bytes at 4294967288 would run past 4 GiB$"),
    replay("no value", "--at", line=r"^replay: --at wants a value$"),
    replay("no file", line=r"^replay: no FILE given"),
    replay("two files", BIOS, BIOS, line=r"^replay: one FILE only"),
    replay("an unknown option", "--bogus", BIOS, line=r"^replay: unknown option --bogus"),
    replay("a read past what the file holds", "short.bin", setup=short,
           line=r"^replay: the kernel read 4 bytes at 0x10010, outside the structure "
                r"\(16 bytes at 0x10000\)$"),
    replay("the same as JSON", "--json", "short.bin", setup=short,
           line=r"^replay: the kernel read 4 bytes at 0x10010, outside the structure"),
    replay("the screen of GRUB's EGA text", "--at", AT, "--screen", "screen.png", BIOS,
           status=0, after=shows_the_fatal_line_last),
    replay("a screen the kernel leaves alone", "--at", hex(EFI.address), "--screen", "screen.png",
           str(EFI.bin),
           line=r"^replay: --screen: the kernel left the screen alone: the loader handed over "
                r"no framebuffer$", after=no_file("screen.png")),
    replay("a screen onto the boot information", "--at", AT, "--screen", BIOS, BIOS,
           line=r"^replay: --screen .* is the run's FILE, which it reads: it would be overwritten$"),
    replay("a screen into a missing directory", "--at", AT, "--screen", "no/screen.png",
           BIOS, line=r"^replay: cannot write the screen to no/screen.png: No such file or "
                      r"directory$"),
    replay("a screen without a file name", "--screen", line=r"^replay: --screen wants a value$"),
    replay("COM1 of the PC image's build", "--at", AT, "--serial-out", "com1.txt", BIOS,
           status=0, after=com1_is_the_terminal_text),
    replay("COM1 naming the screen it refuses", "--at", hex(EFI.address), "--serial-out",
           "com1.txt", str(EFI.bin), status=0, after=com1_names_no_framebuffer),
    replay("COM1 onto the boot information", "--serial-out", BIOS, BIOS,
           line=r"^replay: --serial-out .* is the run's FILE, which it reads: it would be "
                r"overwritten$"),
    replay("COM1 and the screen in one file", "--serial-out", "out", "--screen", "out", BIOS,
           line=r"^replay: --serial-out out is also --screen's file: give each output a file of "
                r"its own$", after=no_file("out")),
    Case("COM1 on stdout's file", stdout_to("out")("--at", AT, "--serial-out", "/dev/stdout",
                                                   BIOS), 2,
         r"^replay: --serial-out /dev/stdout is stdout's file, where the console bytes go: give "
         r"it a file of its own$", after=empty("out")),
    replay("COM1 into a missing directory", "--serial-out", "no/com1.txt", BIOS,
           line=r"^replay: cannot write COM1's bytes to no/com1.txt: No such file or directory$"),
    Case("stdout on a full device", stdout_to("/dev/full")("--at", AT, BIOS), 2,
         r"^replay: cannot write the console bytes to stdout: No space left on device$"),
    Case("JSON on a full device", stdout_to("/dev/full")("--json", "--at", AT, BIOS), 2,
         r"^replay: cannot write the run's JSON to stdout: No space left on device$"),
    Case("stdout closed", stdout_to(None)("--at", AT, BIOS), 2,
         r"^replay: stdout is closed: the console bytes have nowhere to go$"),
    Case("help on a full device", stdout_to("/dev/full")("--help"), 2,
         r"^replay: cannot write the usage to stdout: No space left on device$"),
    # Every option is taken once: a second would silently win.
    *(replay(f"{option} twice", *given, *given, BIOS,
             line=rf"^replay: {option} is given twice \(give it once\)$")
      for option, given in TWICE),
    # stdout is one of the run's outputs.
    Case("a screen on stdout's file", stdout_to("out")("--at", AT, "--screen",
                                                       "/dev/stdout", BIOS), 2,
         r"^replay: --screen /dev/stdout is stdout's file, where the console bytes go: give it "
         r"a file of its own$", after=empty("out")),
    Case("a screen on the JSON's file", stdout_to("out")("--json", "--at", AT,
                                                         "--screen", "out", BIOS), 2,
         r"^replay: --screen out is stdout's file, where the run's JSON goes: give it a file "
         r"of its own$", after=empty("out")),
    Case("a screen and stdout both discarded", stdout_to("/dev/null")(
        "--at", AT, "--screen", "/dev/null", BIOS), 0),
    replay("help lists the build tree and the first stage", "--help", status=0, lines=None,
           after=lists("--build-dir DIR", "--first-stage", "--no-build")),
)


class Replay(ToolCases, unittest.TestCase):
    CASES = CASES


if __name__ == "__main__":
    standalone.main()
