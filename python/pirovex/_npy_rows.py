"""Writing a 2-D .npy file row block by row block, without holding it whole.

The header (format version 1.0) has a fixed size with room for any row
count: it is written first for zero rows and again by `close()` with the
final count.
"""

import os
import struct
from types import TracebackType
from typing import Self

import numpy as np
import numpy.typing as npt

_MAGIC = b"\x93NUMPY\x01\x00"
# A multiple of 64, as the format asks, and long enough for 20-digit dimensions.
_HEADER_BYTES = 128


class NpyRowWriter:
    def __init__(self, path: str | os.PathLike[str], columns: int, dtype: npt.DTypeLike) -> None:
        self._dtype = np.dtype(dtype)
        self._columns = columns
        self._rows = 0
        self._file = open(path, "wb")
        self._file.write(self._header())

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def write(self, rows: npt.NDArray[np.generic]) -> None:
        if rows.ndim != 2 or rows.shape[1] != self._columns:
            raise ValueError(f"rows of shape {rows.shape} for a file of {self._columns} columns")
        self._file.write(np.ascontiguousarray(rows, dtype=self._dtype).data)
        self._rows += rows.shape[0]

    def close(self) -> None:
        if self._file.closed:
            return
        self._file.seek(0)
        self._file.write(self._header())
        self._file.close()

    def _header(self) -> bytes:
        description = (f"{{'descr': {self._dtype.str!r}, 'fortran_order': False, "
                       f"'shape': ({self._rows}, {self._columns}), }}")
        text = description.ljust(_HEADER_BYTES - len(_MAGIC) - 2 - 1) + "\n"
        return _MAGIC + struct.pack("<H", len(text)) + text.encode("latin1")
