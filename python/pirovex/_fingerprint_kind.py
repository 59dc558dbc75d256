"""Which fingerprint a library holds: `morgan` (the faithful reading, the
default of new files) or `ecfp4` (`_pirovex`'s documented rules), with its
options, and how to make its rows and tell which texts it reads. For morgan,
telling which texts read also makes their rows, from the same reading, and
keeps them for the rows() call on those texts that usually follows."""

import dataclasses
import itertools
import operator
from collections.abc import Sequence
from typing import Literal

import numpy as np
import numpy.typing as npt

from _pirovex import ecfp4_batch
from pirovex._native import _morgan_and_valid, morgan, valid_smiles

FingerprintName = Literal["morgan", "ecfp4"]
NAMES: tuple[FingerprintName, ...] = ("morgan", "ecfp4")


@dataclasses.dataclass(frozen=True, slots=True)
class FingerprintKind:
    name: FingerprintName
    radius: int
    nbits: int
    features: bool = False
    chirality: bool = False
    # The texts of the last valid() call with their rows and mask, until rows() takes them.
    _made: list[tuple[Sequence[str], npt.NDArray[np.uint8], npt.NDArray[np.bool_]]] = dataclasses.field(
        default_factory=list, init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        if self.name not in NAMES:
            raise ValueError(f"unknown fingerprint {self.name!r} (known: {', '.join(NAMES)})")
        if self.name == "ecfp4" and (self.features or self.chirality):
            raise ValueError("features and chirality apply to morgan fingerprints only")

    def rows(self, smiles: Sequence[str]) -> npt.NDArray[np.uint8]:
        """(len(smiles), nbits) rows of 0 and 1; a text that does not read gets zeros."""
        if self.name == "ecfp4":
            return ecfp4_batch(smiles, radius=self.radius, nbits=self.nbits)
        if self._made:
            texts, rows, valid = self._made.pop()
            # The same text objects, or those of them that read.
            if len(texts) == len(smiles) and all(map(operator.is_, texts, smiles)):
                return rows
            read = valid.tolist()
            if sum(read) == len(smiles) and all(map(operator.is_, itertools.compress(texts, read), smiles)):
                return rows[valid]
        return morgan(smiles, radius=self.radius, nbits=self.nbits, features=self.features,
                      chirality=self.chirality)

    def valid(self, smiles: Sequence[str]) -> npt.NDArray[np.bool_]:
        """Which texts the reading of this fingerprint accepts."""
        if self.name == "ecfp4":
            return valid_smiles(smiles, reading="documented")
        rows, valid = _morgan_and_valid(smiles, radius=self.radius, nbits=self.nbits, features=self.features,
                                        chirality=self.chirality)
        self._made[:] = [(smiles, rows, valid)]
        return valid

    def describe(self) -> str:
        options = [name for name in ("features", "chirality") if getattr(self, name)]
        return ", ".join([f"{self.name} radius {self.radius}", f"{self.nbits} bits", *options])
