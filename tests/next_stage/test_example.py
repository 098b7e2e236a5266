"""The example next stage, built as a user builds one: a copy of the
checkout with examples/available_memory/next_stage.cpp in place of
src/next_stage/next_stage.cpp, configured and built in a tree of its own.
Booted under GRUB BIOS, replayed on the host and run under the emulator on
that boot's own boot information, it writes the same stream three times:
the first stage's, then its line between the framebuffer report and the
final stop, with the sum the memory map gives."""

import json
import shutil
import subprocess
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness.buildtree import default_build
from harness.timeouts import scaled
from support import digits
from test_paths import copied_checkout

REPO = Path(__file__).resolve().parents[2]
BUILD = default_build()
EXAMPLE = REPO / "examples" / "available_memory" / "next_stage.cpp"
FINAL = b"[FATAL] kernel unexpectedly exited\n"
MEMORY_AVAILABLE = 1


class AvailableMemoryExample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        copied_checkout(cls, "kestrune-example-")
        # In place of whatever the folder holds: the example alone.
        next_stage = cls.checkout / "src" / "next_stage"
        shutil.rmtree(next_stage)
        next_stage.mkdir()
        shutil.copyfile(EXAMPLE, next_stage / "next_stage.cpp")
        # The user's own images and tools: not the first stage's.
        cls.env["KESTRUNE_FIRST_STAGE"] = "0"
        for step in (["make", "configure", f"BUILD={cls.tree}"],
                     ["cmake", "--build", str(cls.tree), "--target", "boot", "kestrune_replay",
                      "kestrune_emulate"]):
            done = subprocess.run(step, cwd=cls.checkout, env=cls.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
            assert done.returncode == 0, done.stdout.decode(errors="replace")[-3000:]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def tool(self, name, *argv):
        done = subprocess.run([str(self.checkout / "tools" / name), "--build-dir", str(self.tree),
                               "--no-build", *map(str, argv)], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=scaled(180))
        self.assertEqual(done.returncode, 0, f"{name}: {done.stderr.decode(errors='replace')}")
        return done.stdout

    def test_its_line_under_grub_replay_and_the_emulator(self):
        captured = self.top / "boot.bin"
        console = self.top / "console"
        said = self.tool("capture", "--loader", "grub-bios", "-o", captured, "--console", console)
        at = hex(int(said.split(b"at address ")[1].split()[0], 16))
        booted = console.read_bytes()
        replayed = self.tool("replay", "--at", at, captured)
        emulated = self.tool("emulate", "--at", at, captured)
        self.assertEqual(replayed, booted, "replay gives the boot's stream")
        self.assertEqual(emulated, booted, "the emulator gives the boot's stream")

        # The first stage's stream, from the stock next stage on the same
        # boot information, and the sum from replay's own reading of the map.
        stock = subprocess.run([str(BUILD.program("kestrune_replay")), "--at", at, "--json",
                                str(captured)], stdout=subprocess.PIPE, check=True).stdout
        run = json.loads(stock)
        first_stage = "\n".join(run["console"]).encode("latin-1")
        self.assertTrue(first_stage.endswith(FINAL))
        entries = run["record"]["memory_map"]["decoded"]
        available = sum(e["length"] for e in entries if e["type"] == MEMORY_AVAILABLE)
        self.assertGreater(available, 64 << 20, "QEMU's 128 MiB, less what the firmware keeps")
        line = b"[INFO] Available memory in bytes: " + digits(available, 20) + b"\n"
        self.assertEqual(booted, first_stage[:-len(FINAL)] + line + FINAL)


if __name__ == "__main__":
    standalone.main()
