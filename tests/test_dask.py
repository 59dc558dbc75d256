"""pirovex.dask on a real local cluster of worker processes: reading files,
fingerprints of Series and Bags, both forms of the distributed index against
one FingerprintIndex (and without a client), an index file replaced under
the workers, the worker pool's size on the workers, a worker killed
mid-build or lost with its rows, and shutdown."""

import contextlib
import faulthandler
import gzip
import os
import pathlib
import signal
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed", reason="Dask is not installed: pip install .[dask]")
pandas = pytest.importorskip("pandas", reason="Dask's dataframe part needs pandas: pip install .[dask]")

import dask  # noqa: E402
import dask.array as da  # noqa: E402
import dask.bag as db  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import psutil  # noqa: E402

import pirovex  # noqa: E402
from pirovex._fingerprint_kind import FingerprintKind  # noqa: E402
from pirovex.dask import DistributedIndex, fingerprints, read_smiles  # noqa: E402

THREADS_PER_WORKER = 2
# A cluster that stops answering (a worker that never comes back) would hang the suite:
# past this, the tracebacks are printed and the run ends failed.
HANG_SECONDS = 240


@pytest.fixture(autouse=True)
def hang_watchdog():
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module", autouse=True)
def workers_without_a_thread_variable():
    # Worker processes, restarted ones too, inherit this process's environment: the pools are
    # sized by each test's own env alone.
    saved = os.environ.pop("PIROVEX_NUM_THREADS", None)
    yield
    if saved is not None:
        os.environ["PIROVEX_NUM_THREADS"] = saved


def start_cluster(threads, workers=2, env=None):
    # No environment by default: the pools are sized to the workers' threads.
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                                    dashboard_address=":0", env=env or {})


@pytest.fixture(scope="module")
def client():
    with start_cluster(THREADS_PER_WORKER) as cluster, distributed.Client(cluster) as connected:
        yield connected


@pytest.fixture
def own_client():
    # For the tests that kill a worker: the nanny's restart of it can lag far behind on a loaded
    # machine, so no other test shares that cluster or waits for it.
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


def write_text(path, text):
    if path.suffix == ".gz":
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    return path


FILES = {
    # name: (file names, text of a file from its SMILES, whether each file is one partition)
    "csv": (["a.csv"], lambda texts: "id,smiles\n" + "".join(f"m{i},{t}\n" for i, t in enumerate(texts)), False),
    "tsv": (["a.tsv"], lambda texts: "smiles\tid\n" + "".join(f"{t}\t{i}\n" for i, t in enumerate(texts)), False),
    # Names after the SMILES, blank lines left out.
    "smi": (["a.smi"], lambda texts: "".join(f"{t} name {i}\n\n" for i, t in enumerate(texts)), False),
    "two gzip csv": (["a.csv.gz", "b.csv.gz"], lambda texts: "smiles\n" + "".join(f"{t}\n" for t in texts), True),
    "gzip smi": (["a.smi.gz"], lambda texts: "".join(f"{t}\n" for t in texts), True),
}


@pytest.mark.parametrize("name", FILES)
def test_read_smiles_reads_every_file_in_order(client, tmp_path, nci_smiles, name):
    names, text_of, whole_files = FILES[name]
    texts = [text for text in nci_smiles[:400] if text]
    for file in names:
        write_text(tmp_path / file, text_of(texts))
    pattern = str(tmp_path / ("*" + names[0][names[0].index("."):]))
    smiles = read_smiles(pattern)
    # By default at least a partition per worker thread, unless gzip forbids.
    expected_partitions = len(names) if whole_files else 2 * THREADS_PER_WORKER
    assert smiles.npartitions == expected_partitions if whole_files else smiles.npartitions >= expected_partitions
    assert list(smiles.compute()) == texts * len(names)
    np.testing.assert_array_equal(fingerprints(smiles, packed=True).compute(),
                                  np.packbits(pirovex.ecfp4_batch(texts * len(names)), axis=1))
    assert read_smiles(pattern, blocksize=1 << 30).npartitions == len(names)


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


FORMS = {
    # name: (build options, partitions expected (None: one per worker), whether chunk sizes are hidden)
    "rows per worker": ({}, None, False),
    "rows in more partitions than workers": ({"partitions": 5}, 5, False),
    "rows of unknown chunk sizes": ({}, None, True),
    "one file": ({"path": "library.index"}, 1, False),
    "one file from unknown chunk sizes": ({"path": "library.index"}, 1, True),
}


def dask_rows(stored, chunks, hidden):
    rows = da.from_array(stored, chunks=(chunks, stored.shape[1]))
    # A mask keeping every row hides the chunk sizes.
    return rows[da.ones(len(stored), dtype=bool, chunks=chunks)] if hidden else rows


@pytest.mark.parametrize("name", LIBRARIES)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("packed", [False, True])
def test_searches_equal_one_index_over_all_rows(client, tmp_path, name, form, packed):
    rng = np.random.default_rng(len(name))
    library, chunks = LIBRARIES[name](rng)
    nbits = library.shape[1]
    stored = np.packbits(library, axis=1) if packed else library
    options, partitions, hidden = FORMS[form]
    options = {key: tmp_path / value if key == "path" else value for key, value in options.items()}
    rows = dask_rows(stored, chunks, hidden)
    index = DistributedIndex.build(rows, nbits=nbits if packed else None, **options)
    assert (len(index), index.nbits, index.npartitions) == (len(library), nbits, partitions or 2)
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


@pytest.mark.parametrize("options", [{}, {"path": "library.index"}], ids=["rows", "one file"])
def test_without_a_client_dask_computes_here_and_one_index_searches(client, tmp_path, monkeypatch, options):
    def no_client():
        raise ValueError("No global client found")

    monkeypatch.setattr(distributed, "get_client", no_client)
    rng = np.random.default_rng(3)
    library = duplicated_rows(rng, 900, 200)
    queries = duplicated_rows(rng, 25, 200)
    with dask.config.set(scheduler="threads"):
        index = DistributedIndex.build(dask_rows(library, (400, 0, 500), hidden=True),
                                       **{key: tmp_path / value for key, value in options.items()})
    assert (len(index), index.npartitions) == (900, 1)
    whole = pirovex.FingerprintIndex(library)
    for got, expected in zip(index.top_k(queries, 12) + index.threshold(queries, 0.3),
                             whole.top_k(queries, 12) + whole.threshold(queries, 0.3)):
        np.testing.assert_array_equal(got, expected)


def test_an_index_file_replaced_after_opening_answers_as_it_was(client, tmp_path):
    rng = np.random.default_rng(4)
    library, other = duplicated_rows(rng, 800, 128), duplicated_rows(rng, 800, 128)
    index = DistributedIndex.build(da.from_array(library, chunks=(300, 128)), path=tmp_path / "library.index")
    queries = duplicated_rows(rng, 30, 128)
    index.top_k(queries, 5)  # every worker maps the file
    pirovex.FingerprintIndex(other).save(tmp_path / "library.index")
    # Each worker keeps the mapping of the file it was given, now renamed over.
    for got, expected in zip(index.top_k(queries, 10), pirovex.FingerprintIndex(library).top_k(queries, 10)):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("call, message", [
    (lambda: fingerprints(["CCO"]), "smiles must be a dask.dataframe.Series or a dask.bag.Bag, not list"),
    (lambda: DistributedIndex.build(da.zeros((4, 8), dtype=np.float32)), "2-D uint8 Dask array"),
    (lambda: DistributedIndex.build(da.zeros((4, 8), dtype=np.uint8), nbits=70),
     "fingerprints has 8 columns but nbits=70 packs into 9"),
    (lambda: DistributedIndex.build(da.zeros((4, 8), dtype=np.uint8), partitions=0), "partitions must be at least 1"),
    (lambda: read_smiles("/nonexistent/*.smi"), "no file matches '/nonexistent/\\*.smi'"),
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
    with pytest.raises((TypeError, ValueError, FileNotFoundError), match=message.replace("(", r"\(")):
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


@pytest.mark.parametrize("env, pool", [
    ({}, (THREADS_PER_WORKER, "set by the program")),
    ({"PIROVEX_NUM_THREADS": "1"}, (1, "PIROVEX_NUM_THREADS")),
])
def test_workers_start_no_more_threads_than_they_were_given(client, smiles, env, pool):
    with contextlib.ExitStack() as stack:
        if env:
            own = stack.enter_context(distributed.Client(stack.enter_context(start_cluster(THREADS_PER_WORKER,
                                                                                          workers=1, env=env))))
        else:
            own = client
            own.restart()  # fresh processes, whose pools have not started
        # Dask's own threads for a task started first, by tasks that use no pool.
        own.gather(own.map(time.sleep, [0.05] * 8, pure=False))
        before = own.run(native_thread_count)
        fingerprints(db.from_sequence(smiles * 20, npartitions=8)).compute()
        after = own.run(native_thread_count)
        pools = own.run(lambda: (pirovex.info()["workers"], pirovex.info()["workers_origin"],
                                 os.environ["OMP_NUM_THREADS"]))
        for worker in before:
            assert after[worker] - before[worker] <= pool[0], (before, after)
            assert pools[worker] == (*pool, "1")


def kill_first_starter(starts):
    """Kills the worker process that marks the first start in `starts`."""
    deadline = time.monotonic() + 30
    while not any(starts.iterdir()):
        assert time.monotonic() < deadline, "no task started"
        time.sleep(0.02)
    victim = int(next(starts.iterdir()).name.split("-")[0])
    os.kill(victim, signal.SIGKILL)
    return victim


@pytest.mark.parametrize("options", [{}, {"path": "library.index"}], ids=["rows per worker", "one file"])
def test_killed_worker_is_recovered_with_the_same_answer(own_client, smiles, tmp_path, options):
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
    victims = []
    # Building to a file returns once it is saved: the kill comes meanwhile.
    killer = threading.Thread(target=lambda: victims.append(kill_first_starter(starts)))
    killer.start()
    index = DistributedIndex.build(rows, **{key: tmp_path / value for key, value in options.items()})
    killer.join()
    queries = pirovex.ecfp4_batch(smiles[:40])
    whole = pirovex.FingerprintIndex(pirovex.ecfp4_batch(smiles))
    for got, expected in zip(index.top_k(queries, 10), whole.top_k(queries, 10)):
        np.testing.assert_array_equal(got, expected)
    assert len(list(starts.iterdir())) > partitions  # the victim's tasks ran again
    assert not psutil.pid_exists(victims[0]) or psutil.Process(victims[0]).status() == psutil.STATUS_ZOMBIE


@pytest.mark.parametrize("options", [{}, {"path": "library.index"}], ids=["rows per worker", "one file"])
def test_searches_after_a_worker_was_lost_equal_one_index(own_client, tmp_path, options):
    rng = np.random.default_rng(5)
    library = duplicated_rows(rng, 3000, 256)
    index = DistributedIndex.build(da.from_array(library, chunks=(700, 256)),
                                   **{key: tmp_path / value for key, value in options.items()})
    queries = np.concatenate([duplicated_rows(rng, 30, 256), library[:10]])
    whole = pirovex.FingerprintIndex(library)
    index.top_k(queries, 5)  # every worker has mapped or holds its part
    # Any worker: it holds a partition of rows, rebuilt elsewhere, or a block of queries, searched elsewhere.
    victim = next(iter(own_client.run(os.getpid).values()))
    os.kill(victim, signal.SIGKILL)
    for got, expected in zip(index.top_k(queries, 10), whole.top_k(queries, 10)):
        np.testing.assert_array_equal(got, expected)
    for got, expected in zip(index.threshold(queries, 0.4), whole.threshold(queries, 0.4)):
        np.testing.assert_array_equal(got, expected)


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
