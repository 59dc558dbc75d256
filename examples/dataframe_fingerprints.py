"""A column of SMILES in a pandas DataFrame turned into a fingerprint column without a copy.

`pirovex.morgan` returns one (N, nbits) uint8 matrix. The fingerprint column
holds, for each row of the frame, a NumPy view of that row of the matrix, so
the frame adds N small view objects and no fingerprint bytes; the matrix stays
at hand for the batch functions (`tanimoto_matrix`, `FingerprintIndex`). A
`valid` column from `valid_smiles` tells which rows are all zeros because
their text did not parse.

polars users: `pl.Series("fingerprint", matrix)` makes an Array(UInt8, nbits)
column of its own (a copy); the matrix is what the batch functions take either way.

Needs pandas. Run from the project root:

    python examples/dataframe_fingerprints.py
"""

import pathlib

import numpy as np
import pandas as pd

import pirovex

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "nci_sample.smi"


def main():
    smiles = [line.split()[0] for line in DATA.read_text().splitlines()[:1000] if line.strip()]
    # Two texts the reading rejects, to show the mask: an unclosed ring and a
    # ring that has no Kekule structure.
    frame = pd.DataFrame({"smiles": smiles + ["C1CC", "c1ccnc1"]})

    matrix = pirovex.morgan(frame["smiles"].tolist(), radius=2, nbits=2048)
    frame["valid"] = pirovex.valid_smiles(frame["smiles"].tolist(), reading="faithful")
    # Iterating a 2-D array yields views of its rows; an object column keeps them as they are.
    frame["fingerprint"] = pd.Series(list(matrix), index=frame.index, dtype=object)

    cells = frame["fingerprint"]
    print(f"{len(frame)} rows, fingerprint matrix {matrix.shape} {matrix.dtype}, {matrix.nbytes} bytes")
    print("every cell a view into the matrix:",
          all(np.shares_memory(cell, matrix) for cell in cells))
    print("cell i is row i of the matrix:",
          all(cell.base is matrix and cell.ctypes.data == row.ctypes.data
              for cell, row in zip(cells, matrix)))
    print("bits set in the first rows:", [int(cell.sum()) for cell in cells.iloc[:5]])
    print(frame.loc[~frame["valid"], ["smiles", "valid"]].to_string())
    print("invalid rows are all zeros:",
          not any(cell.any() for cell in cells[~frame["valid"]]))

    # Filtering the frame keeps the views; the matrix rows of the kept rows feed the batch functions.
    parsed = frame[frame["valid"]]
    scores = pirovex.tanimoto_matrix(matrix[:1], matrix[parsed.index.to_numpy()])[0]
    parsed = parsed.assign(similarity_to_first=scores)
    print(parsed.nlargest(3, "similarity_to_first")[["smiles", "similarity_to_first"]].to_string())


if __name__ == "__main__":
    main()
