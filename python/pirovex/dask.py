"""pirovex.dask: fingerprints and a fingerprint index spread over a Dask cluster.

Needs Dask (`pip install pirovex[dask]`); `import pirovex` alone never imports
it. Everything runs on the active Dask scheduler: the workers of a
`distributed.Client` if one is active, else Dask's local threads.

    smiles = pirovex.dask.read_smiles("library-*.csv", column="smiles")
    fps = pirovex.dask.fingerprints(smiles, packed=True)
    index = pirovex.dask.DistributedIndex.build(fps, nbits=2048)              # rows split over the workers
    index = pirovex.dask.DistributedIndex.build(fps, nbits=2048, path=shared)  # one file every worker maps
    indices, scores = index.top_k(pirovex.ecfp4_batch(["CCO"]), k=10)

Results are exactly those of one `FingerprintIndex` over all rows, rows
numbered globally in the order of the partitions.

Each worker's pool of native threads is sized to the worker's own thread
count (a worker plugin registered by these functions), unless
PIROVEX_NUM_THREADS is set in the worker.
"""

import glob
import math
import operator
import os
import threading
from collections.abc import Iterable, Sequence
from typing import Any, NamedTuple, Self, SupportsFloat, SupportsIndex

import dask.array as da
import dask.bag as db
import dask.dataframe as dd
import distributed
import numpy as np
import numpy.typing as npt
from dask.base import compute
from dask.delayed import Delayed, delayed
from dask.sizeof import sizeof

from pirovex import _defaults
from pirovex._fingerprint_kind import FingerprintKind, FingerprintName
from pirovex._native import FingerprintIndex, _set_worker_count

__all__ = ["read_smiles", "fingerprints", "DistributedIndex"]

TopKHits = tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]
ThresholdHits = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]


def _index_size(index: FingerprintIndex) -> int:
    return len(index) * ((index.nbits + 7) // 8)


# The scheduler then runs a search where its index is rather than moving it.
sizeof.register(FingerprintIndex)(_index_size)  # type: ignore[no-untyped-call]


class _PoolSize(distributed.WorkerPlugin):
    """Sizes a worker's pool to the worker's threads before its first native
    call: Dask sets OMP_NUM_THREADS=1 in workers, which the pool would take."""

    def setup(self, worker: distributed.Worker) -> None:
        # False when the pool already runs (a worker that searched before):
        # its size stays.
        _set_worker_count(worker.state.nthreads)


_sized_clients: set[str] = set()


def _client() -> distributed.Client | None:
    """The active distributed client, with the pool plugin registered; None
    when Dask runs locally."""
    try:
        client = distributed.get_client()
    except ValueError:
        return None
    if client.id not in _sized_clients:
        client.register_plugin(_PoolSize(), name="pirovex-pool-size")
        _sized_clients.add(client.id)
    return client


# Distributed's client is untyped: its calls are typed here.
def _worker_threads(client: distributed.Client) -> dict[str, int]:
    threads: dict[str, int] = client.nthreads()  # type: ignore[no-untyped-call]
    return threads


def _gathered(client: distributed.Client, futures: Sequence[Any]) -> list[Any]:
    results: list[Any] = client.gather(futures)  # type: ignore[no-untyped-call]
    return results


def _total_threads(client: distributed.Client | None) -> int:
    return sum(_worker_threads(client).values()) if client is not None else os.cpu_count() or 1


# ---- Reading ------------------------------------------------------------------

_CSV_SEPARATORS = {".csv": ",", ".tsv": "\t"}
_LARGEST_BLOCK = 64 << 20


def read_smiles(path: str, column: str = "smiles", blocksize: int | None = None) -> dd.Series | db.Bag:
    """SMILES of one file or a glob of files, for `fingerprints`: the `column`
    of CSV (.csv) or tab-separated (.tsv) files as a Dask Series, or the
    first field of each line that is not blank of any other text file (.smi)
    as a Dask Bag.
    Files ending in .gz are read decompressed.

    blocksize is the bytes of file each partition reads. By default it gives
    at least one partition per thread of the active client's workers (of
    this machine's processors without one), at most 64 MiB each, so that
    fingerprinting keeps every worker busy. A gzip file cannot be split: it
    is one partition whatever the blocksize.
    """
    paths = sorted(glob.glob(path))
    if not paths:
        raise FileNotFoundError(f"no file matches {path!r}")
    suffix = os.path.splitext(path.removesuffix(".gz"))[1]
    compressed = path.endswith(".gz")
    if blocksize is None:
        total = sum(os.path.getsize(each) for each in paths)
        # Dask rounds the number of blocks down: a block of total // threads
        # bytes makes at least `threads` of them.
        blocksize = min(_LARGEST_BLOCK, max(1, total // _total_threads(_client())))
    if suffix in _CSV_SEPARATORS:
        # Arrow's parser holds the interpreter lock far less than pandas' own,
        # which matters to a worker of many threads.
        frame = dd.read_csv(paths, sep=_CSV_SEPARATORS[suffix], usecols=[column], dtype={column: str},
                            keep_default_na=False, blocksize=None if compressed else blocksize, engine="pyarrow")
        texts: dd.Series = frame[column]
        return texts
    lines = db.read_text(paths, blocksize=None if compressed else blocksize)  # type: ignore[no-untyped-call]
    first_fields: db.Bag = lines.map(_first_field).filter(len)
    return first_fields


def _first_field(line: str) -> str:
    fields = line.split(maxsplit=1)
    return fields[0] if fields else ""


# ---- Fingerprints -------------------------------------------------------------


def _partition_fingerprints(smiles: Iterable[object], kind: FingerprintKind, packed: bool) -> npt.NDArray[np.uint8]:
    # A Series (of Arrow strings, as Dask reads them) makes its Python
    # strings far faster in one call than one by one. A missing value (NaN, None) gets the all-zero row
    # of a text that does not parse.
    to_list = getattr(smiles, "tolist", None)
    values: Iterable[object] = to_list() if to_list is not None else smiles
    texts = [text if isinstance(text, str) else "" for text in values]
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
    known_sizes: bool = True,
) -> da.Array:
    """Fingerprints of a Dask Series or Bag of SMILES as a Dask array of
    uint8 rows, one chunk per partition, computed on the workers: (N, nbits),
    or with packed=True rows packed by numpy.packbits, (N, ceil(nbits / 8)).
    `fingerprint` "ecfp4" gives the rows of `ecfp4_batch`, "morgan" those of
    `pirovex.morgan` with its `features` and `chirality` options.

    The chunk sizes are known: they come from one pass over the input that
    counts each partition's rows, so the input is read twice (once now, once
    when the array is computed) unless it was persisted first. known_sizes=False
    skips that pass: the chunk sizes are then unknown (NaN), which
    `DistributedIndex.build` takes. A value that is not a string (a missing
    one) gets a row of zeros, like a text that does not parse.
    """
    # Dask's collections are typed only in part: the untyped calls are marked.
    if not isinstance(smiles, (dd.Series, db.Bag)):
        raise TypeError(f"smiles must be a dask.dataframe.Series or a dask.bag.Bag, not {type(smiles).__name__}")
    kind = FingerprintKind(fingerprint, radius, nbits, features=features, chirality=chirality)
    kind.rows([])  # the options checked here rather than on the workers
    _client()
    partitions: list[Delayed] = list(smiles.to_delayed())  # type: ignore[no-untyped-call]
    lengths: Sequence[float]
    if known_sizes:
        lengths = compute(*(delayed(len)(part) for part in partitions))  # type: ignore[no-untyped-call]
    else:
        lengths = [math.nan] * len(partitions)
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


# ---- Work on the workers ------------------------------------------------------


class _IndexFile(NamedTuple):
    """An index file as a pickle names it: absolute path, size, header checksum."""

    path: str
    bytes: int
    header_checksum: int

    @classmethod
    def of(cls, index: FingerprintIndex) -> Self:
        arguments = index.__reduce__()[1]
        return cls(*arguments)


_mapped_lock = threading.Lock()
_mapped: dict[str, tuple[_IndexFile, FingerprintIndex]] = {}


def _mapped_index(file: _IndexFile) -> FingerprintIndex:
    """This process's mapping of the file, made on first use and kept for
    every later search while that file is the one asked for."""
    with _mapped_lock:
        known = _mapped.get(file.path)
        if known is None or known[0] != file:
            known = (file, FingerprintIndex._load_pickled(*file))
            _mapped[file.path] = known
        return known[1]


def _packed_rows(rows: npt.NDArray[np.uint8], unpacked: bool) -> npt.NDArray[np.uint8]:
    # Packed before they travel: an eighth of the bytes.
    return np.packbits(rows, axis=1) if unpacked else rows


# Rows start:stop of a block of packed rows (stop None: to its end).
Piece = tuple[npt.NDArray[np.uint8], int, int | None]


def _joined(pieces: Sequence[Piece], width: int) -> npt.NDArray[np.uint8]:
    parts = [rows[start:stop] for rows, start, stop in pieces]
    return np.concatenate(parts) if parts else np.zeros((0, width), np.uint8)


def _partition_index(pieces: Sequence[Piece], width: int, nbits: int) -> FingerprintIndex:
    return FingerprintIndex.from_packed(_joined(pieces, width), nbits)


def _saved_index(pieces: Sequence[Piece], width: int, nbits: int, path: str) -> _IndexFile:
    FingerprintIndex.from_packed(_joined(pieces, width), nbits).save(path)
    loaded = FingerprintIndex.load(path)
    file = _IndexFile.of(loaded)
    with _mapped_lock:
        _mapped[file.path] = (file, loaded)
    return file


# Queries travel packed, an eighth of their bytes, and inside the tasks, so
# that a lost worker takes no data with it that the tasks cannot have again.
def _unpacked(queries: npt.NDArray[np.uint8], index: FingerprintIndex) -> npt.NDArray[np.uint8]:
    return np.unpackbits(queries, axis=1, count=index.nbits)


def _file_top_k(file: _IndexFile, queries: npt.NDArray[np.uint8], k: int) -> TopKHits:
    index = _mapped_index(file)
    return index.top_k(_unpacked(queries, index), k)


def _file_threshold(file: _IndexFile, queries: npt.NDArray[np.uint8], threshold: float) -> ThresholdHits:
    index = _mapped_index(file)
    return index.threshold(_unpacked(queries, index), threshold)


def _merge_top_k(first: TopKHits, second: TopKHits, k: int) -> TopKHits:
    indices = np.concatenate([first[0], second[0]], axis=1)
    scores = np.concatenate([first[1], second[1]], axis=1)
    # By score descending, then global row ascending, as one index ranks
    # them; the places of no hit (score NaN) last.
    order = np.lexsort((indices, -scores), axis=1)[:, :k]
    return np.take_along_axis(indices, order, axis=1), np.take_along_axis(scores, order, axis=1)


def _partition_top_k(index: FingerprintIndex, queries: npt.NDArray[np.uint8], k: int, offset: int,
                     floor: npt.NDArray[np.float32] | float) -> TopKHits:
    indices, scores = index.top_k(_unpacked(queries, index), k, floor=floor)
    return np.where(indices < 0, indices, indices + offset), scores


def _kth_scores(hits: TopKHits, k: int) -> npt.NDArray[np.float32]:
    """Each query's k-th score, a floor for the rest of the library: rows
    below it cannot enter its top k, rows at it still may, ranked by their
    global index. 0 where fewer than k rows were searched."""
    scores = hits[1]
    return scores[:, -1] if scores.shape[1] == k else np.zeros(scores.shape[0], np.float32)


def _partition_threshold(index: FingerprintIndex, queries: npt.NDArray[np.uint8], threshold: float,
                         offset: int) -> ThresholdHits:
    offsets, indices, scores = index.threshold(_unpacked(queries, index), threshold)
    return offsets, indices + offset, scores


def _merge_threshold(parts: Sequence[ThresholdHits]) -> ThresholdHits:
    query_count = parts[0][0].size - 1
    queries = np.concatenate([np.repeat(np.arange(query_count), np.diff(hits[0])) for hits in parts])
    indices = np.concatenate([hits[1] for hits in parts])
    scores = np.concatenate([hits[2] for hits in parts])
    order = np.lexsort((indices, -scores, queries))
    offsets = np.zeros(query_count + 1, dtype=np.int64)
    np.cumsum(np.bincount(queries, minlength=query_count), out=offsets[1:])
    return offsets, indices[order], scores[order]


def _stacked_threshold(blocks: Sequence[ThresholdHits]) -> ThresholdHits:
    """The hits of consecutive blocks of queries as those of all of them."""
    starts = np.cumsum([0] + [hits[0][-1] for hits in blocks[:-1]])
    offsets = np.concatenate([[0]] + [hits[0][1:] + start for hits, start in zip(blocks, starts)])
    return (offsets.astype(np.int64), np.concatenate([hits[1] for hits in blocks]),
            np.concatenate([hits[2] for hits in blocks]))


def _split(count: int, weights: Sequence[int]) -> list[tuple[int, int]]:
    """[start, stop) ranges of `count` items in proportion to the weights."""
    bounds = [round(count * share) for share in np.cumsum(weights) / sum(weights)]
    return list(zip([0, *bounds[:-1]], bounds))


# ---- The index ------------------------------------------------------------------


class DistributedIndex:
    """A fingerprint index over a Dask cluster, built by `build` or opened by
    `from_file`, in one of two forms:

    - one index file that every worker maps (a path on shared storage, or the
      same file copied to the same path on every machine): each search splits
      the queries into one block per worker, sized by its threads;
    - rows split over the workers, one partition of rows per worker, each
      with a `FingerprintIndex` in its memory: a top-k search first gives
      each partition one block of the queries, then each partition the
      other blocks, with the k-th scores of the first round as floors that
      let it skip what cannot enter.
    """

    def __init__(self, client: distributed.Client | None, rows: int, nbits: int, *, file: _IndexFile | None = None,
                 partitions: Sequence[Any] = (), offsets: Sequence[int] = ()) -> None:
        self._client = client
        self._rows = rows
        self._nbits = nbits
        self._file = file
        self._partitions = list(partitions)  # futures under a client, else one FingerprintIndex
        self._offsets = list(offsets)
        # Searched first, on the client: the index's own checks of the
        # arguments, and the answer when there are no rows or queries.
        self._empty = FingerprintIndex(np.zeros((0, nbits), np.uint8))

    @classmethod
    def build(cls, fingerprints: da.Array, nbits: int | None = None, *, path: str | os.PathLike[str] | None = None,
              partitions: int | None = None) -> Self:
        """Indexes (N, nbits) uint8 rows, one byte per bit, or with nbits given
        rows packed by numpy.packbits, (N, ceil(nbits / 8)); chunk sizes may
        be unknown. Rows are packed where they were computed.

        With `path`, the rows are gathered on one worker, which saves them as
        one index file there; the path must reach the same file from every
        worker (shared storage), and returning waits for the file. Without,
        the rows are cut into `partitions` (by default one per worker) of
        about equal rows, each indexed on a worker of its own in the
        background, once the rows' count is known (at once when the chunk
        sizes are); a lost one is rebuilt from its rows' lineage."""
        if fingerprints.ndim != 2 or fingerprints.dtype != np.uint8:
            raise ValueError(
                f"fingerprints must be a 2-D uint8 Dask array, got {fingerprints.ndim}-D {fingerprints.dtype}"
            )
        width = int(fingerprints.shape[1])
        if nbits is not None and width != (nbits + 7) // 8:
            raise ValueError(f"fingerprints has {width} columns but nbits={nbits} packs into {(nbits + 7) // 8}")
        if partitions is not None and partitions < 1:
            raise ValueError(f"partitions must be at least 1, got {partitions}")
        bits = width if nbits is None else nbits
        packed_width = (bits + 7) // 8
        client = _client()
        # Rows in one chunk of columns; rechunking would need known row chunks.
        whole_rows = fingerprints if fingerprints.numblocks[1] == 1 else fingerprints.rechunk({1: -1})  # type: ignore[no-untyped-call]
        blocks = whole_rows.to_delayed().ravel()
        packed = [delayed(_packed_rows, pure=True)(block, nbits is None) for block in blocks]
        row_chunks = fingerprints.chunks[0]
        sizes = None if any(math.isnan(size) for size in row_chunks) else [int(size) for size in row_chunks]
        if client is None:
            pieces: list[Piece] = [(rows, 0, None) for rows in compute(*packed)]  # type: ignore[no-untyped-call]
            if path is not None:
                return cls.from_file(_saved_index(pieces, packed_width, bits, os.fspath(path)).path)
            index = _partition_index(pieces, packed_width, bits)
            return cls(None, len(index), bits, partitions=[index], offsets=[0])
        futures = client.compute(packed)  # type: ignore[no-untyped-call]
        if path is not None:
            everything = [(future, 0, None) for future in futures]
            saved: _IndexFile = client.submit(_saved_index, everything, packed_width, bits, os.path.abspath(path),
                                              pure=False).result()
            opened = cls.from_file(saved.path)
            if opened._file != saved:
                raise ValueError(f"{saved.path!r} is not the file a worker saved there: the client and the workers "
                                 "need the same file at that path (shared storage)")
            return opened
        if sizes is None:
            sizes = _gathered(client, client.map(len, futures))
        workers = list(_worker_threads(client))
        groups = _row_groups(futures, sizes, partitions or len(workers))
        indexes = [
            client.submit(_partition_index, group, packed_width, bits, pure=False,
                          workers=[workers[number % len(workers)]], allow_other_workers=True)
            for number, group in enumerate(groups)
        ]
        lengths = [sum(stop - start for _, start, stop in group) for group in groups]
        offsets = np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)]).tolist()
        return cls(client, int(offsets[-1]), bits, partitions=indexes, offsets=offsets[:-1])

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> Self:
        """The index saved at `path` (by `FingerprintIndex.save` or `build`),
        which every worker maps on its first search and keeps mapped; a
        worker refuses a file at that path that is not this one (by size and
        header checksum)."""
        index = FingerprintIndex.load(path)
        file = _IndexFile.of(index)
        with _mapped_lock:
            _mapped[file.path] = (file, index)
        return cls(_client(), len(index), index.nbits, file=file)

    def __len__(self) -> int:
        return self._rows

    @property
    def nbits(self) -> int:
        """Bits per fingerprint."""
        return self._nbits

    @property
    def npartitions(self) -> int:
        """Number of partitions of rows, each with an index of its own; 1 for
        an index file."""
        return 1 if self._file is not None else len(self._partitions)

    @property
    def path(self) -> str | None:
        """The index file's absolute path, or None for rows split over workers."""
        return self._file.path if self._file is not None else None

    @staticmethod
    def _query_matrix(queries: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
        matrix = np.asarray(queries)
        return matrix.reshape(1, -1) if matrix.ndim == 1 else matrix

    def _query_blocks(self, matrix: npt.NDArray[np.uint8]) -> tuple[list[str], list[tuple[int, int]]]:
        """The workers and the range of queries each takes, by its threads."""
        assert self._client is not None
        threads = _worker_threads(self._client)
        workers = list(threads)
        ranges = _split(matrix.shape[0], [threads[worker] for worker in workers])
        kept = [(worker, span) for worker, span in zip(workers, ranges) if span[1] > span[0]]
        return [worker for worker, _ in kept], [span for _, span in kept]

    def top_k(self, queries: npt.NDArray[np.uint8], k: SupportsIndex = _defaults.K) -> TopKHits:
        """The k most similar rows of each query row, as `FingerprintIndex.top_k`
        over all rows: (indices int64, scores float32), both (Q, min(k, N))."""
        matrix = self._query_matrix(queries)
        self._empty.top_k(matrix, k)
        count = operator.index(k)
        if self._rows == 0 or matrix.shape[0] == 0:
            width = min(count, self._rows)
            return np.zeros((matrix.shape[0], width), np.int64), np.zeros((matrix.shape[0], width), np.float32)
        if self._client is None:
            return self._local_index().top_k(matrix, count)
        packed = np.packbits(matrix, axis=1)
        if self._file is not None:
            workers, ranges = self._query_blocks(matrix)
            blocks = [
                self._client.submit(_file_top_k, self._file, packed[start:stop], count, pure=False,
                                    workers=[worker], allow_other_workers=True)
                for worker, (start, stop) in zip(workers, ranges)
            ]
            parts: list[TopKHits] = _gathered(self._client, blocks)
            return np.concatenate([hits[0] for hits in parts]), np.concatenate([hits[1] for hits in parts])
        # Two rounds: block p of the queries is searched on partition p,
        # then every partition searches the other blocks from the k-th
        # scores found, which prune as one index's search would once k
        # good hits are known.
        partition_count = len(self._partitions)
        ranges = _split(matrix.shape[0], [1] * partition_count)
        home: list[TopKHits] = _gathered(self._client, [
            self._client.submit(_partition_top_k, self._partitions[p], packed[start:stop], count, self._offsets[p],
                                0.0, pure=False)
            for p, (start, stop) in enumerate(ranges)
        ])
        if partition_count == 1:
            return home[0]
        floors = np.concatenate([_kth_scores(hits, count) for hits in home])
        others = [np.r_[0:start, stop:matrix.shape[0]] for start, stop in ranges]
        away: list[TopKHits] = _gathered(self._client, [
            self._client.submit(_partition_top_k, self._partitions[p], packed[rest], count, self._offsets[p],
                                np.ascontiguousarray(floors[rest]), pure=False)
            for p, rest in enumerate(others)
        ])
        merged: TopKHits | None = None
        for p, ((start, stop), rest) in enumerate(zip(ranges, others)):
            # Partition p's hits for every query, in query order.
            order = np.argsort(np.r_[rest, start:stop], kind="stable")
            hits = tuple(np.concatenate([away[p][i], home[p][i]])[order] for i in range(2))
            merged = (hits[0], hits[1]) if merged is None else _merge_top_k(merged, (hits[0], hits[1]), count)
        assert merged is not None
        return merged

    def threshold(self, queries: npt.NDArray[np.uint8], threshold: SupportsFloat | SupportsIndex) -> ThresholdHits:
        """Every row scoring at least threshold against each query row, as
        `FingerprintIndex.threshold` over all rows: (offsets int64 (Q + 1,),
        indices int64, scores float32), query q's hits at offsets[q]:offsets[q + 1]."""
        matrix = self._query_matrix(queries)
        empty = self._empty.threshold(matrix, threshold)
        if self._rows == 0 or matrix.shape[0] == 0:
            return empty
        if self._client is None:
            return self._local_index().threshold(matrix, threshold)
        packed = np.packbits(matrix, axis=1)
        if self._file is not None:
            workers, ranges = self._query_blocks(matrix)
            blocks = [
                self._client.submit(_file_threshold, self._file, packed[start:stop], threshold, pure=False,
                                    workers=[worker], allow_other_workers=True)
                for worker, (start, stop) in zip(workers, ranges)
            ]
            return _stacked_threshold(_gathered(self._client, blocks))
        parts = [
            self._client.submit(_partition_threshold, index, packed, threshold, offset, pure=False)
            for index, offset in zip(self._partitions, self._offsets)
        ]
        return _merge_threshold(_gathered(self._client, parts))

    def _local_index(self) -> FingerprintIndex:
        index: FingerprintIndex = _mapped_index(self._file) if self._file is not None else self._partitions[0]
        return index


def _row_groups(blocks: Sequence[Any], sizes: Sequence[int], count: int) -> list[list[tuple[Any, int, int]]]:
    """Pieces (block, start, stop) of `count` partitions of consecutive rows
    of about equal sizes, blocks cut where needed."""
    starts = np.concatenate([[0], np.cumsum(sizes, dtype=np.int64)])
    groups: list[list[tuple[Any, int, int]]] = []
    for first, last in _split(int(starts[-1]), [1] * count):
        pieces = []
        for block, (begin, end) in enumerate(zip(starts[:-1], starts[1:])):
            low, high = max(first, begin), min(last, end)
            if high > low:
                pieces.append((blocks[block], int(low - begin), int(high - begin)))
        groups.append(pieces)
    return groups
