"""Tests of the neighbour graph, Taylor-Butina and sphere exclusion clustering
and MaxMin picking against plain references over tanimoto_matrix, and of the
`cluster` and `pick` commands."""

import csv
import json

import numpy as np
import pytest

import _pirovex
import pirovex
from pirovex.cli import main

# ---------------------------------------------------------------- references


def similarities(fingerprints):
    if len(fingerprints) == 0:
        return np.zeros((0, 0), np.float32)
    return _pirovex.tanimoto_matrix(fingerprints, fingerprints)


def reference_graph(matrix, threshold):
    """Rows of (indices, scores): every j != i at or above the threshold, by score descending, then index."""
    rows = []
    for i, row in enumerate(matrix):
        j = np.flatnonzero(row >= np.float32(threshold))
        j = j[j != i]
        order = np.lexsort((j, -row[j]))
        rows.append((j[order], row[j[order]]))
    return rows


def neighbourhoods(matrix, threshold):
    """Each row with itself and its neighbours."""
    near = matrix >= np.float32(threshold)
    np.fill_diagonal(near, True)
    return near


def reference_butina(matrix, threshold, recount):
    near = neighbourhoods(matrix, threshold)
    labels = np.full(len(matrix), -1)
    centroids = []
    counts = near.sum(axis=1)
    order = sorted(range(len(matrix)), key=lambda row: (-counts[row], row))
    while (labels < 0).any():
        if recount:
            free = labels < 0
            counts = np.where(free, near[:, free].sum(axis=1), -1)
            centre = int(np.argmax(counts))  # the first of the largest
        else:
            centre = next(row for row in order if labels[row] < 0)
        labels[near[centre] & (labels < 0)] = len(centroids)
        centroids.append(centre)
    return labels, np.array(centroids, np.int64)


def reference_sphere_exclusion(matrix, threshold, order):
    labels = np.full(len(matrix), -1)
    leaders = []
    for row in order:
        if labels[row] < 0:
            labels[(matrix[row] >= np.float32(threshold)) & (labels < 0)] = len(leaders)
            labels[row] = len(leaders)
            leaders.append(row)
    return labels, np.array(leaders, np.int64)


def reference_maxmin(matrix, n, first):
    picks = list(first) or ([0] if n else [])
    nearest = np.full(len(matrix), -np.inf, np.float32)
    for pick in picks[:-1]:
        nearest = np.maximum(nearest, matrix[pick])
    while len(picks) < n:
        nearest = np.maximum(nearest, matrix[picks[-1]])
        candidates = nearest.copy()
        candidates[picks] = np.inf
        picks.append(int(np.argmin(candidates)))  # the lowest of the least similar
    return np.array(picks, np.int64)


# ---------------------------------------------------------------- libraries


def random_rows(rows, nbits, density, seed):
    return (np.random.default_rng(seed).random((rows, nbits)) < density).astype(np.uint8)


def with_duplicates(fingerprints, seed):
    """The rows with a third of them repeated, shuffled in: many equal scores and counts."""
    rng = np.random.default_rng(seed)
    repeated = fingerprints[rng.integers(0, len(fingerprints), len(fingerprints) // 3)]
    return np.concatenate([fingerprints, repeated])[rng.permutation(len(fingerprints) + len(repeated))]


@pytest.fixture(scope="module")
def libraries(request):
    lines = (request.config.rootpath / "data" / "nci_sample.smi").read_text().splitlines()
    nci = _pirovex.ecfp4_batch([line.split()[0] for line in lines if line.strip()][:700])
    return {
        "empty": np.zeros((0, 64), np.uint8),
        "one row": random_rows(1, 64, 0.3, 1),
        "empty rows": np.zeros((9, 100), np.uint8),
        # More rows than a lane block and a tail, narrow rows: many pairs at every threshold.
        "random": with_duplicates(random_rows(700, 40, 0.25, 2), 3),
        "nci": with_duplicates(nci, 4),
        "one molecule many times": np.tile(nci[:1], (600, 1)),
    }


LIBRARIES = ["empty", "one row", "empty rows", "random", "nci", "one molecule many times"]
THRESHOLDS = [0.0, 0.35, 0.6, 1.0]


@pytest.fixture(scope="module")
def matrices(libraries):
    return {name: similarities(rows) for name, rows in libraries.items()}


# ---------------------------------------------------------------- results


@pytest.mark.parametrize("threshold", THRESHOLDS)
@pytest.mark.parametrize("name", LIBRARIES)
def test_neighbour_graph_is_every_pair_above_the_threshold(libraries, matrices, name, threshold):
    graph = pirovex.neighbour_graph(pirovex.FingerprintIndex(libraries[name]), threshold)
    assert graph.threshold == threshold
    assert graph.offsets.dtype == graph.indices.dtype == np.int64 and graph.scores.dtype == np.float32
    assert len(graph.offsets) == len(libraries[name]) + 1 and graph.offsets[0] == 0
    for row, (indices, scores) in enumerate(reference_graph(matrices[name], threshold)):
        span = slice(graph.offsets[row], graph.offsets[row + 1])
        assert graph.indices[span].tolist() == indices.tolist(), row
        assert graph.scores[span].view(np.uint32).tolist() == scores.view(np.uint32).tolist(), row


@pytest.mark.parametrize("recount", [False, True])
@pytest.mark.parametrize("threshold", THRESHOLDS)
@pytest.mark.parametrize("name", LIBRARIES)
def test_butina_matches_the_reference(libraries, matrices, name, threshold, recount):
    index = pirovex.FingerprintIndex(libraries[name])
    expected_labels, expected_centroids = reference_butina(matrices[name], threshold, recount)
    # From the index, and from a graph of a lower threshold whose extra pairs must not count.
    graph = pirovex.neighbour_graph(index, threshold / 2)
    for given in (index, graph):
        labels, centroids = pirovex.butina(given, threshold, recount=recount)
        assert labels.tolist() == expected_labels.tolist()
        assert centroids.tolist() == expected_centroids.tolist()


@pytest.mark.parametrize("threshold", THRESHOLDS)
@pytest.mark.parametrize("name", LIBRARIES)
def test_sphere_exclusion_matches_the_reference(libraries, matrices, name, threshold):
    index = pirovex.FingerprintIndex(libraries[name])
    rows = len(libraries[name])
    for order in (None, np.random.default_rng(5).permutation(rows)):
        labels, leaders = pirovex.sphere_exclusion(index, threshold, order)
        expected = reference_sphere_exclusion(matrices[name], threshold, range(rows) if order is None else order)
        assert (labels.tolist(), leaders.tolist()) == (expected[0].tolist(), expected[1].tolist())


@pytest.mark.parametrize("name", LIBRARIES)
def test_maxmin_matches_the_reference(libraries, matrices, name):
    rows = len(libraries[name])
    index = pirovex.FingerprintIndex(libraries[name])
    cases = [(min(rows, 60), []), (rows, [])]
    if rows >= 3:
        cases.append((min(rows, 40), [rows - 1, 1]))
    for n, first in cases:
        expected = reference_maxmin(matrices[name], n, first).tolist()
        assert pirovex.maxmin(index, n, first=first or None).tolist() == expected
        assert pirovex.maxmin(libraries[name], n, first=np.array(first, np.int64)).tolist() == expected


# Every result of a library of the NCI sample with repeated rows, as a fresh
# process with the given worker count makes them.
RESULTS_SCRIPT = """
    import json, sys
    import numpy as np
    sys.path.insert(0, "tests")
    from test_clustering import all_results
    print(json.dumps(all_results()))
"""


def all_results():
    lines = open("data/nci_sample.smi").read().splitlines()
    fingerprints = with_duplicates(_pirovex.ecfp4_batch([line.split()[0] for line in lines if line.strip()]), 6)
    index = pirovex.FingerprintIndex(fingerprints)
    graph = pirovex.neighbour_graph(index, 0.3)
    return {
        "graph": [graph.offsets.tolist(), graph.indices.tolist(), graph.scores.view(np.uint32).tolist()],
        "butina": [part.tolist() for part in pirovex.butina(graph, 0.45)],
        "recount": [part.tolist() for part in pirovex.butina(graph, 0.45, recount=True)],
        "sphere": [part.tolist() for part in pirovex.sphere_exclusion(index, 0.45)],
        "maxmin": pirovex.maxmin(index, 300).tolist(),
    }


@pytest.mark.parametrize("worker_count", ["1", "2", "7"])
def test_results_do_not_depend_on_the_worker_count(run_python, worker_count):
    expected = all_results()
    output = json.loads(run_python(RESULTS_SCRIPT, env={"PIROVEX_NUM_THREADS": worker_count}))
    assert {name: output[name] == expected[name] for name in expected} == dict.fromkeys(expected, True)


# ---------------------------------------------------------------- arguments


def small_index():
    return pirovex.FingerprintIndex(random_rows(5, 64, 0.3, 7))


@pytest.mark.parametrize("call, error, message", [
    (lambda: pirovex.neighbour_graph(small_index(), 1.5), ValueError, "threshold must be between 0 and 1, got 1.5"),
    (lambda: pirovex.neighbour_graph(small_index(), float("nan")), ValueError, "threshold must be between 0 and 1"),
    (lambda: pirovex.neighbour_graph(np.zeros((2, 8), np.uint8), 0.5), TypeError,
     "index must be a FingerprintIndex, got ndarray"),
    (lambda: pirovex.butina(pirovex.neighbour_graph(small_index(), 0.6), 0.5), ValueError,
     "threshold 0.5 is below the graph's threshold 0.6"),
    (lambda: pirovex.butina([1, 2], 0.5), TypeError, "index_or_graph must be a FingerprintIndex or a NeighbourGraph"),
    (lambda: pirovex.butina(pirovex.NeighbourGraph(np.array([0, 1]), np.array([3]), np.array([1.0]), 0.0), 0.5),
     ValueError, "indices must name rows 0 to 1 - 1, got 3"),
    (lambda: pirovex.butina(pirovex.NeighbourGraph(np.array([0, 2]), np.array([0]), np.array([1.0]), 0.0), 0.5),
     ValueError, "offsets must run from 0 to the number of entries, 1"),
    (lambda: pirovex.sphere_exclusion(small_index(), 0.5, [0, 1, 2]), ValueError,
     "order must hold each of the 5 rows once, got 3 entries"),
    (lambda: pirovex.sphere_exclusion(small_index(), 0.5, [0, 1, 2, 3, 3]), ValueError, "order names row 3 twice"),
    (lambda: pirovex.sphere_exclusion(small_index(), 0.5, [0, 1, 2, 3, 5]), ValueError,
     "order must name rows 0 to 5 - 1, got 5"),
    (lambda: pirovex.maxmin(small_index(), 6), ValueError, "n=6 exceeds the 5 rows there are to pick from"),
    (lambda: pirovex.maxmin(small_index(), -1), ValueError, "n must be at least 0, got -1"),
    (lambda: pirovex.maxmin(small_index(), 2.0), TypeError, "n must be an integer, got float"),
    (lambda: pirovex.maxmin(small_index(), 1, first=[0, 1]), ValueError, "first holds 2 picks, more than n=1"),
    (lambda: pirovex.maxmin(small_index(), 3, first=[4, 4]), ValueError, "first names row 4 twice"),
    (lambda: pirovex.maxmin(small_index(), 3, first=[-1]), ValueError, "first must name rows 0 to 5 - 1, got -1"),
    (lambda: pirovex.maxmin(small_index(), 3, first=[0.5]), TypeError, "first must hold integer row indices"),
])
def test_bad_arguments_are_refused_with_a_message(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).startswith(message), str(raised.value)


# ---------------------------------------------------------------- command line


def read_tsv(path):
    with open(path, newline="") as lines:
        return list(csv.reader(lines, delimiter="\t"))


@pytest.fixture
def library_file(tmp_path, nci_smiles):
    smiles = nci_smiles[:400] + nci_smiles[:50]  # repeated molecules tie
    source = tmp_path / "library.smi"
    source.write_text("".join(f"{text} m{row}\n" for row, text in enumerate(smiles)))
    path = str(tmp_path / "library.index")
    assert main(["index", str(source), "-o", path, "-q"]) == 0
    return path, smiles


@pytest.mark.parametrize("options, method", [
    ([], lambda index: pirovex.butina(index, 0.55)),
    (["--recount"], lambda index: pirovex.butina(index, 0.55, recount=True)),
    (["--method", "sphere"], lambda index: pirovex.sphere_exclusion(index, 0.55)),
])
def test_cluster_writes_every_molecule_with_its_cluster(tmp_path, capsys, library_file, options, method):
    path, smiles = library_file
    output = tmp_path / "clusters.tsv"
    assert main(["cluster", path, "--threshold", "0.55", "-o", str(output), "-q", *options]) == 0
    labels, centroids = method(pirovex.FingerprintIndex.load(path))
    centre = np.isin(np.arange(len(smiles)), centroids).astype(int)
    assert read_tsv(output) == [["id", "smiles", "cluster", "is_centroid"]] + [
        [f"m{row}", text, str(labels[row]), str(centre[row])] for row, text in enumerate(smiles)]
    assert capsys.readouterr().err.endswith(f"library.index: 450 molecules, {len(centroids)} clusters at threshold "
                                            f"0.55 ({'sphere' if 'sphere' in options else 'butina'})\n")


def test_pick_writes_the_picks_in_order(tmp_path, capsys, library_file):
    path, smiles = library_file
    output = tmp_path / "picks.tsv"
    assert main(["pick", path, "-n", "25", "-o", str(output), "-q"]) == 0
    picks = pirovex.maxmin(pirovex.FingerprintIndex.load(path), 25)
    assert read_tsv(output) == [["id", "smiles", "rank"]] + [
        [f"m{row}", smiles[row], str(rank)] for rank, row in enumerate(picks.tolist(), start=1)]
    assert capsys.readouterr().err.endswith("library.index: 450 molecules, 25 picked\n")


@pytest.mark.parametrize("arguments, message", [
    (["cluster", "--threshold", "0.5", "--method", "sphere", "--recount"],
     "pirovex cluster: error: --recount applies to --method butina only"),
    (["pick", "-n", "451"], "pirovex pick: error: {path}: n=451 exceeds the 450 rows there are to pick from"),
])
def test_unusable_requests_stop_with_a_message(tmp_path, capsys, library_file, arguments, message):
    path, _ = library_file
    output = tmp_path / "out.tsv"
    output.write_text("older\n")
    assert main([arguments[0], path, *arguments[1:], "-o", str(output), "-q"]) == 1
    assert output.read_text() == "older\n"
    assert message.format(path=path) in capsys.readouterr().err.splitlines()
