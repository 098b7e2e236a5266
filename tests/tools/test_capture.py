"""tools/capture on bad arguments, a QEMU that never reaches _start or
cannot run, and stop signals: one line, status 2 for a refused request
(nothing written), 1 for a boot that fails, 128 + N on signal N; no QEMU,
gdb or working directory left behind; and one real capture."""

import signal
import unittest

import standalone  # first: run directly, it sets the path and the first stage
from cases import BUILD, IMAGE, REPO, Case, ToolCases, hard_linked, kept, tool_case, workdir_with

# GRUB waits a minute before it loads the kernel: no boot reaches _start.
SLOW_CFG = 'set timeout=0\nmenuentry "slow" {\n  sleep 60\n  multiboot2 /boot/kestrune.elf\n  boot\n}\n'


def slow_cfg(run_dir):
    (run_dir / "slow.cfg").write_text(SLOW_CFG)


def capture(name, *args, **options):
    return tool_case("capture", name, *args, **options)


def files(**contents):
    def setup(run_dir):
        for name, text in contents.items():
            (run_dir / name.replace("_", ".")).write_text(text)
    return setup


def untouched(**contents):
    """An after() that finds the files of files() as they were, and no out.bin."""
    def after(test, run_dir, completed):
        for name, text in contents.items():
            test.assertEqual((run_dir / name.replace("_", ".")).read_text(), text, name)
        test.assertFalse((run_dir / "out.bin").exists(), "out.bin was written")
    return after


def redirected(name, *args, **options):
    """tools/capture with its stdout redirected by the shell to report.txt."""
    def report_kept(test, run_dir, completed):
        test.assertEqual((run_dir / "report.txt").read_bytes(), b"", "report.txt")
        if after:
            after(test, run_dir, completed)
    after = options.pop("after", None)
    return Case(name, ["sh", "-c", 'exec "$0" "$@" >report.txt', str(REPO / "tools/capture"),
                       "--no-build", "--build-dir", str(BUILD), *args], 2, after=report_kept,
                **options)


def stopped(name, signum):
    return capture(name, "--grub-cfg", "slow.cfg", "-o", "out.bin", status=128 + signum,
                   line=f"^capture: stopped by {signal.Signals(signum).name}$", setup=slow_cfg,
                   signal=signum, ready=workdir_with("qmp.sock"))


def captured(test, run_dir, completed):
    data = (run_dir / "out.bin").read_bytes()
    test.assertEqual(int.from_bytes(data[:4], "little"), len(data))
    test.assertRegex(completed.stdout.decode(),
                     rf"^captured {len(data)} bytes of boot information at address 0x[0-9a-f]+ "
                     r"\(\d+\) from grub-bios, magic 0x36d76289\n$")


CASES = (
    capture("a capture", "-o", "out.bin", status=0, after=captured),
    capture("no output", line=r"^capture: the following arguments are required: -o/--output$"),
    capture("a zero timeout", "--timeout", "0", "-o", "out.bin",
            line=r"^capture: argument --timeout: 0 is not a positive number of seconds$"),
    capture("a negative timeout", "--timeout", "-1", "-o", "out.bin",
            line=r"^capture: argument --timeout: -1 is not a positive number of seconds$"),
    capture("output to a directory", "-o", "{dir}", line=r"^capture: -o .* is a directory$"),
    capture("output to a missing directory", "-o", "/nonexistent/x",
            line=r"^capture: -o /nonexistent/x: there is no directory /nonexistent$"),
    capture("console to a directory", "-o", "out.bin", "--console", "{dir}",
            line=r"^capture: --console .* is a directory$"),
    capture("a missing grub.cfg", "-o", "out.bin", "--grub-cfg", "missing.cfg",
            line=r"^capture: --grub-cfg missing.cfg does not exist$"),
    capture("a directory as grub.cfg", "-o", "out.bin", "--grub-cfg", "{dir}",
            line=r"^capture: --grub-cfg .* is a directory$"),
    capture("a device as grub.cfg", "-o", "out.bin", "--grub-cfg", "/dev/zero",
            line=r"^capture: --grub-cfg /dev/zero is not a regular file$"),
    capture("an empty grub.cfg", "-o", "out.bin", "--grub-cfg", "empty.cfg",
            setup=files(empty_cfg="# nothing\n\n"),
            line=r"^capture: --grub-cfg empty.cfg holds no command: GRUB would wait at its prompt$"),
    capture("a grub.cfg without a menu or boot", "-o", "out.bin", "--grub-cfg", "menuless.cfg",
            setup=files(menuless_cfg="set timeout=0\nmultiboot2 /boot/kestrune.elf\n"),
            line=r"^capture: --grub-cfg menuless.cfg has neither a boot command nor a menuentry"),
    capture("output onto the grub.cfg", "-o", "slow.cfg", "--grub-cfg", "slow.cfg",
            setup=slow_cfg, after=untouched(slow_cfg=SLOW_CFG),
            line=r"^capture: -o slow.cfg is the --grub-cfg: an output must not overwrite an input$"),
    capture("output onto a module", "-o", "module.bin", "--module", "module.bin",
            setup=files(module_bin="module"), after=untouched(module_bin="module"),
            line=r"^capture: -o module.bin is a --module: an output must not overwrite an input$"),
    capture("output onto the build's image", "-o", str(IMAGE),
            line=r"^capture: -o .*kestrune.elf is the build's kernel image: an output must not"),
    capture("the console onto the output", "-o", "out.bin", "--console", "./out.bin",
            after=untouched(),
            line=r"^capture: --console ./out.bin is also -o's file: give each output its own$"),
    capture("the map onto the console", "-o", "out.bin", "--console", "c.bin", "--map", "c.bin",
            after=untouched(),
            line=r"^capture: --map c.bin is also --console's file: give each output its own$"),
    capture("the console onto a hard link of the output", "-o", "out.bin", "--console", "alias.bin",
            setup=hard_linked("out.bin", "alias.bin", b"mine"), after=kept("out.bin", b"mine"),
            line=r"^capture: --console alias.bin is also -o's file: give each output its own$"),
    capture("a word longer than GRUB carries", "-o", "out.bin", "--cmdline", "a" * 8190,
            line=r"^capture: --cmdline: the word at byte 0 is 8190 bytes, longer than GRUB carries"),
    # The report to a stdout that cannot take it: one line, after the capture is written.
    Case("stdout on a full device", ["sh", "-c", 'exec "$0" "$@" >/dev/full',
                                     str(REPO / "tools/capture"), "--no-build", "--build-dir",
                                     str(BUILD), "-o", "out.bin"], 1,
         r"^capture: cannot write to stdout: No space left on device$",
         after=lambda test, run_dir, _: test.assertTrue((run_dir / "out.bin").is_file())),
    capture("a memory no firmware boots in", "-o", "out.bin", "--memory", "1M",
            line=r"^capture: --memory: 1M is less than the 2 MiB the grub-bios loader's firmware"),
    capture("an option given twice", "-o", "out.bin", "-o", "other.bin",
            line=r"^capture: -o is given twice \(give it once\)$"),
    capture("the long and short spelling of one option", "-o", "out.bin", "--output", "o.bin",
            line=r"^capture: --output and -o both given \(give one\)$"),
    capture("an abbreviated option", "-o", "out.bin", "--cons", "c.bin",
            line=r"^capture: unrecognized arguments: --cons c.bin$"),
    capture("an empty output name", "-o", "",
            line=r"^capture: -o wants a value, not ''$"),
    capture("a build tree without the image", "-o", "out.bin", "--build-dir", "{dir}",
            line=r"^capture: kernel image .*/kestrune.elf does not exist \(build it with: make build\)$"),
    capture("a bad probe mode", "-o", "out.bin", "--probe", "1024x768",
            line=r"^capture: --probe wants WIDTHxHEIGHTxDEPTH, not 1024x768$"),
    capture("a probe with a console", "-o", "out.bin", "--probe", "1024x768x32", "--console", "c",
            line=r"^capture: a probe boot writes no console stream$"),
    capture("a probe with a screenshot", "-o", "out.bin", "--probe", "1024x768x32",
            "--screenshot", "s.png", line=r"^capture: a probe boot paints no screen$"),
    capture("a screenshot over the output", "-o", "out.bin", "--screenshot", "out.bin",
            line=r"^capture: --screenshot out.bin is also -o's file: give each output its own$"),
    capture("COM1 onto the screenshot", "-o", "out.bin", "--screenshot", "s.png", "--serial", "s.png",
            after=untouched(),
            line=r"^capture: --serial s.png is also --screenshot's file: give each output its own$"),
    capture("a probe with COM1", "-o", "out.bin", "--probe", "1024x768x32", "--serial", "c",
            line=r"^capture: a probe boot writes nothing to COM1$"),
    capture("a loader without a gdb stub", "-o", "out.bin", "--loader", "bochs",
            line=r"^capture: argument --loader: invalid choice: 'bochs'"),
    capture("a missing QEMU", "-o", "out.bin", env={"KESTRUNE_QEMU": "/nonexistent/qemu"},
            after=untouched(),
            line=r"^capture: cannot run /nonexistent/qemu: No such file or directory"),
    # Long enough for QEMU's gdb stub to come up on a loaded machine, far
    # shorter than GRUB's wait.
    capture("a boot that never reaches _start", "--grub-cfg", "slow.cfg", "--timeout", "10",
            "-o", "out.bin", setup=slow_cfg, status=1, after=untouched(),
            line=r"^capture: timed out after 10 s before the boot reached _start$"),
    # Stdout is one of the run's outputs, which takes the report.
    redirected("the output onto stdout", "-o", "/dev/stdout",
               line=r"^capture: -o /dev/stdout is stdout's file, which takes the capture's report: "
                    r"give the output a file of its own$"),
    redirected("the console onto the file stdout goes to", "-o", "out.bin", "--console",
               "report.txt", after=untouched(),
               line=r"^capture: --console report.txt is stdout's file, which takes the capture's "
                    r"report"),
    redirected("the map onto stdout", "-o", "out.bin", "--map", "/dev/stdout", after=untouched(),
               line=r"^capture: --map /dev/stdout is stdout's file"),
    redirected("the screenshot onto stdout", "-o", "out.bin", "--screenshot", "/dev/stdout",
               after=untouched(), line=r"^capture: --screenshot /dev/stdout is stdout's file"),
    # Paths with a newline, printed on one line.
    capture("output into a directory whose name holds a newline", "-o", "no\ndir/out.bin",
            line=r"^capture: -o no\\ndir/out.bin: there is no directory no\\ndir$"),
    capture("a grub.cfg whose name holds a newline", "-o", "out.bin", "--grub-cfg", "new\nline.cfg",
            line=r"^capture: --grub-cfg new\\nline.cfg does not exist$"),
    # The capture is written; the screenshot is what cannot be.
    capture("a screenshot onto a full device", "-o", "out.bin", "--screenshot", "/dev/full",
            status=1, lines=1, line=r"^capture: cannot write the screenshot to /dev/full: No space "
                                    r"left on device$",
            after=lambda test, run_dir, _: test.assertTrue((run_dir / "out.bin").is_file())),
    stopped("SIGINT during a capture", signal.SIGINT),
    stopped("SIGTERM during a capture", signal.SIGTERM),
    stopped("SIGHUP during a capture", signal.SIGHUP),
)


class Capture(ToolCases, unittest.TestCase):
    CASES = CASES


if __name__ == "__main__":
    standalone.main()
