"""Tests of the record splitter against Python's csv module, the reader that tables were read with before."""

import csv
import io
import random

from pirovex._native import _split_header, _split_records


def test_table_rows_split_as_the_csv_module_splits_them():
    generator = random.Random(7)
    for _ in range(3000):
        text = "".join(generator.choice('a,"\r\n ') for _ in range(generator.randint(0, 14)))
        rows = list(csv.reader(io.StringIO(text, newline="")))
        header = _split_header(text.encode(), True, ",")
        assert header is not None and header[0] == (rows[0] if rows else []), repr(text)
        smiles, ids, *_ = _split_records(text.encode(), True, 1, len(text) + 1, ",", 0, 1)
        expected = [(row[0], row[1] if len(row) > 1 else "") for row in rows if row]
        assert list(zip(smiles, ids)) == expected, repr(text)
