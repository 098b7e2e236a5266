"""The boot informations captured from real loaders in tests/fixtures, as
their manifest, tests/fixtures/fixtures.json, names them: each capture's
boot information (.bin), the address its loader placed it at, the magic
the loader handed over, the loader, machine and image of that boot, and
the console (.console) and screendump (.png) of that same boot where there
are any. Every number a test, the benchmark or the unit tests' generated
header (cmake/fixture_header.py) uses for a capture is read from there;
tests/fixtures/README.md says how each was made, for people.

    from harness import fixtures
    bios = fixtures.get("grub-bios")
    bios.address, bios.blob(), bios.console

The manifest is read strictly: a field missing, unknown, given twice or of
the wrong form, or a file it names that is not a regular file beside it,
is a ManifestError whose one line says which."""

import json
import os
import re
import stat
from dataclasses import dataclass
from functools import lru_cache
from pathlib import Path
from typing import Optional

from .buildtree import REPO
from .files import TEXT_LIMIT, FileRefused, read_file
from .loaders import LOADERS
from .request import MACHINES

MANIFEST = REPO / "tests" / "fixtures" / "fixtures.json"

# The images a capture may come from: the kernel's builds, and the probe
# (tests/fixtures/probe), which only asks for a framebuffer and halts.
IMAGES = ("default", "serial", "screen", "probe")
FIELDS = ("bin", "address", "magic", "loader", "machine", "image", "console", "screen")
# What each file field's name ends in; None where the field may be null.
FILES = {"bin": ".bin", "console": ".console", "screen": ".png"}
NAME = re.compile(r"[a-z0-9]+(?:[-_][a-z0-9]+)*\Z")
NUMBER = re.compile(r"0x[0-9a-f]{1,8}\Z")
BOUNDARY = 8  # a boot information starts on an 8-byte boundary


class ManifestError(ValueError):
    """What is wrong with a manifest, in one line."""


@dataclass(frozen=True)
class Capture:
    name: str
    bin: Path
    address: int
    magic: int
    loader: str
    machine: str
    image: str
    console: Optional[Path]  # the debug console of the same boot, if it has one
    screen: Optional[Path]   # QEMU's screendump of it at the stop, if it has one

    def blob(self):
        return self.bin.read_bytes()


def _no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ManifestError(f"{key!r} is given twice")
        seen[key] = value
    return seen


def _text(capture, field, value):
    if not isinstance(value, str) or not value:
        raise ManifestError(f"capture {capture}: {field} is not a non-empty string")
    return value


def _number(capture, field, value):
    if not isinstance(value, str) or not NUMBER.match(value):
        raise ManifestError(f"capture {capture}: {field} {json.dumps(value)} is not a 32-bit "
                            "number in lower-case hex, 0x...")
    return int(value, 16)


def _one_of(capture, field, value, known):
    if value not in known:
        raise ManifestError(f"capture {capture}: {field} {json.dumps(value)} is none of "
                            + ", ".join(known))
    return value


def _file(directory, capture, field, value):
    if value is None and field != "bin":
        return None
    name = _text(capture, field, value)
    if "/" in name or name.startswith(".") or not name.endswith(FILES[field]):
        raise ManifestError(f"capture {capture}: {field} {json.dumps(name)} is not the name of a "
                            f"{FILES[field]} file beside the manifest")
    path = directory / name
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        raise ManifestError(f"capture {capture}: {field} {name}: {e.strerror}") from None
    if not stat.S_ISREG(mode):
        raise ManifestError(f"capture {capture}: {field} {name} is not a regular file")
    return path


def _capture(directory, name, fields):
    if not NAME.match(name):
        raise ManifestError(f"capture name {json.dumps(name)} is not lower-case words of letters "
                            "and digits joined by - or _")
    if not isinstance(fields, dict):
        raise ManifestError(f"capture {name} is not an object")
    missing = [f for f in FIELDS if f not in fields]
    unknown = [f for f in fields if f not in FIELDS]
    if missing or unknown:
        raise ManifestError(f"capture {name}: " + "; ".join(
            part for part in (missing and "no " + ", ".join(missing),
                              unknown and "unknown " + ", ".join(unknown)) if part))
    address = _number(name, "address", fields["address"])
    if address % BOUNDARY:
        raise ManifestError(f"capture {name}: address {fields['address']} is not on an "
                            f"{BOUNDARY}-byte boundary")
    return Capture(
        name=name,
        bin=_file(directory, name, "bin", fields["bin"]),
        address=address,
        magic=_number(name, "magic", fields["magic"]),
        loader=_one_of(name, "loader", fields["loader"], list(LOADERS)),
        machine=_one_of(name, "machine", fields["machine"], MACHINES),
        image=_one_of(name, "image", fields["image"], IMAGES),
        console=_file(directory, name, "console", fields["console"]),
        screen=_file(directory, name, "screen", fields["screen"]))


def load(path=MANIFEST):
    """{name: Capture} of the manifest at `path`, in its order."""
    path = Path(path)
    try:
        text = read_file(path, "manifest", TEXT_LIMIT).decode("utf-8")
        document = json.loads(text, object_pairs_hook=_no_duplicates)
    except FileRefused as e:
        raise ManifestError(str(e)) from None
    except UnicodeDecodeError:
        raise ManifestError("it is not UTF-8 text") from None
    except json.JSONDecodeError as e:
        raise ManifestError(f"not JSON: {e.msg} at line {e.lineno} column {e.colno}") from None
    if not isinstance(document, dict) or not document:
        raise ManifestError("it is not an object of captures by name")
    captures = {name: _capture(path.parent, name, fields) for name, fields in document.items()}
    for field in FILES:
        named = [getattr(c, field).name for c in captures.values() if getattr(c, field)]
        twice = sorted({n for n in named if named.count(n) > 1})
        if twice:
            raise ManifestError(f"{field} {twice[0]} belongs to more than one capture")
    return captures


@lru_cache(maxsize=None)
def _captures():
    return load()


def captures():
    """Every capture of tests/fixtures, in the manifest's order."""
    return list(_captures().values())


def get(name):
    try:
        return _captures()[name]
    except KeyError:
        raise KeyError(f"no capture {name!r} in {MANIFEST}") from None
