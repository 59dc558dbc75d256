"""The one set of rules by which pirovex's functions take a column of SMILES.

Accepted: a list, tuple or other sequence of str; a pandas or polars Series;
a 1-D NumPy array of str or object, or one of shape (n, 1); a pandas or
polars DataFrame of one column, taken as that column. A missing value (None,
a float NaN, pandas.NA) is a row that does not read. Items that are neither
text nor missing are left to the native call, whose message names them.

A DataFrame is never iterated: that yields its column names.
"""

import sys
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

SmilesInput: TypeAlias = Sequence[str | None] | npt.ArrayLike

# The empty text reads in neither reading: a missing value stands as it, and
# so gets the row of any text that does not read, without a second pass over
# the results.
_UNREADABLE = ""

# Columns named in a refusal of a wide DataFrame before the rest are elided.
_SHOWN_COLUMNS = 6


@dataclass(frozen=True, slots=True)
class SmilesColumn:
    """The texts of a column, a missing value as a text that does not read,
    and where the missing values were."""

    texts: Sequence[str]
    # True at each missing row; None when no row is missing.
    missing: npt.NDArray[np.bool_] | None

    def describe_row(self, row: int) -> str:
        """The text of a row, quoted, or what stood there instead."""
        if self.missing is not None and self.missing[row]:
            return "a missing value"
        return repr(self.texts[row])


def _from_items(items: Sequence[Any]) -> SmilesColumn:
    # The usual all-text column costs one pass in C.
    if set(map(type, items)) <= {str}:
        return SmilesColumn(items, None)
    pandas_na = getattr(sys.modules.get("pandas"), "NA", None)
    texts = list(items)
    missing = np.zeros(len(texts), np.bool_)
    for row, item in enumerate(texts):
        if item.__class__ is str:
            continue
        if item is None or item is pandas_na or (isinstance(item, (float, np.floating)) and item != item):
            texts[row] = _UNREADABLE
            missing[row] = True
    return SmilesColumn(texts, missing if missing.any() else None)


def _data_frame_kind(value: object) -> str | None:
    for library in ("pandas", "polars"):
        module = sys.modules.get(library)
        if module is not None and isinstance(value, module.DataFrame):
            return library
    return None


def _one_column_of_frame(frame: Any, library: str, parameter: str) -> Any:
    names = [str(name) for name in frame.columns]
    if len(names) == 1:
        return frame.iloc[:, 0] if library == "pandas" else frame.to_series(0)
    if not names:
        raise ValueError(f"{parameter}: got a DataFrame with no columns; pass the column of SMILES")
    shown = names if len(names) <= _SHOWN_COLUMNS else [*names[:_SHOWN_COLUMNS - 1], "...", names[-1]]
    listed = ", ".join(name if name == "..." else repr(name) for name in shown)
    example = next((name for name in names if "smiles" in name.lower()), names[0])
    raise ValueError(f"{parameter}: got a DataFrame with {len(names)} columns ({listed}); "
                     f"pass one column, e.g. df[{example!r}]")


def _from_array(array: npt.NDArray[Any], parameter: str) -> SmilesColumn:
    if array.ndim == 2 and array.shape[1] == 1:
        array = array[:, 0]
    if array.ndim != 1:
        raise ValueError(f"{parameter}: got an array of shape {array.shape}; pass one column of SMILES, "
                         f"1-D or of shape (n, 1)")
    if array.dtype.kind == "U":
        return SmilesColumn(array.tolist(), None)
    if array.dtype.kind in "OT":
        return _from_items(array.tolist())
    raise TypeError(f"{parameter}: got a {array.dtype} array; SMILES come as str or object arrays")


def smiles_column(smiles: object, parameter: str = "smiles") -> SmilesColumn:
    """`smiles` read by the rules above; `parameter` names it in refusals."""
    if isinstance(smiles, (str, bytes)):
        raise TypeError(f"{parameter} must be a column of SMILES, not one {type(smiles).__name__}; "
                        f"for one text pass [{smiles!r}]")
    if isinstance(smiles, (list, tuple)):
        return _from_items(smiles)
    library = _data_frame_kind(smiles)
    if library is not None:
        smiles = _one_column_of_frame(smiles, library, parameter)
    if isinstance(smiles, np.ndarray):
        return _from_array(smiles, parameter)
    sparse = sys.modules.get("scipy.sparse")
    if sparse is not None and sparse.issparse(smiles):
        raise TypeError(f"{parameter}: got a sparse matrix; SMILES come as a dense column of str")
    # pandas and polars Series, pandas' extension arrays and other array-likes.
    if hasattr(smiles, "__array__"):
        return _from_array(np.asarray(smiles, dtype=object), parameter)
    if isinstance(smiles, Sequence):
        return _from_items(list(smiles))
    raise TypeError(f"{parameter} must be a column of SMILES (a list of str, a NumPy array, a pandas or "
                    f"polars Series), not {type(smiles).__name__}")
