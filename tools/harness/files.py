"""Reading the files a tool is given: a regular file only, and never more
than a cap that no sensible input of its kind comes near, so that a device,
a FIFO or a huge file is refused in one line instead of read until memory
runs out."""

import errno
import os
import stat
import tempfile


def shown(path):
    """A path as a message prints it: on one line. A control character
    (a newline, a carriage return, an escape...) is written as Python
    writes it in a string (\\n, \\r, \\x1b), and a byte that is no
    character of the file-system encoding as \\xNN; any other path is
    printed as it is."""
    text = os.fsdecode(path)
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else _escaped(c) for c in text)


def _escaped(c):
    if 0xDC80 <= ord(c) <= 0xDCFF:  # a byte that did not decode (surrogateescape)
        return f"\\x{ord(c) - 0xDC00:02x}"
    return repr(c)[1:-1]


def os_reason(e):
    """What an OSError says, without its errno number or a Path's repr."""
    return e.strerror or str(e)


def describe(e):
    """An error as one line of a message: an OSError as FILE: REASON."""
    if isinstance(e, OSError) and e.strerror:
        return f"{shown(e.filename)}: {e.strerror}" if e.filename is not None else e.strerror
    return str(e)


# How far a tool reads a file it is given: what no sensible input of the
# kind comes near.
ELF_LIMIT = 256 << 20
BOOT_INFORMATION_LIMIT = 64 << 20
TEXT_LIMIT = 1 << 20


class FileRefused(ValueError):
    """A file a tool cannot take, with the one line that says why."""


def _size(count):
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if count >= 1 << shift and count % (1 << shift) == 0:
            return f"{count >> shift} {unit}"
    return f"{count} bytes"


def _not_readable(path, e):
    if e.errno == errno.ENOENT:
        return "does not exist"
    if e.errno == errno.ELOOP:
        return "is a loop of symbolic links"
    if e.errno == errno.ENOTDIR:
        return "does not exist (a directory on its path is a file)"
    if e.errno == errno.ENAMETOOLONG:
        return "is a name too long for this system"
    return f"cannot be read: {os_reason(e)}"


def _open_regular(path, named):
    """A descriptor open on the regular file `path`; FileRefused otherwise."""
    try:
        # O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.EISDIR:
            raise FileRefused(f"{named} is a directory") from None
        raise FileRefused(f"{named} {_not_readable(path, e)}") from None
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise FileRefused(f"{named} is a directory" if stat.S_ISDIR(mode)
                          else f"{named} is not a regular file")
    return fd


def check_input(path, what):
    """Refuses (FileRefused) a `path` that is not a readable regular file,
    for a file a tool hands on without reading it."""
    os.close(_open_regular(path, f"{what} {shown(path)}"))


def read_file(path, what, limit):
    """The bytes of the regular file `path`, at most `limit` of them; any
    other file, one too large or one that cannot be read is a FileRefused
    naming it as `what` ("boot information file", "kernel image"...)."""
    named = f"{what} {shown(path)}"
    with os.fdopen(_open_regular(path, named), "rb") as f:
        try:
            data = f.read(limit + 1)
        except OSError as e:
            raise FileRefused(f"cannot read {named}: {os_reason(e)}") from None
    if len(data) > limit:
        raise FileRefused(f"{named} is larger than the {_size(limit)} this tool reads of one")
    return data


def same_file(a, b):
    """Whether `a` and `b` are one file: by device and inode where both exist,
    else by the path each resolves to."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def is_stdout(path):
    """Whether `path` is the file this process's stdout is open on (a file,
    a pipe, a terminal; /dev/stdout names it too), by device and inode."""
    try:
        out, found = os.fstat(1), os.stat(path)
    except (OSError, ValueError):
        return False
    return (out.st_dev, out.st_ino) == (found.st_dev, found.st_ino)


_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"))


def check_whole_output(path, what, inputs=()):
    """Refuses (FileRefused) a `path` that a file made beside it cannot be
    renamed over: one in no directory that exists, one that exists as
    anything but a regular file (the rename would leave a regular file in
    the place of a device, a FIFO or a directory), or one that is one of
    `inputs` ((what, path) pairs), compared by device and inode."""
    named = f"{what} {shown(path)}"
    try:
        found = os.stat(path)
    except OSError as e:
        if e.errno not in (errno.ENOENT, errno.ENOTDIR):
            raise FileRefused(f"{named} {_not_readable(path, e)}") from None
        parent = os.path.dirname(os.fsdecode(path)) or "."
        if not os.path.isdir(parent):
            raise FileRefused(f"{named}: there is no directory {shown(parent)}") from None
        return
    if not stat.S_ISREG(found.st_mode):
        kind = next((name for test, name in _KINDS if test(found.st_mode)), "something else")
        raise FileRefused(f"{named} is {kind}, not a regular file")
    for input_what, other in inputs:
        try:
            theirs = os.stat(other)
        except OSError:
            continue
        if (theirs.st_dev, theirs.st_ino) == (found.st_dev, found.st_ino):
            raise FileRefused(f"{named} is {input_what}: an output must not overwrite an input")


def _umask():
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


def write_whole(path, write):
    """Makes `path` anew, whole or not at all: `write(file)` fills a file of
    its own beside it (a name of mkstemp's, not derived from `path`), which
    is then renamed over `path`, with the mode a new file gets. Check the
    path with check_whole_output first. An OSError leaves `path` as it was
    and no file beside it."""
    directory = os.path.dirname(os.fsdecode(path)) or "."
    fd, partial = tempfile.mkstemp(dir=directory, prefix=".kestrune-", suffix=".partial")
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.chmod(partial, 0o666 & ~_umask())
        os.replace(partial, path)
    except BaseException:
        try:
            os.unlink(partial)
        except OSError:
            pass
        raise
