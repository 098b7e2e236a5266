"""Reads the few facts the harness and the image checks need from an ELF
file's bytes: the identity, the entry, the program headers and the symbol
table. Only 32-bit little-endian files are parsed; anything else, and a
file cut short of a loadable segment's bytes, is an ElfError."""

import struct
from dataclasses import dataclass

from . import files

PT_LOAD = 1
PT_DYNAMIC = 2
PT_INTERP = 3
PF_X, PF_W, PF_R = 1, 2, 4

ET_EXEC = 2
EM_386 = 3
SHT_SYMTAB = 2


class ElfError(ValueError):
    pass


@dataclass(frozen=True)
class Segment:
    type: int
    offset: int
    vaddr: int
    paddr: int
    filesz: int
    memsz: int
    flags: int
    align: int

    @property
    def start(self):
        return self.paddr

    @property
    def end(self):
        return self.paddr + self.memsz


@dataclass(frozen=True)
class Section:
    name: str
    type: int
    addr: int
    offset: int
    size: int
    link: int
    entsize: int


@dataclass(frozen=True)
class Symbol:
    name: str
    value: int
    size: int


@dataclass(frozen=True)
class Elf32:
    data: bytes
    type: int
    machine: int
    entry: int
    segments: tuple
    sections: tuple

    def loads(self):
        return [s for s in self.segments if s.type == PT_LOAD]

    def file_bytes(self, address, size):
        """The `size` bytes of the file that a loader places at `address`,
        or None when they do not all lie in one segment's file bytes."""
        for segment in self.loads():
            if segment.vaddr <= address and address + size <= segment.vaddr + segment.filesz:
                start = segment.offset + address - segment.vaddr
                return self.data[start:start + size]
        return None

    def symbols(self):
        """Every entry of the symbol tables, in file order, as Symbol
        records."""
        for section in self.sections:
            if section.type != SHT_SYMTAB or section.entsize != 16:
                continue
            strtab = self.sections[section.link]
            for at in range(section.offset, section.offset + section.size, 16):
                st_name, st_value, st_size = struct.unpack_from("<III", self.data, at)
                yield Symbol(_string(self.data, strtab.offset + st_name), st_value, st_size)

    def symbol(self, name):
        """The value of the symbol `name`, or None when there is none."""
        return next((s.value for s in self.symbols() if s.name == name), None)


def _string(data, offset):
    end = data.find(b"\0", offset)
    return data[offset:end if end >= 0 else len(data)].decode("latin-1")


def parse(data):
    """Parses a 32-bit little-endian ELF file; ElfError on anything else."""
    data = bytes(data)
    if len(data) < 52 or data[:4] != b"\x7fELF":
        raise ElfError("no ELF identification")
    if data[4] != 1:
        raise ElfError(f"ELF class {data[4]}, not 1 (32-bit)")
    if data[5] != 1:
        raise ElfError(f"ELF data encoding {data[5]}, not 1 (little-endian)")
    (e_type, e_machine, _version, e_entry, e_phoff, e_shoff, _flags, _ehsize,
     e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from(
        "<HHIIIIIHHHHHH", data, 16)
    if e_phnum and (e_phentsize != 32 or e_phoff + 32 * e_phnum > len(data)):
        raise ElfError("program headers lie outside the file")
    segments = tuple(Segment(*struct.unpack_from("<8I", data, e_phoff + 32 * i))
                     for i in range(e_phnum))
    for s in segments:
        # As tools/emulate reads an image: a loader copies these bytes, so a
        # file cut short of them is no image.
        if s.type == PT_LOAD and s.memsz and (s.filesz > s.memsz or s.offset > len(data)
                                              or s.filesz > len(data) - s.offset):
            raise ElfError("a loadable segment's bytes lie outside the file")
    sections = ()
    if e_shnum and e_shentsize == 40 and e_shoff + 40 * e_shnum <= len(data):
        raw = [struct.unpack_from("<10I", data, e_shoff + 40 * i) for i in range(e_shnum)]
        names = raw[e_shstrndx][4] if e_shstrndx < e_shnum else None
        sections = tuple(
            Section(_string(data, names + r[0]) if names is not None else "",
                    r[1], r[3], r[4], r[5], r[6], r[9])
            for r in raw)
    return Elf32(data, e_type, e_machine, e_entry, segments, sections)


def read(path, what="ELF file"):
    """Parses the file `path`: a files.FileRefused (naming it as `what`) when
    it is no regular file or larger than any image, else as parse()."""
    return parse(files.read_file(path, what, files.ELF_LIMIT))
