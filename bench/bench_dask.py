"""Speed of pirovex.dask on local worker processes; prints figures, asserts nothing
but that every run finds the same hits.

    python bench/bench_dask.py [--rows N] [--threads T] [--workers 1,2,4] [--queries Q]

Every ../shared/data/*.smi molecule, repeated to --rows rows (2,000,000), is
written once to a CSV file in a temporary folder. Each run reads the file's
`smiles` column with dask.dataframe.read_csv (about 4 partitions per worker
thread), builds a DistributedIndex of ECFP4 2048-bit fingerprints (the count
of each partition's rows, then fingerprints and one index per partition on
the workers) and runs top-10 for --queries (1000) query molecules. The
baseline is the same in one process without Dask (pandas.read_csv,
ecfp4_batch, FingerprintIndex), with T and with all CPUs. Each worker process
has --threads threads (4) and as many pool workers (PIROVEX_NUM_THREADS).
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = REPO_ROOT / ".." / "shared" / "data"


def library_smiles(rows):
    smiles = []
    for path in sorted(DATA.glob("*.smi")):
        with open(path, errors="replace") as lines:
            smiles.extend(fields[0] for fields in map(str.split, lines) if fields and "," not in fields[0])
    return (smiles * (rows // len(smiles) + 1))[:rows]


def in_process(csv, queries_file, k):
    """Child: the same pipeline without Dask; prints its times and hits' digest."""
    import pandas
    import pirovex

    started = time.perf_counter()
    smiles = pandas.read_csv(csv, usecols=["smiles"], dtype={"smiles": str}, keep_default_na=False)["smiles"].tolist()
    read = time.perf_counter()
    index = pirovex.FingerprintIndex(pirovex.ecfp4_batch(smiles))
    built = time.perf_counter()
    indices, scores = index.top_k(np.load(queries_file), k)
    searched = time.perf_counter()
    np.savez(queries_file.with_suffix(".hits.npz"), indices=indices, scores=scores)
    print(built - started, searched - built, pirovex.info()["workers"])


def run_in_process(csv, queries_file, k, threads):
    environment = {**os.environ, "PIROVEX_NUM_THREADS": str(threads)}
    output = subprocess.run([sys.executable, __file__, "--child", str(csv), str(queries_file), str(k)],
                            env=environment, capture_output=True, text=True, check=True).stdout.split()
    with np.load(queries_file.with_suffix(".hits.npz")) as hits:
        return [None, *map(float, output[:2])], int(output[2]), (hits["indices"], hits["scores"])


def run_on_cluster(csv, queries, k, workers, threads, partitions):
    import dask.dataframe as dd
    import distributed
    import pirovex.dask

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                                  dashboard_address=":0", env={"PIROVEX_NUM_THREADS": str(threads)},
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        blocksize = max(1 << 20, os.path.getsize(csv) // partitions + 1)
        started = time.perf_counter()
        column = dd.read_csv(csv, blocksize=blocksize, usecols=["smiles"], dtype={"smiles": str},
                             keep_default_na=False)["smiles"]
        rows = pirovex.dask.fingerprints(column)
        counted = time.perf_counter()
        index = pirovex.dask.DistributedIndex.build(rows)
        index.top_k(queries[:1], 1)  # waits for the indexes
        built = time.perf_counter()
        hits = index.top_k(queries, k)
        searched = time.perf_counter()
        assert client.run(lambda: pirovex.info()["workers"]) == dict.fromkeys(client.run(os.getpid), threads)
        return [counted - started, built - counted, searched - built], index.npartitions, hits


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--threads", type=int, default=4, help="threads of each worker process")
    parser.add_argument("--workers", default="1,2,4", help="worker-process counts, comma-separated")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("-k", type=int, default=10)
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        csv, queries_file, k = arguments.child
        in_process(csv, pathlib.Path(queries_file), int(k))
        return 0

    import pirovex

    smiles = library_smiles(arguments.rows)
    queries = pirovex.ecfp4_batch(
        [smiles[i] for i in np.random.default_rng(0).integers(0, len(smiles), arguments.queries)])
    cpus = len(os.sched_getaffinity(0))
    print(f"{len(smiles):,} rows (the {DATA.name}/*.smi molecules repeated), ECFP4 2048 bits, "
          f"top-{arguments.k} of {arguments.queries} queries; {cpus} CPUs, "
          f"worker processes of {arguments.threads} threads")
    # Reading the file is part of "read, fp, index"; rows/s is over it and the count.
    print(f"{'run':<28} {'count rows':>10} {'read, fp, index':>15} {'rows/s':>10} {'top-k':>7} {'queries/s':>10}")
    mismatches = 0
    with tempfile.TemporaryDirectory() as folder:
        csv = pathlib.Path(folder) / "library.csv"
        with open(csv, "w") as out:
            out.write("smiles\n")
            out.writelines(f"{text}\n" for text in smiles)
        queries_file = pathlib.Path(folder) / "queries.npy"
        np.save(queries_file, queries)

        def report(name, times, hits, reference):
            """One line; times are (count or None, read + fingerprints + index, top-k)."""
            nonlocal mismatches
            same = reference is None or all(np.array_equal(a, b) for a, b in zip(hits, reference))
            mismatches += not same
            counting = f"{times[0]:>9.2f}s" if times[0] is not None else f"{'-':>10}"
            total = times[1] + (times[0] or 0.0)
            print(f"{name:<28} {counting} {times[1]:>14.2f}s {len(smiles) / total:>10,.0f} "
                  f"{times[2]:>6.2f}s {arguments.queries / times[2]:>10,.0f}{'' if same else '  MISMATCH'}")
            return times

        reference = None
        for threads in sorted({arguments.threads, cpus}):
            times, pool, hits = run_in_process(csv, queries_file, arguments.k, threads)
            report(f"in process, {pool} threads", times, hits, reference)
            reference = reference or hits
        first = None
        for workers in map(int, arguments.workers.split(",")):
            times, partitions, hits = run_on_cluster(csv, queries, arguments.k, workers, arguments.threads,
                                                     partitions=4 * workers * arguments.threads)
            report(f"{workers} worker(s), {partitions} parts", times, hits, reference)
            first = first or (workers, times)
            print(f"{'':<28} speed-up over {first[0]} worker(s): count, read, fp, index "
                  f"x{sum(first[1][:2]) / sum(times[:2]):.2f}, "
                  f"top-k x{first[1][2] / times[2]:.2f}")
    print("hits identical in every run" if not mismatches else f"{mismatches} run(s) MISMATCH")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
