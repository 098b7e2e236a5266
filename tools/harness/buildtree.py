"""The build tree: where it keeps the artefacts the loaders boot, and which
tree a tool uses when it is not told (KESTRUNE_BUILD, else build/)."""

import os
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


@dataclass(frozen=True)
class Build:
    """Where one build tree keeps the artefacts the loaders boot."""
    dir: Path

    @property
    def image(self):
        return self.dir / "kestrune.elf"

    @property
    def iso(self):
        return self.dir / "kestrune.iso"

    @property
    def test_loader(self):
        return self.dir / "test-loader.elf"


def default_build():
    # An empty KESTRUNE_BUILD is unset, as the shell wrappers read it.
    return Build(Path(os.environ.get("KESTRUNE_BUILD") or REPO / "build").resolve())
