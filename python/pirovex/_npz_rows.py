"""Writing fingerprint rows with the id and SMILES of each row to an .npz,
without holding them whole.

The archive's arrays, all readable by `numpy.load(path, allow_pickle=False)`:

    fingerprints    uint8 (N, W)  the rows
    parsed          bool (N,)     whether the record's SMILES read (else its row is zeros)
    ids_utf8        uint8         the ids in UTF-8, concatenated in row order
    ids_offsets     int64 (N + 1,)  row i's id is ids_utf8[ids_offsets[i]:ids_offsets[i + 1]]
    smiles_utf8     uint8         the SMILES, likewise
    smiles_offsets  int64 (N + 1,)
    fingerprint     str ()        what the rows hold, e.g. "morgan radius=2 nbits=2048 packed"

Texts go in as bytes with offsets rather than as a fixed-width string array,
whose width would be that of the longest text for every row.

A zip member has to be written whole, its .npy header, which holds the row
count, first; so each array is streamed to a temporary file while the rows come
and copied into the archive when the `with` block ends without an exception.
"""

import contextlib
import shutil
import tempfile
import zipfile
from collections.abc import Sequence
from types import TracebackType
from typing import BinaryIO, Self

import numpy as np
import numpy.typing as npt

from pirovex._npy_rows import NpyRowWriter


class _Spool:
    """One array of the archive, in a temporary file until it is copied in."""

    def __init__(self, opened: contextlib.ExitStack, columns: int | None, dtype: npt.DTypeLike) -> None:
        self.file: BinaryIO = opened.enter_context(tempfile.TemporaryFile())
        self.writer = NpyRowWriter(self.file, columns, dtype)


class _Texts:
    """Texts as the bytes and offsets arrays of the archive."""

    def __init__(self, opened: contextlib.ExitStack) -> None:
        self.utf8 = _Spool(opened, None, np.uint8)
        self.offsets = _Spool(opened, None, np.int64)
        self._end = 0
        self.offsets.writer.write(np.zeros(1, np.int64))

    def write(self, texts: Sequence[str]) -> None:
        encoded = [text.encode("utf-8") for text in texts]
        lengths = np.fromiter(map(len, encoded), dtype=np.int64, count=len(encoded))
        self.utf8.writer.write(np.frombuffer(b"".join(encoded), np.uint8))
        self.offsets.writer.write(self._end + np.cumsum(lengths))
        self._end += int(lengths.sum())


class NpzRowWriter:
    """An uncompressed archive written into `file`, which need not seek, by way of temporary
    files in the system's folder for them (TMPDIR); `description` says what the rows hold."""

    def __init__(self, file: BinaryIO, columns: int, description: str) -> None:
        self._file = file
        self._description = description
        with contextlib.ExitStack() as opened:
            self._rows = _Spool(opened, columns, np.uint8)
            self._parsed = _Spool(opened, None, np.bool_)
            self._ids = _Texts(opened)
            self._smiles = _Texts(opened)
            self._exits = opened.pop_all()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        with self._exits:
            if kind is None:
                self._finish()

    def write(self, rows: npt.NDArray[np.uint8], parsed: npt.NDArray[np.bool_], ids: Sequence[str],
              smiles: Sequence[str]) -> None:
        """Appends rows with whether each parsed, its id and its SMILES."""
        if not rows.shape[0] == parsed.shape[0] == len(ids) == len(smiles):
            raise ValueError(f"{rows.shape[0]} rows, {parsed.shape[0]} verdicts, {len(ids)} ids and "
                             f"{len(smiles)} SMILES")
        self._rows.writer.write(rows)
        self._parsed.writer.write(parsed)
        self._ids.write(ids)
        self._smiles.write(smiles)

    def _finish(self) -> None:
        """Writes the archive of the rows written so far."""
        arrays = {"fingerprints": self._rows, "parsed": self._parsed,
                  "ids_utf8": self._ids.utf8, "ids_offsets": self._ids.offsets,
                  "smiles_utf8": self._smiles.utf8, "smiles_offsets": self._smiles.offsets}
        with zipfile.ZipFile(self._file, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
            for name, spool in arrays.items():
                spool.writer.finish()
                spool.file.seek(0)
                with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                    shutil.copyfileobj(spool.file, member)
            with archive.open("fingerprint.npy", "w") as member:
                np.save(member, np.array(self._description), allow_pickle=False)
