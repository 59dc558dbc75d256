"""Writing fingerprint rows with the id and SMILES of each row to a Parquet
file, a row group per block of rows, with pyarrow (an optional dependency).

Columns: `id` and `smiles` (strings), `parsed` (bool: whether the record's
SMILES read, else its fingerprint is zeros) and `fingerprint` (fixed-size
binary, the bits packed 8 to a byte as numpy.packbits packs them). The schema
metadata `pirovex.fingerprint` says what the rows hold, as in an .npz.
"""

import contextlib
from collections.abc import Sequence
from types import TracebackType
from typing import BinaryIO, Self

import numpy as np
import numpy.typing as npt
# pyarrow has no type information, and may be missing where types are checked.
import pyarrow as pa  # type: ignore[import-untyped,import-not-found,unused-ignore]
import pyarrow.parquet as pq  # type: ignore[import-untyped,import-not-found,unused-ignore]

DESCRIPTION_KEY = b"pirovex.fingerprint"


class ParquetRowWriter:
    """A file written into `file`, which need not seek, of packed rows `width` bytes wide."""

    def __init__(self, file: BinaryIO, width: int, description: str) -> None:
        self._width = width
        self._schema = pa.schema(
            [("id", pa.string()), ("smiles", pa.string()), ("parsed", pa.bool_()),
             ("fingerprint", pa.binary(width))], metadata={DESCRIPTION_KEY: description.encode("utf-8")})
        self._writer = pq.ParquetWriter(file, self._schema)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        # Closing writes the footer. After an error the file is thrown away, and only
        # that error is told; left open, the writer would close itself later.
        if kind is None:
            self._writer.close()
            return
        with contextlib.suppress(Exception):
            self._writer.close()

    def write(self, rows: npt.NDArray[np.uint8], parsed: npt.NDArray[np.bool_], ids: Sequence[str],
              smiles: Sequence[str]) -> None:
        """Appends packed rows with whether each parsed, its id and its SMILES."""
        rows = np.ascontiguousarray(rows, np.uint8)
        fingerprints = pa.FixedSizeBinaryArray.from_buffers(
            pa.binary(self._width), rows.shape[0], [None, pa.py_buffer(rows)])
        self._writer.write_batch(pa.record_batch(
            [pa.array(ids, pa.string()), pa.array(smiles, pa.string()), pa.array(parsed), fingerprints],
            schema=self._schema))
