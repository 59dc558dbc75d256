"""pirovex.sklearn: scikit-learn transformers from a column of SMILES to
fingerprints and descriptors.

Needs scikit-learn (`pip install pirovex[sklearn]`); `import pirovex` alone
never imports it.

    model = make_pipeline(MorganFingerprint(radius=2, nbits=2048), RandomForestRegressor())
    model.fit(df["smiles"], df["solubility"])

Each transformer takes its column as `pirovex.morgan` does: a list of str, a
pandas or polars Series, a 1-D or (n, 1) NumPy array, or a one-column
DataFrame (what a `ColumnTransformer` hands over for `["smiles"]`), a missing
value (None, NaN, pandas.NA) being an invalid row. They are stateless: `fit`
only checks the parameters, and `transform` works without it.

`on_invalid` says what an invalid row (a text its reading does not accept, or
a missing value) becomes: "zero" (the default) a row of zeros, "raise" a
ValueError naming the first such row and its text, "nan" a row of NaN in a
float result. After each `transform`, `valid_mask_` holds which of its rows
were valid. `set_output(transform="pandas")` and `"polars"` give frames
whose columns are `get_feature_names_out()`.
"""

from abc import abstractmethod
from collections.abc import Sequence
from typing import Any, ClassVar, Literal, Self

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, TransformerMixin  # type: ignore[import-untyped]

from _pirovex import calc_descriptors_batch, ecfp4_batch
from pirovex import _native
from pirovex._descriptors import DESCRIPTOR_NAMES
from pirovex._smiles_input import SmilesInput, smiles_column

__all__ = ["MorganFingerprint", "ECFP4Fingerprint", "Descriptors", "MolecularWeight", "DESCRIPTOR_NAMES"]

# The columns of calc_descriptors_batch, as the command line's descriptor table names them.
OnInvalid = Literal["zero", "raise", "nan"]
_ON_INVALID: tuple[OnInvalid, ...] = ("zero", "raise", "nan")


class _SmilesTransformer(TransformerMixin, BaseEstimator):  # type: ignore[misc]
    """What the transformers share: the input rules, `on_invalid` and `valid_mask_`."""

    # Which reading tells the valid rows, for messages.
    _reading: ClassVar[str]
    on_invalid: OnInvalid
    valid_mask_: npt.NDArray[np.bool_]

    @abstractmethod
    def _compute(self, texts: Sequence[str]) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_]]:
        """The rows of `texts` and which of them are valid; checks the other parameters."""

    @abstractmethod
    def _feature_names(self) -> list[str]: ...

    def _checked_on_invalid(self) -> OnInvalid:
        if self.on_invalid not in _ON_INVALID:
            raise ValueError(f"on_invalid must be one of {', '.join(map(repr, _ON_INVALID))}, "
                             f"got {self.on_invalid!r}")
        return self.on_invalid

    def fit(self, X: SmilesInput, y: object = None) -> Self:
        """Checks the parameters and that `X` is a column of SMILES; nothing is
        learnt from it."""
        self._checked_on_invalid()
        self._compute([])
        smiles_column(X, "X")
        return self

    def transform(self, X: SmilesInput) -> npt.NDArray[Any]:
        """One row per SMILES of `X`, invalid rows as `on_invalid` says."""
        on_invalid = self._checked_on_invalid()
        column = smiles_column(X, "X")
        values, valid = self._compute(column.texts)
        if on_invalid == "nan":
            values = values.astype(np.result_type(values.dtype, np.float32), copy=False)
        if not valid.all():
            if on_invalid == "raise":
                row = int(np.argmin(valid))
                raise ValueError(f"row {row} of X is not a SMILES text the {self._reading} reading accepts: "
                                 f"{column.describe_row(row)}")
            values[~valid] = np.nan if on_invalid == "nan" else 0
        self.valid_mask_ = valid
        return values

    def get_feature_names_out(self, input_features: object = None) -> npt.NDArray[np.object_]:
        """The names of the output columns; `input_features` is not used."""
        return np.asarray(self._feature_names(), dtype=object)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.requires_fit = False
        tags.input_tags.one_d_array = True
        tags.input_tags.string = True
        tags.input_tags.allow_nan = True
        tags.transformer_tags.preserves_dtype = []
        return tags


class MorganFingerprint(_SmilesTransformer):
    """Morgan fingerprints of the faithful reading, the rows of `pirovex.morgan`
    (uint8, or float32 with on_invalid="nan"); features `morgan_0` to
    `morgan_{nbits - 1}`. A text is valid when
    `pirovex.valid_smiles(..., reading="faithful")` accepts it."""

    _reading = "faithful"

    def __init__(self, radius: int = 2, nbits: int = 2048, features: bool = False, chirality: bool = False,
                 counts: bool = False, on_invalid: OnInvalid = "zero") -> None:
        self.radius = radius
        self.nbits = nbits
        self.features = features
        self.chirality = chirality
        self.counts = counts
        self.on_invalid = on_invalid

    def _compute(self, texts: Sequence[str]) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_]]:
        rows = _native.morgan(texts, radius=self.radius, nbits=self.nbits, features=self.features,
                              chirality=self.chirality, counts=self.counts)
        return rows, _native.valid_smiles(texts, reading="faithful")

    def _feature_names(self) -> list[str]:
        return [f"morgan_{bit}" for bit in range(self.nbits)]


class ECFP4Fingerprint(_SmilesTransformer):
    """ECFP4 fingerprints of `_pirovex`'s documented rules, the rows of
    `ecfp4_batch` (uint8, or float32 with on_invalid="nan"); features `ecfp4_0`
    to `ecfp4_{nbits - 1}`. A text is valid when `pirovex.valid_smiles` (the
    documented reading) accepts it."""

    _reading = "documented"

    def __init__(self, radius: int = 2, nbits: int = 2048, on_invalid: OnInvalid = "zero") -> None:
        self.radius = radius
        self.nbits = nbits
        self.on_invalid = on_invalid

    def _compute(self, texts: Sequence[str]) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_]]:
        return ecfp4_batch(texts, radius=self.radius, nbits=self.nbits), _native.valid_smiles(texts)

    def _feature_names(self) -> list[str]:
        return [f"ecfp4_{bit}" for bit in range(self.nbits)]


class Descriptors(_SmilesTransformer):
    """Molecular weight, approximate LogP and heavy-atom count of the documented
    rules, the float32 rows of `calc_descriptors_batch`; features
    `DESCRIPTOR_NAMES`. A text is valid when `pirovex.valid_smiles` (the
    documented reading) accepts it."""

    _reading = "documented"

    def __init__(self, on_invalid: OnInvalid = "zero") -> None:
        self.on_invalid = on_invalid

    def _compute(self, texts: Sequence[str]) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_]]:
        return calc_descriptors_batch(texts), _native.valid_smiles(texts)

    def _feature_names(self) -> list[str]:
        return list(DESCRIPTOR_NAMES)


class MolecularWeight(_SmilesTransformer):
    """Average molecular weight with every hydrogen, RDKit's MolWt, as
    `pirovex.molecular_weight` gives it: one float64 column,
    `molecular_weight`. A text is valid when the faithful reading accepts it."""

    _reading = "faithful"

    def __init__(self, on_invalid: OnInvalid = "zero") -> None:
        self.on_invalid = on_invalid

    def _compute(self, texts: Sequence[str]) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_]]:
        weights = _native.molecular_weight(texts).reshape(-1, 1)
        return weights, ~np.isnan(weights[:, 0])

    def _feature_names(self) -> list[str]:
        return ["molecular_weight"]
