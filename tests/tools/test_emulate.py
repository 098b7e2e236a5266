"""tools/emulate on what a careless user hands it, as tools/replay is held:
every refusal is one line with status 2, numbers and files read as in every
other tool, and an image that is not a 32-bit i386 executable with loadable
segments, or a structure over the image, is refused."""

import os
import struct
import unittest

import standalone  # first: run directly, it sets the path and the first stage
from cases import IMAGE, REPO, Case, ToolCases, empty, lists
from harness import fixtures

CAPTURED = fixtures.get("grub-bios")
BIOS = str(CAPTURED.bin)  # 1168 bytes
AT = hex(CAPTURED.address)  # where it was captured
EFI = fixtures.get("grub-efi-x86_64")
INDEXED = fixtures.get("grub-efi-x86_64-indexed")


def emulate(name, *args, status=2, line=None, **options):
    return Case(name, [str(REPO / "tools/emulate"), "--no-build", *args], status, line, **options)


def fifo(run_dir):
    os.mkfifo(run_dir / "fifo")


def files(run_dir):
    (run_dir / "empty.bin").write_bytes(b"")
    (run_dir / "text").write_text("not an elf\n")
    header = bytearray(52)
    header[:7] = b"\x7fELF\x01\x01\x01"
    # ET_EXEC, EM_386, version 1, entry, no program headers at all
    struct.pack_into("<HHIIIIIHHHHHH", header, 16, 2, 3, 1, 0x100000, 52, 0, 0, 52, 32, 0, 40, 0, 0)
    (run_dir / "no-segments.elf").write_bytes(bytes(header))


def stdout_to(target):
    """The command run with stdout on `target` (a path, or None: closed)."""
    def argv(*args):
        redirect = f'>"{target}"' if target else ">&-"
        return ["sh", "-c", f'exec "$0" "$@" {redirect}', str(REPO / "tools/emulate"),
                "--no-build", *args]
    return argv


def unchanged(name, size):
    """An after() that holds when the run's file `name` still has its `size` bytes."""
    def after(test, run_dir, completed):
        test.assertEqual((run_dir / name).stat().st_size, size, f"{name} was written")
    return after


def absent(name):
    """An after() that holds when the run left no file `name`."""
    def after(test, run_dir, completed):
        test.assertFalse((run_dir / name).exists(), f"{name} was left behind")
    return after


def copied_image(run_dir):
    (run_dir / "image.elf").write_bytes(IMAGE.read_bytes())


def copied_bios(run_dir):
    (run_dir / "bios.bin").write_bytes(CAPTURED.blob())


# Each option and a valid spelling of it.
TWICE = (
    ("--magic", ("--magic", "0x36D76289")),
    ("--at", ("--at", AT)),
    ("--image", ("--image", str(IMAGE))),
    ("--record", ("--record",)),
    ("--json", ("--json",)),
    ("--stats", ("--stats",)),
    ("--serial", ("--serial", "ready")),
    ("--serial-out", ("--serial-out", "com1.txt")),
    ("--screen", ("--screen", "screen.png")),
    ("--max-instructions", ("--max-instructions", "1000000")),
    ("--no-build", ("--no-build",)),
    ("--first-stage", ("--first-stage",)),
)


NUMBER = r"^emulate: --at wants a number up to 4294967295 \(hex 0x\.\.\. or decimal, no sign or spaces\), not '.*'$"

CASES = (
    emulate("the capture at its own address", "--at", AT, BIOS, status=0, lines=None),
    emulate("hex with 0X", "--at", f"0X{CAPTURED.address:X}", BIOS, status=0, lines=None),
    emulate("help", "--help", status=0, lines=None),
    emulate("a directory", "{dir}", line=r"^emulate: .* is not a regular file$"),
    emulate("a device without end", "/dev/zero", line=r"^emulate: /dev/zero is not a regular file$"),
    emulate("a pipe", "fifo", line=r"^emulate: fifo is not a regular file$", setup=fifo),
    emulate("a missing file", "missing.bin",
            line=r"^emulate: cannot read missing.bin: No such file or directory$"),
    emulate("an empty file", "empty.bin", line=r"^emulate: empty.bin is empty", setup=files),
    emulate("a leading zero is decimal", "--at", "010", BIOS,
            line=r"^emulate: --at 10 is not 8-byte aligned$"),
    emulate("a plus sign", "--at", "+65536", BIOS, line=NUMBER),
    emulate("a minus sign", "--at", "-65536", BIOS, line=NUMBER),
    emulate("4 GiB", "--at", "4294967296", BIOS, line=NUMBER),
    emulate("a magic over 32 bits", "--magic", "0x100000000", BIOS,
            line=r"^emulate: --magic wants a number up to 4294967295 .*not '0x100000000'$"),
    emulate("a structure past 4 GiB", "--at", "0xFFFFFFF8", BIOS,
            line=r"^emulate: a structure of 1168 bytes at 4294967288 would run past 4 GiB$"),
    emulate("over the image", "--at", "0x100000", BIOS,
            line=r"^emulate: cannot place the boot information: 1168 bytes at 0x100000 would "
                 r"overlap the image's segment at 0x100000\.\.0x[0-9a-f]+$"),
    emulate("no value", "--at", line=r"^emulate: --at wants a value$"),
    emulate("no file", line=r"^emulate: no FILE given"),
    emulate("two files", BIOS, BIOS, line=r"^emulate: one FILE only"),
    emulate("an unknown option", "--bogus", BIOS, line=r"^emulate: unknown option --bogus"),
    emulate("an image that is not ELF", "--image", "text", BIOS,
            line=r"^emulate: text: not an ELF file$", setup=files),
    emulate("a 64-bit image", "--image", "/bin/true", BIOS,
            line=r"^emulate: /bin/true: not a 32-bit little-endian i386 executable$"),
    emulate("an image without loadable segments", "--image", "no-segments.elf", BIOS,
            line=r"^emulate: no-segments.elf: it has no loadable segments$", setup=files),
    emulate("a missing image", "--image", "missing.elf", BIOS,
            line=r"^emulate: cannot read missing.elf: No such file or directory$"),
    emulate("an unknown COM1", "--serial", "fast", BIOS,
            line=r"^emulate: --serial must be ready, absent, stuck or slow:N, not 'fast'$"),
    *(emulate(f"an empty {option}", option, "", BIOS,
              line=rf"^emulate: {option} wants a value, not ''$")
      for option in ("--serial", "--serial-out", "--image")),
    emulate("slow without a count", "--serial", "slow", BIOS,
            line=r"^emulate: --serial must be ready, absent, stuck or slow:N, not 'slow'$"),
    *(emulate(f"slow:{n}", "--serial", f"slow:{n}", BIOS,
              line=rf"^emulate: --serial slow:N needs N from 1 to 65536, not '{n}'$")
      for n in ("0", "65537", "-1", "")),
    emulate("COM1's bytes without a COM1", "--serial-out", "com1.txt", BIOS,
            line=r"^emulate: --serial-out needs --serial: without it the machine has no COM1$"),
    emulate("COM1's bytes into a directory", "--serial", "ready", "--serial-out", "{dir}", BIOS,
            line=r"^emulate: cannot write COM1's bytes to .*: Is a directory$", stdout=b""),
    emulate("COM1's bytes into a missing directory", "--serial", "ready", "--serial-out",
            "no/such/com1.txt", BIOS, stdout=b"",
            line=r"^emulate: cannot write COM1's bytes to no/such/com1.txt: No such file or "
                 r"directory$"),
    emulate("COM1's bytes over FILE", "--at", AT, "--serial", "ready", "--serial-out",
            "{dir}/bios.bin", "bios.bin", setup=copied_bios, stdout=b"",
            after=unchanged("bios.bin", 1168),
            line=r"^emulate: --serial-out .*bios.bin is the run's FILE, which it reads: it would "
                 r"be overwritten$"),
    emulate("COM1's bytes over the image", "--at", AT, "--image", "image.elf",
            "--serial", "ready", "--serial-out", "./image.elf", BIOS, setup=copied_image,
            stdout=b"", after=unchanged("image.elf", IMAGE.stat().st_size),
            line=r"^emulate: --serial-out \./image\.elf is the run's --image, which it reads"),
    emulate("a screen from the default image", "--image", str(IMAGE),
            "--screen", "screen.png", BIOS, stdout=b"", after=absent("screen.png"),
            line=r"^emulate: --screen: .*kestrune\.elf is not the screen console image "
                 r"\(.*screen/first-stage/kestrune\.elf is\)$"),
    emulate("a screen into a missing directory", "--screen", "no/such/screen.png", BIOS,
            stdout=b"",
            line=r"^emulate: cannot write the screen to no/such/screen.png: No such file or "
                 r"directory$"),
    emulate("a screen over FILE", "--screen", "{dir}/bios.bin", "bios.bin", setup=copied_bios,
            stdout=b"", after=unchanged("bios.bin", 1168),
            line=r"^emulate: --screen .*bios.bin is the run's FILE, which it reads: it would "
                 r"be overwritten$"),
    emulate("a screen with no framebuffer", "--at", hex(EFI.address), "--screen", "screen.png",
            str(EFI.bin), after=absent("screen.png"),
            line=r"^emulate: --screen: the boot information has no framebuffer$"),
    emulate("a screen of indexed colour", "--at", hex(INDEXED.address), "--screen", "screen.png",
            str(INDEXED.bin), after=absent("screen.png"),
            line=r"^emulate: --screen: its framebuffer is refused: its type is 0, neither RGB "
                 r"nor EGA text$"),
    Case("stdout on a full device", stdout_to("/dev/full")("--at", AT, BIOS), 2,
         r"^emulate: cannot write the console bytes to stdout: No space left on device$"),
    Case("JSON on a full device", stdout_to("/dev/full")("--json", "--at", AT, BIOS), 2,
         r"^emulate: cannot write the run's JSON to stdout: No space left on device$"),
    Case("stdout closed", stdout_to(None)("--at", AT, BIOS), 2,
         r"^emulate: stdout is closed: the console bytes have nowhere to go$"),
    Case("help on a full device", stdout_to("/dev/full")("--help"), 2,
         r"^emulate: cannot write the usage to stdout: No space left on device$"),
    # Every option is taken once: a second would silently win.
    *(emulate(f"{option} twice", *given, *given, BIOS,
              line=rf"^emulate: {option} is given twice \(give it once\)$")
      for option, given in TWICE),
    *(emulate(f"a budget of {budget}", "--max-instructions", budget, BIOS,
              line=rf"^emulate: --max-instructions wants a number from 1 to "
                   rf"18446744073709551615 \(hex 0x\.\.\. or decimal, no sign or spaces\), "
                   rf"not '{budget}'$")
      for budget in ("0", "-1", "18446744073709551616", "1e6", "")),
    emulate("a budget too small", "--at", AT, "--max-instructions", "1000", BIOS,
            lines=None, line=r"^emulate: the image did not halt within 1000 instructions "
                             r"\(eip 0x[0-9a-f]+\); a next stage that does more work needs more "
                             r"\(--max-instructions N\)$"),
    # stdout is one of the run's outputs, and each output has a file of its own.
    Case("a screen on stdout's file", stdout_to("out")("--screen", "/dev/stdout", BIOS), 2,
         r"^emulate: --screen /dev/stdout is stdout's file, where the console bytes go: give it "
         r"a file of its own$", after=empty("out")),
    Case("a screen on the JSON's file", stdout_to("out")("--json", "--screen", "out", BIOS), 2,
         r"^emulate: --screen out is stdout's file, where the run's JSON goes: give it a file "
         r"of its own$", after=empty("out")),
    Case("COM1's bytes on stdout's file", stdout_to("out")(
        "--at", AT, "--serial", "ready", "--serial-out", "/dev/stdout", BIOS), 2,
        r"^emulate: --serial-out /dev/stdout is stdout's file, where the console bytes go: give "
        r"it a file of its own$", after=empty("out")),
    emulate("COM1's bytes on the screen's file", "--serial", "ready", "--serial-out", "shared",
            "--screen", "./shared", BIOS, stdout=b"", after=absent("shared"),
            line=r"^emulate: --serial-out shared is also --screen's file: give each output a "
                 r"file of its own$"),
    Case("COM1's bytes and stdout both discarded", stdout_to("/dev/null")(
        "--at", AT, "--serial", "ready", "--serial-out", "/dev/null", BIOS), 0),
    emulate("help lists the build tree and the first stage", "--help", status=0, lines=None,
            after=lists("--build-dir DIR", "--first-stage", "--no-build", "--max-instructions N")),
)


class Emulate(ToolCases, unittest.TestCase):
    CASES = CASES


if __name__ == "__main__":
    standalone.main()
