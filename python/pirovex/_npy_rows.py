"""Writing a 1-D or 2-D .npy file block by block, without holding it whole.

The header (format version 1.0) has a fixed size with room for any row
count. Its place is left blank until `finish()` writes it with the final
count, so a file that was not finished is no .npy file at all rather than one
that reads as complete.
"""

import struct
from typing import BinaryIO

import numpy as np
import numpy.typing as npt

_MAGIC = b"\x93NUMPY\x01\x00"
# A multiple of 64, as the format asks, and long enough for 20-digit dimensions.
_HEADER_BYTES = 128


class NpyRowWriter:
    """Rows written into `file`, a new seekable file, from its start; `columns`
    None makes a 1-D array, whose rows are its elements."""

    def __init__(self, file: BinaryIO, columns: int | None, dtype: npt.DTypeLike) -> None:
        self._dtype = np.dtype(dtype)
        self._columns = columns
        self._rows = 0
        self._file = file
        self._file.write(bytes(_HEADER_BYTES))

    def write(self, rows: npt.NDArray[np.generic]) -> None:
        shape = (rows.shape[0],) if self._columns is None else (rows.shape[0], self._columns)
        if rows.shape != shape:
            raise ValueError(f"rows of shape {rows.shape} for a file of shape {self._shape()}")
        self._file.write(np.ascontiguousarray(rows, dtype=self._dtype).data)
        self._rows += rows.shape[0]

    def finish(self) -> None:
        """Writes the header for the rows written so far."""
        self._file.seek(0)
        self._file.write(self._header())

    def _shape(self) -> str:
        return f"({self._rows},)" if self._columns is None else f"({self._rows}, {self._columns})"

    def _header(self) -> bytes:
        description = (f"{{'descr': {self._dtype.str!r}, 'fortran_order': False, "
                       f"'shape': {self._shape()}, }}")
        text = description.ljust(_HEADER_BYTES - len(_MAGIC) - 2 - 1) + "\n"
        return _MAGIC + struct.pack("<H", len(text)) + text.encode("latin1")
