"""Distributed quick start: fingerprints and a similarity search over a Dask cluster.

A local cluster of two worker processes reads a CSV of SMILES with
`dask.dataframe.read_csv` (a temporary file written from the bundled
`data/nci_sample.smi`, read in several partitions), fingerprints each
partition on the workers with `pirovex.dask.fingerprints`, and builds a
`pirovex.dask.DistributedIndex` from them. Its top-k and threshold searches
for a few queries are then compared with those of one in-process
`FingerprintIndex` over the same molecules: they are the same rows and the
same scores.

Needs dask[dataframe,distributed] (`pip install .[dask]`). Run from the project root:

    python examples/dask_quickstart.py
"""

import csv
import pathlib
import tempfile

import dask.dataframe as dd
import numpy as np
from dask.distributed import Client, LocalCluster

import pirovex
import pirovex.dask

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "nci_sample.smi"
QUERIES = ["c1ccccc1O", "CC(=O)Nc1ccc(O)cc1", "CCN(CC)CC"]


def write_csv(path, smiles):
    with path.open("w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["id", "smiles"])
        writer.writerows(enumerate(smiles))


def main():
    smiles = [line.split()[0] for line in DATA.read_text().splitlines() if line.strip()]
    queries = pirovex.morgan(QUERIES)
    # Dask sets OMP_NUM_THREADS=1 in its workers, which pirovex's pool would read:
    # give each worker's pool as many threads as the worker has.
    with (tempfile.TemporaryDirectory() as directory,
          LocalCluster(n_workers=2, threads_per_worker=2, env={"PIROVEX_NUM_THREADS": "2"},
                       dashboard_address=None) as cluster,
          Client(cluster) as client):
        path = pathlib.Path(directory) / "library.csv"
        write_csv(path, smiles)
        frame = dd.read_csv(path, blocksize="32kB")
        print(f"{len(smiles)} SMILES in {frame.npartitions} partitions on "
              f"{len(client.scheduler_info()['workers'])} workers")

        fingerprints = pirovex.dask.fingerprints(frame["smiles"], radius=2, nbits=2048, fingerprint="morgan")
        print(f"fingerprints: a Dask array {fingerprints.shape}, chunks {fingerprints.chunks[0]}")
        index = pirovex.dask.DistributedIndex.build(fingerprints)
        rows, scores = index.top_k(queries, k=3)
        offsets, threshold_rows, threshold_scores = index.threshold(queries, 0.5)

    for query, query_rows, query_scores in zip(QUERIES, rows, scores):
        hits = ", ".join(f"{smiles[row]} ({score:.3f})" for row, score in zip(query_rows, query_scores))
        print(f"{query}: {hits}")
    print("hits with a score of at least 0.5 per query:", np.diff(offsets).tolist())

    local = pirovex.FingerprintIndex(pirovex.morgan(smiles, radius=2, nbits=2048))
    expected = local.top_k(queries, k=3) + local.threshold(queries, 0.5)
    found = (rows, scores, offsets, threshold_rows, threshold_scores)
    same = all(np.array_equal(a, b) for a, b in zip(found, expected))
    print("same as one in-process FingerprintIndex:", same)
    if not same:
        raise SystemExit("the distributed index disagrees with the in-process one")


if __name__ == "__main__":
    main()
