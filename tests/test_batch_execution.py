"""The worker pool seen from outside: its size, thread independence, fork and failures.

The pool's size is fixed when a process first runs a batch, so every test that
depends on the environment runs its batches in a fresh interpreter.
"""

import json
import os
import pathlib

import numpy as np
import pytest

import _pirovex
import pirovex

ALL_RESULTS_SCRIPT = """
    import numpy as np
    import sys
    sys.path.insert(0, "tests")
    from test_batch_execution import all_results
    lines = open("data/nci_sample.smi").read().splitlines()
    smiles = [line.split()[0] for line in lines if line.strip()]
    np.savez({path!r}, **all_results(smiles))
"""


def all_results(smiles):
    fingerprints = _pirovex.ecfp4_batch(smiles)
    return {
        "fingerprints": fingerprints,
        "narrow": _pirovex.ecfp4_batch(smiles, radius=3, nbits=1000),
        "descriptors": _pirovex.calc_descriptors_batch(smiles),
        "similarity": _pirovex.tanimoto_matrix(fingerprints[:101], fingerprints),
        "morgan": pirovex.morgan(smiles),
        "morgan_counts": pirovex.morgan(smiles, radius=3, nbits=1000, features=True, chirality=True, counts=True),
        "molecular_weight": pirovex.molecular_weight(smiles),
    }


@pytest.mark.parametrize("worker_count", ["1", "2", "7", None])
def test_results_do_not_depend_on_the_worker_count(worker_count, nci_smiles, run_python, tmp_path):
    path = str(tmp_path / "results.npz")
    run_python(ALL_RESULTS_SCRIPT.format(path=path), env={"PIROVEX_NUM_THREADS": worker_count})
    saved = np.load(path)
    for name, expected in all_results(nci_smiles).items():
        assert saved[name].dtype == expected.dtype
        assert np.array_equal(saved[name].view(np.uint8), expected.view(np.uint8)), name


def test_repeated_calls_give_identical_arrays(nci_smiles):
    first = all_results(nci_smiles)
    for _ in range(3):
        again = all_results(nci_smiles)
        for name in first:
            assert np.array_equal(again[name].view(np.uint8), first[name].view(np.uint8)), name


THREAD_COUNT_SCRIPT = """
    import json, os
    import numpy
    import _pirovex
    {setup}
    def threads():
        return len(os.listdir("/proc/self/task"))
    before = threads()
    _pirovex.ecfp4_batch({batch})
    started = threads() - before
    before = threads()
    _pirovex.calc_descriptors_batch(["CCO"] * 1000)
    print(json.dumps([started, threads() - before]))
"""


def cgroup_cpu_limit():
    """Whole processors allowed by the control group's CPU quota, or None without one."""
    unified = pathlib.Path("/sys/fs/cgroup/cpu.max")
    if unified.exists():
        quota, period = unified.read_text().split()
        if quota != "max":
            return max(1, int(quota) // int(period))
        return None
    legacy = pathlib.Path("/sys/fs/cgroup/cpu")
    if (legacy / "cpu.cfs_quota_us").exists():
        quota = int((legacy / "cpu.cfs_quota_us").read_text())
        period = int((legacy / "cpu.cfs_period_us").read_text())
        if quota > 0 and period > 0:
            return max(1, quota // period)
    return None


def default_worker_count(processors):
    limit = cgroup_cpu_limit()
    return processors if limit is None else min(processors, limit)


DEFAULT = default_worker_count(len(os.sched_getaffinity(0)))


# The parsing rule is tabled in the native tests; these show that each
# variable, and the default, reaches the pool of a real process.
@pytest.mark.parametrize("primary, secondary, expected", [
    ("3", None, 3),
    (None, "5", 5),
    (None, None, DEFAULT),
])
def test_worker_count_variables_reach_the_pool(primary, secondary, expected, run_python):
    output = run_python(THREAD_COUNT_SCRIPT.format(setup="", batch='["C", "CC"]'),
                        env={"PIROVEX_NUM_THREADS": primary, "OMP_NUM_THREADS": secondary})
    assert json.loads(output) == [expected, 0]  # the pool never grows afterwards


def test_default_follows_the_affinity_set(run_python):
    processors = sorted(os.sched_getaffinity(0))
    if len(processors) < 3:
        pytest.skip("needs at least three usable processors")
    setup = f"os.sched_setaffinity(0, {processors[:2]!r})"
    output = run_python(THREAD_COUNT_SCRIPT.format(setup=setup, batch='["C", "CC"]'))
    assert json.loads(output) == [default_worker_count(2), 0]


@pytest.mark.parametrize("batch", ["[]", '["C"]'])
def test_small_batches_need_no_pool(batch, run_python):
    output = run_python(THREAD_COUNT_SCRIPT.format(setup="", batch=batch),
                        env={"PIROVEX_NUM_THREADS": "3"})
    assert json.loads(output) == [0, 3]


# The pool is made by a batch under a limit on the address space with room
# for `headroom` more, then the limit is lifted.
FEW_THREADS_SCRIPT = """
    import json, os, resource
    import numpy
    import _pirovex
    lines = open("data/nci_sample.smi").read().splitlines()
    smiles = [line.split()[0] for line in lines if line.strip()][:500]
    report = open({report!r}, "w+")
    os.dup2(report.fileno(), 2)

    threads = len(os.listdir("/proc/self/task"))
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used + {headroom}, hard))
    under_limit = [_pirovex.calc_descriptors_batch(["C"]).tolist(), _pirovex.ecfp4_batch(smiles[:2]).tolist()]
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    workers = len(os.listdir("/proc/self/task")) - threads
    fingerprints = _pirovex.ecfp4_batch(smiles)
    results = [fingerprints.tolist(), _pirovex.calc_descriptors_batch(smiles).tolist(),
               _pirovex.tanimoto_matrix(fingerprints[:50], fingerprints).tolist()]
    report.seek(0)
    print(json.dumps({{"under_limit": under_limit, "results": results, "workers": workers,
                      "report": report.read().splitlines()}}))
"""


@pytest.mark.unsanitized("address-space limits leave no room for the sanitizer's shadow memory")
@pytest.mark.parametrize("headroom, runner", [(8 << 20, "those"), (0, "the calling thread")])
def test_batches_run_with_the_workers_that_could_start(headroom, runner, nci_smiles, run_python, tmp_path):
    output = json.loads(run_python(FEW_THREADS_SCRIPT.format(report=str(tmp_path / "stderr"), headroom=headroom),
                                   env={"PIROVEX_NUM_THREADS": "64"}))
    smiles = nci_smiles[:500]
    fingerprints = _pirovex.ecfp4_batch(smiles)
    assert output["under_limit"] == [_pirovex.calc_descriptors_batch(["C"]).tolist(),
                                     fingerprints[:2].tolist()]
    assert output["results"] == [fingerprints.tolist(), _pirovex.calc_descriptors_batch(smiles).tolist(),
                                 _pirovex.tanimoto_matrix(fingerprints[:50], fingerprints).tolist()]
    assert (output["workers"] > 0) == (runner == "those") and output["workers"] < 64
    [report] = output["report"]
    assert report.startswith(f"_pirovex: {output['workers']} of 64 worker threads started (")
    assert report.endswith(f"); batches run on {runner}")


FORK_SCRIPT = """
    import os, signal, sys, time, warnings
    import numpy as np
    import _pirovex

    def threads():
        return len(os.listdir("/proc/self/task"))

    lines = open("data/nci_sample.smi").read().splitlines()
    smiles = [line.split()[0] for line in lines if line.strip()][:2000]
    before = threads()
    fingerprints = _pirovex.ecfp4_batch(smiles)
    workers = threads() - before
    descriptors = _pirovex.calc_descriptors_batch(smiles)
    similarity = _pirovex.tanimoto_matrix(fingerprints[:60], fingerprints)

    warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process
    child = os.fork()
    if child == 0:
        status = 3
        try:
            child_before = threads()
            same = (np.array_equal(_pirovex.ecfp4_batch(smiles), fingerprints)
                    and np.array_equal(_pirovex.calc_descriptors_batch(smiles), descriptors)
                    and np.array_equal(_pirovex.tanimoto_matrix(fingerprints[:60], fingerprints),
                                       similarity))
            child_workers = threads() - child_before
            status = 0 if same and child_workers == workers else (2 if not same else 4)
        finally:
            os._exit(status)

    deadline = time.monotonic() + 30
    while True:
        finished, status = os.waitpid(child, os.WNOHANG)
        if finished:
            break
        if time.monotonic() > deadline:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            print("child hung")
            sys.exit(0)
        time.sleep(0.05)
    print("child exit", os.waitstatus_to_exitcode(status))
    print("parent still right", np.array_equal(_pirovex.ecfp4_batch(smiles), fingerprints))
"""


@pytest.mark.parametrize("worker_count", ["4", None])
def test_forked_child_runs_batches_with_a_pool_of_its_own(worker_count, run_python):
    output = run_python(FORK_SCRIPT, env={"PIROVEX_NUM_THREADS": worker_count}, timeout=90)
    # exit 2: wrong results, 3: an exception, 4: the child's pool has another size
    assert output.splitlines() == ["child exit 0", "parent still right True"]


def test_failure_in_many_items_is_raised_and_the_module_keeps_working(
        nci_smiles, raises_internal_failure):
    expected = all_results(nci_smiles[:500])
    # Unparsable texts first, so that the failing items are spread over the whole range.
    texts = [""] * 3000 + nci_smiles * 3
    with raises_internal_failure("attempt to calculate the remainder with a divisor of zero"):
        _pirovex.ecfp4_batch(texts, nbits=0)
    with raises_internal_failure("attempt to calculate the remainder with a divisor of zero"):
        _pirovex.ecfp4_batch(nci_smiles, radius=0, nbits=0)
    again = all_results(nci_smiles[:500])
    for name in expected:
        assert np.array_equal(again[name].view(np.uint8), expected[name].view(np.uint8)), name


# Each step of headroom makes the star's call run out at another allocation,
# some after folding has begun. One malloc arena makes the worker meet the
# limit as the calling thread does; one worker runs every pool item after it.
SCRATCH_AFTER_MEMORY_ERROR_SCRIPT = """
    import json, resource
    import numpy as np
    import _pirovex
    star = "C" + "(C)" * 200000  # its centre sorts its neighbours on the heap
    probe = ["N", "CCO"] * 128
    fresh = _pirovex.ecfp4_batch(probe)

    def used():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    failures, wrong = 0, []
    for batch in ([star], [star, "C"]):
        for headroom in range(0, 20 << 20, 512 << 10):
            resource.setrlimit(resource.RLIMIT_AS, (used() + headroom, hard))
            try:
                _pirovex.ecfp4_batch(batch)
            except MemoryError:
                failures += 1
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            for rows in (probe[:1], probe):
                if not np.array_equal(_pirovex.ecfp4_batch(rows), fresh[:len(rows)]):
                    wrong.append([len(batch), headroom, len(rows)])
    print(json.dumps([failures > 0, wrong]))
"""


@pytest.mark.unsanitized("address-space limits leave no room for the sanitizer's shadow memory")
def test_rows_after_a_memory_error_are_those_of_a_fresh_process(run_python):
    output = run_python(SCRATCH_AFTER_MEMORY_ERROR_SCRIPT,
                        env={"PIROVEX_NUM_THREADS": "1", "MALLOC_ARENA_MAX": "1"})
    assert json.loads(output) == [True, []]
