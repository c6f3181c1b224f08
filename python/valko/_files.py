"""Opening files a user names: regular files only, and OS failures as valko errors."""

from __future__ import annotations

import errno
import os
import stat
from typing import BinaryIO

from ._core import FileError, FileNotFoundError, IsADirectoryError, NotADirectoryError, PermissionError


def file_error(e: OSError, path: str) -> FileError:
    """``e`` as the valko.FileError subclass for its errno (also the built-in class)."""
    cls = {errno.ENOENT: FileNotFoundError, errno.EACCES: PermissionError, errno.EPERM: PermissionError,
           errno.EISDIR: IsADirectoryError, errno.ENOTDIR: NotADirectoryError}.get(e.errno or 0, FileError)
    return cls(e.errno, e.strerror, path)


def _kind(mode: int) -> str:
    for test, name in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "not a regular file"


def open_regular(path: str) -> BinaryIO:
    """``path`` open for reading when it is a regular file. Anything else is refused without
    being opened (opening some devices alone has effects, a FIFO waits for a writer,
    /dev/zero never ends), and checked again once open, without blocking."""
    try:
        mode = os.stat(path).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise FileError(f"{path}: not a regular file ({_kind(mode)})")
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except FileError:
        raise
    except OSError as e:
        raise file_error(e, path) from None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise FileError(f"{path}: not a regular file ({_kind(mode)})")
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_regular(path: str, limit: int) -> bytes:
    """The whole of a regular file of at most ``limit`` bytes (by its size when opened;
    bytes written meanwhile are not read)."""
    with open_regular(path) as f:
        size = os.fstat(f.fileno()).st_size
        if size > limit:
            raise FileError(errno.EFBIG, f"larger than the limit of {limit} bytes", path)
        try:
            return f.read(size)
        except OSError as e:
            raise file_error(e, path) from None
