"""The metadata blob that `pirovex index` stores in a FingerprintIndex file.

It records the fingerprint of the library (its kind and options) and, for
every row of the index, the id and the SMILES text that the row was made
from. Layout (all integers unsigned little-endian):

    offset      size    field
    0           8       magic b"PVXLIB02" (format version 2)
    8           4       radius of the fingerprints
    12          4       the fingerprint: bit 0 set for morgan, clear for
                        ecfp4; bit 1 features, bit 2 chirality (morgan
                        only); the other bits 0
    16          8       N, the number of rows
    24          4 * N   byte length of each id, in row order
    24 + 4N     4 * N   byte length of each SMILES, in row order
    24 + 8N     ...     the ids in UTF-8, concatenated in row order
    ...         ...     the SMILES in UTF-8, concatenated in row order

Version 1 (magic b"PVXLIB01") is the same with 0 at offset 12: its libraries
hold ecfp4 fingerprints, and it is still read.

Lengths instead of separators keep every text exact (CSV fields may hold tabs,
quotes or newlines), and the texts of one row are found from the prefix sums
of the lengths without decoding the others. The nbits of the fingerprints are
the index's own.
"""

import struct
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from pirovex._fingerprint_kind import FingerprintKind
from pirovex._native import FingerprintIndex, _encode_library
from pirovex._text_column import TextColumn

MAGIC = b"PVXLIB02"
_MAGICS = (b"PVXLIB01", MAGIC)
_RADIUS_FIELD = "I"
_HEADER = struct.Struct(f"<8s{_RADIUS_FIELD}IQ")
_MORGAN, _FEATURES, _CHIRALITY = 1, 2, 4
# The largest radius the header's field holds.
MAX_RADIUS = 2 ** (8 * struct.calcsize(_RADIUS_FIELD)) - 1


class LibraryMetadataWriter:
    """The blob of a library gathered a chunk of records at a time: each chunk's texts are held as they
    came and encoded once, by finish(), straight into the blob."""

    def __init__(self) -> None:
        self._count = 0
        self._parts: list[tuple[tuple[bytes, npt.NDArray[np.int64]], tuple[bytes, npt.NDArray[np.int64]],
                                npt.NDArray[np.int64]]] = []

    def __len__(self) -> int:
        return self._count

    def add(self, ids: TextColumn, smiles: TextColumn, rows: npt.NDArray[np.int64]) -> None:
        """Appends the library rows of ids[rows] and smiles[rows]."""
        self._parts.append((ids.as_tuple(), smiles.as_tuple(), rows))
        self._count += len(rows)

    def finish(self, kind: FingerprintKind) -> npt.NDArray[np.uint8]:
        """The blob; the writer is empty afterwards."""
        header = _HEADER.pack(MAGIC, kind.radius, _fingerprint_field(kind), self._count)
        blob = _encode_library(header, self._parts)
        self._parts, self._count = [], 0
        return blob


def encode_library_metadata(kind: FingerprintKind, ids: Sequence[str], smiles: Sequence[str]) -> bytes:
    """The blob for a library of len(ids) rows; ids and smiles are in row order."""
    writer = LibraryMetadataWriter()
    writer.add(TextColumn.of(ids), TextColumn.of(smiles), np.arange(len(ids), dtype=np.int64))
    return writer.finish(kind).tobytes()


def _fingerprint_field(kind: FingerprintKind) -> int:
    return ((_MORGAN if kind.name == "morgan" else 0) | (_FEATURES if kind.features else 0)
            | (_CHIRALITY if kind.chirality else 0))


class LibraryMetadata:
    """The library of an index made by `pirovex index`: `fingerprint(nbits)`, `len()` rows, and
    `id(row)` / `smiles(row)`. Only the header is copied out of the index; each text is read from the
    index's memory when asked for, as `index.ids` and `index.smiles` read them."""

    def __init__(self, index: FingerprintIndex) -> None:
        header = index._metadata_head(_HEADER.size)
        if header[:len(MAGIC)] not in _MAGICS:
            raise ValueError("the index holds no library metadata of `pirovex index`")
        if len(header) < _HEADER.size:
            raise ValueError("the library metadata of the index is truncated")
        fields: tuple[bytes, int, int, int] = _HEADER.unpack(header)
        magic, self._radius, self._fingerprint, _ = fields
        if self._fingerprint & ~(_MORGAN | _FEATURES | _CHIRALITY) or (
                self._fingerprint and not self._fingerprint & _MORGAN) or (
                magic != MAGIC and self._fingerprint):
            raise ValueError("the library metadata of the index names an unknown fingerprint")
        # The index checks the lengths against the texts and the row count against its own.
        ids, smiles = index.ids, index.smiles
        assert ids is not None and smiles is not None, "the index and this header disagree on the magic"
        self._ids, self._smiles = ids, smiles

    def __len__(self) -> int:
        return len(self._ids)

    def fingerprint(self, nbits: int) -> FingerprintKind:
        """The fingerprint of the library's rows, which are nbits wide."""
        return FingerprintKind("morgan" if self._fingerprint & _MORGAN else "ecfp4", self._radius, nbits,
                               features=bool(self._fingerprint & _FEATURES),
                               chirality=bool(self._fingerprint & _CHIRALITY))

    def id(self, row: int) -> str:
        return self._ids[row]

    def smiles(self, row: int) -> str:
        return self._smiles[row]
