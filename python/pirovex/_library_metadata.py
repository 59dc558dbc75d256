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

MAGIC = b"PVXLIB02"
_MAGICS = (b"PVXLIB01", MAGIC)
_RADIUS_FIELD = "I"
_HEADER = struct.Struct(f"<8s{_RADIUS_FIELD}IQ")
_MORGAN, _FEATURES, _CHIRALITY = 1, 2, 4
# The largest radius the header's field holds.
MAX_RADIUS = 2 ** (8 * struct.calcsize(_RADIUS_FIELD)) - 1
_LENGTH = np.dtype("<u4")


def encode_library_metadata(kind: FingerprintKind, ids: Sequence[str], smiles: Sequence[str]) -> bytes:
    """The blob for a library of len(ids) rows; ids and smiles are in row order."""
    if len(ids) != len(smiles):
        raise ValueError(f"{len(ids)} ids for {len(smiles)} SMILES")
    encoded_ids = [text.encode("utf-8") for text in ids]
    encoded_smiles = [text.encode("utf-8") for text in smiles]
    id_lengths = np.fromiter(map(len, encoded_ids), dtype=_LENGTH, count=len(encoded_ids))
    smiles_lengths = np.fromiter(map(len, encoded_smiles), dtype=_LENGTH, count=len(encoded_smiles))
    return b"".join([
        _HEADER.pack(MAGIC, kind.radius, _fingerprint_field(kind), len(ids)),
        id_lengths.tobytes(),
        smiles_lengths.tobytes(),
        *encoded_ids,
        *encoded_smiles,
    ])


def _fingerprint_field(kind: FingerprintKind) -> int:
    return ((_MORGAN if kind.name == "morgan" else 0) | (_FEATURES if kind.features else 0)
            | (_CHIRALITY if kind.chirality else 0))


class LibraryMetadata:
    """A decoded blob: `fingerprint(nbits)`, `len()` rows, and `id(row)` / `smiles(row)`."""

    def __init__(self, blob: bytes) -> None:
        if len(blob) < _HEADER.size or blob[:len(MAGIC)] not in _MAGICS:
            raise ValueError("the index holds no library metadata of `pirovex index`")
        fields: tuple[bytes, int, int, int] = _HEADER.unpack_from(blob)
        magic, self._radius, self._fingerprint, count = fields
        if self._fingerprint & ~(_MORGAN | _FEATURES | _CHIRALITY) or (
                self._fingerprint and not self._fingerprint & _MORGAN) or (
                magic != MAGIC and self._fingerprint):
            raise ValueError("the library metadata of the index names an unknown fingerprint")
        if len(blob) < _HEADER.size + 8 * count:
            raise ValueError("the library metadata of the index is truncated")
        lengths = np.frombuffer(blob, dtype=_LENGTH, count=2 * count, offset=_HEADER.size)
        self._ends: npt.NDArray[np.int64] = np.cumsum(lengths, dtype=np.int64)
        self._text_start = _HEADER.size + 8 * count
        self._count = count
        if self._text_start + (int(self._ends[-1]) if count else 0) != len(blob):
            raise ValueError("the library metadata of the index is inconsistent")
        self._blob = blob

    def __len__(self) -> int:
        return self._count

    def fingerprint(self, nbits: int) -> FingerprintKind:
        """The fingerprint of the library's rows, which are nbits wide."""
        return FingerprintKind("morgan" if self._fingerprint & _MORGAN else "ecfp4", self._radius, nbits,
                               features=bool(self._fingerprint & _FEATURES),
                               chirality=bool(self._fingerprint & _CHIRALITY))

    def id(self, row: int) -> str:
        return self._text(row)

    def smiles(self, row: int) -> str:
        return self._text(self._count + row)

    def _text(self, slot: int) -> str:
        end = int(self._ends[slot])
        start = int(self._ends[slot - 1]) if slot else 0
        return self._blob[self._text_start + start:self._text_start + end].decode("utf-8")
