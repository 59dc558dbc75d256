"""Molecules per second per core of pirovex.morgan (the faithful reading and
Morgan fingerprints bit-identical to RDKit's) beside _pirovex.ecfp4_batch (the
documented-rules reading and its own hash) and RDKit (parse, Morgan generator,
NumPy row), one and four workers.

    python bench/bench_morgan.py [SMILES_FILE] [--limit N] [--rdkit-limit N] [--repeats N]

Each pirovex measurement runs in a fresh interpreter with PIROVEX_NUM_THREADS
set, since the pool's size is fixed when a process first uses it; its jobs take
turns, each keeping its best of --repeats rounds. RDKit runs
single-threaded in this process. Prints the CPU, then one line per job and
worker count, and whether pirovex.morgan's rows equal RDKit's (on the texts
both read).
"""

import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import time

from bench_batch import read_smiles

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH_FILE = REPO_ROOT / ".." / "shared" / "data" / "bench_100k.smi"
BUNDLED_FILE = REPO_ROOT / "data" / "nci_sample.smi"
WORKER_COUNTS = (1, 4)
JOBS = {
    "morgan": "pirovex.morgan r2 2048",
    "morgan_counts": "pirovex.morgan r2 2048 counts",
    "morgan_features": "pirovex.morgan r2 2048 features",
    "ecfp4_batch": "_pirovex.ecfp4_batch r2 2048",
}


def cpu_name():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def measure(arguments):
    """Runs in the child interpreter; prints the best time of each job as JSON."""
    import _pirovex
    import pirovex

    smiles = read_smiles(arguments.smiles_file, arguments.limit)
    calls = {
        "morgan": lambda: pirovex.morgan(smiles),
        "morgan_counts": lambda: pirovex.morgan(smiles, counts=True),
        "morgan_features": lambda: pirovex.morgan(smiles, features=True),
        "ecfp4_batch": lambda: _pirovex.ecfp4_batch(smiles),
    }
    digests = {job: hashlib.sha256(call().tobytes()).hexdigest()[:16] for job, call in calls.items()}
    # The jobs take turns, so that a change in the machine's load between
    # rounds reaches every job alike and their ratios hold.
    seconds = {job: float("inf") for job in calls}
    for _ in range(arguments.repeats):
        for job, call in calls.items():
            start = time.perf_counter()
            call()
            seconds[job] = min(seconds[job], time.perf_counter() - start)
    print(json.dumps({"molecules": len(smiles), "seconds": seconds, "digests": digests,
                      "workers": pirovex.info()["workers"]}))


def run_child(arguments, workers):
    environment = {key: value for key, value in os.environ.items() if key not in ("PIROVEX_NUM_THREADS", "OMP_NUM_THREADS")}
    environment["PIROVEX_NUM_THREADS"] = str(workers)
    command = [sys.executable, __file__, str(arguments.smiles_file), "--measure", "--repeats", str(arguments.repeats)]
    if arguments.limit is not None:
        command += ["--limit", str(arguments.limit)]
    return json.loads(subprocess.run(command, env=environment, capture_output=True, text=True, check=True).stdout)


def measure_rdkit(smiles):
    """RDKit, one thread: parse, generate, copy into a NumPy row; and its rows."""
    import numpy as np
    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdFingerprintGenerator

    RDLogger.DisableLog("rdApp.*")
    generator = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=2048)
    rows = np.zeros((len(smiles), 2048), np.uint8)
    start = time.perf_counter()
    for index, text in enumerate(smiles):
        molecule = Chem.MolFromSmiles(text)
        if molecule is not None:
            rows[index] = generator.GetFingerprintAsNumPy(molecule)
    return time.perf_counter() - start, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("smiles_file", nargs="?", type=pathlib.Path,
                        default=BENCH_FILE if BENCH_FILE.exists() else BUNDLED_FILE)
    parser.add_argument("--limit", type=int, default=None, help="only the first N molecules")
    parser.add_argument("--rdkit-limit", type=int, default=20000, help="molecules RDKit gets (default 20000)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.measure:
        measure(arguments)
        return 0

    print(f"CPU: {cpu_name()}; {os.cpu_count()} online, {len(os.sched_getaffinity(0))} usable")
    print(f"file: {arguments.smiles_file}")
    print(f"{'job':34} {'workers':>7} {'mol/s':>12} {'mol/s per core':>15}")
    digests = {}
    for workers in WORKER_COUNTS:
        result = run_child(arguments, workers)
        for job, seconds in result["seconds"].items():
            rate = result["molecules"] / seconds
            print(f"{JOBS[job]:34} {result['workers']:>7} {rate:>12,.0f} {rate / result['workers']:>15,.0f}")
        digests[workers] = result["digests"]
    same = len({json.dumps(d, sort_keys=True) for d in digests.values()}) == 1
    print(f"rows identical at {' and '.join(map(str, WORKER_COUNTS))} workers: {same}")

    try:
        import rdkit  # noqa: F401
    except ImportError:
        print("RDKit not importable: no comparison")
        return 0 if same else 1
    import pirovex

    smiles = read_smiles(arguments.smiles_file, arguments.rdkit_limit)
    seconds, expected = measure_rdkit(smiles)
    rate = len(smiles) / seconds
    print(f"{'RDKit parse + Morgan + NumPy':34} {1:>7} {rate:>12,.0f} {rate:>15,.0f}")
    ours = pirovex.morgan(smiles)
    both = ours.any(axis=1) & expected.any(axis=1)
    agreeing = int((ours[both] == expected[both]).all(axis=1).sum())
    print(f"pirovex.morgan rows equal to RDKit's: {agreeing} of {int(both.sum())} texts both read "
          f"(of {len(smiles)})")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
