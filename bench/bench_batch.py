"""Throughput of the batch functions, back to back and as a first call after
idle, at several worker counts and with every Tanimoto kernel the CPU runs,
and, when RDKit is importable, of the same jobs done with RDKit.

    python bench/bench_batch.py [SMILES_FILE] [--limit N] [--rdkit-limit N] [--quick]

Every measurement runs in a fresh interpreter, since the pool's size and the
kernel are fixed when a process first uses them.
"""

import argparse
import hashlib
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH_FILE = REPO_ROOT / ".." / "shared" / "data" / "bench_100k.smi"
BUNDLED_FILE = REPO_ROOT / "data" / "nci_sample.smi"
WORKER_COUNT_VARIABLES = ("PIROVEX_NUM_THREADS", "OMP_NUM_THREADS")
KERNEL_VARIABLE = "PIROVEX_KERNEL"
JOBS = ("ecfp4", "tanimoto", "tanimoto_dense", "descriptors")
SIMILARITY_JOBS = ("tanimoto", "tanimoto_dense")
JOB_TITLES = {"ecfp4": "ECFP4 r2 2048 bits", "tanimoto": "Tanimoto, fp queries",
              "tanimoto_dense": "Tanimoto, dense q.", "descriptors": "MW, LogP, atoms"}
JOB_UNITS = {"ecfp4": "mol/s", "tanimoto": "pairs/s", "tanimoto_dense": "pairs/s",
             "descriptors": "mol/s"}
# Query rows with a fifth of their bits set: far above the sliced kernels' limit.
DENSE_QUERY_DENSITY = 0.2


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


def digest(array):
    return hashlib.sha256(array.tobytes()).hexdigest()[:16]


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def measure_pirovex(arguments):
    """Runs in the child interpreter; prints its timings as JSON."""
    import numpy as np  # imported before counting threads: it may start threads of its own
    import _pirovex
    import pirovex

    smiles = read_smiles(arguments.smiles_file, arguments.limit)
    jobs = arguments.jobs.split(",")
    threads_before = len(os.listdir("/proc/self/task"))
    fingerprints = queries = dense_queries = None
    if any(job in SIMILARITY_JOBS for job in jobs):
        fingerprints = _pirovex.ecfp4_batch(smiles)
        queries = fingerprints[:arguments.queries]
        rng = np.random.default_rng(5)
        dense_queries = (rng.random((len(queries), fingerprints.shape[1]))
                         < DENSE_QUERY_DENSITY).astype(np.uint8)
    calls = {"ecfp4": lambda: _pirovex.ecfp4_batch(smiles),
             "tanimoto": lambda: _pirovex.tanimoto_matrix(queries, fingerprints),
             "tanimoto_dense": lambda: _pirovex.tanimoto_matrix(dense_queries, fingerprints),
             "descriptors": lambda: _pirovex.calc_descriptors_batch(smiles)}
    items = {"ecfp4": len(smiles), "tanimoto": len(smiles) * arguments.queries,
             "tanimoto_dense": len(smiles) * arguments.queries, "descriptors": len(smiles)}
    seconds, hashes = {}, {}
    rss_before = peak_rss_mb()
    if arguments.cold:
        # One job, first call of its kind in this process, after the CPU and
        # caches had time to go idle.
        (job,) = jobs
        time.sleep(arguments.idle)
        start = time.perf_counter()
        calls[job]()
        seconds[job] = time.perf_counter() - start
    else:
        for job in jobs:
            result = calls[job]()  # the first call also starts the pool and pages in the code
            hashes[job] = digest(result)
            best = float("inf")
            for _ in range(arguments.repeats):
                start = time.perf_counter()
                calls[job]()
                best = min(best, time.perf_counter() - start)
            seconds[job] = best
    workers = len(os.listdir("/proc/self/task")) - threads_before
    # Asked after the work: the module's report may start the pool.
    info = pirovex.info()
    print(json.dumps({"workers": workers, "seconds": seconds,
                      "kernel": info["tanimoto_kernel"], "kernels": info["tanimoto_kernels"],
                      "items": {job: items[job] for job in jobs}, "hashes": hashes,
                      "rss_before_mb": rss_before, "peak_rss_mb": peak_rss_mb()}))


def run_child(arguments, worker_count, jobs, kernel=None, cold=False):
    environment = {key: value for key, value in os.environ.items()
                   if key not in WORKER_COUNT_VARIABLES}
    if worker_count is not None:
        environment["PIROVEX_NUM_THREADS"] = str(worker_count)
    if kernel is not None:
        environment[KERNEL_VARIABLE] = kernel
    command = [sys.executable, __file__, "--measure", str(arguments.smiles_file),
               "--queries", str(arguments.queries), "--repeats", str(arguments.repeats),
               "--idle", str(arguments.idle), "--jobs", ",".join(jobs)]
    if cold:
        command.append("--cold")
    if arguments.limit is not None:
        command += ["--limit", str(arguments.limit)]
    result = subprocess.run(command, env=environment, capture_output=True, text=True, check=True)
    measurement = json.loads(result.stdout)
    measurement["stderr"] = result.stderr
    return measurement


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

    def timed(job):
        start = time.perf_counter()
        job()
        return time.perf_counter() - start

    seconds = {"ecfp4": timed(fingerprint_matrix), "tanimoto": timed(similarity),
               "descriptors": timed(descriptors)}
    items = {"ecfp4": len(smiles), "tanimoto": len(queries) * len(vectors),
             "descriptors": len(smiles)}
    return {"seconds": seconds, "items": items, "unparsed": len(smiles) - len(molecules)}


def rates(measurement):
    return {job: measurement["items"][job] / measurement["seconds"][job]
            for job in measurement["seconds"]}


def default_smiles_file():
    return BENCH_FILE if BENCH_FILE.exists() else BUNDLED_FILE


def report_mismatches(label, measurements):
    """Prints MISMATCH for every job whose result differs between the configurations."""
    same = True
    for job in measurements[0]["hashes"]:
        digests = {name: measurement["hashes"][job]
                   for name, measurement in zip(label, measurements) if job in measurement["hashes"]}
        if len(set(digests.values())) > 1:
            same = False
            print(f"!!! MISMATCH: {JOB_TITLES[job]} differs between configurations: {digests}")
    return same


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
    parser.add_argument("--idle", type=float, default=10.0,
                        help="seconds of idle before each first-call measurement")
    parser.add_argument("--quick", action="store_true",
                        help="a small run: 10,000 molecules, 200 queries, 2 s idle, no RDKit")
    parser.add_argument("--no-rdkit", action="store_true", help="skip the RDKit comparison")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--cold", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--jobs", default=",".join(JOBS), help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.smiles_file is None:
        arguments.smiles_file = default_smiles_file()
    arguments.smiles_file = arguments.smiles_file.resolve()

    if arguments.measure:
        measure_pirovex(arguments)
        return
    if arguments.quick:
        arguments.limit = min(arguments.limit or 10000, 10000)
        arguments.queries = min(arguments.queries, 200)
        arguments.idle = min(arguments.idle, 2.0)
        arguments.no_rdkit = True

    smiles = read_smiles(arguments.smiles_file, arguments.limit)
    requested = os.environ.get(KERNEL_VARIABLE) or None
    usable_cpus = len(os.sched_getaffinity(0))
    one = run_child(arguments, 1, JOBS)
    print(f"file:       {arguments.smiles_file} ({len(smiles)} molecules)")
    print(f"CPUs:       {os.cpu_count()} online, {usable_cpus} usable by this process")
    print(f"kernel:     {one['kernel']} ({KERNEL_VARIABLE}={requested or 'unset'}; "
          f"as the module reports it)")
    print(f"similarity: first {arguments.queries} molecules (fp queries) or as many random rows "
          f"with {DENSE_QUERY_DENSITY:.0%} of bits set (dense queries) against all; "
          f"best of {arguments.repeats} runs")

    every = run_child(arguments, None, JOBS)
    all_workers = every["workers"]
    for stderr in {one["stderr"], every["stderr"]} - {""}:
        print(f"module said: {stderr.strip()}")
    print(f"first calls: each job alone in a fresh process after {arguments.idle:g} s idle; "
          f"peak RSS of that process")
    cold = {count: {job: run_child(arguments, count, [job], cold=True) for job in JOBS}
            for count in (1, None)}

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

    one_rates, every_rates = rates(one), rates(every)
    workers_title = f"{all_workers} workers"
    header = (f"{'job':<21} {'unit':<8} {'1 worker':>12} {'first call':>11} {workers_title:>12} "
              f"{'first call':>11} {'speed-up':>9} {'peak RSS':>9}")
    if rdkit_rates:
        header += f" {'RDKit':>12} {'1 worker/RDKit':>15}"
    print()
    print(header)
    for job in JOBS:
        cold_one, cold_every = (rates(cold[count][job])[job] for count in (1, None))
        peak = max(cold[count][job]["peak_rss_mb"] for count in (1, None))
        line = (f"{JOB_TITLES[job]:<21} {JOB_UNITS[job]:<8} {one_rates[job]:>12,.0f} "
                f"{cold_one:>11,.0f} {every_rates[job]:>12,.0f} {cold_every:>11,.0f} "
                f"{every_rates[job] / one_rates[job]:>8.1f}x {peak:>6,.0f} MB")
        if rdkit_rates and job in rdkit_rates:
            line += f" {rdkit_rates[job]:>12,.0f} {one_rates[job] / rdkit_rates[job]:>14.1f}x"
        print(line)

    counts = sorted({count for count in (1, 2, 4, 8) if count < all_workers} | {all_workers})
    scaling = {count: (one if count == 1 else every if count == all_workers
                       else run_child(arguments, count, JOBS)) for count in counts}
    print()
    print("scaling, back to back:")
    print(f"{'job':<21} " + " ".join(f"{str(count) + ' w':>13}" for count in counts))
    for job in JOBS:
        print(f"{JOB_TITLES[job]:<21} "
              + " ".join(f"{rates(scaling[count])[job]:>13,.0f}" for count in counts))
    same_across_workers = report_mismatches([f"{count} workers" for count in counts],
                                            [scaling[count] for count in counts])

    kernels = one["kernels"]
    print()
    print(f"Tanimoto kernels ({KERNEL_VARIABLE}), back to back, pairs/s:")
    print(f"{'kernel':<14} {'fp q., 1 w':>13} {'fp q., ' + str(all_workers) + ' w':>13} "
          f"{'dense, 1 w':>13} {'dense, ' + str(all_workers) + ' w':>13}")
    by_kernel = {}
    for kernel in kernels:
        single = run_child(arguments, 1, SIMILARITY_JOBS, kernel=kernel)
        parallel = run_child(arguments, None, SIMILARITY_JOBS, kernel=kernel)
        by_kernel[kernel] = parallel
        single_rates, parallel_rates = rates(single), rates(parallel)
        ran = {single["kernel"], parallel["kernel"]}
        if ran != {kernel}:
            print(f"!!! {KERNEL_VARIABLE}={kernel} ran {', '.join(sorted(ran))}")
        print(f"{kernel:<14} {single_rates['tanimoto']:>13,.0f} {parallel_rates['tanimoto']:>13,.0f} "
              f"{single_rates['tanimoto_dense']:>13,.0f} {parallel_rates['tanimoto_dense']:>13,.0f}")
    same_across_kernels = report_mismatches(list(by_kernel), list(by_kernel.values()))
    print()
    if same_across_workers and same_across_kernels:
        print(f"results identical (SHA-256) across {', '.join(map(str, counts))} workers "
              f"and across kernels {', '.join(kernels)}")
    else:
        print("!!! MISMATCH: results differ between configurations (see above)")
        sys.exit(1)


if __name__ == "__main__":
    main()
