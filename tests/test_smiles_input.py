"""The input rules of pirovex's SMILES-taking functions: every kind of column
gives the rows its texts give as a list, a missing value the row of a text
that does not read, and what is not one column is refused saying what to pass."""

import math

import numpy as np
import pytest

import pirovex

# "C1CC" reads in neither reading; "c1ccnc1" only in the documented one.
TEXTS = ["CCO", None, "c1ccnc1", float("nan"), "C1CC", "c1ccccc1O"]
UNREADABLE = "C1CC"
AS_LIST = [UNREADABLE if text is None or isinstance(text, float) else text for text in TEXTS]


def pandas():
    return pytest.importorskip("pandas", reason="pandas is not installed (CI installs it)")


def polars():
    return pytest.importorskip("polars", reason="polars is not installed (CI installs it)")


def object_column(texts):
    column = np.empty((len(texts), 1), dtype=object)
    column[:, 0] = texts
    return column


# name: builds a column of TEXTS
COLUMNS = {
    "list": lambda: list(TEXTS),
    "tuple": lambda: tuple(TEXTS),
    "object array": lambda: object_column(TEXTS)[:, 0],
    "(n, 1) object array": lambda: object_column(TEXTS),
    "str array": lambda: np.array(AS_LIST),
    "pandas Series": lambda: pandas().Series(TEXTS),
    "pandas string Series with NA": lambda: pandas().Series([t if isinstance(t, str) else pandas().NA
                                                               for t in TEXTS], dtype="string"),
    "pandas Categorical": lambda: pandas().Categorical(TEXTS),
    "one-column pandas DataFrame": lambda: pandas().DataFrame({"smiles": TEXTS}, index=range(10, 16)),
    "polars Series": lambda: polars().Series([t if isinstance(t, str) else None for t in TEXTS]),
    "one-column polars DataFrame": lambda: polars().DataFrame({"smiles": [t if isinstance(t, str) else None
                                                                          for t in TEXTS]}),
}

FUNCTIONS = {
    "morgan": lambda smiles: pirovex.morgan(smiles, radius=1, nbits=64),
    "morgan counts": lambda smiles: pirovex.morgan(smiles, nbits=64, counts=True),
    "molecular_weight": pirovex.molecular_weight,
    "valid_smiles": pirovex.valid_smiles,
    "valid_smiles faithful": lambda smiles: pirovex.valid_smiles(smiles, reading="faithful"),
}


@pytest.mark.parametrize("function", list(FUNCTIONS))
@pytest.mark.parametrize("kind", list(COLUMNS))
def test_every_kind_of_column_gives_the_rows_of_its_texts(kind, function):
    call = FUNCTIONS[function]
    got = call(COLUMNS[kind]())
    expected = call(AS_LIST)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_missing_values_are_rows_that_do_not_read():
    smiles = [None, "CCO", math.nan, np.float32("nan")]
    assert pirovex.valid_smiles(smiles).tolist() == [False, True, False, False]
    weights = pirovex.molecular_weight(smiles)
    assert np.isnan(weights[[0, 2, 3]]).all() and weights[1] == pytest.approx(46.069)
    rows = pirovex.morgan(smiles, nbits=128)
    assert not rows[[0, 2, 3]].any() and rows[1].any()
    assert pirovex.morgan([None, None], nbits=16).shape == (2, 16)


@pytest.mark.parametrize("make, error, message", [
    (lambda: pandas().DataFrame({"id": [1], "name": ["x"], "smiles": ["C"]}), ValueError,
     "smiles: got a DataFrame with 3 columns ('id', 'name', 'smiles'); pass one column, e.g. df['smiles']"),
    (lambda: pandas().DataFrame({f"c{i}": ["C"] for i in range(9)}), ValueError,
     "smiles: got a DataFrame with 9 columns ('c0', 'c1', 'c2', 'c3', 'c4', ..., 'c8'); "
     "pass one column, e.g. df['c0']"),
    (lambda: polars().DataFrame({"id": [1], "SMILES": ["C"]}), ValueError,
     "smiles: got a DataFrame with 2 columns ('id', 'SMILES'); pass one column, e.g. df['SMILES']"),
    (lambda: pandas().DataFrame(), ValueError, "smiles: got a DataFrame with no columns; pass the column of SMILES"),
    (lambda: np.array([["C", "O"]], dtype=object), ValueError,
     "smiles: got an array of shape (1, 2); pass one column of SMILES, 1-D or of shape (n, 1)"),
    (lambda: np.zeros(3), TypeError, "smiles: got a float64 array; SMILES come as str or object arrays"),
    (lambda: "CCO", TypeError, "smiles must be a column of SMILES, not one str; for one text pass ['CCO']"),
    (lambda: {"CCO"}, TypeError,
     "smiles must be a column of SMILES (a list of str, a NumPy array, a pandas or polars Series), not set"),
    (lambda: ["CCO", 5], TypeError, "argument 'smiles': 'int' object cannot be converted to 'str'"),
])
def test_what_is_not_one_column_is_refused_saying_what_to_pass(make, error, message):
    with pytest.raises(error) as caught:
        pirovex.morgan(make())
    assert str(caught.value) == message
