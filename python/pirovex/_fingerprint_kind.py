"""Which fingerprint a library holds: `morgan` (the faithful reading, the
default of new files) or `ecfp4` (`_pirovex`'s documented rules), with its
options, and how to make its rows and tell which texts it reads (both from one
reading with rows_and_valid(), as reading is most of a morgan row's cost, or
index_rows() for the packed rows an index holds)."""

import dataclasses
from collections.abc import Sequence
from typing import Literal

import numpy as np
import numpy.typing as npt

from _pirovex import ecfp4_batch
from pirovex._native import _index_rows, _morgan_and_valid, morgan, valid_smiles
from pirovex._text_column import TextColumn

FingerprintName = Literal["morgan", "ecfp4"]
NAMES: tuple[FingerprintName, ...] = ("morgan", "ecfp4")


@dataclasses.dataclass(frozen=True, slots=True)
class FingerprintKind:
    name: FingerprintName
    radius: int
    nbits: int
    features: bool = False
    chirality: bool = False

    def __post_init__(self) -> None:
        if self.name not in NAMES:
            raise ValueError(f"unknown fingerprint {self.name!r} (known: {', '.join(NAMES)})")
        if self.name == "ecfp4" and (self.features or self.chirality):
            raise ValueError("features and chirality apply to morgan fingerprints only")

    def rows(self, smiles: Sequence[str]) -> npt.NDArray[np.uint8]:
        """(len(smiles), nbits) rows of 0 and 1; a text that does not read gets zeros."""
        if self.name == "ecfp4":
            return ecfp4_batch(smiles, radius=self.radius, nbits=self.nbits)
        return morgan(smiles, radius=self.radius, nbits=self.nbits, features=self.features,
                      chirality=self.chirality)

    def valid(self, smiles: Sequence[str]) -> npt.NDArray[np.bool_]:
        """Which texts the reading of this fingerprint accepts."""
        if self.name == "ecfp4":
            return valid_smiles(smiles, reading="documented")
        return valid_smiles(smiles, reading="faithful")

    def rows_and_valid(self, smiles: Sequence[str]) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_]]:
        """rows(smiles) and valid(smiles) together, each text read once."""
        if self.name == "ecfp4":
            return self.rows(smiles), self.valid(smiles)
        return _morgan_and_valid(smiles, radius=self.radius, nbits=self.nbits, features=self.features,
                                 chirality=self.chirality)

    def index_rows(self, smiles: TextColumn) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_]]:
        """The rows of the texts this kind reads, packed as FingerprintIndex._from_words takes them, and
        valid(smiles), from one reading of each text."""
        return _index_rows(smiles.as_tuple(), self.name, self.radius, self.nbits, features=self.features,
                           chirality=self.chirality)

    def describe(self) -> str:
        options = [name for name in ("features", "chirality") if getattr(self, name)]
        return ", ".join([f"{self.name} radius {self.radius}", f"{self.nbits} bits", *options])
