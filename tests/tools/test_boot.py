"""tools/boot refusing bad requests before QEMU starts, failing with QEMU's
own verdict, and ending cleanly on SIGINT, SIGTERM and SIGHUP: each run one
line on stderr, and no QEMU or working directory left behind."""

import signal
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness import accel, bootinfo, elf, fixtures
from harness.timeouts import scaled

from cases import (BUILD, IMAGE, REPO, STANDIN, Case, ToolCases, hard_linked, kept, tool_case,
                   workdir_with)

CAPTURED = fixtures.get("grub-bios")
BIOS = str(CAPTURED.bin)
SPIN, HOLD = 2, 0  # the stand-in kernel's behaviours (tests/e2e/standin)


def standin(behaviour):
    def setup(run_dir):
        (run_dir / "standin.bin").write_bytes(
            struct.pack("<IIII", behaviour, 0x11111111, 0x22222222, 0x33333333))
    return setup


def boot(name, *args, **options):
    return tool_case("boot", name, *args, **options)


def absent(name):
    def after(test, run_dir, completed):
        test.assertFalse((run_dir / name).exists(), f"{name} was written")
    return after


def writes(name, content):
    def setup(run_dir):
        (run_dir / name).write_bytes(content)
    return setup


def cut_image(run_dir):
    whole = IMAGE.read_bytes()
    end = max(s.offset + s.filesz for s in elf.parse(whole).loads() if s.memsz)
    (run_dir / "cut.elf").write_bytes(whole[:end - 1])


def loop(run_dir):
    (run_dir / "loop.bin").symlink_to("loop.bin")


MINIMAL = bootinfo.structure(bootinfo.END_TAG)  # the end tag alone
# A structure that declares 64 bytes in a file of 16, which end in the
# header of a basic memory information tag: its walk reads on.
MEMORY = bootinfo.basic_memory(639, 130048)
READS_PAST = bootinfo.structure(MEMORY, total=64)[:16]


def spinning(name, signum):
    return boot(name, "--fixture", "standin.bin", "--image", str(STANDIN), "--timeout", "60",
                status=128 + signum, line=f"^boot: stopped by {signal.Signals(signum).name}$",
                setup=standin(SPIN), signal=signum, ready=workdir_with("console.bin"))


def library(name, signum):
    """harness.boot() in a program that leaves the signal at its default:
    the boot cleans up, then the signal ends the program as it would have."""
    program = ("import sys; sys.path.insert(0, sys.argv[1]); import harness; "
               "harness.boot(harness.Request(fixture='standin.bin', image=sys.argv[2], timeout=60))")
    return Case(name, ["python3", "-c", program, str(REPO / "tools"), str(STANDIN)], -signum,
                setup=standin(SPIN), signal=signum, ready=workdir_with("console.bin"),
                env={"KESTRUNE_BUILD": str(BUILD)})


def no_file(name):
    def check(test, run_dir, completed):
        test.assertFalse((run_dir / name).exists(), f"{name} was written")
    return check


def a_png(name):
    def check(test, run_dir, completed):
        test.assertEqual((run_dir / name).read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
    return check


def redirected(name, redirection, *args, **options):
    """tools/boot with its stdout redirected by the shell (`>console.bin`)."""
    return Case(name, ["sh", "-c", f'exec "$0" "$@" {redirection}', str(REPO / "tools/boot"),
                       "--no-build", "--build-dir", str(BUILD), *args], options.pop("status", 2),
                **options)


NUMBER = r"is not a number \(hex 0x\.\.\. or decimal\)$"

CASES = (
    boot("a missing QEMU", line=r"^boot: cannot run /nonexistent/qemu: No such file or directory",
         env={"KESTRUNE_QEMU": "/nonexistent/qemu"}),
    boot("QEMU is a directory", line=r"^boot: cannot run /: Permission denied",
         env={"KESTRUNE_QEMU": "/"}),
    boot("an unknown loader", "--loader", "nope", line=r"^boot: argument --loader: invalid choice"),
    boot("the test loader without a fixture", "--loader", "test-loader",
         line=r"^boot: the test loader needs --fixture FILE$"),
    boot("a missing fixture", "--fixture", "missing.bin",
         line=r"^boot: boot information file missing.bin does not exist$"),
    boot("a directory as fixture", "--fixture", "{dir}",
         line=r"^boot: boot information file .* is a directory$"),
    boot("a device as fixture", "--fixture", "/dev/zero",
         line=r"^boot: boot information file /dev/zero is not a regular file$"),
    boot("a symbolic link loop as fixture", "--fixture", "loop.bin", setup=loop,
         line=r"^boot: boot information file loop.bin is a loop of symbolic links$"),
    # The refusal of a read past the file's bytes is tools/replay's, in its words.
    boot("a fixture whose walk reads past its bytes", "--fixture", "short.bin",
         setup=writes("short.bin", READS_PAST),
         line=r"^boot: the kernel read 4 bytes at 0x10010, outside the structure \(16 bytes at "
              r"0x10000\)$"),
    boot("an empty fixture", "--fixture", "empty.bin", setup=writes("empty.bin", b""),
         line=r"^boot: the kernel read 4 bytes at 0x10000, outside the structure \(0 bytes at "
              r"0x10000\)$"),
    boot("an empty fixture for another kernel", "--fixture", "empty.bin", "--image", str(STANDIN),
         setup=writes("empty.bin", b""), line=r"^boot: boot information file empty.bin is empty$"),
    # Paths with a newline, printed on one line.
    boot("a fixture whose name holds a newline", "--fixture", "new\nline.bin",
         line=r"^boot: boot information file new\\nline.bin does not exist$"),
    boot("a module whose name holds a newline", "--module", "new\nline.bin",
         line=r"^boot: --module: new\\nline.bin does not exist$"),
    boot("COM1 into a directory whose name holds a newline", "--serial", "no\ndir/com1.bin",
         line=r"^boot: --serial no\\ndir/com1.bin: there is no directory no\\ndir$"),
    # tools/emulate refuses an image cut short of its segments' bytes.
    boot("a truncated image", "--fixture", "info.bin", "--image", "cut.elf",
         setup=lambda run_dir: (writes("info.bin", MINIMAL)(run_dir), cut_image(run_dir)),
         line=r"^boot: kernel image cut.elf is not a 32-bit ELF file \(a loadable segment's "
              r"bytes lie outside the file\)$"),
    boot("an empty fixture name", "--fixture", "", line=r"^boot: --fixture wants a value, not ''$"),
    boot("an empty build tree", "--build-dir", "",
         line=r"^boot: argument --build-dir: an empty value names no build tree$"),
    # COM1's file is made only once every check has passed, and never over an input.
    boot("COM1 onto the fixture", "--fixture", "info.bin", "--serial", "info.bin",
         setup=writes("info.bin", MINIMAL), after=kept("info.bin", MINIMAL),
         line=r"^boot: --serial info.bin is the fixture: an output must not overwrite an input$"),
    boot("COM1 onto the fixture by another name", "--fixture", "info.bin", "--serial", "./info.bin",
         setup=writes("info.bin", MINIMAL), after=kept("info.bin", MINIMAL),
         line=r"^boot: --serial ./info.bin is the fixture: an output must not"),
    boot("COM1 onto a hard link of the fixture", "--fixture", "info.bin", "--serial", "alias.bin",
         setup=hard_linked("info.bin", "alias.bin", MINIMAL), after=kept("info.bin", MINIMAL),
         line=r"^boot: --serial alias.bin is the fixture: an output must not overwrite an input$"),
    boot("COM1 onto the build's image", "--serial", str(IMAGE),
         line=r"^boot: --serial .*kestrune.elf is the build's kernel image: an output must not"),
    boot("COM1 kept on a later refusal", "--fixture", BIOS, "--at", "0x100", "--serial", "com1.bin",
         setup=writes("com1.bin", b"mine"), after=kept("com1.bin", b"mine"),
         line=r"overlaps the first 4 KiB"),
    boot("no COM1 file on a later refusal", "--fixture", BIOS, "--at", "0x100", "--serial",
         "com1.bin", after=absent("com1.bin"), line=r"overlaps the first 4 KiB"),
    boot("COM1 into a missing directory", "--serial", "/nonexistent/com1.bin",
         line=r"^boot: --serial /nonexistent/com1.bin: there is no directory /nonexistent$"),
    boot("a memory no firmware boots in", "--memory", "1M",
         line=r"^boot: --memory: 1M is less than the 2 MiB the grub-bios loader's firmware and "
              r"GRUB need to boot$"),
    boot("too little memory for OVMF", "--loader", "grub-efi-x64", "--memory", "50M",
         line=r"^boot: --memory: 50M is less than the 51 MiB the grub-efi-x64 loader's firmware"),
    boot("too little memory for the 32-bit OVMF", "--loader", "grub-efi-ia32", "--memory", "52M",
         line=r"^boot: --memory: 52M is less than the 53 MiB the grub-efi-ia32 loader's firmware"),
    # GRUB 2.06 reads a script word of at most 8191 bytes, its quotes included.
    boot("the longest word GRUB carries", "--cmdline", "a" * 8189, status=0,
         line=r"^boot: halted after [0-9.]+ s under grub-bios$"),
    boot("a word longer than GRUB carries", "--cmdline", "x " + "a" * 8190,
         line=r"^boot: --cmdline: the word at byte 2 is 8190 bytes, longer than GRUB carries: at "
              r"most 8189 bytes between two spaces, each ' counting as 4$"),
    boot("a word whose quote takes it past GRUB's limit", "--cmdline", "a" * 8188 + "'",
         line=r"^boot: --cmdline: the word at byte 0 is 8189 bytes, longer than GRUB carries"),
    boot("an option given twice", "--timeout", "5", "--timeout", "6",
         line=r"^boot: --timeout is given twice \(give it once\)$"),
    boot("an abbreviated option", "--mem", "64M", line=r"^boot: unrecognized arguments: --mem 64M$"),
    boot("options after the end of options", "--", "--timeout", "5",
         line=r"^boot: unrecognized arguments: --timeout 5$"),
    boot("--at without a fixture", "--at", "0x10000", line=r"^boot: --magic, --at and --image need --fixture$"),
    boot("a plus sign", "--fixture", BIOS, "--at", "+65536", line=NUMBER),
    boot("a space", "--fixture", BIOS, "--at", "65536 ", line=NUMBER),
    boot("a magic over 32 bits", "--fixture", BIOS, "--magic", "4294967296",
         line=r"4294967296 does not fit in 32 bits$"),
    # The same number as tools/replay reads it: 010 is ten.
    boot("a leading zero is decimal", "--fixture", BIOS, "--at", "010",
         line=r"^boot: address 0xa is not 8-byte aligned$"),
    boot("a zero timeout", "--timeout", "0", line=r"0 is not a positive number of seconds$"),
    boot("a timeout of nan", "--timeout", "nan", line=r"nan is not a positive number of seconds$"),
    boot("a build tree without an ISO", "--build-dir", "{dir}",
         line=r"^boot: boot ISO .*/kestrune.iso does not exist \(build it with: make build\)$"),
    boot("a kernel that never halts", "--fixture", "standin.bin", "--image", str(STANDIN),
         "--timeout", "1", status=1, setup=standin(SPIN),
         line=r"^boot: timed out after 1 s waiting for the kernel to halt"),
    # The factor scales the default timeout; a --timeout is taken as given
    # (the case above runs with the test suite's factor).
    boot("a timeout factor", "--fixture", "standin.bin", "--image", str(STANDIN), status=1,
         setup=standin(SPIN), env={"KESTRUNE_TIMEOUT_FACTOR": "0.05"},
         line=r"^boot: timed out after 1 s waiting for the kernel to halt"),
    boot("a timeout factor that is not a positive number", "--fixture", "standin.bin",
         setup=standin(HOLD), env={"KESTRUNE_TIMEOUT_FACTOR": "-1"},
         line=r"^boot: KESTRUNE_TIMEOUT_FACTOR='-1' is not a positive number$"),
    boot("a stand-in that halts", "--fixture", "standin.bin", "--image", str(STANDIN), status=0,
         setup=standin(HOLD), line=r"^boot: halted after [0-9.]+ s under test-loader$"),
    boot("the end of options", "--fixture", "standin.bin", "--image", str(STANDIN), "--",
         status=0, setup=standin(HOLD), line=r"^boot: halted after [0-9.]+ s under test-loader$"),
    boot("COM1 to stdout from a machine that writes none", "--fixture", "standin.bin", "--image",
         str(STANDIN), "--serial", "stdio", status=0, setup=standin(HOLD), lines=2, stdout=b"",
         line=r"^boot: the machine wrote nothing to COM1$"),
    boot("COM1 to a file from a machine that writes none", "--fixture", "standin.bin", "--image",
         str(STANDIN), "--serial", "com1.bin", status=0, setup=standin(HOLD), lines=2,
         after=kept("com1.bin", b""), line=r"^boot: the machine wrote nothing to COM1$"),
    # The console written to a full disk, and to no stdout at all.
    Case("stdout on a full device", ["sh", "-c", 'exec "$0" "$@" >/dev/full', str(REPO / "tools/boot"),
                                     "--no-build", "--build-dir", str(BUILD), "--fixture", BIOS,
                                     "--at", hex(CAPTURED.address)], 1,
         r"^boot: cannot write the console to stdout: No space left on device$"),
    Case("stdout closed", ["sh", "-c", 'exec "$0" "$@" >&-', str(REPO / "tools/boot"),
                           "--no-build", "--build-dir", str(BUILD), "--fixture", BIOS], 2,
         r"^boot: stdout is closed: there is nowhere to write the console$"),
    spinning("SIGINT during a boot", signal.SIGINT),
    spinning("SIGTERM during a boot", signal.SIGTERM),
    spinning("SIGHUP during a boot", signal.SIGHUP),
    boot("SIGTERM during a Bochs boot", "--loader", "bochs", "--timeout", "60",
         status=128 + signal.SIGTERM, line=r"^boot: stopped by SIGTERM$", signal=signal.SIGTERM,
         ready=workdir_with("stdout.bin")),
    boot("a missing Bochs", "--loader", "bochs", env={"KESTRUNE_BOCHS": "/nonexistent/bochs"},
         line=r"^boot: cannot run /nonexistent/bochs: No such file or directory"),
    boot("a screenshot under Bochs", "--loader", "bochs", "--screenshot", "screen.png",
         line=r"^boot: --screenshot: Bochs has no screendump; take the screen under a QEMU loader$",
         after=no_file("screen.png")),
    # KVM where it cannot run: refused before QEMU (a missing one here) starts.
    boot("KVM where /dev/kvm does not open", "--fixture", BIOS, "--at", "0x110280", "--accel",
         "kvm", env={"KESTRUNE_KVM": "/nonexistent/kvm", "KESTRUNE_QEMU": "/nonexistent/qemu"},
         line=r"^boot: --accel kvm: /nonexistent/kvm cannot be opened \(No such file or "
              r"directory\); boot under tcg$"),
    boot("KVM under Bochs", "--loader", "bochs", "--accel", "kvm",
         line=r"^boot: --accel kvm: the bochs loader runs in Bochs, which emulates the processor "
              r"itself$"),
    *([boot("KVM under OVMF on a nested host", "--loader", "grub-efi-ia32", "--accel", "kvm",
            env={"KESTRUNE_QEMU": "/nonexistent/qemu"},
            line=r"^boot: --accel kvm: the grub-efi-ia32 loader's OVMF stops with \"KVM internal "
                 r"error\" under a nested KVM such as this host's; boot it under tcg$")]
      if accel.nested() else []),
    boot("an accelerator QEMU has no", "--accel", "xen",
         line=r"^boot: argument --accel: invalid choice: 'xen' \(choose from 'tcg', 'kvm'\)$"),
    boot("a screenshot into a missing directory", "--screenshot", "no/screen.png",
         line=r"^boot: --screenshot no/screen.png: there is no directory no$"),
    boot("a screenshot onto a directory", "--screenshot", "{dir}",
         line=r"^boot: --screenshot .* is a directory$"),
    boot("a screenshot through the test loader", "--fixture", "standin.bin", "--image",
         str(STANDIN), "--screenshot", "screen.png", setup=standin(HOLD),
         line=r"^boot: --screenshot: the test-loader loader's machine has no display$",
         after=no_file("screen.png")),
    boot("a screenshot of a GRUB BIOS boot", "--screenshot", "screen.png", status=0, lines=2,
         line=r"^boot: the screen at the stop is in screen.png$", after=a_png("screen.png")),
    # The boot succeeds; the screenshot is what cannot be written.
    boot("a screenshot onto a full device", "--screenshot", "/dev/full", status=1,
         line=r"^boot: cannot write the screenshot to /dev/full: No space left on device$"),
    # Stdout is one of the run's outputs: nothing else goes to its file.
    redirected("the screenshot onto stdout", ">console.bin", "--screenshot", "/dev/stdout",
               line=r"^boot: --screenshot /dev/stdout is stdout's file, which takes the console: "
                    r"give the output a file of its own$", after=kept("console.bin", b"")),
    redirected("the screenshot onto the file stdout goes to", ">console.bin", "--screenshot",
               "console.bin", line=r"^boot: --screenshot console.bin is stdout's file, which takes "
                                   r"the console", after=kept("console.bin", b"")),
    redirected("COM1 onto stdout", ">console.bin", "--serial", "/dev/stdout",
               line=r"^boot: --serial /dev/stdout is stdout's file, which takes the console",
               after=kept("console.bin", b"")),
    redirected("the screenshot onto stdout that takes COM1", ">com1.bin", "--serial", "stdio",
               "--screenshot", "/dev/stdout",
               line=r"^boot: --screenshot /dev/stdout is stdout's file, which takes COM1's bytes",
               after=kept("com1.bin", b"")),
    library("SIGTERM during a harness boot", signal.SIGTERM),
    library("SIGHUP during a harness boot", signal.SIGHUP),
)


class Boot(ToolCases, unittest.TestCase):
    CASES = CASES


# Files shorter than the structure they declare, each with whether its
# walk reads past the file's bytes (replay and emulate place only those).
TRUNCATED = (
    ("the end tag, total_size 1 MiB", bootinfo.structure(bootinfo.END_TAG, total=1 << 20), False),
    ("a tag and the end tag, total_size 4 KiB",
     bootinfo.structure(MEMORY, bootinfo.END_TAG, total=4096), False),
    ("a header cut to its total_size of 8", bootinfo.structure(total=8)[:4], False),
    ("a file ending in a tag's header", READS_PAST, True),
    ("a file ending before the end tag", bootinfo.structure(MEMORY, total=64), True),
    ("three bytes", bootinfo.structure(bootinfo.END_TAG, total=64)[:3], True),
)


class Truncated(unittest.TestCase):
    """tools/replay, tools/emulate and tools/boot take the same files: a
    structure whose walk stays inside the file's bytes runs under all
    three with one stream; one whose walk reads past them is refused by
    all three in one line, boot in replay's words, before QEMU starts."""
    AT = 0x20000

    def run_tool(self, tool, *args):
        return subprocess.run([str(REPO / "tools" / tool), "--no-build", "--build-dir", str(BUILD),
                               *args], capture_output=True, timeout=scaled(60),
                              stdin=subprocess.DEVNULL)

    def test_the_three_tools_accept_and_refuse_the_same_files(self):
        with tempfile.TemporaryDirectory(prefix="kestrune-truncated-") as tmp:
            for name, blob, reads_past in TRUNCATED:
                with self.subTest(name):
                    path = Path(tmp) / "info.bin"
                    path.write_bytes(blob)
                    at = ("--at", hex(self.AT))
                    runs = {"replay": self.run_tool("replay", *at, str(path)),
                            "emulate": self.run_tool("emulate", *at, str(path)),
                            "boot": self.run_tool("boot", "--fixture", str(path), *at)}
                    errors = {tool: run.stderr.decode(errors="replace").splitlines()
                              for tool, run in runs.items()}
                    if reads_past:
                        for tool, run in runs.items():
                            self.assertNotEqual(run.returncode, 0, f"{tool}: {errors[tool]}")
                            self.assertEqual(len(errors[tool]), 1, f"{tool}: {errors[tool]}")
                        self.assertEqual(runs["boot"].returncode, 2)
                        self.assertEqual(runs["boot"].stdout, b"")
                        self.assertEqual(errors["boot"][0].removeprefix("boot: "),
                                         errors["replay"][0].removeprefix("replay: "))
                    else:
                        for tool, run in runs.items():
                            self.assertEqual(run.returncode, 0, f"{tool}: {errors[tool]}")
                        self.assertRegex(runs["boot"].stderr.decode(),
                                         r"^boot: halted after [0-9.]+ s under test-loader\n$")
                        self.assertEqual(runs["emulate"].stdout, runs["replay"].stdout)
                        self.assertEqual(runs["boot"].stdout, runs["replay"].stdout)
                        self.assertIn(b"[FATAL] ", runs["replay"].stdout)


if __name__ == "__main__":
    standalone.main()
