"""pirovex._native: the fingerprint index against a brute-force ranking of
tanimoto_matrix, its file format (round trip and damaged files), argument
errors, pickling, valid_smiles, runtime_info and the worker pool shared with
_pirovex."""

import pathlib
import pickle

import numpy as np
import pytest

import _pirovex
import pirovex
from pirovex._native import FingerprintIndex, _set_worker_count, runtime_info, valid_smiles


def ranked(query, library):
    """Brute force: every library row by (-score, index), with its scores."""
    scores = _pirovex.tanimoto_matrix(query, library)
    order = np.lexsort((np.broadcast_to(np.arange(library.shape[0]), scores.shape), -scores), axis=1)
    return order, np.take_along_axis(scores, order, axis=1)


def random_rows(rng, rows, nbits, density):
    return (rng.random((rows, nbits)) < density).astype(np.uint8)


def duplicated(rng, rows, nbits):
    """Few distinct rows, many ties, some all-zero rows."""
    distinct = random_rows(rng, 7, nbits, 0.2)
    distinct[0] = 0
    return distinct[rng.integers(0, 7, rows)]


@pytest.fixture(scope="module")
def nci_fingerprints(nci_smiles):
    return _pirovex.ecfp4_batch(nci_smiles)


LIBRARIES = {
    "sparse 2048": lambda rng: random_rows(rng, 2500, 2048, 0.02),
    "dense 167": lambda rng: random_rows(rng, 1500, 167, 0.4),
    "width 61": lambda rng: random_rows(rng, 700, 61, 0.15),
    "width 1": lambda rng: random_rows(rng, 50, 1, 0.5),
    "duplicates and zeros 100": lambda rng: duplicated(rng, 900, 100),
    "one row": lambda rng: random_rows(rng, 1, 70, 0.3),
    "empty": lambda rng: np.zeros((0, 64), np.uint8),
    "width 0": lambda rng: np.zeros((5, 0), np.uint8),
}


def queries_for(rng, library, count=40):
    """Fresh rows, rows of the library itself, and an all-zero row."""
    nbits = library.shape[1]
    fresh = random_rows(rng, count, nbits, float(library.mean()) if library.size else 0.1)
    own = library[rng.integers(0, library.shape[0], count // 4)] if library.shape[0] else fresh[:0]
    return np.concatenate([fresh, own, np.zeros((1, nbits), np.uint8)])


@pytest.mark.parametrize("name", LIBRARIES)
@pytest.mark.parametrize("k", [1, 3, 10, 5000])
def test_top_k_is_the_brute_force_ranking(name, k):
    rng = np.random.default_rng(len(name) * 31 + k)
    library = LIBRARIES[name](rng)
    queries = queries_for(rng, library)
    indices, scores = FingerprintIndex(library).top_k(queries, k=k)
    expected_order, expected_scores = ranked(queries, library)
    width = min(k, library.shape[0])
    assert indices.dtype == np.int64 and scores.dtype == np.float32
    assert indices.shape == scores.shape == (queries.shape[0], width)
    np.testing.assert_array_equal(indices, expected_order[:, :width])
    np.testing.assert_array_equal(scores, expected_scores[:, :width])


FLOORS = {
    # Each query's own k-th score (its ties at the floor stay), a score
    # inside its ranking, one for every query, and the same as a NumPy scalar.
    "k-th score": lambda scores, k: np.ascontiguousarray(scores[:, min(k, scores.shape[1]) - 1]),
    "second score": lambda scores, k: np.ascontiguousarray(scores[:, min(1, scores.shape[1] - 1)]),
    "one for all": lambda scores, k: 0.3,
    "float32 scalar": lambda scores, k: np.float32(0.7),
    "zero": lambda scores, k: 0,
}


@pytest.mark.parametrize("name", [name for name in LIBRARIES if name not in ("empty", "width 0")])
@pytest.mark.parametrize("k", [1, 10, 5000])
@pytest.mark.parametrize("floor", FLOORS)
def test_top_k_with_a_floor_is_top_k_without_the_rows_below_it(name, k, floor):
    rng = np.random.default_rng(len(name) * 7 + k)
    library = LIBRARIES[name](rng)
    queries = queries_for(rng, library)
    index = FingerprintIndex(library)
    indices, scores = index.top_k(queries, k)
    floors = FLOORS[floor](scores, k)
    got_indices, got_scores = index.top_k(queries, k, floor=floors)
    below = scores < np.broadcast_to(np.asarray(floors, np.float32).reshape(-1, 1), scores.shape)
    np.testing.assert_array_equal(got_indices, np.where(below, -1, indices))
    np.testing.assert_array_equal(got_scores, np.where(below, np.nan, scores))


@pytest.mark.parametrize("name", LIBRARIES)
@pytest.mark.parametrize("threshold", [0.0, 0.05, 0.3, 0.7, 1.0])
def test_threshold_is_the_brute_force_selection(name, threshold):
    rng = np.random.default_rng(len(name))
    library = LIBRARIES[name](rng)
    queries = queries_for(rng, library)
    offsets, indices, scores = FingerprintIndex(library).threshold(queries, threshold)
    expected_order, expected_scores = ranked(queries, library)
    assert offsets.shape == (queries.shape[0] + 1,) and offsets[0] == 0
    for q in range(queries.shape[0]):
        keep = expected_scores[q] >= np.float32(threshold)
        np.testing.assert_array_equal(indices[offsets[q]:offsets[q + 1]], expected_order[q][keep])
        np.testing.assert_array_equal(scores[offsets[q]:offsets[q + 1]], expected_scores[q][keep])
    assert offsets[-1] == indices.size == scores.size


def test_real_library(nci_fingerprints):
    library = nci_fingerprints
    queries = library[::97]
    index = FingerprintIndex(library)
    indices, scores = index.top_k(queries, k=25)
    expected_order, expected_scores = ranked(queries, library)
    np.testing.assert_array_equal(indices, expected_order[:, :25])
    np.testing.assert_array_equal(scores, expected_scores[:, :25])
    offsets, hits, hit_scores = index.threshold(queries, 0.55)
    keep = expected_scores >= np.float32(0.55)
    np.testing.assert_array_equal(np.diff(offsets), keep.sum(axis=1))
    np.testing.assert_array_equal(hit_scores, expected_scores[keep])
    np.testing.assert_array_equal(hits, expected_order[keep])


@pytest.mark.parametrize("picks", [[5], [3, 300, 3000]])
def test_fewer_queries_than_workers(nci_fingerprints, picks):
    """Each query's rows are searched in parts on several workers: every row
    five times over, so that equal scores fall on both sides of part ends."""
    library = np.tile(nci_fingerprints, (5, 1))
    queries = nci_fingerprints[picks]
    index = FingerprintIndex(library)
    expected_order, expected_scores = ranked(queries, library)
    for k in [1, 12, 9000]:
        indices, scores = index.top_k(queries, k=k)
        np.testing.assert_array_equal(indices, expected_order[:, :k])
        np.testing.assert_array_equal(scores, expected_scores[:, :k])
    for threshold in [0.0, 0.45]:
        offsets, hits, hit_scores = index.threshold(queries, threshold)
        keep = expected_scores >= np.float32(threshold)
        np.testing.assert_array_equal(np.diff(offsets), keep.sum(axis=1))
        np.testing.assert_array_equal(hits, expected_order[keep])
        np.testing.assert_array_equal(hit_scores, expected_scores[keep])


def test_one_dimensional_query_is_one_row(nci_fingerprints):
    index = FingerprintIndex(nci_fingerprints)
    row = nci_fingerprints[5]
    for single, matrix in zip(index.top_k(row, k=4), index.top_k(row[None, :], k=4)):
        np.testing.assert_array_equal(single, matrix)
    for single, matrix in zip(index.threshold(row, 0.4), index.threshold(row[None, :], 0.4)):
        np.testing.assert_array_equal(single, matrix)


def test_inputs_of_any_strides_and_nonzero_values():
    rng = np.random.default_rng(5)
    library = random_rows(rng, 300, 130, 0.2)
    queries = random_rows(rng, 20, 130, 0.2)
    strided_library = np.asfortranarray(library * rng.integers(1, 255, library.shape).astype(np.uint8))
    reversed_queries = queries[::-1, ::-1].copy()[::-1, ::-1]
    for got, expected in zip(FingerprintIndex(strided_library).top_k(reversed_queries, k=9),
                             FingerprintIndex(library).top_k(queries, k=9)):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("nbits", [1, 7, 8, 9, 64, 100, 2048])
def test_from_packed_equals_the_byte_constructor(nbits):
    rng = np.random.default_rng(nbits)
    library = random_rows(rng, 400, nbits, 0.3)
    packed = np.packbits(library, axis=1)
    if nbits % 8:
        packed[:, -1] |= np.uint8((1 << (8 - nbits % 8)) - 1)  # bits beyond nbits are ignored
    queries = random_rows(rng, 30, nbits, 0.3)
    packed_index = FingerprintIndex.from_packed(packed, nbits)
    assert len(packed_index) == 400 and packed_index.nbits == nbits
    for got, expected in zip(packed_index.top_k(queries, k=12), FingerprintIndex(library).top_k(queries, k=12)):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("metadata", [b"", b"ids\x00and smiles", bytearray(b"x" * 10001)])
@pytest.mark.parametrize("name", ["sparse 2048", "width 61", "duplicates and zeros 100", "empty"])
def test_save_and_load_round_trip(tmp_path, name, metadata):
    rng = np.random.default_rng(3)
    library = LIBRARIES[name](rng)
    queries = queries_for(rng, library)
    index = FingerprintIndex(library)
    path = tmp_path / "library.index"
    index.save(path, metadata=metadata)
    loaded = FingerprintIndex.load(str(path))
    assert len(loaded) == len(index) and loaded.nbits == index.nbits
    assert loaded.metadata == bytes(metadata) and index.metadata == b""
    for got, expected in zip(loaded.top_k(queries, k=15), index.top_k(queries, k=15)):
        np.testing.assert_array_equal(got, expected)
    for got, expected in zip(loaded.threshold(queries, 0.2), index.threshold(queries, 0.2)):
        np.testing.assert_array_equal(got, expected)
    again = tmp_path / "again.index"
    loaded.save(again, metadata)
    assert again.read_bytes() == path.read_bytes()


# Rows of the tail only, one band and a tail, a band of an even number of
# blocks (whose planes have a spare line), and more bands than are written at once.
@pytest.mark.parametrize("rows, nbits", [(1, 64), (511, 100), (513, 2048), (63 * 512 + 1024, 130),
                                         (63 * 512 * 5 + 3, 64)])
def test_saving_packed_rows_writes_the_file_of_the_index_they_make(tmp_path, rows, nbits):
    dense = (np.random.default_rng(rows).random((rows, nbits)) < 0.1).astype(np.uint8)
    words = np.zeros((rows, 8 * -(-nbits // 64)), np.uint8)
    packed = np.packbits(dense, axis=1, bitorder="little")
    words[:, :packed.shape[1]] = packed
    segments = [words[:rows // 3 + 1].copy(), words[rows // 3 + 1:].copy()]
    FingerprintIndex._from_words(segments, nbits).save(tmp_path / "built.index", metadata=b"texts")
    FingerprintIndex._save_words(segments, nbits, tmp_path / "streamed.index", metadata=b"texts")
    assert (tmp_path / "streamed.index").read_bytes() == (tmp_path / "built.index").read_bytes()
    assert sorted(path.name for path in tmp_path.iterdir()) == ["built.index", "streamed.index"]


def test_a_first_version_file_searches_as_a_fresh_index(tmp_path):
    # Written by the first file format: every row packed, checksums per bucket.
    cases = pathlib.Path(__file__).parent / "cases"
    rows = np.unpackbits(np.load(cases / "index_version_1_rows.npy"), axis=1)[:, :167]
    old = FingerprintIndex.load(cases / "index_version_1.index")
    fresh = FingerprintIndex(rows)
    assert (len(old), old.nbits, old.metadata) == (700, 167, b"written by the first file version")
    queries = np.concatenate([rows[::7], random_rows(np.random.default_rng(5), 20, 167, 0.3)])
    for k in (1, 10, 1000):
        for got, expected in zip(old.top_k(queries, k=k), fresh.top_k(queries, k=k)):
            np.testing.assert_array_equal(got, expected)
    for got, expected in zip(old.threshold(queries, 0.3), fresh.threshold(queries, 0.3)):
        np.testing.assert_array_equal(got, expected)
    # Saved again, it is the current version, as the fresh index saves it.
    old.save(tmp_path / "old.index", old.metadata)
    fresh.save(tmp_path / "fresh.index", old.metadata)
    assert (tmp_path / "old.index").read_bytes() == (tmp_path / "fresh.index").read_bytes()
    # Such a file is checked whole when it opens: a changed row bit fails at once.
    damaged = bytearray((cases / "index_version_1.index").read_bytes())
    damaged[4096 + 10] ^= 1
    (tmp_path / "damaged.index").write_bytes(damaged)
    with pytest.raises(ValueError, match="stored rows do not match their checksum"):
        FingerprintIndex.load(tmp_path / "damaged.index")


def test_saving_onto_the_loaded_file_keeps_both(tmp_path):
    rows = random_rows(np.random.default_rng(3), 300, 256, 0.1)
    path = tmp_path / "library.index"
    FingerprintIndex(rows).save(path, metadata=b"first")
    loaded = FingerprintIndex.load(path)
    expected = loaded.top_k(rows[:5], k=7)
    loaded.save(path, metadata=b"second")
    for got, want in zip(loaded.top_k(rows[:5], k=7), expected):
        np.testing.assert_array_equal(got, want)
    assert (loaded.metadata, FingerprintIndex.load(path).metadata) == (b"first", b"second")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["library.index"]


def test_a_failed_save_leaves_the_old_file(tmp_path, run_python):
    # A write beyond the file size limit fails (EFBIG, not SIGXFSZ, once the
    # signal is ignored) part way through the new file.
    path = tmp_path / "library.index"
    FingerprintIndex(np.ones((4, 64), np.uint8)).save(path)
    before = path.read_bytes()
    run_python(f"""
        import resource, signal
        import numpy as np
        from pirovex._native import FingerprintIndex
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        try:
            FingerprintIndex(np.ones((20000, 2048), np.uint8)).save({str(path)!r})
        except OSError as error:
            assert error.errno == 27 and error.filename == {str(path)!r}, error
        else:
            raise AssertionError("saved beyond the size limit")
    """)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["library.index"]


def test_loaded_index_outlives_its_file(tmp_path):
    library = random_rows(np.random.default_rng(8), 500, 256, 0.1)
    path = tmp_path / "gone.index"
    FingerprintIndex(library).save(path)
    loaded = FingerprintIndex.load(path)
    path.unlink()
    np.testing.assert_array_equal(loaded.top_k(library[:3], k=1)[0][:, 0], [0, 1, 2])


def assert_same_searches(got, expected, queries):
    for found, wanted in zip(got.top_k(queries, k=15), expected.top_k(queries, k=15)):
        np.testing.assert_array_equal(found, wanted)
    for found, wanted in zip(got.threshold(queries, 0.2), expected.threshold(queries, 0.2)):
        np.testing.assert_array_equal(found, wanted)


@pytest.mark.parametrize("name", LIBRARIES)
def test_in_memory_index_pickles_by_value(tmp_path, name):
    rng = np.random.default_rng(11)
    library = LIBRARIES[name](rng)
    index = FingerprintIndex(library)
    copied = pickle.loads(pickle.dumps(index, protocol=pickle.HIGHEST_PROTOCOL))
    assert len(copied) == len(index) and copied.nbits == index.nbits and copied.metadata == b""
    assert_same_searches(copied, index, queries_for(rng, library))
    # The same arrangement, byte for byte.
    index.save(tmp_path / "original.index")
    copied.save(tmp_path / "copied.index")
    assert (tmp_path / "copied.index").read_bytes() == (tmp_path / "original.index").read_bytes()


def test_loaded_index_pickles_by_absolute_path(tmp_path, monkeypatch):
    rng = np.random.default_rng(12)
    library = random_rows(rng, 3000, 2048, 0.05)
    (tmp_path / "data").mkdir()
    FingerprintIndex(library).save(tmp_path / "data" / "library.index", metadata=b"ids")
    monkeypatch.chdir(tmp_path / "data")
    loaded = FingerprintIndex.load("library.index")
    data = pickle.dumps(loaded)
    assert len(data) < 500  # the path, not the rows
    monkeypatch.chdir(tmp_path)
    copied = pickle.loads(data)
    assert copied.metadata == b"ids"
    assert_same_searches(copied, loaded, queries_for(rng, library))
    assert pickle.loads(pickle.dumps(copied)).metadata == b"ids"  # still by path


def test_another_process_replacing_the_file_leaves_a_loaded_index_as_it_was(tmp_path, run_python):
    rng = np.random.default_rng(14)
    first, second = random_rows(rng, 2000, 512, 0.1), random_rows(rng, 2000, 512, 0.1)
    path = tmp_path / "library.index"
    FingerprintIndex(first).save(path)
    loaded = FingerprintIndex.load(path)
    queries = queries_for(rng, first)
    before = (loaded.top_k(queries, k=15), loaded.threshold(queries, 0.2))
    np.save(tmp_path / "second.npy", second)
    run_python(f"""
        import numpy as np
        from pirovex import FingerprintIndex
        FingerprintIndex(np.load({str(tmp_path / "second.npy")!r})).save({str(path)!r})
    """)
    after = (loaded.top_k(queries, k=15), loaded.threshold(queries, 0.2))
    for got, expected in zip([*after[0], *after[1]], [*before[0], *before[1]]):
        np.testing.assert_array_equal(got, expected)
    assert_same_searches(FingerprintIndex.load(path), FingerprintIndex(second), queries)


@pytest.mark.parametrize("change, error, message", [
    (lambda path, other: other.save(path), ValueError, "is not the index file that was pickled"),
    (lambda path, other: path.unlink(), FileNotFoundError, "No such file or directory"),
])
def test_a_pickle_by_path_refuses_another_file(tmp_path, change, error, message):
    rng = np.random.default_rng(15)
    path = tmp_path / "library.index"
    FingerprintIndex(random_rows(rng, 100, 64, 0.3)).save(path)
    data = pickle.dumps(FingerprintIndex.load(path))
    change(path, FingerprintIndex(random_rows(rng, 100, 64, 0.3)))
    with pytest.raises(error) as raised:
        pickle.loads(data)
    text = str(raised.value)
    assert message in text and repr(str(path)) in text and "needs the same file at the same path" in text


def test_pickled_indexes_load_in_another_process(tmp_path, run_python):
    rng = np.random.default_rng(13)
    library = random_rows(rng, 800, 300, 0.1)
    queries = queries_for(rng, library)
    FingerprintIndex(library).save(tmp_path / "library.index")
    indexes = {"value": FingerprintIndex(library), "path": FingerprintIndex.load(tmp_path / "library.index")}
    for kind, index in indexes.items():
        (tmp_path / f"{kind}.pickle").write_bytes(pickle.dumps(index))
    np.save(tmp_path / "queries.npy", queries)
    run_python(f"""
        import pathlib, pickle
        import numpy as np
        folder = pathlib.Path({str(tmp_path)!r})
        queries = np.load(folder / "queries.npy")
        for kind in ("value", "path"):
            index = pickle.loads((folder / f"{{kind}}.pickle").read_bytes())
            np.savez(folder / f"{{kind}}.npz", *index.top_k(queries, k=15), *index.threshold(queries, 0.2))
    """)
    expected = [*indexes["value"].top_k(queries, k=15), *indexes["value"].threshold(queries, 0.2)]
    for kind in indexes:
        with np.load(tmp_path / f"{kind}.npz") as got:
            for position, wanted in enumerate(expected):
                np.testing.assert_array_equal(got[f"arr_{position}"], wanted)


HEADER_BYTES = 256
ROWS_OFFSET = 4096


def damaged(data, how):
    data = bytearray(data)
    kind, where = how
    if kind == "truncate":
        return bytes(data[:where])
    if kind == "flip":
        data[where] ^= 0x10
    elif kind == "append":
        data += b"\0" * where
    elif kind == "magic":
        data[:8] = b"NOTANIDX"
    return bytes(data)


DAMAGES = {
    "empty file": ("truncate", 0),
    "half a header": ("truncate", 100),
    "header only": ("truncate", HEADER_BYTES),
    "inside the rows": ("truncate", ROWS_OFFSET + 1000),
    "last byte missing": ("truncate", -1),
    "trailing bytes": ("append", 8),
    "wrong magic": ("magic", None),
    "version": ("flip", 8),
    "nbits": ("flip", 16),
    "row count": ("flip", 24),
    "bucket count": ("flip", 40),
    "file size": ("flip", 48),
    "rows offset": ("flip", 57),
    "metadata size": ("flip", 56 + 16 * 5 + 8),
    "header checksum": ("flip", 170),
    "header padding": ("flip", 200),
}


@pytest.mark.parametrize("damage", DAMAGES)
def test_damaged_files_fail_to_open(tmp_path, damage):
    rng = np.random.default_rng(2)
    path = tmp_path / "library.index"
    FingerprintIndex(random_rows(rng, 200, 100, 0.2)).save(path, b"meta")
    path.write_bytes(damaged(path.read_bytes(), DAMAGES[damage]))
    with pytest.raises(ValueError, match="not a valid fingerprint index file"):
        FingerprintIndex.load(path)


def test_foreign_files_fail_to_open(tmp_path):
    for content in [b"", b"SMILES\n" * 100, bytes(range(256)) * 40]:
        path = tmp_path / "foreign"
        path.write_bytes(content)
        with pytest.raises(ValueError, match="not a valid fingerprint index file"):
            FingerprintIndex.load(path)
    with pytest.raises(ValueError, match="not a regular file"):
        FingerprintIndex.load(tmp_path)
    with pytest.raises(FileNotFoundError):
        FingerprintIndex.load(tmp_path / "missing")


def sections(data):
    """(offset, size) of the six sections, read from the header."""
    fields = np.frombuffer(data[56:152], dtype="<u8").reshape(6, 2)
    return [(int(offset), int(size)) for offset, size in fields]


# A changed library index repeats or leaves out a row: refused at once.
@pytest.mark.parametrize("section, use", [
    (0, "top_k"), (0, "threshold"), (1, "open"), (2, "open"), (3, "open"), (4, "open"), (5, "metadata")])
def test_corrupted_sections_are_caught_where_they_are_read(tmp_path, section, use):
    rng = np.random.default_rng(4)
    library = random_rows(rng, 300, 128, 0.2)
    path = tmp_path / "library.index"
    FingerprintIndex(library).save(path, b"some metadata")
    data = bytearray(path.read_bytes())
    offset, size = sections(data)[section]
    data[offset + size // 2] ^= 0x01
    path.write_bytes(bytes(data))
    if use == "open":
        with pytest.raises(ValueError, match="not a valid fingerprint index file"):
            FingerprintIndex.load(path)
        return
    loaded = FingerprintIndex.load(path)
    with pytest.raises(ValueError, match="corrupted"):
        if use == "top_k":
            loaded.top_k(library, k=len(library))
        elif use == "threshold":
            loaded.threshold(library, 0.0)
        else:
            loaded.metadata  # noqa: B018
    if use != "metadata":  # save writes the metadata it is given, not the stored one
        with pytest.raises(ValueError, match="corrupted"):
            loaded.save(tmp_path / "copy.index")


WRONG_ARGUMENTS = [
    (lambda ix: ix.top_k(np.zeros((2, 65), np.uint8)), ValueError, "queries has 65 bits but the index has 64"),
    (lambda ix: ix.top_k(np.zeros((2, 64), np.uint8), k=0), ValueError, "k must be at least 1"),
    (lambda ix: ix.top_k(np.zeros((2, 64), np.uint8), k=-3), ValueError, "k must be at least 1"),
    (lambda ix: ix.top_k(np.zeros((2, 64), np.uint8), k=2.5), TypeError, "argument 'k'"),
    (lambda ix: _set_worker_count(0), ValueError, "count must be between 1 and 1024, got 0"),
    (lambda ix: ix.top_k(np.zeros((2, 64), np.uint8), floor=1.5), ValueError, "floor must be between 0 and 1, got 1.5"),
    (lambda ix: ix.top_k(np.zeros((2, 64), np.uint8), floor=np.float32([0.5, np.nan])), ValueError,
     r"floor\[1\] must be between 0 and 1, got nan"),
    (lambda ix: ix.top_k(np.zeros((2, 64), np.uint8), floor=np.float32([0.5])), ValueError,
     "floor has 1 values but queries has 2 rows"),
    (lambda ix: ix.top_k(np.zeros((2, 64), np.uint8), floor=np.zeros(2)), TypeError, "argument 'floor'"),
    (lambda ix: ix.top_k(np.zeros((2, 64), np.uint8), 3, 0.5), TypeError, "positional"),
    (lambda ix: ix.threshold(np.zeros((2, 64), np.uint8), 1.5), ValueError, "threshold must be between 0 and 1"),
    (lambda ix: ix.threshold(np.zeros((2, 64), np.uint8), -0.1), ValueError, "threshold must be between 0 and 1"),
    (lambda ix: ix.threshold(np.zeros((2, 64), np.uint8), float("nan")), ValueError, "between 0 and 1, got nan"),
    (lambda ix: ix.threshold(np.zeros((2, 64), np.uint8), "0.5"), TypeError, "argument 'threshold'"),
    (lambda ix: ix.threshold(np.zeros((2, 64), np.uint8)), TypeError, "missing 1 required positional argument: 'threshold'"),
    (lambda ix: ix.save(3.5), TypeError, "argument 'path'"),
    (lambda ix: ix.save("unused", metadata="text"), TypeError, "argument 'metadata'"),
    (lambda ix: FingerprintIndex.from_packed(np.zeros((3, 2), np.uint8), 17), ValueError,
     "bits has 2 columns but nbits=17 packs into 3"),
    (lambda ix: FingerprintIndex.from_packed(np.zeros((3, 2), np.uint8), -1), OverflowError, "negative"),
]


@pytest.mark.parametrize("call, error, message", WRONG_ARGUMENTS)
def test_bad_arguments(call, error, message):
    index = FingerprintIndex(np.zeros((4, 64), np.uint8))
    with pytest.raises(error, match=message):
        call(index)


MUST_BE_BITS = "must be a 2-D uint8 array of 0/1 values"
MUST_BE_ROWS = "queries must be a 2-D uint8 array of 0/1 values, or one 1-D row; got"
MUST_BE_PACKED = "bits must be a 2-D uint8 array of packed rows (numpy.packbits); got"

# A matrix of the wrong kind is refused naming what came and the conversion that makes it right.
MISTYPED_MATRICES = [
    (lambda ix: FingerprintIndex(np.zeros((10, 2048), bool)),
     f"fingerprints {MUST_BE_BITS}; got bool array of shape (10, 2048): use fingerprints.astype(np.uint8)"),
    (lambda ix: FingerprintIndex(np.zeros((3, 8), np.float32)),
     f"fingerprints {MUST_BE_BITS}; got float32 array of shape (3, 8): use fingerprints.astype(np.uint8)"),
    (lambda ix: pirovex.maxmin([[0, 1], [1, 0]], 1),
     f"fingerprints {MUST_BE_BITS}; got int64 array of shape (2, 2): use fingerprints.astype(np.uint8)"),
    (lambda ix: FingerprintIndex(np.zeros(8, np.uint8)),
     f"fingerprints {MUST_BE_BITS}; got uint8 array of shape (8,): for one row use fingerprints.reshape(1, -1)"),
    (lambda ix: FingerprintIndex([[0] * 8]),
     f"fingerprints {MUST_BE_BITS}; got list: convert it with np.asarray(fingerprints, dtype=np.uint8)"),
    (lambda ix: ix.top_k(np.zeros((2, 64), np.int32)),
     f"{MUST_BE_ROWS} int32 array of shape (2, 64): use queries.astype(np.uint8)"),
    (lambda ix: ix.threshold(np.zeros(64, bool), 0.5),
     f"{MUST_BE_ROWS} bool array of shape (64,): use queries.astype(np.uint8)"),
    (lambda ix: ix.top_k(np.zeros((1, 2, 64), np.uint8)),
     f"{MUST_BE_ROWS} uint8 array of shape (1, 2, 64): pass one row per molecule"),
    (lambda ix: ix.top_k([[0] * 64]), f"{MUST_BE_ROWS} list: convert it with np.asarray(queries, dtype=np.uint8)"),
    (lambda ix: FingerprintIndex.from_packed(np.zeros((3, 16), bool), 16),
     f"{MUST_BE_PACKED} bool array of shape (3, 16): pack rows of 0/1 values with np.packbits(bits, axis=1)"),
    (lambda ix: FingerprintIndex.from_packed(np.zeros((3, 2), np.int8), 16),
     f"{MUST_BE_PACKED} int8 array of shape (3, 2): use bits.astype(np.uint8)"),
]


@pytest.mark.parametrize("call, message", MISTYPED_MATRICES)
def test_mistyped_matrices_are_refused_with_the_conversion_to_make(call, message):
    index = FingerprintIndex(np.zeros((4, 64), np.uint8))
    with pytest.raises(TypeError) as caught:
        call(index)
    assert str(caught.value) == message


# A score as the searches return it (float32), or any real NumPy scalar, is
# a threshold; any integer with __index__ is a k.
NUMPY_SCALARS = [
    (np.float16(0.3), 10), (np.float32(0.3), np.int64(10)), (np.float64(0.3), np.uint8(10)),
    (np.int32(0), np.int16(10)), (np.uint64(1), 10), (True, True),
]


@pytest.mark.parametrize("threshold, k", NUMPY_SCALARS)
def test_numpy_scalars_as_threshold_and_k(nci_fingerprints, threshold, k):
    index = FingerprintIndex(nci_fingerprints)
    queries = nci_fingerprints[:20]
    for got, expected in zip(index.threshold(queries, threshold), index.threshold(queries, float(threshold))):
        np.testing.assert_array_equal(got, expected)
    for got, expected in zip(index.top_k(queries, k), index.top_k(queries, int(k))):
        np.testing.assert_array_equal(got, expected)


def test_a_returned_score_is_a_threshold(nci_fingerprints):
    index = FingerprintIndex(nci_fingerprints)
    _, scores = index.top_k(nci_fingerprints[:1], k=10)
    offsets, _, hits = index.threshold(nci_fingerprints[:1], scores[0, 9])
    assert offsets[1] >= 10 and hits.min() == scores[0, 9]


def test_class_is_final_and_immutable():
    with pytest.raises(TypeError):
        type("Derived", (FingerprintIndex,), {})
    with pytest.raises(TypeError):
        FingerprintIndex.extra = 1
    with pytest.raises(AttributeError):
        FingerprintIndex(np.zeros((1, 8), np.uint8)).nbits = 3


def test_valid_smiles_matches_ecfp4_rows(nci_smiles):
    texts = nci_smiles[:300] + ["", "C1CC", "C(", "[Xx]", "c1ccccc1", "CC)C", "C" * 100000]
    flags = valid_smiles(texts)
    assert flags.dtype == np.bool_ and flags.shape == (len(texts),)
    # Every parsable text has at least one set bit: its atoms' identifiers.
    np.testing.assert_array_equal(flags, _pirovex.ecfp4_batch(texts).any(axis=1))
    assert valid_smiles([]).shape == (0,)
    with pytest.raises(TypeError, match="argument 'smiles_list'"):
        valid_smiles("CCO")


@pytest.mark.parametrize("env, workers, origin", [
    ({"PIROVEX_NUM_THREADS": "3", "OMP_NUM_THREADS": "5"}, 3, "PIROVEX_NUM_THREADS"),
    ({"OMP_NUM_THREADS": "5"}, 5, "OMP_NUM_THREADS"),
    ({"PIROVEX_NUM_THREADS": "0", "OMP_NUM_THREADS": "5"}, None, None),
    ({}, None, None),
])
def test_one_pool_for_both_modules(run_python, env, workers, origin):
    """Both modules report and use the same workers: using both adds one set of threads."""
    output = run_python("""
        import os, numpy as np
        threads = lambda: len(os.listdir("/proc/self/task"))
        before = threads()
        import _pirovex
        from pirovex._native import FingerprintIndex, runtime_info
        rows = _pirovex.ecfp4_batch(["CCO", "c1ccccc1"] * 500)
        after_first = threads()
        FingerprintIndex(rows).top_k(rows, k=3)
        info = runtime_info()
        print(info["workers"], info["workers_origin"], after_first - before, threads() - before, sep="|")
    """, env={"OPENBLAS_NUM_THREADS": "1", **env})
    reported, reported_origin, first_added, added = output.strip().split("|")
    # None: the default, from the processors the process may use.
    if origin is None:
        assert reported_origin in {"cpu affinity", "online processors", "cgroup quota"}
    else:
        assert reported_origin == origin
    assert int(first_added) == int(added) == int(reported)
    if workers is not None:
        assert int(reported) == workers


@pytest.mark.parametrize("env, workers, origin", [
    ({"OMP_NUM_THREADS": "5"}, 3, "set by the program"),
    ({"PIROVEX_NUM_THREADS": "0", "OMP_NUM_THREADS": "5"}, 3, "set by the program"),
    ({"PIROVEX_NUM_THREADS": "2"}, 2, "PIROVEX_NUM_THREADS"),
])
def test_set_worker_count_sizes_the_pool_only_before_it_starts(run_python, env, workers, origin):
    output = run_python("""
        from pirovex._native import _set_worker_count, runtime_info
        chosen = _set_worker_count(3)
        info = runtime_info()  # starts the pool
        print(chosen, info["workers"], info["workers_origin"], _set_worker_count(7), runtime_info()["workers"], sep="|")
    """, env=env)
    assert output.strip().split("|") == ["True", str(workers), origin, "False", str(workers)]


def test_runtime_info_kernels():
    info = runtime_info()
    assert set(info) == {"tanimoto_kernels", "tanimoto_kernel", "workers", "workers_origin"}
    assert info["tanimoto_kernel"] in info["tanimoto_kernels"]
    assert info["tanimoto_kernels"][-1] == "serial"  # fastest first
