"""Result memory is reused once a result is freed: whatever bytes the freed
result was left holding, every later result is exact, unparsable rows and
one-hot zeros included."""

import numpy as np
import pytest

import _pirovex
from _pirovex import PyMolGraph
from pirovex import FingerprintIndex

# Results of at least this many bytes come from the module's cache of freed
# buffers (smaller ones from malloc, which reuses memory of its own).
CACHED_BYTES = 8 << 20

MIXED_TEXTS = ["c1ccccc1O", "not smiles", "CC(=O)N", "", "C1CC", "N#CC=C"]
RANDOM = np.random.default_rng(7)


def fingerprints(count, nbits):
    return (RANDOM.random((count, nbits)) < 0.05).astype(np.uint8)


QUERY = fingerprints(64, 2048)
LIBRARY = fingerprints((CACHED_BYTES // (64 * 4)) + 300, 2048)
CHAIN = PyMolGraph.from_smiles_rdkit("C=CC#Cc1ccccc1" * 40)
INDEX = FingerprintIndex(LIBRARY[:3000])
SEARCH_QUERIES = np.vstack([QUERY, np.zeros((8, 2048), np.uint8)])  # empty queries score 0.0

JOBS = {
    "ecfp4, staged rows": lambda: [_pirovex.ecfp4_batch(MIXED_TEXTS * 700)],
    "ecfp4, rows folded in place": lambda: [_pirovex.ecfp4_batch(MIXED_TEXTS * 22, nbits=70_000)],
    "descriptors": lambda: [_pirovex.calc_descriptors_batch(MIXED_TEXTS * 120_000)],
    "tanimoto": lambda: [_pirovex.tanimoto_matrix(QUERY, LIBRARY)],
    "tanimoto, rows of no bits": lambda: [_pirovex.tanimoto_matrix(np.zeros((1500, 0), np.uint8),
                                                                   np.zeros((1500, 0), np.uint8))],
    "graph arrays": lambda: list(_pirovex.mol_to_graph_arrays(CHAIN)),
    "index top-k": lambda: list(INDEX.top_k(SEARCH_QUERIES, k=20)),
    "index threshold": lambda: list(INDEX.threshold(SEARCH_QUERIES, 0.05)),
}


def as_bytes(arrays):
    return [array.view(np.uint8).copy() for array in arrays]


@pytest.mark.parametrize("job", JOBS.values(), ids=JOBS.keys())
def test_reused_memory_is_written_whole(job):
    expected = as_bytes(job())
    for garbage in (0x00, 0xFF, 0xA5):
        freed = job()
        for array in freed:
            array.view(np.uint8)[...] = garbage
        addresses = [array.ctypes.data for array in freed]
        del freed, array
        again = job()
        for result, before, address in zip(again, expected, addresses):
            assert np.array_equal(result.view(np.uint8), before), f"garbage {garbage:#x}"
            if result.nbytes >= CACHED_BYTES:
                assert result.ctypes.data == address, "the freed buffer was not reused"
