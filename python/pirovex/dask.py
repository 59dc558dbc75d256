"""pirovex.dask: fingerprints and a fingerprint index spread over a Dask cluster.

Needs Dask (`pip install pirovex[dask]`); `import pirovex` alone never imports
it. Everything runs on the active Dask scheduler: the workers of a
`distributed.Client` if one is active, else Dask's local threads.

    fps = pirovex.dask.fingerprints(dask.dataframe.read_csv("library-*.csv")["smiles"])
    index = pirovex.dask.DistributedIndex.build(fps)
    indices, scores = index.top_k(pirovex.ecfp4_batch(["CCO"]), k=10)

Results are exactly those of one `FingerprintIndex` over all rows, rows
numbered globally in the order of the partitions.
"""

from collections.abc import Callable, Iterable, Sequence
from typing import Self, SupportsFloat, SupportsIndex, TypeVar

import dask.array as da
import dask.bag as db
import dask.dataframe as dd
import numpy as np
import numpy.typing as npt
from dask.base import compute, persist
from dask.delayed import Delayed, delayed

from pirovex import _defaults
from pirovex._fingerprint_kind import FingerprintKind, FingerprintName
from pirovex._native import FingerprintIndex

__all__ = ["fingerprints", "DistributedIndex"]

TopKHits = tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]
ThresholdHits = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]
Hits = TypeVar("Hits", TopKHits, ThresholdHits)


def _partition_fingerprints(smiles: Iterable[object], kind: FingerprintKind, packed: bool) -> npt.NDArray[np.uint8]:
    # A missing value (NaN, None) gets the all-zero row of a text that does not parse.
    texts = [text if isinstance(text, str) else "" for text in smiles]
    rows = kind.rows(texts)
    return np.packbits(rows, axis=1) if packed else rows


def fingerprints(
    smiles: dd.Series | db.Bag,
    radius: int = _defaults.RADIUS,
    nbits: int = _defaults.NBITS,
    packed: bool = False,
    *,
    fingerprint: FingerprintName = "ecfp4",
    features: bool = False,
    chirality: bool = False,
) -> da.Array:
    """Fingerprints of a Dask Series or Bag of SMILES as a Dask array of
    uint8 rows, one chunk per partition, computed on the workers: (N, nbits),
    or with packed=True rows packed by numpy.packbits, (N, ceil(nbits / 8)).
    `fingerprint` "ecfp4" gives the rows of `ecfp4_batch`, "morgan" those of
    `pirovex.morgan` with its `features` and `chirality` options.

    The chunk sizes are known: they come from one pass over the input that
    counts each partition's rows, so the input is read twice (once now, once
    when the array is computed) unless it was persisted first. A value that is
    not a string (a missing one) gets a row of zeros, like a text that does
    not parse.
    """
    # Dask's collections are typed only in part: the untyped calls are marked.
    if not isinstance(smiles, (dd.Series, db.Bag)):
        raise TypeError(f"smiles must be a dask.dataframe.Series or a dask.bag.Bag, not {type(smiles).__name__}")
    kind = FingerprintKind(fingerprint, radius, nbits, features=features, chirality=chirality)
    kind.rows([])  # the options checked here rather than on the workers
    partitions: list[Delayed] = list(smiles.to_delayed())  # type: ignore[no-untyped-call]
    lengths: tuple[int, ...] = compute(*(delayed(len)(part) for part in partitions))  # type: ignore[no-untyped-call]
    width = (nbits + 7) // 8 if packed else nbits
    chunks = [
        da.from_delayed(  # type: ignore[no-untyped-call]
            delayed(_partition_fingerprints, pure=True)(part, kind, packed),
            shape=(length, width),
            dtype=np.uint8,
        )
        for part, length in zip(partitions, lengths)
    ]
    rows: da.Array = da.concatenate(chunks, axis=0)  # type: ignore[no-untyped-call]
    return rows


def _chunk_index(rows: npt.NDArray[np.uint8], nbits: int | None) -> FingerprintIndex:
    return FingerprintIndex(rows) if nbits is None else FingerprintIndex.from_packed(rows, nbits)


def _chunk_top_k(index: FingerprintIndex, queries: npt.NDArray[np.uint8], k: SupportsIndex, offset: int) -> TopKHits:
    indices, scores = index.top_k(queries, k)
    return indices + offset, scores


def _merge_top_k(first: TopKHits, second: TopKHits, k: SupportsIndex) -> TopKHits:
    indices = np.concatenate([first[0], second[0]], axis=1)
    scores = np.concatenate([first[1], second[1]], axis=1)
    # By score descending, then global row ascending, as one index ranks them.
    order = np.lexsort((indices, -scores), axis=1)[:, :k]
    return np.take_along_axis(indices, order, axis=1), np.take_along_axis(scores, order, axis=1)


def _chunk_threshold(
    index: FingerprintIndex, queries: npt.NDArray[np.uint8], threshold: SupportsFloat | SupportsIndex, offset: int
) -> ThresholdHits:
    offsets, indices, scores = index.threshold(queries, threshold)
    return offsets, indices + offset, scores


def _merge_threshold(first: ThresholdHits, second: ThresholdHits) -> ThresholdHits:
    query_count = first[0].size - 1
    queries = np.concatenate([np.repeat(np.arange(query_count), np.diff(hits[0])) for hits in (first, second)])
    indices = np.concatenate([first[1], second[1]])
    scores = np.concatenate([first[2], second[2]])
    order = np.lexsort((indices, -scores, queries))
    offsets = np.zeros(query_count + 1, dtype=np.int64)
    np.cumsum(np.bincount(queries, minlength=query_count), out=offsets[1:])
    return offsets, indices[order], scores[order]


def _tree_reduce(parts: Sequence[Delayed], merge: Callable[[Delayed, Delayed], Delayed]) -> Delayed:
    # Neighbours are merged pairwise, level by level: log2(chunks) rounds.
    level = list(parts)
    while len(level) > 1:
        merged = [merge(level[i], level[i + 1]) for i in range(0, len(level) - 1, 2)]
        level = merged + level[len(level) - len(level) % 2 :]
    return level[0]


class DistributedIndex:
    """One `FingerprintIndex` per chunk of a Dask array of fingerprint rows,
    kept on the workers; searches run on every chunk and their hits are
    merged by a tree of reductions. Build it with `DistributedIndex.build`."""

    def __init__(self, indexes: Sequence[Delayed], offsets: Sequence[int], rows: int, nbits: int) -> None:
        self._indexes = list(indexes)
        self._offsets = list(offsets)
        self._rows = rows
        self._nbits = nbits
        # Searched first, on the client: the index's own checks of the
        # arguments, and the answer when there are no rows.
        self._empty = FingerprintIndex(np.zeros((0, nbits), np.uint8))

    @classmethod
    def build(cls, fingerprints: da.Array, nbits: int | None = None) -> Self:
        """Indexes (N, nbits) uint8 rows, one byte per bit, or with nbits given
        rows packed by numpy.packbits, (N, ceil(nbits / 8)). Returns at once
        under a distributed client, which builds the indexes in the background
        and keeps them on the workers (a lost one is rebuilt from its chunk)."""
        if fingerprints.ndim != 2 or fingerprints.dtype != np.uint8:
            raise ValueError(
                f"fingerprints must be a 2-D uint8 Dask array, got {fingerprints.ndim}-D {fingerprints.dtype}"
            )
        row_chunks = fingerprints.chunks[0]
        if any(np.isnan(size) for size in row_chunks) or np.isnan(fingerprints.shape[1]):
            raise ValueError("fingerprints has unknown chunk sizes: call its compute_chunk_sizes() first")
        width = int(fingerprints.shape[1])
        if nbits is not None and width != (nbits + 7) // 8:
            raise ValueError(f"fingerprints has {width} columns but nbits={nbits} packs into {(nbits + 7) // 8}")
        blocks = fingerprints.rechunk({1: -1}).to_delayed().ravel()  # type: ignore[no-untyped-call]
        build_chunk = delayed(_chunk_index, pure=True)
        indexes = persist(*(build_chunk(block, nbits) for block in blocks))  # type: ignore[no-untyped-call]
        offsets = np.concatenate([[0], np.cumsum(row_chunks, dtype=np.int64)]).tolist()
        return cls(indexes, offsets[:-1], int(offsets[-1]), width if nbits is None else nbits)

    def __len__(self) -> int:
        return self._rows

    @property
    def nbits(self) -> int:
        """Bits per fingerprint."""
        return self._nbits

    @property
    def npartitions(self) -> int:
        """Number of chunks, each with an index of its own."""
        return len(self._indexes)

    @staticmethod
    def _query_matrix(queries: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
        matrix = np.asarray(queries)
        return matrix.reshape(1, -1) if matrix.ndim == 1 else matrix

    def top_k(self, queries: npt.NDArray[np.uint8], k: SupportsIndex = _defaults.K) -> TopKHits:
        """The k most similar rows of each query row, as `FingerprintIndex.top_k`
        over all rows: (indices int64, scores float32), both (Q, min(k, N))."""
        matrix = self._query_matrix(queries)
        merge = delayed(_merge_top_k, pure=True)
        return self._search(self._empty.top_k(matrix, k), _chunk_top_k, matrix, k,
                            lambda first, second: merge(first, second, k))

    def threshold(self, queries: npt.NDArray[np.uint8], threshold: SupportsFloat | SupportsIndex) -> ThresholdHits:
        """Every row scoring at least threshold against each query row, as
        `FingerprintIndex.threshold` over all rows: (offsets int64 (Q + 1,),
        indices int64, scores float32), query q's hits at offsets[q]:offsets[q + 1]."""
        matrix = self._query_matrix(queries)
        return self._search(self._empty.threshold(matrix, threshold), _chunk_threshold, matrix, threshold,
                            delayed(_merge_threshold, pure=True))

    def _search(self, empty: Hits, search: Callable[..., Hits], matrix: npt.NDArray[np.uint8], argument: object,
                merge: Callable[[Delayed, Delayed], Delayed]) -> Hits:
        """`search(index, matrix, argument, offset)` on every chunk, its hits
        merged pairwise; `empty`, the hits of an index of no rows, if there are
        no chunks."""
        if not self._indexes:
            return empty
        shared = delayed(matrix, pure=True)
        chunk_search = delayed(search, pure=True)
        parts = [chunk_search(index, shared, argument, offset) for index, offset in zip(self._indexes, self._offsets)]
        hits: Hits = _tree_reduce(parts, merge).compute()  # type: ignore[no-untyped-call]
        return hits
