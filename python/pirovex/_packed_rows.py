"""Packed fingerprint rows gathered a batch at a time for an index, laid out
as the index packs rows: little bit order, each row padded with zeros to whole
64-bit words, so that the index reads them in place."""

import numpy as np
import numpy.typing as npt


class PackedRows:
    """Packed fingerprint rows gathered as the batches that made them, never copied: the index reads
    them in place, a segment after another."""

    def __init__(self) -> None:
        self._segments: list[npt.NDArray[np.uint8]] = []

    def append(self, packed: npt.NDArray[np.uint8]) -> None:
        """Adds (n, 8 * ceil(nbits / 64)) rows packed in this layout (FingerprintKind.index_rows makes them)."""
        self._segments.append(packed)

    def finish(self) -> list[npt.NDArray[np.uint8]]:
        """The segments of rows, in order, as FingerprintIndex._from_words takes them; the object is
        empty afterwards."""
        segments, self._segments = self._segments, []
        return segments
