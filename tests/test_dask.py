"""pirovex.dask on a real local cluster of worker processes: fingerprints of
Series and Bags, the distributed index against one FingerprintIndex, the
worker pool's size on the workers, a worker killed mid-build, and shutdown."""

import os
import pathlib
import signal
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed", reason="Dask is not installed: pip install .[dask]")
pandas = pytest.importorskip("pandas", reason="Dask's dataframe part needs pandas: pip install .[dask]")

import dask.array as da  # noqa: E402
import dask.bag as db  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import psutil  # noqa: E402

import pirovex  # noqa: E402
from pirovex._fingerprint_kind import FingerprintKind  # noqa: E402
from pirovex.dask import DistributedIndex, fingerprints  # noqa: E402

THREADS_PER_WORKER = 2


def start_cluster(threads):
    return distributed.LocalCluster(
        n_workers=2, threads_per_worker=threads, processes=True, dashboard_address=":0",
        env={"PIROVEX_NUM_THREADS": str(threads)})


@pytest.fixture(scope="module")
def client():
    with start_cluster(THREADS_PER_WORKER) as cluster, distributed.Client(cluster) as connected:
        yield connected


@pytest.fixture(scope="module")
def smiles(nci_smiles):
    # Invalid and empty texts give zero rows; duplicates tie across partitions.
    return nci_smiles[:1500] + ["C1CC", "", "CCO", "CCO"] + nci_smiles[:200]


@pytest.fixture(scope="module")
def smiles_csv(tmp_path_factory, smiles):
    path = tmp_path_factory.mktemp("csv") / "library.csv"
    path.write_text("name,smiles\n" + "".join(f"m{i},{text}\n" for i, text in enumerate(smiles)))
    return path


SOURCES = {
    # The empty field reads as NaN, a missing value.
    "csv column": lambda csv, smiles: dd.read_csv(csv, blocksize=20_000)["smiles"],
    "pandas series": lambda csv, smiles: dd.from_pandas(pandas.Series(smiles), npartitions=3),
    "bag": lambda csv, smiles: db.from_sequence(smiles, npartitions=4),
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("packed, options", [(False, {}), (True, {}),
                                             (False, {"fingerprint": "morgan", "chirality": True})])
def test_fingerprints_are_the_batch_rows(client, smiles_csv, smiles, source, packed, options):
    series = SOURCES[source](smiles_csv, smiles)
    rows = fingerprints(series, radius=1, nbits=1021, packed=packed, **options)
    assert len(rows.chunks[0]) == series.npartitions > 1
    expected = FingerprintKind(options.get("fingerprint", "ecfp4"), 1, 1021,
                               chirality=options.get("chirality", False)).rows(smiles)
    expected = np.packbits(expected, axis=1) if packed else expected
    assert rows.shape == expected.shape and rows.dtype == np.uint8
    computed = rows.compute()
    assert [len(block) for block in np.split(computed, np.cumsum(rows.chunks[0])[:-1])] == list(rows.chunks[0])
    np.testing.assert_array_equal(computed, expected)


def duplicated_rows(rng, rows, nbits):
    distinct = (rng.random((9, nbits)) < 0.1).astype(np.uint8)
    distinct[0] = 0
    return distinct[rng.integers(0, 9, rows)]


LIBRARIES = {
    # An empty chunk, and many exact ties split over chunks.
    "ties, uneven chunks": lambda rng: (duplicated_rows(rng, 1000, 300), (300, 0, 450, 250)),
    "one chunk": lambda rng: ((rng.random((500, 64)) < 0.3).astype(np.uint8), (500,)),
    "fewer rows than k": lambda rng: ((rng.random((7, 100)) < 0.2).astype(np.uint8), (3, 1, 3)),
}


@pytest.mark.parametrize("name", LIBRARIES)
@pytest.mark.parametrize("packed", [False, True])
def test_searches_equal_one_index_over_all_rows(client, name, packed):
    rng = np.random.default_rng(len(name))
    library, chunks = LIBRARIES[name](rng)
    nbits = library.shape[1]
    stored = np.packbits(library, axis=1) if packed else library
    index = DistributedIndex.build(da.from_array(stored, chunks=(chunks, stored.shape[1])),
                                   nbits=nbits if packed else None)
    assert (len(index), index.nbits, index.npartitions) == (len(library), nbits, len(chunks))
    queries = np.concatenate([duplicated_rows(rng, 20, nbits), library[:5]])
    whole = pirovex.FingerprintIndex(library)
    for k in (1, np.int64(10), 2000):  # NumPy scalars reach the workers' searches as they are
        for got, expected in zip(index.top_k(queries, k), whole.top_k(queries, k)):
            np.testing.assert_array_equal(got, expected)
            assert got.dtype == expected.dtype
    for threshold in (0.0, np.float32(0.35), 1.0):
        for got, expected in zip(index.threshold(queries, threshold), whole.threshold(queries, threshold)):
            np.testing.assert_array_equal(got, expected)
            assert got.dtype == expected.dtype
    one_row = index.top_k(queries[0], 3)  # a 1-D query is one row
    np.testing.assert_array_equal(one_row[0], whole.top_k(queries[:1], 3)[0])


@pytest.mark.parametrize("call, message", [
    (lambda: fingerprints(["CCO"]), "smiles must be a dask.dataframe.Series or a dask.bag.Bag, not list"),
    (lambda: DistributedIndex.build(da.zeros((4, 8), dtype=np.float32)), "2-D uint8 Dask array"),
    (lambda: DistributedIndex.build(da.zeros((4, 8), dtype=np.uint8), nbits=70),
     "fingerprints has 8 columns but nbits=70 packs into 9"),
    (lambda: DistributedIndex.build(da.zeros((4, 8), dtype=np.uint8)[da.arange(4) > 1]), "unknown chunk sizes"),
    (lambda: DistributedIndex.build(da.zeros((4, 8), dtype=np.uint8)).top_k(np.zeros((1, 9), np.uint8)),
     "queries has 9 bits but the index has 8 bits"),
    (lambda: DistributedIndex.build(da.zeros((4, 8), dtype=np.uint8)).top_k(np.zeros((1, 8), np.uint8), 2.0),
     "argument 'k': 'float' object cannot be interpreted as an integer"),
    (lambda: DistributedIndex.build(da.zeros((4, 8), dtype=np.uint8)).top_k(np.zeros((1, 8), np.uint8), 0),
     "k must be at least 1, got 0"),
    (lambda: DistributedIndex.build(da.zeros((4, 8), dtype=np.uint8)).threshold(np.zeros((1, 8), np.uint8), 1.5),
     "threshold must be between 0 and 1, got 1.5"),
])
def test_bad_arguments(client, call, message):
    with pytest.raises((TypeError, ValueError), match=message.replace("(", r"\(")):
        call()


def native_thread_count():
    # Threads of the process that Python did not start (Dask starts some of its
    # own on demand, such as the one that deserialises large results).
    return len(os.listdir("/proc/self/task")) - threading.active_count()


def test_a_worker_refuses_an_index_file_replaced_since_it_was_loaded(client, tmp_path):
    path = tmp_path / "library.index"
    pirovex.FingerprintIndex(np.ones((3, 8), np.uint8)).save(path)
    loaded = pirovex.FingerprintIndex.load(path)
    pirovex.FingerprintIndex(np.ones((4, 8), np.uint8)).save(path)
    with pytest.raises(Exception) as raised:
        client.submit(len, loaded).result()
    # Dask reports a failed unpickling as its own error, caused by ours.
    causes = [raised.value, raised.value.__cause__]
    assert any(repr(str(path)) in str(error) and "not the index file that was pickled" in str(error)
               for error in causes if error is not None)


def test_workers_start_no_more_threads_than_they_were_given(client, smiles):
    client.restart()  # fresh processes, whose pools have not started
    # Dask's own threads for a task started first, by tasks that use no pool.
    client.gather(client.map(time.sleep, [0.05] * 8, pure=False))
    before = client.run(native_thread_count)
    fingerprints(db.from_sequence(smiles * 20, npartitions=8)).compute()
    after = client.run(native_thread_count)
    pools = client.run(lambda: (pirovex.info()["workers"], pirovex.info()["workers_origin"], os.environ["OMP_NUM_THREADS"]))
    for worker in before:
        assert after[worker] - before[worker] <= THREADS_PER_WORKER, (before, after)
        assert pools[worker] == (THREADS_PER_WORKER, "PIROVEX_NUM_THREADS", "1")


def test_killed_worker_is_recovered_with_the_same_answer(client, smiles, tmp_path):
    starts = tmp_path / "starts"
    starts.mkdir()

    def slowly(part, folder=str(starts)):
        # Marks each start with the worker's pid, so the test kills a worker mid-task.
        import os, pathlib, time, uuid
        pathlib.Path(folder, f"{os.getpid()}-{uuid.uuid4().hex}").touch()
        time.sleep(1.0)
        return list(part)

    partitions = 4
    rows = fingerprints(db.from_sequence(smiles, npartitions=partitions).map_partitions(slowly))
    for started in starts.iterdir():
        started.unlink()  # the counting pass is over
    index = DistributedIndex.build(rows)
    deadline = time.monotonic() + 30
    while not any(starts.iterdir()):
        assert time.monotonic() < deadline, "no task started"
        time.sleep(0.02)
    victim = int(next(starts.iterdir()).name.split("-")[0])
    os.kill(victim, signal.SIGKILL)
    queries = pirovex.ecfp4_batch(smiles[:40])
    whole = pirovex.FingerprintIndex(pirovex.ecfp4_batch(smiles))
    for got, expected in zip(index.top_k(queries, 10), whole.top_k(queries, 10)):
        np.testing.assert_array_equal(got, expected)
    assert len(list(starts.iterdir())) > partitions  # the victim's tasks ran again
    assert not psutil.pid_exists(victim) or psutil.Process(victim).status() == psutil.STATUS_ZOMBIE
    client.wait_for_workers(2, timeout=30)


def test_cluster_shuts_down_cleanly():
    with start_cluster(1) as cluster, distributed.Client(cluster) as connected:
        workers = list(connected.run(os.getpid).values())
        assert connected.submit(lambda: pirovex.ecfp4_batch(["CCO"]).sum()).result() == 9
        started = time.monotonic()
    assert time.monotonic() - started < 15
    for pid in workers:
        try:
            process = psutil.Process(pid)
            process.wait(timeout=5)
        except psutil.NoSuchProcess:
            pass
        assert not psutil.pid_exists(pid), pid
    assert not [child for child in psutil.Process().children(recursive=True)
                if child.pid in workers or "distributed" in " ".join(child.cmdline())]
