"""The image on the processor itself: QEMU under KVM, where the kernel's
instructions, its descriptor loads, its gates and its hlt run on the
host's processor instead of QEMU's emulator (TCG).

Through the test loader, every captured boot information under the tidy
hand-over and both hostile ones gives the very stream the same boot gives
under TCG, and the stream tools/replay (the host build) gives of it; every
injected fault, the double fault among them, is reported as under TCG:
its vector, error code, EIP and CS, the one fatal line, the dead halt
that an NMI does not disturb.

GRUB BIOS under KVM takes some 45 s (its firmware's port accesses are slow
under a nested KVM), more than `make test` allows itself: KvmGrubBios has
the CTest label `slow`, which `make test` leaves out and CI runs beside it.
Its stream is its own boot information's, as replay gives it: under KVM
SeaBIOS hands GRUB a memory map of one entry more than under TCG.

Where KVM does not open, every test here is skipped and says why."""

import dataclasses
import subprocess
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
import harness
from harness import accel, fixtures, inject
from stream import parse
from support import BUILD, REPLAY, minimal_boot_info, outcome, scaled, side_by_side
from test_faults import ENTER_KERNEL, FAULTS, IMAGE, Faults
from test_hostile import HAND_OVERS, PLACES

KVM = "kvm"
# Boots at once: each is a QEMU whose firmware keeps a processor busy.
AT_ONCE = 4


def skip_without_kvm():
    problem = accel.kvm_problem()
    if problem is not None:
        raise unittest.SkipTest(f"KVM does not open here: {problem}")


def replayed(blob, at):
    """tools/replay's stream of the boot information `blob` at `at`."""
    with tempfile.TemporaryDirectory(prefix="kestrune-kvm-") as tmp:
        path = Path(tmp) / "boot-info.bin"
        path.write_bytes(blob)
        ran = subprocess.run([str(REPLAY), "--no-build", "--at", hex(at), str(path)],
                             capture_output=True, timeout=scaled(60))
    if ran.returncode != 0:
        raise RuntimeError(f"tools/replay failed: {ran.stderr.decode(errors='replace')}")
    return ran.stdout


class KvmHandOver:
    """Every captured boot information where test_hostile places it, under
    one hand-over (a subclass's), under KVM and TCG."""
    hostile = None

    @classmethod
    def setUpClass(cls):
        skip_without_kvm()
        jobs = {}
        for name, at in PLACES:
            for accelerator in (KVM, None):
                jobs[name, at, accelerator] = (
                    lambda name=name, at=at, accelerator=accelerator: harness.boot(harness.Request(
                        fixture=fixtures.get(name).bin, at=at, hostile=cls.hostile,
                        accel=accelerator)))
        cls.boots = side_by_side(jobs, at_once=AT_ONCE)
        cls.replays = side_by_side({(name, at): (lambda name=name, at=at: replayed(
            fixtures.get(name).bin.read_bytes(), at)) for name, at in PLACES})

    def test_the_stream_of_tcg_and_of_replay(self):
        for name, at in PLACES:
            with self.subTest(name=name, at=hex(at)):
                kvm = outcome(self, self.boots, (name, at, KVM))
                tcg = outcome(self, self.boots, (name, at, None))
                self.assertEqual(kvm.console, tcg.console)
                self.assertEqual(kvm.console, outcome(self, self.replays, (name, at)))
                self.assertTrue(kvm.after_nmi.dead_halt)


class KvmHandOverTidy(KvmHandOver, unittest.TestCase):
    hostile = HAND_OVERS[0]


class KvmHandOverHostileInfo(KvmHandOver, unittest.TestCase):
    hostile = HAND_OVERS[1]


class KvmHandOverHostileZero(KvmHandOver, unittest.TestCase):
    hostile = HAND_OVERS[2]


def file_offset(address, size):
    """Where the `size` bytes the loader places at `address` lie in the
    image's file, or None when they are not all file bytes (.bss)."""
    for segment in IMAGE.loads():
        if segment.vaddr <= address and address + size <= segment.vaddr + segment.filesz:
            return segment.offset + address - segment.vaddr
    return None


def patched_image(writes, path):
    """The image with each of `writes` made in its file, at `path`; None
    when one of them lands outside the file's bytes."""
    data = bytearray(BUILD.image.read_bytes())
    for address, code in writes:
        offset = file_offset(address, len(code))
        if offset is None:
            return None
        data[offset:offset + len(code)] = code
    path.write_bytes(data)
    return path


class KvmFaults(Faults, unittest.TestCase):
    """test_faults' table under the test loader, booted under KVM (and, for
    the comparison, under TCG) side by side before the tests read them.

    A fault whose writes all land in the image's own bytes is booted as an
    image with those bytes written into its file; the one that writes code
    into the kernel's stack (.bss) is injected through QEMU's gdb stub.
    Under a nested KVM the breakpoint's int3 stops the guest before its
    gate with "KVM internal error ... emulation failure" (the host's
    hypervisor cannot run it): that row is skipped there, saying so; on a
    KVM of a real processor it is checked as every other."""
    loader = "test-loader"
    options = {"fixture": minimal_boot_info(), "accel": KVM}

    @classmethod
    def setUpClass(cls):
        skip_without_kvm()
        cls.tmp = tempfile.TemporaryDirectory(prefix="kestrune-kvm-faults-")
        jobs = {}
        for index, (_, writes, _, _, _) in enumerate(FAULTS):
            image = patched_image(writes, Path(cls.tmp.name) / f"fault-{index}.elf")
            for accelerator in (KVM, None):
                request = harness.Request(cls.loader, **{**cls.options, "accel": accelerator})
                jobs[index, accelerator] = (
                    (lambda image=image, request=request: harness.boot(
                        dataclasses.replace(request, image=image)))
                    if image is not None else
                    (lambda writes=writes, request=request: inject.boot(
                        inject.Fault(ENTER_KERNEL, writes), request)))
        cls.boots = side_by_side(jobs, at_once=AT_ONCE)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def booted(self, index, accelerator):
        name = FAULTS[index][0]
        found = self.boots[index, accelerator]
        if (accelerator == KVM and name == b"breakpoint" and accel.nested()
                and getattr(found, "kind", None) == "kvm-internal-error"):
            self.skipTest(f"this nested KVM cannot run the breakpoint's int3: {found}")
        return outcome(self, self.boots, (index, accelerator), name.decode())

    def boot(self, fault):
        return self.booted(next(i for i, row in enumerate(FAULTS) if row[1] == fault.writes), KVM)

    def test_each_stream_is_that_of_tcg(self):
        for index, (name, _, _, eip, _) in enumerate(FAULTS):
            with self.subTest(name.decode(), eip=hex(eip)):
                self.assertEqual(self.booted(index, KVM).console, self.booted(index, None).console)


class KvmGrubBios(unittest.TestCase):
    """The default image as a user boots it, from the build's ISO under
    GRUB BIOS, on the processor itself. Its boot information is read back
    after the halt (the kernel never writes it) where the stream says it
    lies, and replayed."""

    # Where GRUB BIOS places the boot information: past the image, above 1 MiB.
    DUMP = (0x100000, 0x100000)

    def test_its_stream_is_the_replay_of_its_boot_information(self):
        skip_without_kvm()
        result = harness.boot(harness.Request("grub-bios", accel=KVM, dump=self.DUMP))
        walk = parse(result.console)
        start = self.DUMP[0]
        self.assertLessEqual(start, walk.root)
        blob = result.dump[walk.root - start:walk.root - start + walk.total]
        self.assertEqual(len(blob), walk.total)
        self.assertEqual(replayed(blob, walk.root), result.console)
        self.assertTrue(result.after_nmi.dead_halt)


if __name__ == "__main__":
    standalone.main()
