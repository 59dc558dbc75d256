"""Throughput of the batch functions, with one worker and with all workers, and,
when RDKit is importable, of the same jobs done with RDKit.

    python bench/bench_batch.py [SMILES_FILE] [--limit N] [--rdkit-limit N]

Every worker configuration runs in a fresh interpreter, since the pool's size
is fixed when a process first runs a batch.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH_FILE = REPO_ROOT / ".." / "shared" / "data" / "bench_100k.smi"
BUNDLED_FILE = REPO_ROOT / "data" / "nci_sample.smi"
WORKER_COUNT_VARIABLES = ("PIROVEX_NUM_THREADS", "OMP_NUM_THREADS")
JOBS = ("ecfp4", "tanimoto", "descriptors")
JOB_TITLES = {"ecfp4": "ECFP4 r2 2048 bits", "tanimoto": "Tanimoto matrix",
              "descriptors": "MW, LogP, atoms"}
JOB_UNITS = {"ecfp4": "mol/s", "tanimoto": "pairs/s", "descriptors": "mol/s"}


def read_smiles(path, limit):
    smiles = []
    with open(path) as lines:
        for line in lines:
            fields = line.split()
            if fields:
                smiles.append(fields[0])
            if limit is not None and len(smiles) == limit:
                break
    return smiles


def best_time(repeats, job):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        job()
        best = min(best, time.perf_counter() - start)
    return best


def measure_pirovex(arguments):
    """Runs in the child interpreter; prints its timings as JSON."""
    import numpy  # imported before counting threads: it may start threads of its own
    import _pirovex

    smiles = read_smiles(arguments.smiles_file, arguments.limit)
    threads_before = len(os.listdir("/proc/self/task"))
    _pirovex.ecfp4_batch(smiles[:100])  # starts the pool and loads NumPy's C API
    workers = len(os.listdir("/proc/self/task")) - threads_before

    fingerprints = _pirovex.ecfp4_batch(smiles)
    queries = fingerprints[:arguments.queries]
    seconds = {
        "ecfp4": best_time(arguments.repeats, lambda: _pirovex.ecfp4_batch(smiles)),
        "tanimoto": best_time(arguments.repeats,
                              lambda: _pirovex.tanimoto_matrix(queries, fingerprints)),
        "descriptors": best_time(arguments.repeats,
                                 lambda: _pirovex.calc_descriptors_batch(smiles)),
    }
    items = {"ecfp4": len(smiles), "tanimoto": len(queries) * len(smiles),
             "descriptors": len(smiles)}
    unparsed = int((~fingerprints.any(axis=1)).sum())
    print(json.dumps({"workers": workers, "seconds": seconds, "items": items,
                      "unparsed": unparsed}))


def run_configuration(arguments, worker_count):
    environment = {key: value for key, value in os.environ.items()
                   if key not in WORKER_COUNT_VARIABLES}
    if worker_count is not None:
        environment["PIROVEX_NUM_THREADS"] = str(worker_count)
    command = [sys.executable, __file__, "--measure", str(arguments.smiles_file),
               "--queries", str(arguments.queries), "--repeats", str(arguments.repeats)]
    if arguments.limit is not None:
        command += ["--limit", str(arguments.limit)]
    result = subprocess.run(command, env=environment, capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def measure_rdkit(smiles, query_count):
    """Single-threaded RDKit doing the same jobs; the parse is counted where ours parses too."""
    import numpy as np
    from rdkit import Chem, DataStructs, RDLogger
    from rdkit.Chem import Crippen, Descriptors, rdFingerprintGenerator

    RDLogger.DisableLog("rdApp.*")
    generator = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=2048)

    def fingerprint_matrix():
        matrix = np.zeros((len(smiles), 2048), dtype=np.uint8)
        for index, text in enumerate(smiles):
            molecule = Chem.MolFromSmiles(text)
            if molecule is not None:
                matrix[index] = generator.GetFingerprintAsNumPy(molecule)
        return matrix

    def descriptors():
        rows = np.zeros((len(smiles), 3), dtype=np.float32)
        for index, text in enumerate(smiles):
            molecule = Chem.MolFromSmiles(text)
            if molecule is not None:
                rows[index] = (Descriptors.MolWt(molecule), Crippen.MolLogP(molecule),
                               molecule.GetNumHeavyAtoms())
        return rows

    molecules = [molecule for molecule in map(Chem.MolFromSmiles, smiles) if molecule is not None]
    vectors = [generator.GetFingerprint(molecule) for molecule in molecules]
    queries = vectors[:query_count]

    def similarity():
        for query in queries:
            DataStructs.BulkTanimotoSimilarity(query, vectors)

    seconds = {"ecfp4": best_time(1, fingerprint_matrix),
               "tanimoto": best_time(1, similarity),
               "descriptors": best_time(1, descriptors)}
    items = {"ecfp4": len(smiles), "tanimoto": len(queries) * len(vectors),
             "descriptors": len(smiles)}
    return {"seconds": seconds, "items": items, "unparsed": len(smiles) - len(molecules)}


def rates(measurement):
    return {job: measurement["items"][job] / measurement["seconds"][job] for job in JOBS}


def cpu_flags():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def default_smiles_file():
    return BENCH_FILE if BENCH_FILE.exists() else BUNDLED_FILE


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("smiles_file", nargs="?", type=pathlib.Path, default=None,
                        help="one SMILES per line (default: the shared 100k benchmark file "
                             "if present, else the bundled NCI sample)")
    parser.add_argument("--limit", type=int, default=None,
                        help="use only the first N molecules of the file")
    parser.add_argument("--rdkit-limit", type=int, default=20000,
                        help="molecules given to RDKit (rates are per molecule or pair)")
    parser.add_argument("--queries", type=int, default=1000,
                        help="query rows of the similarity matrix")
    parser.add_argument("--repeats", type=int, default=3, help="best of this many runs")
    parser.add_argument("--no-rdkit", action="store_true", help="skip the RDKit comparison")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.smiles_file is None:
        arguments.smiles_file = default_smiles_file()
    arguments.smiles_file = arguments.smiles_file.resolve()

    if arguments.measure:
        measure_pirovex(arguments)
        return

    smiles = read_smiles(arguments.smiles_file, arguments.limit)
    flags = cpu_flags() & {"popcnt", "avx2"}
    kernel = os.environ.get("PIROVEX_KERNEL") or (
        "best the CPU supports (CPU has: " + (", ".join(sorted(flags)) or "neither popcnt nor avx2") + ")")
    print(f"file:       {arguments.smiles_file} ({len(smiles)} molecules)")
    print(f"CPUs:       {os.cpu_count()} online, {len(os.sched_getaffinity(0))} usable by this process")
    print(f"popcount:   {kernel}")
    print(f"similarity: first {arguments.queries} molecules against all; best of {arguments.repeats} runs")

    one = run_configuration(arguments, 1)
    every = run_configuration(arguments, None)
    one_rates, every_rates = rates(one), rates(every)
    print(f"unparsed by _pirovex: {one['unparsed']} of {len(smiles)}")

    rdkit_rates = None
    if not arguments.no_rdkit:
        try:
            import rdkit
        except ImportError:
            print("RDKit: not importable, comparison skipped")
        else:
            rdkit_smiles = smiles[:arguments.rdkit_limit]
            reference = measure_rdkit(rdkit_smiles, arguments.queries)
            rdkit_rates = rates(reference)
            print(f"RDKit {rdkit.__version__}: first {len(rdkit_smiles)} molecules, one run, "
                  f"single-threaded; unparsed {reference['unparsed']}")

    workers_title = f"{every['workers']} workers"
    header = f"{'job':<20} {'unit':<8} {'1 worker':>12} {workers_title:>12} {'speed-up':>9}"
    if rdkit_rates:
        header += f" {'RDKit':>12} {'1 worker/RDKit':>15}"
    print()
    print(header)
    for job in JOBS:
        line = (f"{JOB_TITLES[job]:<20} {JOB_UNITS[job]:<8} {one_rates[job]:>12,.0f} "
                f"{every_rates[job]:>12,.0f} {every_rates[job] / one_rates[job]:>8.1f}x")
        if rdkit_rates:
            line += f" {rdkit_rates[job]:>12,.0f} {one_rates[job] / rdkit_rates[job]:>14.1f}x"
        print(line)


if __name__ == "__main__":
    main()
