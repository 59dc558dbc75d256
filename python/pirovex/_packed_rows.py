"""Packed fingerprint rows gathered a batch at a time for an index, laid out
as the index packs rows: little bit order, each row padded with zeros to whole
64-bit words, so that the index reads them in place."""

import numpy as np
import numpy.typing as npt


class PackedRows:
    """Packed fingerprint rows gathered in one array that grows in place, so that they are never
    held twice: a large array is reallocated by remapping its pages, not by copying them."""

    def __init__(self, nbits: int) -> None:
        self._rows = np.zeros((0, 8 * -(-nbits // 64)), np.uint8)
        self._count = 0

    def append(self, packed: npt.NDArray[np.uint8]) -> None:
        """Adds rows packed in this layout (FingerprintKind.index_rows makes them)."""
        end = self._count + packed.shape[0]
        if end > self._rows.shape[0]:
            # A quarter more each time: little room unused, few reallocations.
            self._rows.resize((max(end, self._rows.shape[0] * 5 // 4), self._rows.shape[1]), refcheck=False)
        self._rows[self._count:end] = packed
        self._count = end

    def finish(self) -> npt.NDArray[np.uint8]:
        """The rows; the object is empty afterwards."""
        rows, self._rows = self._rows, np.zeros((0, self._rows.shape[1]), np.uint8)
        rows.resize((self._count, rows.shape[1]), refcheck=False)
        self._count = 0
        return rows
