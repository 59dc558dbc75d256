"""Speed of FingerprintIndex searches; prints figures, asserts nothing.

    python bench/bench_search.py [--queries N] [--no-fpsim2]

1. One query at a time, top-10, against 100k ECFP4 2048-bit fingerprints
   (../shared/data/bench_100k.smi) on one worker (a fresh interpreter with
   PIROVEX_NUM_THREADS=1), and the same with FPSim2's top_k on its own
   fingerprints of the same molecules when FPSim2 is importable; then on all
   workers (a fresh interpreter with the default worker count).
2. 1000 queries, top-10, against every ../shared/data/*.smi file concatenated,
   on all workers, against computing the full matrix with tanimoto_matrix;
   index memory, build, save and load times.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = REPO_ROOT / ".." / "shared" / "data"
BENCH_FILE = DATA / "bench_100k.smi"


def read_smiles(paths):
    smiles = []
    for path in paths:
        with open(path, errors="replace") as lines:
            smiles.extend(fields[0] for fields in map(str.split, lines) if fields)
    return smiles


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def single_queries(arguments):
    """Child: one query per call, on the workers the environment gives."""
    import numpy as np
    import _pirovex
    from pirovex._native import FingerprintIndex, runtime_info

    smiles = read_smiles([BENCH_FILE])
    fingerprints = _pirovex.ecfp4_batch(smiles)
    index = FingerprintIndex(fingerprints)
    queries = fingerprints[np.random.default_rng(0).integers(0, len(smiles), arguments.queries)]
    index.top_k(queries[0], k=10)
    start = time.perf_counter()
    for query in queries:
        index.top_k(query, k=10)
    ours = (time.perf_counter() - start) / len(queries)
    result = {"rows": len(smiles), "workers": runtime_info()["workers"], "ours": ours}
    if arguments.fpsim2:
        result["fpsim2"] = fpsim2_single(smiles, arguments.queries)
    print(json.dumps(result))


def fpsim2_single(smiles, query_count):
    try:
        from FPSim2 import FPSim2Engine
        from FPSim2.io import create_db_file
    except ImportError:
        return None
    import numpy as np
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "library.h5")
        create_db_file([[text, number] for number, text in enumerate(smiles)], path, "smiles", "Morgan",
                       {"radius": 2, "fpSize": 2048})
        engine = FPSim2Engine(path)
        picks = np.random.default_rng(0).integers(0, len(smiles), query_count * 2)
        queries = [smiles[i] for i in picks]
        timed = 0.0
        counted = 0
        for query in queries:
            start = time.perf_counter()
            try:
                engine.top_k(query, k=10, threshold=0.0, n_workers=1)
            except Exception:  # a SMILES FPSim2's reader refuses
                continue
            timed += time.perf_counter() - start
            counted += 1
            if counted == query_count:
                break
        return timed / counted


def many_queries(arguments):
    """Parent: all workers."""
    import numpy as np
    import _pirovex
    from pirovex._native import FingerprintIndex, runtime_info

    smiles = read_smiles(sorted(DATA.glob("*.smi")))
    fingerprints = _pirovex.ecfp4_batch(smiles)
    fingerprints = fingerprints[fingerprints.any(axis=1)]
    queries = fingerprints[np.random.default_rng(1).integers(0, len(fingerprints), 1000)]
    before = resident_bytes()
    start = time.perf_counter()
    index = FingerprintIndex(fingerprints)
    build = time.perf_counter() - start
    memory = resident_bytes() - before
    index.top_k(queries[:16], k=10)
    start = time.perf_counter()
    indices, _ = index.top_k(queries, k=10)
    searched = time.perf_counter() - start
    start = time.perf_counter()
    matrix = _pirovex.tanimoto_matrix(queries, fingerprints)
    full = time.perf_counter() - start
    del matrix
    start = time.perf_counter()
    index.threshold(queries, 0.7)
    threshold = time.perf_counter() - start
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "library.index")
        start = time.perf_counter()
        index.save(path)
        saved = time.perf_counter() - start
        start = time.perf_counter()
        loaded = FingerprintIndex.load(path)
        opened = time.perf_counter() - start
        start = time.perf_counter()
        loaded.top_k(queries, k=10)
        first_loaded = time.perf_counter() - start
        size = os.path.getsize(path)
    info = runtime_info()
    print(f"2. {len(queries)} queries, top-10, against {len(fingerprints):,} rows (non-empty rows of all "
          f"../shared/data/*.smi), {info['workers']} workers:")
    print(f"   FingerprintIndex.top_k      {searched * 1e3:8.1f} ms  ({searched / len(queries) * 1e6:.0f} us/query)")
    print(f"   tanimoto_matrix (full)      {full * 1e3:8.1f} ms  (kernel {info['tanimoto_kernel']})")
    print(f"   FingerprintIndex.threshold  {threshold * 1e3:8.1f} ms  (0.7)")
    print(f"   build {build * 1e3:.0f} ms, resident memory {memory / 2**20:.0f} MiB "
          f"({fingerprints.shape[0] * 256 / 2**20:.0f} MiB of packed rows); file {size / 2**20:.0f} MiB, "
          f"save {saved * 1e3:.0f} ms, load {opened * 1e3:.2f} ms, first top_k after load {first_loaded * 1e3:.0f} ms")
    assert indices.shape == (len(queries), 10)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--queries", type=int, default=300, help="single queries timed (300)")
    parser.add_argument("--no-fpsim2", dest="fpsim2", action="store_false")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        single_queries(arguments)
        return
    command = [sys.executable, __file__, "--child", "--queries", str(arguments.queries)]
    one_worker = dict(os.environ, PIROVEX_NUM_THREADS="1", OMP_NUM_THREADS="1")
    child = subprocess.run(command + ([] if arguments.fpsim2 else ["--no-fpsim2"]), env=one_worker,
                           capture_output=True, text=True, check=True)
    single = json.loads(child.stdout.strip().splitlines()[-1])
    print(f"1. one query at a time, top-10, {single['rows']:,} ECFP4 2048-bit rows, {single['workers']} worker:")
    print(f"   FingerprintIndex.top_k  {single['ours'] * 1e6:8.0f} us/query")
    if single.get("fpsim2") is not None:
        print(f"   FPSim2 top_k            {single['fpsim2'] * 1e6:8.0f} us/query (its own Morgan r2 2048 fingerprints)")
    else:
        print("   FPSim2 not importable or not asked for")
    child = subprocess.run(command + ["--no-fpsim2"], capture_output=True, text=True, check=True)
    spread = json.loads(child.stdout.strip().splitlines()[-1])
    print(f"   FingerprintIndex.top_k  {spread['ours'] * 1e6:8.0f} us/query on {spread['workers']} workers "
          f"(each query's rows in parts)")
    many_queries(arguments)


if __name__ == "__main__":
    main()
