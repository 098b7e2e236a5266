"""The build tree: where it keeps the artefacts the loaders boot, and which
tree a tool uses when it is not told (KESTRUNE_BUILD, else build/).

Each image directory of a tree (the tree itself, serial/, screen/, pc/)
holds the shipped image, built with the user's next stage, and in its
first-stage/ the first stage alone, built with the stock next stage that
does nothing. A tool runs the first stage's when asked to (--first-stage,
or KESTRUNE_FIRST_STAGE=1, which CTest sets for every test)."""

import os
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

FIRST_STAGE = "first-stage"


class BuildTreeError(ValueError):
    """A setting that names no build tree or stage, in one line."""


def first_stage_from_environment():
    """Whether KESTRUNE_FIRST_STAGE asks for the first stage alone: "1" is
    yes; unset, empty or "0" no; anything else is refused."""
    value = os.environ.get("KESTRUNE_FIRST_STAGE", "")
    if value not in ("", "0", "1"):
        raise BuildTreeError(f"KESTRUNE_FIRST_STAGE is {value!r}: set it to 1 (the first stage "
                             "alone) or 0, or leave it unset")
    return value == "1"


@dataclass(frozen=True)
class Build:
    """Where one build tree (or one image directory of it) keeps the
    artefacts the loaders boot: the shipped ones, or the first stage's."""
    dir: Path
    first_stage: bool = field(default_factory=first_stage_from_environment)

    @property
    def images(self):
        return self.dir / FIRST_STAGE if self.first_stage else self.dir

    @property
    def image(self):
        return self.images / "kestrune.elf"

    @property
    def iso(self):
        return self.images / "kestrune.iso"

    @property
    def test_loader(self):
        return self.dir / "test-loader.elf"

    def program(self, name):
        """One of the tree's host programs (tools/replay's, tools/emulate's),
        or its first-stage twin."""
        programs = self.dir / "tools" / "programs"
        return programs / FIRST_STAGE / name if self.first_stage else programs / name


def default_build():
    # An empty KESTRUNE_BUILD is unset, as the shell wrappers read it.
    return Build(Path(os.environ.get("KESTRUNE_BUILD") or REPO / "build").resolve())
