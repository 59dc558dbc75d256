"""Speed of pirovex.dask on local worker processes against one process; prints
figures, asserts nothing but that every run finds the same hits.

    python bench/bench_dask.py [--rows N] [--shapes 1x4,1x8,2x4,4x2] [--parts 1,4,16,64] [--queries Q]

Every ../shared/data/*.smi molecule, repeated to --rows rows (1,000,000), is
written once to a CSV file in a temporary folder. One process without Dask
(pandas.read_csv, ecfp4_batch, FingerprintIndex; then save() for the file
form) runs at 4 and 8 threads and at all CPUs. Each cluster shape WxT is a
LocalCluster of W worker processes of T threads, with no environment given
(the pools take the workers' thread counts); it reads the file with
read_smiles into one partition per worker thread, fingerprints it packed
without the counting pass and builds both forms of DistributedIndex: rows
split one partition per worker, and one index file every worker maps. Then
the shape 2x4 reads the file into --parts input partitions each. "build" is
read, fingerprints and index (and saving the file); searches are top-10 and
threshold 0.7 for --queries (1000) query molecules, the best of two runs.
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
THRESHOLD = 0.7


def library_smiles(rows):
    smiles = []
    for path in sorted(DATA.glob("*.smi")):
        with open(path, errors="replace") as lines:
            smiles.extend(fields[0] for fields in map(str.split, lines) if fields and "," not in fields[0])
    return (smiles * (rows // len(smiles) + 1))[:rows]


def best_of_two(search):
    times = []
    for _ in range(2):
        started = time.perf_counter()
        hits = search()
        times.append(time.perf_counter() - started)
    return min(times), hits


def in_process(csv, queries_file, k):
    """Child: the same pipeline without Dask; prints its times and saves its hits."""
    import pandas
    import pirovex

    started = time.perf_counter()
    smiles = pandas.read_csv(csv, usecols=["smiles"], dtype={"smiles": str}, keep_default_na=False)["smiles"].tolist()
    index = pirovex.FingerprintIndex(pirovex.ecfp4_batch(smiles))
    built = time.perf_counter()
    index.save(queries_file.with_suffix(".index"))
    saved = time.perf_counter()
    queries = np.load(queries_file)
    top_k_time, (indices, scores) = best_of_two(lambda: index.top_k(queries, k))
    threshold_time, hits = best_of_two(lambda: index.threshold(queries, THRESHOLD))
    np.savez(queries_file.with_suffix(".hits.npz"), indices=indices, scores=scores, offsets=hits[0],
             rows=hits[1], row_scores=hits[2])
    print(built - started, saved - started, top_k_time, threshold_time, pirovex.info()["workers"])


def run_in_process(csv, queries_file, k, threads):
    environment = {**os.environ, "PIROVEX_NUM_THREADS": str(threads)}
    output = subprocess.run([sys.executable, __file__, "--child", str(csv), str(queries_file), str(k)],
                            env=environment, capture_output=True, text=True, check=True).stdout.split()
    with np.load(queries_file.with_suffix(".hits.npz")) as hits:
        found = [hits[name] for name in ("indices", "scores", "offsets", "rows", "row_scores")]
    return [float(value) for value in output[:4]], int(output[4]), found


def run_on_cluster(csv, queries, k, workers, threads, parts, folder):
    """Both forms on one cluster: [(build, top-k, threshold) seconds, partitions, hits] each."""
    import dask.bag
    import distributed
    import pirovex.dask

    runs = []
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                                  dashboard_address=":0", silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        # A cluster lives long: its workers have imported pirovex and started
        # their pools, which pirovex.dask sized to their threads.
        pirovex.dask.fingerprints(dask.bag.from_sequence(["CCO"] * 64, npartitions=workers * threads)).compute()
        assert set(client.run(lambda: pirovex.info()["workers"]).values()) == {threads}
        for path in (None, folder / f"cluster-{workers}x{threads}-{parts}.index"):
            started = time.perf_counter()
            smiles = pirovex.dask.read_smiles(str(csv), blocksize=max(1, os.path.getsize(csv) // parts))
            rows = pirovex.dask.fingerprints(smiles, packed=True, known_sizes=False)
            index = pirovex.dask.DistributedIndex.build(rows, nbits=2048, path=path)
            built = time.perf_counter()
            top_k_time, top = best_of_two(lambda: index.top_k(queries, k))
            threshold_time, hits = best_of_two(lambda: index.threshold(queries, THRESHOLD))
            runs.append(([built - started, top_k_time, threshold_time], smiles.npartitions, index.npartitions,
                         [*top, *hits]))
    return runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--shapes", default="1x4,1x8,2x4,4x2", help="workers x threads, comma-separated")
    parser.add_argument("--parts", default="1,4,16,64", help="input partitions for the shape 2x4")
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
          f"top-{arguments.k} and threshold {THRESHOLD} of {arguments.queries} queries; {cpus} CPUs")
    print(f"{'run':<34} {'input parts':>11} {'index parts':>11} {'build':>7} {'top-k':>7} {'threshold':>9}")
    mismatches = 0
    with tempfile.TemporaryDirectory() as name:
        folder = pathlib.Path(name)
        csv = folder / "library.csv"
        with open(csv, "w") as out:
            out.write("smiles\n")
            out.writelines(f"{text}\n" for text in smiles)
        queries_file = folder / "queries.npy"
        np.save(queries_file, queries)
        reference = None

        def report(run, input_parts, index_parts, times, hits):
            nonlocal mismatches
            same = reference is None or all(np.array_equal(a, b) for a, b in zip(hits, reference))
            mismatches += not same
            print(f"{run:<34} {input_parts:>11} {index_parts:>11} {times[0]:>6.2f}s {times[1]:>6.2f}s "
                  f"{times[2]:>8.2f}s{'' if same else '  MISMATCH'}", flush=True)

        for threads in sorted({4, 8, cpus}):
            times, pool, hits = run_in_process(csv, queries_file, arguments.k, threads)
            report(f"one process, {pool} threads", "-", 1, [times[0], times[2], times[3]], hits)
            report(f"  and saving the file", "-", 1, [times[1], times[2], times[3]], hits)
            reference = reference or hits
        for shape in arguments.shapes.split(","):
            workers, threads = map(int, shape.split("x"))
            for form, (times, input_parts, index_parts, hits) in zip(
                    ("rows", "file"), run_on_cluster(csv, queries, arguments.k, workers, threads,
                                                     workers * threads, folder)):
                report(f"{shape} cluster, {form}", input_parts, index_parts, times, hits)
        for parts in map(int, arguments.parts.split(",")):
            for form, (times, input_parts, index_parts, hits) in zip(
                    ("rows", "file"), run_on_cluster(csv, queries, arguments.k, 2, 4, parts, folder)):
                report(f"2x4 cluster, {form}", input_parts, index_parts, times, hits)
    print("hits identical in every run" if not mismatches else f"{mismatches} run(s) MISMATCH")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
