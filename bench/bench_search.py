"""Speed and memory of FingerprintIndex searches beside FPSim2; prints figures, asserts nothing.

    python bench/bench_search.py [--sizes 100k,410k,1m] [--queries N] [--quick] [--no-fpsim2]
                                 [--cache-dir DIR]

Libraries (each made once and cached as SMILES files under --cache-dir, a
folder in the system's temp dir by default, so reruns start at once):

- 100k: the distinct SMILES of ../shared/data/bench_100k.smi;
- 410k: the distinct SMILES of every ../shared/data/*.smi (first field per line);
- 1m:   the 410k library, then each of its molecules with one more carbon written
        in front ("C" + SMILES), then two more, and so on to 1,000,000 rows.

Only SMILES that pirovex.valid_smiles accepts and RDKit parses are kept, so
both tools index the same molecules. Before a library is made, 1000 molecules
of its pool are held out at random (fixed seed) as its queries; the 1m library
takes the queries of the 410k one and leaves them out too. Ours indexes
ecfp4_batch rows (radius 2, 2048 bits); FPSim2 builds its own RDKit Morgan
fingerprints (radius 2, 2048 bits) of the same molecules with create_db_file
(cached beside the SMILES) and searches them with FPSim2Engine in memory, each
query given as a ready RDKit bit vector.

Every measurement runs in a child interpreter per library and worker count
(ours on one worker, PIROVEX_NUM_THREADS=1; ours on the default worker count;
FPSim2 in a third), so pools and peak RSS are those of that run alone. For
each library it prints what each child measured, then one Markdown table:

- one query at a time, top-10 and threshold 0.7, on 1 worker and on all (ms per
  query, the mean over --queries queries; FPSim2 top_k(k=10, threshold=0.0) and
  similarity(threshold=0.7) with n_workers 1 and os.cpu_count());
- 1000 queries in one top_k (and one threshold) call on all workers against the
  full tanimoto_matrix of the same pairs;
- the speed-up of one query on all workers over one worker;
- index build, save and load times, the index's resident memory (RSS
  difference around building it) and each child's peak RSS.

The ratio column is always reference / ours: above 1 means ours is faster (or
smaller). Each library's top-10 and threshold hits of a few queries are
compared with a ranking of their tanimoto_matrix rows (same rows, same scores,
same order) in both of our children, which print "checked" or MISMATCH (exit
status 1). Without FPSim2 (not importable, or --no-fpsim2) its columns say
n/a. --quick times 50 single queries and the batch once instead of three times.
"""

import argparse
import concurrent.futures
import hashlib
import importlib.util
import json
import multiprocessing
import os
import pathlib
import platform
import resource
import signal
import subprocess
import sys
import tempfile
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = REPO_ROOT / ".." / "shared" / "data"
BENCH_FILE = DATA / "bench_100k.smi"
DEFAULT_CACHE = pathlib.Path(tempfile.gettempdir()) / "pirovex-bench-search"
# Changing how libraries are made: bump this so old caches are not reused.
RECIPE = "held-out-1000 carbon-prefix 2"
SIZES = ("100k", "410k", "1m")
HELD_OUT = 1000
SEEDS = {"100k": 100, "410k": 410}
MILLION = 1_000_000
K = 10
THRESHOLD = 0.7
CHECKED_QUERIES = 5
WORKER_COUNT_VARIABLES = ("PIROVEX_NUM_THREADS", "OMP_NUM_THREADS")
NBITS = 2048
RADIUS = 2


# ---------------------------------------------------------------- reading and writing SMILES

def read_smiles(paths):
    """The first whitespace-separated field of each non-empty line, in file order."""
    smiles = []
    for path in paths:
        with open(path, errors="replace") as lines:
            smiles.extend(fields[0] for fields in map(str.split, lines) if fields)
    return smiles


def write_smiles(path, smiles):
    partial = path.with_name(path.name + f".partial-{os.getpid()}")
    partial.write_text("".join(text + "\n" for text in smiles))
    partial.replace(path)


def distinct(smiles):
    return list(dict.fromkeys(smiles))


# ---------------------------------------------------------------- making the libraries

def rdkit_version():
    if importlib.util.find_spec("rdkit") is None:
        return None
    import rdkit
    return rdkit.__version__


def fpsim2_version():
    if importlib.util.find_spec("FPSim2") is None or rdkit_version() is None:
        return None
    from importlib.metadata import PackageNotFoundError, version
    try:
        return version("FPSim2")
    except PackageNotFoundError:
        return "unknown"


def rdkit_parses_chunk(smiles):
    """Worker process: which texts Chem.MolFromSmiles reads (with sanitisation)."""
    from rdkit import Chem, RDLogger
    RDLogger.DisableLog("rdApp.*")
    return [Chem.MolFromSmiles(text) is not None for text in smiles]


def chunks(items, count):
    size = max(1, -(-len(items) // count))
    return [items[start:start + size] for start in range(0, len(items), size)]


def parses_in_both(smiles):
    """Which texts our reader accepts and, when RDKit is importable, RDKit parses."""
    import pirovex
    keep = pirovex.valid_smiles(smiles).tolist()
    if rdkit_version() is not None:
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(os.cpu_count(), mp_context=context) as pool:
            parsed = [flag for part in pool.map(rdkit_parses_chunk, chunks(smiles, 8 * os.cpu_count()))
                      for flag in part]
        keep = [ours and theirs for ours, theirs in zip(keep, parsed)]
    return keep


def valid_distinct(smiles):
    smiles = distinct(smiles)
    return [text for text, keep in zip(smiles, parses_in_both(smiles)) if keep]


def hold_out(pool, seed):
    """(library, queries): HELD_OUT random molecules of the pool as queries, the rest in pool order."""
    import numpy as np
    picks = np.random.default_rng(seed).choice(len(pool), HELD_OUT, replace=False)
    held = set(picks.tolist())
    return [text for row, text in enumerate(pool) if row not in held], [pool[row] for row in picks]


def with_more_carbons(library, queries, rows):
    """The library, then its molecules written with 1, 2, ... more carbons in front, to `rows` rows.

    A longer text is kept only when both tools parse it and it is neither in the
    library already nor one of the held-out queries."""
    result = list(library)
    seen = set(result) | set(queries)
    carbons = 0
    while len(result) < rows:
        carbons += 1
        longer = [text for text in ("C" * carbons + base for base in library) if text not in seen]
        for text, keep in zip(longer, parses_in_both(longer)):
            if keep and text not in seen:
                seen.add(text)
                result.append(text)
                if len(result) == rows:
                    break
    return result, carbons


def cache_folder(root):
    """One folder per recipe, source files and RDKit version, so a changed input makes a new one."""
    sources = sorted(DATA.glob("*.smi"))
    key = [RECIPE, HELD_OUT, sorted(SEEDS.items()), rdkit_version()]
    key += [(path.name, path.stat().st_size, path.stat().st_mtime_ns) for path in sources]
    folder = root / hashlib.sha256(repr(key).encode()).hexdigest()[:12]
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def library_files(folder, name):
    return folder / f"{name}.library.smi", folder / f"{name}.queries.smi"


def make_library(folder, name):
    """Writes the library and its queries unless cached; returns both paths."""
    library_path, queries_path = library_files(folder, name)
    if library_path.exists() and queries_path.exists():
        return library_path, queries_path
    start = time.perf_counter()
    if name == "100k":
        library, queries = hold_out(valid_distinct(read_smiles([BENCH_FILE])), SEEDS[name])
        note = ""
    elif name == "410k":
        library, queries = hold_out(valid_distinct(read_smiles(sorted(DATA.glob("*.smi")))), SEEDS[name])
        note = ""
    else:
        base_library, base_queries = (read_smiles([path]) for path in library_files(folder, "410k"))
        library, carbons = with_more_carbons(base_library, base_queries, MILLION)
        queries = base_queries
        note = f", up to {carbons} more carbons"
    write_smiles(queries_path, queries)
    write_smiles(library_path, library)
    print(f"   made library {name}: {len(library):,} rows, {len(queries)} held-out queries{note} "
          f"({time.perf_counter() - start:.0f} s)", flush=True)
    return library_path, queries_path


def fpsim2_chunk(job):
    """Worker process: one FPSim2 database file of (SMILES, row number) pairs."""
    from FPSim2.io import create_db_file
    from rdkit import RDLogger
    RDLogger.DisableLog("rdApp.*")
    path, first_row, smiles = job
    create_db_file([[text, first_row + offset] for offset, text in enumerate(smiles)], path, "smiles",
                   "Morgan", {"radius": RADIUS, "fpSize": NBITS})
    return path


def make_fpsim2_database(folder, name, library_path):
    """FPSim2's database of the library, made once: create_db_file on parts of the library in
    parallel, merged by merge_db_files (one create_db_file call where that is missing)."""
    path = folder / f"{name}.fpsim2-{fpsim2_version()}.h5"
    record = path.with_suffix(".json")
    if path.exists() and record.exists():
        return path, json.loads(record.read_text())
    smiles = read_smiles([library_path])
    start = time.perf_counter()
    try:
        from FPSim2.io.backends.pytables import merge_db_files
    except ImportError:
        merge_db_files = None
    with tempfile.TemporaryDirectory(dir=folder) as scratch:
        if merge_db_files is None:
            processes = 1
            fpsim2_chunk((os.path.join(scratch, "all.h5"), 0, smiles))
            os.replace(os.path.join(scratch, "all.h5"), path)
        else:
            processes = os.cpu_count()
            parts = chunks(smiles, processes)
            jobs = [(os.path.join(scratch, f"part{number}.h5"), number * len(parts[0]), part)
                    for number, part in enumerate(parts)]
            context = multiprocessing.get_context("spawn")
            with concurrent.futures.ProcessPoolExecutor(processes, mp_context=context) as pool:
                files = list(pool.map(fpsim2_chunk, jobs))
            merged = os.path.join(scratch, "merged.h5")
            if len(files) == 1:
                os.replace(files[0], merged)
            else:
                merge_db_files(files, merged)
            os.replace(merged, path)
    made = {"seconds": time.perf_counter() - start, "processes": processes}
    record.write_text(json.dumps(made))
    print(f"   made FPSim2 database {name}: {made['seconds']:.0f} s on {processes} processes", flush=True)
    return path, made


# ---------------------------------------------------------------- measuring, in the children

def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def seconds_per_call(call, count, warm_up=5):
    """Each of call(0) .. call(count - 1) timed alone, after a few untimed calls."""
    for number in range(min(warm_up, count)):
        call(number)
    times = []
    for number in range(count):
        start = time.perf_counter()
        call(number)
        times.append(time.perf_counter() - start)
    return {"mean": sum(times) / len(times), "median": sorted(times)[len(times) // 2], "count": count}


def median_seconds(call, repeats):
    """The median time of `repeats` calls after an untimed one (which also maps the result's pages)."""
    call()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def mode_build(fingerprints):
    from pirovex._native import FingerprintIndex
    before = resident_bytes()
    start = time.perf_counter()
    index = FingerprintIndex(fingerprints)
    seconds = time.perf_counter() - start
    return index, {"build_s": seconds, "index_bytes": resident_bytes() - before}


def mode_single_top_k(index, queries, count):
    return seconds_per_call(lambda number: index.top_k(queries[number:number + 1], k=K), count)


def mode_single_threshold(index, queries, count):
    return seconds_per_call(lambda number: index.threshold(queries[number:number + 1], THRESHOLD), count)


def mode_batch(index, fingerprints, queries, repeats):
    """All queries in one call on all workers, and the full similarity matrix of the same pairs."""
    import _pirovex
    return {"batch_top_k_s": median_seconds(lambda: index.top_k(queries, k=K), repeats),
            "batch_threshold_s": median_seconds(lambda: index.threshold(queries, THRESHOLD), repeats),
            "matrix_s": median_seconds(lambda: _pirovex.tanimoto_matrix(queries, fingerprints), repeats),
            "batch_queries": len(queries)}


def mode_save_load(index, queries):
    from pirovex._native import FingerprintIndex
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "library.index")
        start = time.perf_counter()
        index.save(path)
        saved = time.perf_counter() - start
        start = time.perf_counter()
        loaded = FingerprintIndex.load(path)
        opened = time.perf_counter() - start
        start = time.perf_counter()
        loaded.top_k(queries, k=K)
        first = time.perf_counter() - start
        return {"save_s": saved, "load_s": opened, "first_top_k_after_load_s": first,
                "file_bytes": os.path.getsize(path)}


def ranked(scores, threshold=None):
    """Rows of one query's scores by score descending, then row ascending (the index's order)."""
    import numpy as np
    rows = np.lexsort((np.arange(len(scores)), -scores))
    if threshold is not None:
        rows = rows[scores[rows] >= np.float32(threshold)]
    return rows


def check_against_matrix(index, fingerprints, queries):
    """Differences between the index's hits and a ranking of tanimoto_matrix rows, as text."""
    import numpy as np
    import _pirovex
    problems = []
    batch_rows, batch_scores = index.top_k(queries[:CHECKED_QUERIES], k=K)
    for number in range(min(CHECKED_QUERIES, len(queries))):
        scores = _pirovex.tanimoto_matrix(queries[number:number + 1], fingerprints)[0]
        expected = ranked(scores)[:K]
        rows, found = index.top_k(queries[number:number + 1], k=K)
        offsets, hit_rows, hit_scores = index.threshold(queries[number:number + 1], THRESHOLD)
        over = ranked(scores, THRESHOLD)
        pairs = {"top_k": (rows[0], found[0], expected),
                 "batch top_k": (batch_rows[number], batch_scores[number], expected),
                 "threshold": (hit_rows[offsets[0]:offsets[1]], hit_scores[offsets[0]:offsets[1]], over)}
        for what, (got_rows, got_scores, want_rows) in pairs.items():
            same = (np.array_equal(got_rows, want_rows)
                    and np.array_equal(got_scores.view(np.uint32), scores[want_rows].view(np.uint32)))
            if not same:
                problems.append(f"query {number}, {what}: rows {got_rows[:K].tolist()} "
                                f"scores {got_scores[:K].tolist()}, matrix gives {want_rows[:K].tolist()} "
                                f"{scores[want_rows[:K]].tolist()}")
    return problems


def child_ours(arguments):
    """Child: our fingerprints, index and searches on the workers the environment gives."""
    import _pirovex
    from pirovex._native import runtime_info

    smiles = read_smiles([arguments.library_file])
    queries_smiles = read_smiles([arguments.queries_file])
    start = time.perf_counter()
    fingerprints = _pirovex.ecfp4_batch(smiles)
    result = {"fingerprint_s": time.perf_counter() - start, "rows": len(smiles)}
    queries = _pirovex.ecfp4_batch(queries_smiles)
    index, built = mode_build(fingerprints)
    result.update(built)
    result["problems"] = check_against_matrix(index, fingerprints, queries)
    result["top_k"] = mode_single_top_k(index, queries, arguments.queries)
    result["threshold"] = mode_single_threshold(index, queries, arguments.queries)
    result["peak_rss_searching"] = peak_rss_bytes()
    if arguments.batch:
        result.update(mode_save_load(index, queries))
        result.update(mode_batch(index, fingerprints, queries, arguments.batch_repeats))
    info = runtime_info()
    result.update(workers=info["workers"], workers_origin=info["workers_origin"],
                  kernel=info["tanimoto_kernel"], peak_rss=peak_rss_bytes())
    print(json.dumps(result))


def fpsim2_queries(queries_smiles):
    """The queries as RDKit Morgan bit vectors made as FPSim2 makes its library's."""
    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdFingerprintGenerator
    RDLogger.DisableLog("rdApp.*")
    generator = rdFingerprintGenerator.GetMorganGenerator(radius=RADIUS, fpSize=NBITS)
    return [generator.GetFingerprint(Chem.MolFromSmiles(text)) for text in queries_smiles]


def own_rows_found(engine, library):
    """Whether a few library molecules find their own row numbers at score 1 (the database was
    made in parts and merged, so this checks the row numbers survived)."""
    import numpy as np
    picks = np.random.default_rng(7).choice(len(library), CHECKED_QUERIES, replace=False).tolist()
    return all(row in engine.similarity(vector, threshold=1.0)["mol_id"].tolist()
               for row, vector in zip(picks, fpsim2_queries([library[row] for row in picks])))


def child_fpsim2(arguments):
    """Child: FPSim2's in-memory engine over its database of the same library."""
    import numpy as np
    from FPSim2 import FPSim2Engine

    queries_smiles = read_smiles([arguments.queries_file])[:arguments.queries]
    queries = fpsim2_queries(queries_smiles)
    before = resident_bytes()
    start = time.perf_counter()
    engine = FPSim2Engine(str(arguments.fpsim2_file))
    result = {"load_s": time.perf_counter() - start, "index_bytes": resident_bytes() - before,
              "rows": int(engine.fps.shape[0])}
    # A bit vector query must give FPSim2 the fingerprint it makes from the SMILES itself.
    result["same_query_fingerprints"] = all(
        np.array_equal(engine.load_query(vector), engine.load_query(text))
        for vector, text in zip(queries[:CHECKED_QUERIES], queries_smiles))
    for workers in (1, os.cpu_count()):
        result[f"top_k_{workers}"] = seconds_per_call(
            lambda number: engine.top_k(queries[number], k=K, threshold=0.0, n_workers=workers), len(queries))
        result[f"threshold_{workers}"] = seconds_per_call(
            lambda number: engine.similarity(queries[number], threshold=THRESHOLD, n_workers=workers),
            len(queries))
    result.update(workers=os.cpu_count(), peak_rss=peak_rss_bytes())
    # Last, so that reading the library's SMILES does not count in the peak RSS.
    result["own_rows_found"] = own_rows_found(engine, read_smiles([arguments.library_file]))
    print(json.dumps(result))


# ---------------------------------------------------------------- the parent

def run_child(kind, files, arguments, one_worker=False, batch=False):
    """The child's measurements as a dict, or how it failed as text."""
    environment = {key: value for key, value in os.environ.items() if key not in WORKER_COUNT_VARIABLES}
    if one_worker:
        environment.update(PIROVEX_NUM_THREADS="1", OMP_NUM_THREADS="1")
    library_file, queries_file, fpsim2_file = files
    command = [sys.executable, __file__, "--child", kind, "--library-file", str(library_file),
               "--queries-file", str(queries_file), "--queries", str(arguments.queries),
               "--batch-repeats", str(arguments.batch_repeats)]
    if fpsim2_file is not None:
        command += ["--fpsim2-file", str(fpsim2_file)]
    if batch:
        command.append("--batch")
    child = subprocess.run([sys.executable, "-X", "faulthandler", *command[1:]], env=environment,
                           stdout=subprocess.PIPE, text=True)
    if child.returncode != 0:
        return describe_failure(child.returncode)
    return json.loads(child.stdout.strip().splitlines()[-1])


def describe_failure(status):
    if status < 0:
        return f"ended by signal {-status} ({signal.Signals(-status).name})"
    return f"exited with status {status}"


def run_fpsim2_child(name, files, arguments):
    """FPSim2's measurements, tried once more if its child fails (it crashed once here, in a
    native call, in many runs); None if both attempts fail."""
    for attempt in (1, 2):
        theirs = run_child("fpsim2", files, arguments)
        if isinstance(theirs, dict):
            return theirs
        print(f"   the FPSim2 child of {name} {theirs}"
              + ("; trying once more" if attempt == 1 else "; its columns are n/a"), flush=True)
    return None


def cpu_facts():
    """The CPU's model name, its flags and its count of physical cores (None if unknown)."""
    model, flags, cores, fields = platform.processor() or "unknown", set(), set(), {}
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                name, _, value = (part.strip() for part in line.partition(":"))
                if name == "model name":
                    model = value
                elif name == "flags":
                    flags = set(value.split())
                elif name in ("physical id", "core id"):
                    fields[name] = value
                elif not name and fields:
                    cores.add((fields.get("physical id"), fields.get("core id")))
                    fields = {}
    except OSError:
        pass
    if fields:
        cores.add((fields.get("physical id"), fields.get("core id")))
    return model, flags, len(cores) or None


def print_header(arguments, fpsim2):
    import pirovex
    model, flags, cores = cpu_facts()
    wanted = ("avx2", "avx512f", "avx512bw", "avx512vl", "avx512_vpopcntdq")
    info = pirovex.info()
    print(f"CPU: {model}; {cores or '?'} cores, {os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} usable); "
          f"AVX2 {'yes' if 'avx2' in flags else 'no'}, AVX-512 "
          f"{', '.join(flag for flag in wanted[1:] if flag in flags) or 'no'}")
    print(f"pirovex {info['version']}: kernel {info['tanimoto_kernel']} of {', '.join(info['tanimoto_kernels'])}; "
          f"{info['workers']} workers ({info['workers_origin']}); Python {platform.python_version()}")
    print(f"FPSim2 {fpsim2 or 'n/a'}, RDKit {rdkit_version() or 'n/a'}; {arguments.queries} single queries "
          f"per mode, {HELD_OUT} at once, batch median of {arguments.batch_repeats}")


def milliseconds(seconds):
    if seconds is None:
        return "n/a"
    value = seconds * 1e3
    return f"{value:.3g}" if value < 100 else f"{value:.0f}"


def mebibytes(count):
    return "n/a" if count is None else f"{count / 2**20:.0f} MiB"


def ratio(reference, ours):
    if reference is None or ours is None or ours <= 0:
        return "n/a"
    value = reference / ours
    return f"{value:.0f}" if value >= 100 else f"{value:.2f}"


def mean_of(result, key):
    return None if result is None or key not in result else result[key]["mean"]


def describe(name, one, spread, theirs):
    """What each child measured for one library, as a few lines."""
    rows = f"{spread['rows']:,}"
    print(f"{name}: {rows} rows; ours: fingerprints {spread['fingerprint_s']:.2f} s, build "
          f"{spread['build_s'] * 1e3:.0f} ms ({one['build_s'] * 1e3:.0f} ms on 1 worker), index "
          f"{mebibytes(spread['index_bytes'])}, file {mebibytes(spread['file_bytes'])}, "
          f"first top_k of {spread['batch_queries']} after load {spread['first_top_k_after_load_s'] * 1e3:.0f} ms")
    for label, result in (("1 worker", one), (f"{spread['workers']} workers", spread)):
        print(f"   ours, {label}: top-10 {result['top_k']['mean'] * 1e3:.3f} ms mean, "
              f"{result['top_k']['median'] * 1e3:.3f} median; threshold {result['threshold']['mean'] * 1e3:.3f} "
              f"mean, {result['threshold']['median'] * 1e3:.3f} median; peak RSS {mebibytes(result['peak_rss'])}")
    print(f"   ours, {HELD_OUT} at once: top-10 {spread['batch_top_k_s'] * 1e3:.0f} ms, threshold "
          f"{spread['batch_threshold_s'] * 1e3:.0f} ms, tanimoto_matrix {spread['matrix_s'] * 1e3:.0f} ms "
          f"(kernel {spread['kernel']}); peak RSS before the matrix {mebibytes(spread['peak_rss_searching'])}")
    if theirs is not None:
        for workers in (1, theirs["workers"]):
            print(f"   FPSim2, n_workers={workers}: top_k {theirs[f'top_k_{workers}']['mean'] * 1e3:.3f} ms mean, "
                  f"{theirs[f'top_k_{workers}']['median'] * 1e3:.3f} median; similarity "
                  f"{theirs[f'threshold_{workers}']['mean'] * 1e3:.3f} mean, "
                  f"{theirs[f'threshold_{workers}']['median'] * 1e3:.3f} median")
        print(f"   FPSim2: {theirs['rows']:,} rows, database made in {theirs['made']['seconds']:.0f} s on "
              f"{theirs['made']['processes']} processes, engine load {theirs['load_s'] * 1e3:.0f} ms, "
              f"{mebibytes(theirs['index_bytes'])}, peak RSS {mebibytes(theirs['peak_rss'])}"
              + ("" if theirs["same_query_fingerprints"] else "; bit vector queries DIFFER from SMILES queries")
              + ("" if theirs["own_rows_found"] else "; library molecules do NOT find their own rows"))
        if theirs["rows"] != spread["rows"]:
            print(f"   note: FPSim2 holds {theirs['rows']:,} rows, ours {spread['rows']:,}")
    for result in (one, spread):
        for problem in result["problems"]:
            print(f"   MISMATCH ({result['workers']} workers): {problem}")
    if not one["problems"] and not spread["problems"]:
        print(f"   checked: top-10 and threshold {THRESHOLD} hits of {CHECKED_QUERIES} queries equal the "
              f"ranked tanimoto_matrix rows, scores bit for bit, on 1 and {spread['workers']} workers")


# Each *_rows function yields (mode, ours, reference, unit): seconds or bytes; the reference is
# None where it was not measured and text (no ratio) where it is not a counterpart of ours.

def single_rows(one, spread, theirs):
    """One query at a time, ours beside FPSim2."""
    cpus = theirs["workers"] if theirs else os.cpu_count()
    workers = spread["workers"]
    modes = (("top-10, 1 query, 1 worker (ms/query; ref FPSim2)", one, "top_k", "top_k_1"),
             ("threshold 0.7, 1 query, 1 worker (ms/query; ref FPSim2)", one, "threshold", "threshold_1"),
             (f"top-10, 1 query, all workers: {workers} / FPSim2 {cpus} (ms/query)", spread, "top_k",
              f"top_k_{cpus}"),
             (f"threshold 0.7, 1 query, all workers: {workers} / FPSim2 {cpus} (ms/query)", spread, "threshold",
              f"threshold_{cpus}"))
    for mode, ours_result, key, their_key in modes:
        yield mode, mean_of(ours_result, key), mean_of(theirs, their_key), "s"


def batch_rows(spread):
    """All held-out queries in one call, beside the full similarity matrix."""
    count, workers = spread["batch_queries"], spread["workers"]
    for search, key in (("top-10", "batch_top_k_s"), ("threshold 0.7", "batch_threshold_s")):
        yield (f"{search}, {count} queries in one call, {workers} workers (ms/query; ref full tanimoto_matrix)",
               spread[key] / count, spread["matrix_s"] / count, "s")


def speed_up_rows(one, spread):
    """One query on all workers against one worker."""
    for search, key in (("top-10", "top_k"), ("threshold 0.7", "threshold")):
        yield (f"{search}, 1 query, speed-up of {spread['workers']} workers (ms/query; ref 1 worker)",
               mean_of(spread, key), mean_of(one, key), "s")


def index_rows(one, spread, theirs):
    """Building, saving, loading and memory; FPSim2's figures where it has a counterpart."""
    theirs = theirs or {}
    made = theirs.get("made", {})
    yield "index build, FingerprintIndex(fingerprints) (ms)", spread["build_s"], "-", "s"
    yield (f"fingerprints + index from SMILES (ms; ref FPSim2 create_db_file, {made.get('processes', '-')} "
           "processes)", spread["fingerprint_s"] + spread["build_s"], made.get("seconds"), "s")
    yield "index save (ms)", spread["save_s"], "-", "s"
    yield "index load (ms; ref FPSim2Engine, in memory)", spread["load_s"], theirs.get("load_s"), "s"
    yield (f"first top-10 call of {spread['batch_queries']} queries after load (ms; ref the same call on the "
           "built index)", spread["first_top_k_after_load_s"], spread["batch_top_k_s"], "s")
    yield ("index resident memory (RSS difference; ref FPSim2Engine load)", spread["index_bytes"],
           theirs.get("index_bytes"), "bytes")
    yield "peak RSS of the child, 1 worker (ref FPSim2 child)", one["peak_rss"], theirs.get("peak_rss"), "bytes"
    yield (f"peak RSS of the child, {spread['workers']} workers, before / with the full matrix",
           spread["peak_rss_searching"], mebibytes(spread["peak_rss"]), "bytes")


def formatted(value, unit):
    if value is None or isinstance(value, str):
        return value or "n/a"
    return mebibytes(value) if unit == "bytes" else milliseconds(value)


def table_rows(name, one, spread, theirs):
    """(mode, library, ours, reference, ratio) for one library, as printed."""
    rows = [*single_rows(one, spread, theirs), *batch_rows(spread), *speed_up_rows(one, spread),
            *index_rows(one, spread, theirs)]
    return [(mode, name, formatted(ours, unit), formatted(reference, unit),
             "-" if isinstance(reference, str) else ratio(reference, ours))
            for mode, ours, reference, unit in rows]


def print_table(rows, arguments, fpsim2_note):
    """rows: (mode position, library position, row), printed mode by mode, each library in turn."""
    print(f"\nms per query: the mean over {arguments.queries} queries searched one at a time; for "
          f"{HELD_OUT} queries in one call, the median of {arguments.batch_repeats} call(s) after an untimed one, "
          f"divided by {HELD_OUT}.")
    print("| mode | library | ours | FPSim2 / reference | ratio (ref / ours) |")
    print("|---|---|---|---|---|")
    for _, _, row in sorted(rows, key=lambda tagged: tagged[:2]):
        print("| " + " | ".join(row) + " |")
    if fpsim2_note:
        print(f"\nFPSim2 columns: n/a ({fpsim2_note}).")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default=",".join(SIZES), help="libraries to run, of 100k,410k,1m (all)")
    parser.add_argument("--queries", type=int, help=f"single queries timed per mode (300; 50 with --quick; "
                        f"at most {HELD_OUT})")
    parser.add_argument("--quick", action="store_true", help="fewer single queries, the batch timed once")
    parser.add_argument("--no-fpsim2", dest="fpsim2", action="store_false", help="leave FPSim2 out")
    parser.add_argument("--cache-dir", type=pathlib.Path, default=DEFAULT_CACHE,
                        help="where made libraries are kept (a folder in the temp dir)")
    parser.add_argument("--child", choices=("ours", "fpsim2"), help=argparse.SUPPRESS)
    parser.add_argument("--library-file", type=pathlib.Path, help=argparse.SUPPRESS)
    parser.add_argument("--queries-file", type=pathlib.Path, help=argparse.SUPPRESS)
    parser.add_argument("--fpsim2-file", type=pathlib.Path, help=argparse.SUPPRESS)
    parser.add_argument("--batch", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--batch-repeats", type=int, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.queries is None:
        arguments.queries = 50 if arguments.quick else 300
    if not 1 <= arguments.queries <= HELD_OUT:
        parser.error(f"--queries takes 1 to {HELD_OUT}")
    if arguments.batch_repeats is None:
        arguments.batch_repeats = 1 if arguments.quick else 3
    arguments.sizes = [size.strip().lower() for size in arguments.sizes.split(",") if size.strip()]
    unknown = [size for size in arguments.sizes if size not in SIZES]
    if unknown or not arguments.sizes:
        parser.error(f"--sizes takes some of {','.join(SIZES)}, not {','.join(unknown) or 'nothing'}")
    return arguments


def main():
    arguments = parse_arguments()
    if arguments.child == "ours":
        child_ours(arguments)
        return 0
    if arguments.child == "fpsim2":
        child_fpsim2(arguments)
        return 0
    started = time.perf_counter()
    fpsim2 = fpsim2_version() if arguments.fpsim2 else None
    fpsim2_note = ("--no-fpsim2 given" if not arguments.fpsim2 else
                   None if fpsim2 else "FPSim2 or RDKit is not importable: pip install fpsim2 rdkit")
    print_header(arguments, fpsim2)
    folder = cache_folder(arguments.cache_dir)
    print(f"libraries cached in {folder}")
    if rdkit_version() is None:
        print("   RDKit is not importable: libraries keep every SMILES our reader accepts")
    sizes = [size for size in SIZES if size in arguments.sizes]
    if "1m" in sizes:
        make_library(folder, "410k")  # the 1m library grows from it
    rows, failed, fpsim2_failures = [], False, []
    for name in sizes:
        library_file, queries_file = make_library(folder, name)
        theirs = None
        if fpsim2:
            fpsim2_file, made = make_fpsim2_database(folder, name, library_file)
            theirs = run_fpsim2_child(name, (library_file, queries_file, fpsim2_file), arguments)
            if theirs is not None:
                theirs["made"] = made
            else:
                fpsim2_failures.append(name)
        one = run_child("ours", (library_file, queries_file, None), arguments, one_worker=True)
        spread = run_child("ours", (library_file, queries_file, None), arguments, batch=True)
        for workers, result in (("1 worker", one), ("the default workers", spread)):
            if not isinstance(result, dict):
                raise SystemExit(f"our child of {name} on {workers} {result}")
        describe(name, one, spread, theirs)
        failed = failed or bool(one["problems"] or spread["problems"])
        rows += [(position, sizes.index(name), row)
                 for position, row in enumerate(table_rows(name, one, spread, theirs))]
        sys.stdout.flush()
    if fpsim2_failures:
        fpsim2_note = f"its child failed twice on {', '.join(fpsim2_failures)}"
    print_table(rows, arguments, fpsim2_note)
    print(f"\nran {time.perf_counter() - started:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
