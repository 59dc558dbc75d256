"""Clustering and diversity picking of a fingerprint library.

Every function works on a `FingerprintIndex` (or, for `butina`, a
`NeighbourGraph` made from one) and scores pairs exactly as
`tanimoto_matrix` does, float32 scores compared with the threshold as
float32. The work is native and runs on the worker pool; a Python signal
handler that raises (Ctrl-C) stops it.

- `neighbour_graph`: every pair of rows at or above a similarity threshold.
- `butina`: Taylor-Butina clusters at a threshold, classic or with recounting.
- `sphere_exclusion`: leader clustering in one pass, without the graph.
- `maxmin`: exact MaxMin diversity picking.
"""

from collections.abc import Sequence
from typing import NamedTuple, SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

from pirovex import _native
from pirovex._native import FingerprintIndex

__all__ = ["NeighbourGraph", "neighbour_graph", "butina", "sphere_exclusion", "maxmin"]


class NeighbourGraph(NamedTuple):
    """The pairs of a library's rows scoring at least `threshold`, both ways, in
    compressed sparse rows: the neighbours of row i are
    ``indices[offsets[i]:offsets[i + 1]]`` with their ``scores``, by score
    descending, then index ascending. A row is never its own neighbour.

    Attributes
    ----------
    offsets : ndarray of int64, shape (N + 1,)
    indices : ndarray of int64, shape (E,)
    scores : ndarray of float32, shape (E,)
    threshold : float
        The threshold the graph was built at.
    """

    offsets: npt.NDArray[np.int64]
    indices: npt.NDArray[np.int64]
    scores: npt.NDArray[np.float32]
    threshold: float


def _threshold(threshold: SupportsFloat | SupportsIndex) -> float:
    try:
        value = float(threshold)
    except (TypeError, ValueError):
        raise TypeError(f"threshold must be a real number, got {threshold!r}") from None
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"threshold must be between 0 and 1, got {value!r}")
    return value


def _index(index: object, name: str = "index") -> FingerprintIndex:
    if not isinstance(index, FingerprintIndex):
        raise TypeError(f"{name} must be a FingerprintIndex, got {type(index).__name__}")
    return index


def _rows(values: Sequence[SupportsIndex] | npt.ArrayLike, name: str) -> npt.NDArray[np.int64]:
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be a 1-D sequence of row indices, got shape {array.shape}")
    if array.size == 0:
        return np.zeros(0, np.int64)
    if not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"{name} must hold integer row indices, got dtype {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.int64)


def neighbour_graph(index: FingerprintIndex, threshold: SupportsFloat | SupportsIndex) -> NeighbourGraph:
    """Every pair of distinct rows of `index` whose similarity is at least `threshold`.

    Each pair is scored once and listed in both rows. Memory is that of the
    graph (12 bytes per pair and direction) plus, while it is built, a copy of
    the rows and at most half as much again as the graph.

    Parameters
    ----------
    index : FingerprintIndex
    threshold : float in [0, 1]

    Returns
    -------
    NeighbourGraph
    """
    value = _threshold(threshold)
    offsets, indices, scores = _native.neighbour_graph(_index(index), value)
    return NeighbourGraph(offsets, indices, scores, value)


def _graph_arrays(graph: NeighbourGraph
                  ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    return (np.ascontiguousarray(graph.offsets, dtype=np.int64),
            np.ascontiguousarray(graph.indices, dtype=np.int64),
            np.ascontiguousarray(graph.scores, dtype=np.float32))


def butina(index_or_graph: FingerprintIndex | NeighbourGraph, threshold: SupportsFloat | SupportsIndex, *,
           recount: bool = False) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Taylor-Butina clustering at a similarity threshold.

    The neighbourhood of a molecule is the molecule itself and every other row
    with similarity >= `threshold`; its neighbour count is the size of that
    neighbourhood (so a molecule alone has count 1; counting itself or not shifts
    every count by one and changes no clustering). Centroids are taken by count
    descending, ties by the lower row index; each claims the rows of its
    neighbourhood that no earlier centroid claimed, and a claimed row is never a
    centroid. A row with no neighbours is a cluster of its own.

    Parameters
    ----------
    index_or_graph : FingerprintIndex or NeighbourGraph
        An index, whose graph at `threshold` is built and dropped, or a graph
        built at `threshold` or below (only its pairs at `threshold` or above count).
    threshold : float in [0, 1]
    recount : bool, default False
        False: the classic variant, counts computed once. True: after each
        cluster the counts are those of the unclaimed rows in the neighbourhoods
        of unclaimed rows, and the next centroid is the unclaimed row of the
        largest count, ties by the lower index.

    Returns
    -------
    labels : ndarray of int64, shape (N,)
        The cluster of each row, clusters numbered in the order their centroids were taken.
    centroids : ndarray of int64, shape (n_clusters,)
        The row at the centre of each cluster.
    """
    value = _threshold(threshold)
    if isinstance(index_or_graph, FingerprintIndex):
        graph = neighbour_graph(index_or_graph, value)
    elif isinstance(index_or_graph, NeighbourGraph):
        graph = index_or_graph
        if value < graph.threshold:
            raise ValueError(f"threshold {value!r} is below the graph's threshold {graph.threshold!r}: the graph "
                             "lacks the pairs in between; build it at the lower threshold")
    else:
        raise TypeError(f"index_or_graph must be a FingerprintIndex or a NeighbourGraph, "
                        f"got {type(index_or_graph).__name__}")
    offsets, indices, scores = _graph_arrays(graph)
    del graph
    return _native.butina(offsets, indices, scores, value, recount)


def sphere_exclusion(index: FingerprintIndex, threshold: SupportsFloat | SupportsIndex,
                     order: Sequence[SupportsIndex] | npt.ArrayLike | None = None,
                     ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Sphere exclusion (leader) clustering in one pass.

    Rows are taken in `order`; each row that no earlier leader claimed becomes a
    leader and claims every unclaimed row with similarity >= `threshold` to it.
    No graph is built: the leaders are searched in the index, a batch at a time.

    Parameters
    ----------
    index : FingerprintIndex
    threshold : float in [0, 1]
    order : sequence of int, optional
        A permutation of the row indices; by default library order.

    Returns
    -------
    labels : ndarray of int64, shape (N,)
        The cluster of each row, numbered in the order of their leaders.
    leaders : ndarray of int64, shape (n_clusters,)
    """
    value = _threshold(threshold)
    index = _index(index)
    rows = np.arange(len(index), dtype=np.int64) if order is None else _rows(order, "order")
    return _native.sphere_exclusion(index, value, rows)


def maxmin(fingerprints_or_index: FingerprintIndex | npt.NDArray[np.uint8], n: SupportsIndex, *,
           first: Sequence[SupportsIndex] | npt.ArrayLike | None = None) -> npt.NDArray[np.int64]:
    """Exact MaxMin diversity picking of `n` rows.

    After the first picks, each pick is the unpicked row whose most similar
    picked row is the least similar, ties by the lowest row index. The
    similarity of every row to its nearest pick is kept in one array and raised
    by one scan of the library per pick.

    Parameters
    ----------
    fingerprints_or_index : FingerprintIndex or ndarray of uint8, shape (N, nbits)
        An index, or a fingerprint matrix (any nonzero byte a set bit) indexed first.
    n : int
        How many rows to pick, 0 <= n <= N.
    first : sequence of int, optional
        Picks made in advance, in order, the start of the result (at most `n`,
        distinct). By default the first pick is row 0.

    Returns
    -------
    picks : ndarray of int64, shape (n,)
        Row indices in the order picked.
    """
    index = fingerprints_or_index if isinstance(fingerprints_or_index, FingerprintIndex) \
        else FingerprintIndex(np.asarray(fingerprints_or_index))
    try:
        count = int(n.__index__())
    except AttributeError:
        raise TypeError(f"n must be an integer, got {type(n).__name__}") from None
    if count < 0:
        raise ValueError(f"n must be at least 0, got {count}")
    picks = np.zeros(0, np.int64) if first is None else _rows(first, "first")
    return _native.maxmin(index, count, picks)
