"""Output files that are either complete or absent.

An output is written under a new name beside its target, `TARGET.partial-PID-N`
(the name `FingerprintIndex.save` uses too), and renamed over the target only
once all of it is written and on disk. On any other way out, an exception or a
signal handler's included, that file is removed and the target stays as it was.
"""

import contextlib
import itertools
import os
import stat
from collections.abc import Callable, Iterator
from typing import IO, Any, BinaryIO, TextIO, TypeVar

File = TypeVar("File", bound=IO[Any])

_made = itertools.count()


def replacing_text(target: str) -> contextlib.AbstractContextManager[TextIO]:
    """A UTF-8 text file that replaces `target` when the `with` block ends without an exception."""
    return _replacing(target, lambda descriptor: open(descriptor, "w", encoding="utf-8", newline=""))


def replacing_binary(target: str) -> contextlib.AbstractContextManager[BinaryIO]:
    """A binary file that replaces `target` when the `with` block ends without an exception."""
    return _replacing(target, lambda descriptor: open(descriptor, "wb"))


@contextlib.contextmanager
def _replacing(target: str, opener: Callable[[int], File]) -> Iterator[File]:
    try:
        kind = os.stat(target).st_mode
    except FileNotFoundError:
        kind = stat.S_IFREG
    if not stat.S_ISREG(kind):
        # A device or a pipe such as /dev/stdout cannot be replaced, only written
        # (and a folder fails here as it should).
        file = opener(os.open(target, os.O_WRONLY | os.O_CLOEXEC))
        with file:
            yield file
        return
    temporary, descriptor = _create_beside(target)
    try:
        file = opener(descriptor)
        try:
            yield file
            file.flush()
            os.fsync(file.fileno())
        except BaseException:
            # Closing flushes what is buffered, which may fail again; the first error is the one to tell.
            with contextlib.suppress(OSError):
                file.close()
            raise
        file.close()
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    _sync_folder(target)


def _create_beside(target: str) -> tuple[str, int]:
    """A new file beside `target`, created with the mode `open(target, "w")` would give it."""
    while True:
        temporary = f"{target}.partial-{os.getpid()}-{next(_made)}"
        try:
            return temporary, os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        except OSError as error:
            # Told with the name that was asked for.
            raise OSError(error.errno, error.strerror, target) from None


def _sync_folder(target: str) -> None:
    """Puts the rename on disk."""
    folder = os.open(os.path.dirname(target) or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)
