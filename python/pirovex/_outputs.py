"""Where the command line's outputs go: `-` names standard output, any other
name a file that appears complete or not at all (see _replacing_file).

Writers that seek back (a .npy header written last) get a temporary file
wherever the output itself cannot seek, standard output or a pipe, and it is
copied there once the writer is done, so that what arrives is whole.
"""

import contextlib
import shutil
import sys
import tempfile
from collections.abc import Iterator
from typing import BinaryIO, TextIO

from pirovex._replacing_file import replacing_binary, replacing_text

STANDARD_OUTPUT = "-"


@contextlib.contextmanager
def text_output(target: str) -> Iterator[TextIO]:
    if target != STANDARD_OUTPUT:
        with replacing_text(target) as file:
            yield file
        return
    yield sys.stdout
    sys.stdout.flush()


@contextlib.contextmanager
def binary_output(target: str) -> Iterator[BinaryIO]:
    if target != STANDARD_OUTPUT:
        with replacing_binary(target) as file:
            yield file
        return
    # Text written before must not come after the bytes.
    sys.stdout.flush()
    yield sys.stdout.buffer
    sys.stdout.buffer.flush()


@contextlib.contextmanager
def seekable_output(target: str) -> Iterator[BinaryIO]:
    with binary_output(target) as file:
        # Standard output may be a file already written to, which seeking back would overwrite.
        if target != STANDARD_OUTPUT and file.seekable():
            yield file
            return
        with tempfile.TemporaryFile() as spool:
            yield spool
            spool.seek(0)
            shutil.copyfileobj(spool, file)
