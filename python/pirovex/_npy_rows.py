"""Writing a 2-D .npy file row block by row block, without holding it whole.

The header is written first for zero rows; NumPy pads it so that the row
count can grow in place, and `close()` writes it again with the final count.
"""

import os
from types import TracebackType
from typing import Self

import numpy as np
import numpy.typing as npt


class NpyRowWriter:
    def __init__(self, path: str | os.PathLike[str], columns: int, dtype: npt.DTypeLike) -> None:
        self._dtype = np.dtype(dtype)
        self._columns = columns
        self._rows = 0
        self._file = open(path, "wb")
        self._header_size = self._write_header()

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
        if self._write_header() != self._header_size:
            raise RuntimeError("the .npy header changed size when its row count was set")
        self._file.close()

    def _write_header(self) -> int:
        header = {"descr": np.lib.format.dtype_to_descr(self._dtype), "fortran_order": False,
                  "shape": (self._rows, self._columns)}
        np.lib.format.write_array_header_1_0(self._file, header)
        return self._file.tell()
