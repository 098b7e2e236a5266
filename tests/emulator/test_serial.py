"""The serial console image's own machine code under the emulator, with an
emulated COM1 of each behaviour: its debug console stream equals the host
build's (tools/replay) and the default image's, byte for byte, on every
fixture and across the 32-bit space; COM1 gets exactly that stream's
terminal text when the UART is ready or slow, nothing when it is absent or
never ready, and the run still ends in the halt. A serial image patched to
touch COM1 the wrong way is caught with its own message."""

import math
import os
import re
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness import elf, fixtures
from harness.bootinfo import structure, tag
from harness.buildtree import Build
from test_emulate import BUILD, EMULATE, FOUR_GIB, IMAGE, MISBEHAVING, REPLAY, corpus

SERIAL_IMAGE = Path(os.environ.get("KESTRUNE_SERIAL_IMAGE", Build(BUILD / "serial").image))

# Every behaviour of the emulated UART; slow:3 waits through two busy
# reads before each FIFO's worth, slow:1000 through many.
BEHAVIOURS = ("ready", "absent", "stuck", "slow:3", "slow:1000")
POLLS_BEFORE_GIVING_UP = 65536
FIFO_BYTES = 16


def terminal_text(stream):
    """The debug console's bytes as COM1 must get them: a line feed as CR LF,
    a zero byte as a space, every other byte as it is."""
    text = bytearray()
    for byte in stream:
        if byte == 0x0A:
            text += b"\r\n"
        elif byte == 0x00:
            text += b" "
        else:
            text.append(byte)
    return bytes(text)


def emulate(blob, at, *options, image=SERIAL_IMAGE):
    """(exit code, 0xE9 bytes, COM1 bytes or None, stderr text, --stats figures)."""
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        (work / "bi.bin").write_bytes(blob)
        com1 = work / "com1"
        argv = [str(EMULATE), "--image", str(image), "--at", hex(at), "--stats", *options]
        if "--serial" in options:
            argv += ["--serial-out", str(com1)]
        done = subprocess.run(argv + [str(work / "bi.bin")], capture_output=True, timeout=120)
        errors = done.stderr.decode(errors="replace")
        figures = dict(re.findall(r"^(\w+) (\S+)$", errors, re.M))
        return (done.returncode, done.stdout, com1.read_bytes() if com1.exists() else None,
                errors, figures)


def replay(blob, at):
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(blob)
        f.flush()
        done = subprocess.run([str(REPLAY), "--at", hex(at), f.name], capture_output=True,
                              timeout=120)
    return done.returncode, done.stdout


def image_span(path):
    loads = elf.read(path).loads()
    return min(s.start for s in loads), max(s.end for s in loads)


def placements(blob, captured=None):
    """Low, the capture's own address, high, and the last page below 4 GiB:
    those of them where a loader could put `blob` beside both images."""
    length = len(blob) + (-len(blob) % 8)
    spans = [image_span(IMAGE), image_span(SERIAL_IMAGE)]
    wanted = [0x1000, captured, 0xC0000000, FOUR_GIB - length]
    return sorted({at for at in wanted if at is not None and
                   all(not (at < end and start < at + len(blob)) for start, end in spans)})


def cases():
    """(name, blob, address) of every fixture and the generated corpus."""
    found = []
    for capture in fixtures.captures():
        blob = capture.blob()
        for at in placements(blob, capture.address):
            found.append((capture.bin.name, blob, at))
    for name, blob in corpus():
        if name == "claims-past-4gib":
            found.append((name, blob, FOUR_GIB - len(blob)))
            continue
        for at in (0x1000, FOUR_GIB - len(blob) - (-len(blob) % 8)):
            found.append((name, blob, at))
    return found


class TheSerialImageUnderEveryUart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cases = cases()
        jobs = []
        for name, blob, at in cls.cases:
            jobs.append(("replay", name, at, lambda b=blob, a=at: replay(b, a)))
            jobs.append(("default", name, at, lambda b=blob, a=at: emulate(b, a, image=IMAGE)))
            for behaviour in BEHAVIOURS:
                jobs.append((behaviour, name, at,
                             lambda b=blob, a=at, h=behaviour: emulate(b, a, "--serial", h)))
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            done = list(pool.map(lambda job: job[3](), jobs))
        cls.results = {(kind, name, at): result
                       for (kind, name, at, _), result in zip(jobs, done)}

    def test_the_cases_reach_low_high_and_the_last_page(self):
        addresses = {at for _, _, at in self.cases}
        self.assertTrue(any(at < 0x100000 for at in addresses))
        self.assertTrue(any(0x80000000 <= at < FOUR_GIB - 4096 for at in addresses))
        self.assertTrue(any(at >= FOUR_GIB - 4096 for at in addresses))
        self.assertLessEqual({p.name for p in fixtures.MANIFEST.parent.glob("*.bin")},
                             {name for name, _, _ in self.cases})

    def test_the_debug_console_equals_the_host_build_and_the_default_image(self):
        for name, _, at in self.cases:
            code, replayed = self.results[("replay", name, at)]
            self.assertEqual(code, 0, f"replay of {name} at {at:#x}")
            default = self.results[("default", name, at)]
            self.assertEqual(default[0], 0, default[3])
            self.assertEqual(default[1], replayed, f"{name} at {at:#x}: the default image")
            for behaviour in BEHAVIOURS:
                with self.subTest(structure=name, at=hex(at), com1=behaviour):
                    code, stream, _, errors, _ = self.results[(behaviour, name, at)]
                    self.assertEqual(code, 0, errors)
                    self.assertEqual(stream, replayed, "the debug console's bytes")

    def test_com1_gets_the_terminal_text_of_the_stream_when_it_takes_bytes(self):
        for name, _, at in self.cases:
            for behaviour in ("ready", "slow:3", "slow:1000"):
                with self.subTest(structure=name, at=hex(at), com1=behaviour):
                    _, stream, com1, errors, figures = self.results[(behaviour, name, at)]
                    self.assertEqual(com1, terminal_text(stream))
                    # A wait for each FIFO's worth, each ending on the
                    # status read that finds the FIFO empty.
                    every = 1 if behaviour == "ready" else int(behaviour.split(":")[1])
                    self.assertEqual(int(figures["line_status_reads"]),
                                     math.ceil(len(com1) / FIFO_BYTES) * every)

    def test_an_absent_or_stuck_uart_costs_one_wait_and_gets_nothing(self):
        for name, _, at in self.cases:
            for behaviour, reads in (("absent", 1), ("stuck", POLLS_BEFORE_GIVING_UP)):
                with self.subTest(structure=name, at=hex(at), com1=behaviour):
                    _, _, com1, _, figures = self.results[(behaviour, name, at)]
                    self.assertEqual(com1, b"")
                    self.assertEqual(int(figures["line_status_reads"]), reads)

    def test_the_uart_is_set_to_115200_8n1_with_fifos_and_no_interrupts(self):
        for behaviour in BEHAVIOURS:
            with self.subTest(com1=behaviour):
                name, _, at = self.cases[0]
                figures = self.results[(behaviour, name, at)][4]
                self.assertEqual(
                    {k: figures[k] for k in figures if k.startswith("com1_") and k != "com1_bytes"},
                    {"com1_divisor": "1", "com1_line_control": "0x03",
                     "com1_fifo_control": "0xc7", "com1_modem_control": "0x03",
                     "com1_interrupt_enable": "0x00"})


class ComOneOffOrUnused(unittest.TestCase):
    GRUB_BIOS = fixtures.get("grub-bios").blob()
    AT = fixtures.get("grub-bios").address

    def test_without_com1_the_serial_image_fails_on_its_first_uart_write(self):
        code, stream, _, errors, _ = emulate(self.GRUB_BIOS, self.AT)
        self.assertEqual(code, 2)
        self.assertEqual(stream, b"")
        self.assertRegex(errors.splitlines()[-1],
                         r"^emulate: the image wrote 1 byte to port 0x3f9, not a byte to the "
                         r"debug console \(eip 0x[0-9a-f]+\); the serial console image "
                         r"needs --serial$")

    def test_the_default_image_with_com1_never_touches_it(self):
        plain = emulate(self.GRUB_BIOS, self.AT, image=IMAGE)
        for behaviour in BEHAVIOURS:
            with self.subTest(com1=behaviour):
                code, stream, com1, errors, figures = emulate(self.GRUB_BIOS, self.AT, "--serial",
                                                              behaviour, image=IMAGE)
                self.assertEqual((code, stream), (0, plain[1]), errors)
                self.assertEqual((com1, figures["line_status_reads"]), (b"", "0"))
                self.assertEqual(figures["instructions"], plain[4]["instructions"])

    def test_with_com1_other_ports_are_still_caught(self):
        blob = lambda behaviour: structure(tag(behaviour))  # one tag, of the behaviour's type
        for behaviour, expected in (
                (8, r"wrote 1 byte to port 0x80, not a byte to the debug console"),
                (9, r"read 1 byte from port 0xe9: it may read only a byte of COM1's line status "
                    r"\(0x3fd\)")):
            with self.subTest(behaviour=behaviour):
                code, _, _, errors, _ = emulate(blob(behaviour), 0x10000, "--serial", "ready",
                                                image=MISBEHAVING)
                self.assertEqual(code, 2)
                self.assertRegex(errors.splitlines()[-1], r"^emulate: the image " + expected)


class APatchedSerialImageIsCaught(unittest.TestCase):
    """Each patch changes one instruction of the built serial image; each
    pattern must occur exactly once, so a rebuilt image that no longer has
    it fails here rather than passing untested."""

    CASES = [
        ("modem control written as modem status", b"\x66\xba\xfc\x03\xee", b"\x66\xba\xfe\x03\xee",
         r"wrote 1 byte to port 0x3fe \(COM1's modem status register\): of COM1 the serial "
         r"console writes only a byte to the transmit holding, interrupt enable, FIFO control, "
         r"line control and modem control registers"),
        ("modem control written as line status", b"\x66\xba\xfc\x03\xee", b"\x66\xba\xfd\x03\xee",
         r"wrote 1 byte to port 0x3fd \(COM1's line status register\)"),
        ("modem control written as scratch", b"\x66\xba\xfc\x03\xee", b"\x66\xba\xff\x03\xee",
         r"wrote 1 byte to port 0x3ff \(COM1's scratch register\)"),
        ("the receive buffer read for the status", b"\x66\xba\xfd\x03\x49", b"\x66\xba\xf8\x03\x49",
         r"read 1 byte from port 0x3f8 \(COM1's receive buffer register\): it may read only a "
         r"byte of COM1's line status \(0x3fd\)"),
        ("the modem status read for the status", b"\x66\xba\xfd\x03\x49", b"\x66\xba\xfe\x03\x49",
         r"read 1 byte from port 0x3fe \(COM1's modem status register\)"),
        # room_once_empty's 16 (mov $0x10, %al after the status test) made 17
        ("17 bytes after one empty", b"\xa8\x20\x74\xf4\xb0\x10\xc3", b"\xa8\x20\x74\xf4\xb0\x11\xc3",
         r"wrote a byte to COM1's transmit FIFO holding 16 bytes, with no line status read "
         r"finding it empty since"),
    ]

    def test_each_patch_is_caught_with_its_own_message(self):
        image = SERIAL_IMAGE.read_bytes()
        bios = fixtures.get("grub-bios")
        blob = bios.blob()
        for name, pattern, replacement, expected in self.CASES:
            with self.subTest(patch=name):
                self.assertEqual(image.count(pattern), 1, "the instruction to patch")
                with tempfile.NamedTemporaryFile(suffix=".elf") as f:
                    f.write(image.replace(pattern, replacement))
                    f.flush()
                    code, _, _, errors, _ = emulate(blob, bios.address, "--serial", "ready",
                                                    image=Path(f.name))
                self.assertEqual(code, 2)
                self.assertRegex(errors.splitlines()[-1],
                                 r"^emulate: the image " + expected + r".* \(eip 0x[0-9a-f]+\)$")


if __name__ == "__main__":
    standalone.main()
