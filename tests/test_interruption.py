"""A Python signal handler that raises stops every long-running call of
_pirovex and pirovex._native promptly, with the handler's own exception, and
leaves the worker pool giving the results of a fresh process."""

import json
import os

import numpy as np

import _pirovex
import pirovex
from pirovex._native import FingerprintIndex, morgan, valid_smiles

# Sanitized builds run several times slower.
DEADLINE = 1.0 if os.environ.get("PIROVEX_SANITIZER") else 0.2

# Each call runs for seconds if nothing stops it (about 1 s for the
# constructors and the single-query searches, where more time would take
# more memory), so one that cannot be interrupted still ends, late. The
# inputs are made in INTERRUPTED_CALLS_SCRIPT.
CALLS = {
    "FingerprintIndex()": "FingerprintIndex(unpacked_rows)",
    "FingerprintIndex.from_packed": "FingerprintIndex.from_packed(packed_rows, 64)",
    # Identifiers of benzene keep changing, so every layer up to the radius is computed.
    "ecfp4_batch on the pool": "_pirovex.ecfp4_batch([benzene] * 16, radius=25 * 10**6)",
    "ecfp4_batch on the calling thread": "_pirovex.ecfp4_batch([benzene], radius=10**8)",
    "tanimoto_matrix": "_pirovex.tanimoto_matrix(wide, wide)",
    "calc_descriptors_batch": "_pirovex.calc_descriptors_batch(long_texts)",
    "valid_smiles": "valid_smiles(long_texts)",
    "valid_smiles, faithful reading": "valid_smiles(long_texts, reading='faithful')",
    "_read_faithfully": "_read_faithfully(long_texts[:100_000])",
    "morgan": "morgan(long_chains, radius=64)",
    "_index_rows, ecfp4": "_index_rows(column([benzene] * 16), 'ecfp4', 25 * 10**6, 2048)",
    "_index_rows, morgan": "_index_rows(column(long_chains[:20_000]), 'morgan', 64, 2048)",
    "molecular_weight": "molecular_weight(long_chains)",
    # Every row has the queries' popcount: one bucket that no floor can skip.
    # The rows of a single query are cut into parts across the workers.
    "top_k of many queries": "index.top_k(many_queries, k=100)",
    "top_k of one query": "index.top_k(queries[0], k=len(index))",
    "threshold of many queries": "index.threshold(many_queries, 0.8)",
    "threshold of one query": "index.threshold(queries[0], 0.0)",
    # Each row has thousands of copies, so pairs keep being found.
    "neighbour_graph": "pirovex.neighbour_graph(index, 0.8)",
    "sphere_exclusion": "pirovex.sphere_exclusion(index, 0.8)",
    "maxmin": "pirovex.maxmin(index, len(index))",
    "butina with recounting": "pirovex.butina(chain, 0.5, recount=True)",
}

# The signal comes 0.15 s into each call, as SIGALRM from a timer and as
# SIGINT from another process (while a _pirovex batch runs, no other Python
# thread can). Lateness is counted from the signal's sending: the handler
# runs only once the call lets Python code run, so its own clock would hide
# a late stop.
INTERRUPTED_CALLS_SCRIPT = """
    import json, os, signal, subprocess, sys, time
    import numpy as np
    import _pirovex
    import pirovex
    from pirovex._native import FingerprintIndex, _index_rows, _read_faithfully, molecular_weight, morgan, valid_smiles
    from pirovex._text_column import TextColumn

    def column(texts):
        return TextColumn.of(texts).as_tuple()

    rng = np.random.default_rng(0)
    benzene = "c1ccccc1"
    row = np.zeros(131072, np.uint8)
    row[::3] = 1
    wide = np.broadcast_to(row, (7000, row.size))
    long_texts = [benzene * 125] * 2_500_000
    long_chains = ["C" * 750] * 2_500_000
    half_set = np.arange(64) < 32
    index = FingerprintIndex.from_packed(
        np.tile(np.packbits(rng.permuted(np.tile(half_set, (4096, 1)), axis=1), axis=1), (4096, 1)), 64)
    queries = rng.permuted(np.tile(half_set, (160, 1)), axis=1).astype(np.uint8)
    many_queries = np.tile(queries, (40, 1))
    # A graph of 2**21 rows, each the neighbour of the 8 rows on either side.
    steps = np.array([*range(-8, 0), *range(1, 9)])
    chain = pirovex.NeighbourGraph(np.arange(0, 16 * 2**21 + 1, 16),
                                   ((np.arange(2**21)[:, None] + steps) % 2**21).ravel(),
                                   np.ones(16 * 2**21, np.float32), 0.5)
    # 2**25 distinct rows of 64 bits, as windows over 32 MB.
    windows = np.lib.stride_tricks.sliding_window_view
    packed_rows = windows(rng.integers(0, 256, 2**25 + 7, np.uint8), 8)
    unpacked_rows = windows(rng.integers(0, 2, 2**25 + 4095, np.uint8), 4096)[:, ::64]

    raised = []

    def raising(make):
        def handler(signum, frame):
            raised.append(make())
            raise raised[-1]
        return handler

    signal.signal(signal.SIGALRM, raising(lambda: TimeoutError("alarm")))
    signal.signal(signal.SIGINT, raising(KeyboardInterrupt))

    # Each sender returns a function giving the time the signal was sent.
    def alarm(delay):
        sent = time.monotonic() + delay
        signal.setitimer(signal.ITIMER_REAL, delay)
        return lambda: sent

    KILL = ("import os, signal, sys, time; time.sleep(max(0.0, float(sys.argv[2]) - time.monotonic())); "
            "print(time.monotonic(), flush=True); os.kill(int(sys.argv[1]), signal.SIGINT)")

    def interrupt(delay):
        sender = subprocess.Popen([sys.executable, "-I", "-S", "-c", KILL, str(os.getpid()),
                                   repr(time.monotonic() + delay)], stdout=subprocess.PIPE, text=True)
        return lambda: float(sender.communicate()[0])

    def outcome(send, call):
        raised.clear()
        sent = send(0.15)
        try:
            call()
            caught = None
        except BaseException as exception:
            caught = exception
        caught_at = time.monotonic()
        if not raised:
            try:  # the signal is still to come; it must not land in the next case
                time.sleep(10)
            except (TimeoutError, KeyboardInterrupt):
                pass
        seconds = caught_at - sent()
        if caught is None:
            return "returned", seconds
        return (repr(caught) if raised and caught is raised[0] else f"{{caught!r}}, not the handler's"), seconds

    outcomes = {{}}
    for name, code in {calls!r}.items():
        for sender, send in {{"SIGALRM": alarm, "SIGINT": interrupt}}.items():
            outcomes[f"{{sender}} during {{name}}"] = outcome(send, eval("lambda: " + code))

    sys.path.insert(0, "tests")
    from test_interruption import pool_results
    lines = open("data/nci_sample.smi").read().splitlines()
    np.savez({path!r}, **pool_results([line.split()[0] for line in lines if line.strip()][:500]))
    print(json.dumps(outcomes))
"""


def pool_results(smiles):
    """Results of every kind of batch; the single query of the tiled index is
    searched in parts."""
    fingerprints = _pirovex.ecfp4_batch(smiles)
    index = FingerprintIndex(fingerprints)
    tiled = FingerprintIndex.from_packed(np.tile(np.packbits(fingerprints, axis=1), (80, 1)), fingerprints.shape[1])
    results = {
        "fingerprints": fingerprints,
        "descriptors": _pirovex.calc_descriptors_batch(smiles),
        "similarity": _pirovex.tanimoto_matrix(fingerprints[:50], fingerprints),
        "valid": valid_smiles(smiles),
        "morgan": morgan(smiles, counts=True),
    }
    results["top_k_indices"], results["top_k_scores"] = index.top_k(fingerprints[:50], k=10)
    results["parts_indices"], results["parts_scores"] = tiled.top_k(fingerprints[7], k=100)
    results["threshold_offsets"], results["threshold_indices"], results["threshold_scores"] = index.threshold(
        fingerprints[:50], 0.3)
    results["graph_offsets"], results["graph_indices"], results["graph_scores"], _ = pirovex.neighbour_graph(
        index, 0.3)
    results["maxmin"] = pirovex.maxmin(index, 100)
    return results


def test_a_signal_handler_that_raises_interrupts_every_long_call(nci_smiles, run_python, tmp_path):
    path = tmp_path / "after.npz"
    script = INTERRUPTED_CALLS_SCRIPT.format(calls=CALLS, path=str(path))
    # Calls that cannot be interrupted run to their end: minutes in all.
    outcomes = json.loads(run_python(script, env={"PIROVEX_NUM_THREADS": "4"}, timeout=900))
    raised = {"SIGALRM": "TimeoutError('alarm')", "SIGINT": "KeyboardInterrupt()"}
    verdicts = {case: (exception, "in time" if seconds <= DEADLINE else f"{seconds:.2f} s after the signal")
                for case, (exception, seconds) in outcomes.items()}
    expected = {f"{sender} during {name}": (exception, "in time")
                for name in CALLS for sender, exception in raised.items()}
    # pytest shortens a long dict comparison, but not the message.
    wrong = [f"{case}: {verdicts.get(case, 'missing')}"
             for case in expected | verdicts if verdicts.get(case) != expected.get(case)]
    assert verdicts == expected, "\n".join(wrong)
    after = np.load(path)
    fresh = pool_results(nci_smiles[:500])
    assert {name: np.array_equal(after[name], fresh[name]) for name in fresh} == dict.fromkeys(fresh, True)
