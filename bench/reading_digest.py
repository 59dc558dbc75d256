"""Digests of everything the faithful reading decides, per SMILES file: the
per-atom reading (or its error message), the validity mask, molecular weight
and Morgan rows under several options. A change meant to make the reading or
the fingerprints faster must leave every line of the output as it was.

    python bench/reading_digest.py [SMILES_FILE ...] > digests.txt

With no file, every *.smi of ../shared/data beside the repository.
"""

import hashlib
import pathlib
import sys

import numpy as np

from bench_batch import read_smiles

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA_DIR = REPO_ROOT / ".." / "shared" / "data"
MORGAN_OPTIONS = {
    "morgan": {},
    "morgan_counts": {"counts": True},
    "morgan_features": {"features": True},
    "morgan_chirality": {"chirality": True},
    "morgan_r3_1024": {"radius": 3, "nbits": 1024},
}


def reading_digest(smiles):
    from pirovex import _native

    digest = hashlib.sha256()
    for item in _native._read_faithfully(smiles):
        if isinstance(item, str):
            digest.update(b"E" + item.encode() + b"\0")
            continue
        for array in item:
            digest.update(b"A" + len(array).to_bytes(8, "little") + array.tobytes())
    return digest.hexdigest()[:16]


def array_digest(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()[:16]


def digests(smiles):
    import pirovex

    yield "read_faithfully", reading_digest(smiles)
    yield "valid_faithful", array_digest(pirovex.valid_smiles(smiles, reading="faithful"))
    yield "molecular_weight", array_digest(pirovex.molecular_weight(smiles))
    for name, options in MORGAN_OPTIONS.items():
        yield name, array_digest(pirovex.morgan(smiles, **options))


def main():
    files = [pathlib.Path(name) for name in sys.argv[1:]] or sorted(DATA_DIR.resolve().glob("*.smi"))
    for path in files:
        smiles = read_smiles(path, None)
        for name, value in digests(smiles):
            print(f"{path.name} {len(smiles)} {name} {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
