"""Speed and memory of clustering and diversity picking beside RDKit and BitBIRCH; prints figures,
asserts nothing.

    python bench/bench_clustering.py [--sizes 100k,410k,1m] [--workers 8] [--threshold 0.6]
                                     [--picks 1000] [--no-peers] [--cache-dir DIR]

Libraries, made once and cached under --cache-dir (a folder in the system's
temp dir by default) as SMILES and as packed ecfp4_batch rows (radius 2, 2048
bits):

- 100k: the distinct SMILES of ../shared/data/bench_100k.smi;
- 410k: the distinct SMILES of every ../shared/data/*.smi (first field per line);
- 1m:   the 410k library, then each of its molecules with one more carbon written
        in front ("C" + SMILES), then two more, and so on to 1,000,000 rows.

Only SMILES that pirovex.valid_smiles accepts and RDKit parses are kept (as
bench_search.py makes them, whose helpers this uses).

Every measurement runs in a child interpreter of its own, so that its peak RSS
(ru_maxrss) is that of the measurement alone (loading the packed rows included):

- ours: neighbour_graph + butina (classic, then recount on the same graph),
  sphere_exclusion and maxmin (--picks picks) on every library, on --workers workers;
- RDKit: Butina.ClusterData on the distances of BulkTanimotoSimilarity (the
  lower triangle, built as ClusterData takes it) on the first 10k and 20k rows
  of 100k, beside ours on the same rows; MaxMinPicker().LazyBitVectorPick on
  10k, 20k and 100k; fingerprints from RDKit's Morgan generator (radius 2, 2048
  bits), their making not timed;
- bblean's BitBirch(threshold).fit(packed rows) on every library, ours rows.

The clusterings differ in what they compute (BitBIRCH is not Taylor-Butina),
so cluster counts are printed beside the times. --no-peers runs ours alone.
"""

import argparse
import json
import os
import pathlib
import platform
import resource
import subprocess
import sys
import tempfile
import time

BENCH_DIR = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
import bench_search  # noqa: E402  (the library recipes and the CPU facts)

DEFAULT_CACHE = pathlib.Path(tempfile.gettempdir()) / "pirovex-bench-clustering"
SIZES = ("100k", "410k", "1m")
PEER_ROWS = (10_000, 20_000)
NBITS = 2048
RADIUS = 2
FINGERPRINT_CHUNK = 50_000


# ---------------------------------------------------------------- libraries

def library_paths(folder, name):
    return folder / f"{name}.smi", folder / f"{name}.packed.npy"


def make_library(folder, name):
    """The SMILES and packed rows of a library, made unless cached."""
    import numpy as np
    import pirovex
    smiles_path, packed_path = library_paths(folder, name)
    if not smiles_path.exists():
        start = time.perf_counter()
        if name == "100k":
            smiles = bench_search.valid_distinct(bench_search.read_smiles([bench_search.BENCH_FILE]))
        elif name == "410k":
            smiles = bench_search.valid_distinct(bench_search.read_smiles(sorted(bench_search.DATA.glob("*.smi"))))
        else:
            base = bench_search.read_smiles([make_library(folder, "410k")[0]])
            smiles, _ = bench_search.with_more_carbons(base, [], bench_search.MILLION)
        bench_search.write_smiles(smiles_path, smiles)
        print(f"   made library {name}: {len(smiles):,} rows ({time.perf_counter() - start:.0f} s)", flush=True)
    if not packed_path.exists():
        smiles = bench_search.read_smiles([smiles_path])
        packed = np.concatenate([np.packbits(pirovex.ecfp4_batch(smiles[start:start + FINGERPRINT_CHUNK],
                                                                radius=RADIUS, nbits=NBITS), axis=1)
                                 for start in range(0, len(smiles), FINGERPRINT_CHUNK)])
        partial = packed_path.with_name(packed_path.name + f".partial-{os.getpid()}.npy")
        np.save(partial, packed)
        partial.replace(packed_path)
    return smiles_path, packed_path


# ---------------------------------------------------------------- children

def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def our_index(job):
    import numpy as np
    import pirovex
    packed = np.load(job["packed"], mmap_mode="r")
    rows = job.get("rows") or len(packed)
    return pirovex.FingerprintIndex.from_packed(np.ascontiguousarray(packed[:rows]), NBITS)


def child_ours_butina(job):
    import pirovex
    index = our_index(job)
    graph, graph_seconds = timed(lambda: pirovex.neighbour_graph(index, job["threshold"]))
    (_, centroids), butina_seconds = timed(lambda: pirovex.butina(graph, job["threshold"]))
    (_, recounted), recount_seconds = timed(lambda: pirovex.butina(graph, job["threshold"], recount=True))
    return {"rows": len(index), "pairs": len(graph.indices) // 2, "graph": graph_seconds, "butina": butina_seconds,
            "recount": recount_seconds, "clusters": len(centroids), "recount_clusters": len(recounted)}


def child_ours_sphere(job):
    import pirovex
    index = our_index(job)
    (_, leaders), seconds = timed(lambda: pirovex.sphere_exclusion(index, job["threshold"]))
    return {"rows": len(index), "seconds": seconds, "clusters": len(leaders)}


def child_ours_maxmin(job):
    import pirovex
    index = our_index(job)
    _, seconds = timed(lambda: pirovex.maxmin(index, job["picks"]))
    return {"rows": len(index), "seconds": seconds}


def rdkit_fingerprints(job):
    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdFingerprintGenerator
    RDLogger.DisableLog("rdApp.*")
    smiles = bench_search.read_smiles([job["smiles"]])[:job["rows"]]
    generator = rdFingerprintGenerator.GetMorganGenerator(radius=RADIUS, fpSize=NBITS)
    return [generator.GetFingerprint(Chem.MolFromSmiles(text)) for text in smiles]


def child_rdkit_butina(job):
    import numpy as np
    from rdkit import DataStructs
    from rdkit.ML.Cluster import Butina
    fingerprints = rdkit_fingerprints(job)

    def distances():
        # The lower triangle row by row, as ClusterData reads it.
        parts = [np.zeros(0)]
        for i in range(1, len(fingerprints)):
            parts.append(1.0 - np.array(DataStructs.BulkTanimotoSimilarity(fingerprints[i], fingerprints[:i])))
        return np.concatenate(parts)

    triangle, distance_seconds = timed(distances)
    clusters, cluster_seconds = timed(
        lambda: Butina.ClusterData(triangle, len(fingerprints), 1.0 - job["threshold"], isDistData=True))
    return {"rows": len(fingerprints), "distances": distance_seconds, "butina": cluster_seconds,
            "seconds": distance_seconds + cluster_seconds, "clusters": len(clusters)}


def child_rdkit_maxmin(job):
    from rdkit.SimDivFilters import rdSimDivPickers
    fingerprints = rdkit_fingerprints(job)
    picker = rdSimDivPickers.MaxMinPicker()
    _, seconds = timed(lambda: picker.LazyBitVectorPick(fingerprints, len(fingerprints), job["picks"], seed=42))
    return {"rows": len(fingerprints), "seconds": seconds}


def child_bblean(job):
    import bblean
    import numpy as np
    packed = np.ascontiguousarray(np.load(job["packed"]))
    tree, seconds = timed(lambda: bblean.BitBirch(threshold=job["threshold"]).fit(packed, n_features=NBITS))
    return {"rows": len(packed), "seconds": seconds, "clusters": len(tree.get_cluster_mol_ids())}


CHILDREN = {
    "ours_butina": child_ours_butina,
    "ours_sphere": child_ours_sphere,
    "ours_maxmin": child_ours_maxmin,
    "rdkit_butina": child_rdkit_butina,
    "rdkit_maxmin": child_rdkit_maxmin,
    "bblean": child_bblean,
}


def run_child(job, workers):
    """The child's result with its peak RSS, or its error."""
    # No tool here calls BLAS: its idle threads would only take cycles from the measured ones.
    environment = {**os.environ, "PIROVEX_NUM_THREADS": str(workers), "OMP_NUM_THREADS": str(workers),
                   "OPENBLAS_NUM_THREADS": "1"}
    done = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)], env=environment,
                          capture_output=True, text=True)
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- report

def peer_available(module):
    import importlib.util
    return importlib.util.find_spec(module) is not None


def gb(result):
    return f"{result['peak_rss'] / 1e9:.2f} GB" if "peak_rss" in result else "n/a"


def seconds(value):
    return f"{value:.2f} s" if value < 100 else f"{value:.0f} s"


def describe(result, key="seconds"):
    if "error" in result:
        return f"failed: {result['error']}"
    clusters = f", {result['clusters']:,} clusters" if "clusters" in result else ""
    return f"{seconds(result[key])}{clusters}, peak RSS {gb(result)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default=",".join(SIZES))
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--threshold", type=float, default=0.6)
    parser.add_argument("--picks", type=int, default=1000)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--cache-dir", type=pathlib.Path, default=DEFAULT_CACHE)
    parser.add_argument("--child")
    arguments = parser.parse_args()
    if arguments.child:
        job = json.loads(arguments.child)
        result = CHILDREN[job["mode"]](job)
        print(json.dumps({**result, "peak_rss": peak_rss()}))
        return 0

    import pirovex
    model, _, cores = bench_search.cpu_facts()
    info = pirovex.info()
    rdkit = not arguments.no_peers and peer_available("rdkit")
    bblean = not arguments.no_peers and peer_available("bblean")
    print(f"CPU: {model}; {cores or '?'} cores, {os.cpu_count()} CPUs; ours on {arguments.workers} workers, "
          f"kernel {info['tanimoto_kernel']}; Python {platform.python_version()}; RDKit "
          f"{bench_search.rdkit_version() if rdkit else 'n/a'}; bblean {'yes' if bblean else 'n/a'}")
    print(f"threshold {arguments.threshold}, {arguments.picks} MaxMin picks", flush=True)
    folder = bench_search.cache_folder(arguments.cache_dir)
    base = {"threshold": arguments.threshold, "picks": arguments.picks}
    ratios = []
    for name in arguments.sizes.split(","):
        smiles_path, packed_path = make_library(folder, name)
        files = {"smiles": str(smiles_path), "packed": str(packed_path)}
        print(f"\n== {name}", flush=True)
        graph = run_child({**base, **files, "mode": "ours_butina"}, arguments.workers)
        if "error" in graph:
            print(f"   ours neighbour_graph + butina: failed: {graph['error']}")
        else:
            print(f"   ours neighbour_graph + butina: {graph['rows']:,} rows, {graph['pairs']:,} pairs; graph "
                  f"{seconds(graph['graph'])}, butina {seconds(graph['butina'])} ({graph['clusters']:,} clusters), "
                  f"recount {seconds(graph['recount'])} ({graph['recount_clusters']:,} clusters); total "
                  f"{seconds(graph['graph'] + graph['butina'])}, peak RSS {gb(graph)}", flush=True)
        sphere = run_child({**base, **files, "mode": "ours_sphere"}, arguments.workers)
        print(f"   ours sphere_exclusion: {describe(sphere)}", flush=True)
        picked = run_child({**base, **files, "mode": "ours_maxmin"}, arguments.workers)
        print(f"   ours maxmin: {describe(picked)}", flush=True)
        if bblean:
            print(f"   bblean BitBirch: {describe(run_child({**base, **files, 'mode': 'bblean'}, 1))}", flush=True)
        if name != "100k" or not rdkit:
            continue
        for rows in PEER_ROWS:
            ours = run_child({**base, **files, "rows": rows, "mode": "ours_butina"}, arguments.workers)
            theirs = run_child({**base, **files, "rows": rows, "mode": "rdkit_butina"}, 1)
            total = ours.get("graph", 0) + ours.get("butina", 0)
            print(f"   {rows:,} rows: ours graph + butina {seconds(total)} ({ours.get('clusters', '?'):,} clusters), "
                  f"RDKit ClusterData {describe(theirs)}", flush=True)
            if "error" not in theirs and "error" not in ours:
                ratios.append((f"Butina {rows:,}", theirs["seconds"] / total))
        for rows in (*PEER_ROWS, len(bench_search.read_smiles([smiles_path]))):
            ours = run_child({**base, **files, "rows": rows, "mode": "ours_maxmin"}, arguments.workers)
            theirs = run_child({**base, **files, "rows": rows, "mode": "rdkit_maxmin"}, 1)
            print(f"   {rows:,} rows: ours maxmin {describe(ours)}; RDKit LazyBitVectorPick {describe(theirs)}",
                  flush=True)
            if "error" not in theirs and "error" not in ours:
                ratios.append((f"MaxMin {rows:,}", theirs["seconds"] / ours["seconds"]))
    if ratios:
        print("\nRDKit time / ours: " + "; ".join(f"{label} {ratio:.0f}x" for label, ratio in ratios))
    return 0


if __name__ == "__main__":
    sys.exit(main())
