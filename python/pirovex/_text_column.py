"""Texts as one block of UTF-8 and the end of each: how the command line's
records travel from the splitter to the fingerprints and the library
metadata without becoming a str each on the way. The native functions take
a column as the tuple (data, ends)."""

import dataclasses
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from pirovex._native import _decode_texts


@dataclasses.dataclass(frozen=True, slots=True)
class TextColumn:
    """Text i is data[ends[i - 1]:ends[i]] in UTF-8, ends[-1] being 0."""

    data: bytes
    ends: npt.NDArray[np.int64]

    def __len__(self) -> int:
        return len(self.ends)

    def as_tuple(self) -> tuple[bytes, npt.NDArray[np.int64]]:
        """The column as the native functions take it."""
        return self.data, self.ends

    def strings(self) -> list[str]:
        return _decode_texts(self.as_tuple())

    @classmethod
    def of(cls, strings: Sequence[str]) -> "TextColumn":
        encoded = [text.encode() for text in strings]
        return cls(b"".join(encoded), np.cumsum([len(text) for text in encoded], dtype=np.int64))
