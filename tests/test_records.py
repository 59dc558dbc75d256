"""Tests of the record splitter against Python's csv module, the reader that tables were read with before."""

import csv
import io
import random

import numpy as np
import pytest

from pirovex._native import _decode_texts, _split_header, _split_records


def test_table_rows_split_as_the_csv_module_splits_them():
    generator = random.Random(7)
    for _ in range(3000):
        text = "".join(generator.choice('a,"\r\n ') for _ in range(generator.randint(0, 14)))
        rows = list(csv.reader(io.StringIO(text, newline="")))
        header = _split_header(text.encode(), True, ",")
        assert header is not None and header[0] == (rows[0] if rows else []), repr(text)
        smiles, ids, *_ = _split_records(text.encode(), True, 1, len(text) + 1, ",", 0, 1)
        expected = [(row[0], row[1] if len(row) > 1 else "") for row in rows if row]
        assert list(zip(_decode_texts(smiles), _decode_texts(ids))) == expected, repr(text)


def test_fields_that_are_not_utf8_read_as_python_decodes_them_with_replacement():
    # Lead bytes of every length, the edges of their continuation ranges, stray continuations.
    pieces = [b"C", b"\xc3", b"\xa9", b"\xc1", b"\xe0", b"\xa0", b"\x9f", b"\xed", b"\xe2", b"\x82",
              b"\xf0", b"\x90", b"\x8f", b"\xf4", b"\xf5", b"\xbf", b"\x80", b"\xff"]
    generator = random.Random(11)
    for _ in range(3000):
        smiles = b"".join(generator.choice(pieces) for _ in range(generator.randint(1, 8)))
        (data, ends), _, *_ = _split_records(smiles + b" id\n", True, 1, 2, "")
        assert _decode_texts((data, ends)) == [smiles.decode("utf-8", errors="replace")], repr(smiles)


@pytest.mark.parametrize("texts, error", [
    ((b"abc", np.array([1, 3], np.int64)), None),
    ((b"abc", np.array([2, 1], np.int64)), ValueError("must not decrease, but end 1 is 1 after 2")),
    ((b"abc", np.array([4], np.int64)), ValueError("end at byte 4 of 3")),
    ((b"abc", np.array([1, 3], np.int32)), TypeError("int64")),
    ([b"abc", np.array([3], np.int64)], TypeError("tuple")),
])
def test_a_column_of_texts_is_checked_before_it_is_read(texts, error):
    if error is None:
        assert _decode_texts(texts) == ["a", "bc"]
        return
    with pytest.raises(type(error), match=str(error)):
        _decode_texts(texts)
