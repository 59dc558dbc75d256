"""The `pirovex` command line: fingerprints, descriptors, a fingerprint index,
similarity search over files of SMILES, and clustering and diversity picking of
an index.

Every command reads its input a chunk of records at a time and writes its
output as it goes. A record that does not parse never stops a run: it is
counted, listed in the --rejects file, and given a zero fingerprint row
(`fingerprints`), empty descriptor fields (`descriptors`) or left out
(`index`, and the queries of `search`).

Output files are complete or absent: each is written beside its target and
renamed over it when the run succeeds; `-` names standard output. A run
stopped by an error, Ctrl-C or SIGTERM leaves older outputs as they were, says
"did not finish" in its summary line and exits with 1, 130 or 143.
"""

import argparse
import collections
import contextlib
import csv
import dataclasses
import math
import os
import signal
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from types import FrameType, TracebackType
from typing import TYPE_CHECKING, Any, BinaryIO, Self, TextIO, TypeVar

import numpy as np
import numpy.typing as npt

import pirovex
from pirovex import (
    FingerprintIndex,
    butina,
    calc_descriptors_batch,
    maxmin,
    neighbour_graph,
    sphere_exclusion,
    valid_smiles,
)
from pirovex import _defaults
from pirovex._descriptors import DESCRIPTOR_NAMES
from pirovex._fingerprint_kind import NAMES as FINGERPRINT_NAMES
from pirovex._fingerprint_kind import FingerprintKind
from pirovex._library_metadata import MAX_RADIUS, LibraryMetadata, LibraryMetadataWriter
from pirovex._npy_rows import NpyRowWriter
from pirovex._outputs import STANDARD_OUTPUT, binary_output, seekable_output, text_output
from pirovex._packed_rows import PackedRows
from pirovex._records import DEFAULT_CHUNK_SIZE, FORMATS, STANDARD_INPUT, Chunk, InputError, MoleculeSource

if TYPE_CHECKING:
    from tqdm import tqdm

    from pirovex._npz_rows import NpzRowWriter
    from pirovex._parquet_rows import ParquetRowWriter

Value = TypeVar("Value")

SEARCH_HEADER = ("query_id", "query_smiles", "rank", "hit_id", "score", "hit_smiles")
DESCRIPTOR_HEADER = ("id", "smiles", *DESCRIPTOR_NAMES)
CLUSTER_HEADER = ("id", "smiles", "cluster", "is_centroid")
PICK_HEADER = ("id", "smiles", "rank")


class CommandError(Exception):
    """A library file that `search` cannot use."""


class Terminated(BaseException):
    """SIGTERM, raised like KeyboardInterrupt so that a run cleans up on the way out."""


@contextlib.contextmanager
def sigterm_raises() -> Iterator[None]:
    """SIGTERM raises Terminated while the block runs. A handler other than the default (SIGTERM
    ignored, or the caller's own) is left alone, as is every handler outside the main thread."""
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGTERM) != signal.SIG_DFL:
        yield
        return

    def terminate(signal_number: int, frame: FrameType | None) -> None:
        raise Terminated

    signal.signal(signal.SIGTERM, terminate)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


@dataclasses.dataclass(slots=True)
class Tally:
    """The counts of a run's input, for its summary line."""

    path: str
    rejects_path: str | None
    reading: bool = False
    """Whether the input was opened and its records are being read."""
    read: int = 0
    parsed: int = 0
    with_hits: int | None = None
    """Of the parsed queries of a search, those that found a hit; None for other commands."""

    def summary(self, finished: bool) -> str:
        failed = self.read - self.parsed
        text = f"{self.path}: read {self.read:,}, parsed {self.parsed:,}, failed {failed:,}"
        if not finished:
            return text + ", did not finish"
        if failed and self.rejects_path is not None:
            where = "standard output" if self.rejects_path == STANDARD_OUTPUT else self.rejects_path
            text += f" (listed in {where})"
        if self.with_hits is not None:
            text += f"; {self.with_hits:,} queries with hits, {self.parsed - self.with_hits:,} without"
        return text


@dataclasses.dataclass(slots=True)
class LibraryTally:
    """What `cluster` and `pick` did with a library, for their summary line."""

    path: str
    reading: bool = False
    """Whether the library was opened."""
    molecules: int = 0
    result: str = ""
    """What was made, once it was."""

    def summary(self, finished: bool) -> str:
        text = f"{self.path}: {self.molecules:,} molecules"
        if not finished:
            return text + ", did not finish"
        return f"{text}, {self.result}"


class NoProgress:
    """A progress bar that is not shown."""

    n = 0

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exception: object) -> None:
        pass

    def update(self, n: float = 1) -> None:
        pass

    def set_postfix_str(self, s: str = "", refresh: bool = True) -> None:
        pass

    def close(self) -> None:
        pass


def progress_bar(args: argparse.Namespace, **options: Any) -> "tqdm[object] | NoProgress":
    """A progress bar on standard error when it is a terminal and the run is not quiet; tqdm is imported
    only then, as importing it slows every start."""
    if args.quiet or not sys.stderr.isatty():
        return NoProgress()
    from tqdm import tqdm

    bar: tqdm[object] = tqdm(file=sys.stderr, **options)
    return bar


class Stages:
    """A progress bar over the named stages of a library command's run."""

    def __init__(self, args: argparse.Namespace, names: Sequence[str]) -> None:
        self._names = iter(names)
        self._started = False
        self._bar = progress_bar(args, total=len(names), unit="step", desc=os.path.basename(args.library))

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if kind is None and self._started:
            self._bar.update()  # the last stage is done too
        self._bar.close()

    def next(self) -> None:
        """Starts the next stage, the one before it done."""
        if self._started:
            self._bar.update()
        self._started = True
        self._bar.set_postfix_str(next(self._names))


_Kept = TypeVar("_Kept")

# Records fingerprinted at a time: a batch's unpacked rows stay small beside what is kept of them.
FINGERPRINT_BATCH = 8192


class InputRun:
    """One pass over an input file: the progress bar, the counts and the rejects file.
    A record parses if the reading of the fingerprint made of it accepts it
    (the documented rules when no fingerprint is made)."""

    def __init__(self, args: argparse.Namespace, tally: Tally) -> None:
        self._tally = tally
        with contextlib.ExitStack() as opened:
            self._source = opened.enter_context(
                MoleculeSource(tally.path, args.column, args.id_column, args.chunk_size, args.delimiter,
                               args.format))
            self._rejects: TextIO | None = None
            if tally.rejects_path is not None:
                self._rejects = opened.enter_context(text_output(tally.rejects_path))
            self._progress = progress_bar(
                args, total=self._source.size, unit="B", unit_scale=True, desc=os.path.basename(tally.path))
            opened.enter_context(self._progress)
            # Closed before the source: a chunk still being read is finished first.
            self._reader = opened.enter_context(ThreadPoolExecutor(1, thread_name_prefix="pirovex-reader"))
            # Before the reader is waited for: a pipe may never send the bytes its read waits for.
            opened.callback(self._source.stop_reading)
            # Everything opened; from here on __exit__ closes it.
            self._exits = opened.pop_all()
        tally.reading = True

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        # With the exception, so that the rejects file replaces an older one only on success.
        self._exits.__exit__(kind, value, traceback)

    def chunks(self) -> Iterator[tuple[Chunk, npt.NDArray[np.bool_]]]:
        """Each chunk with the mask of its records that parse (by the documented rules)."""
        for chunk in self._source.chunks():
            yield chunk, self._counted(chunk, valid_smiles(chunk.smiles))

    def fingerprinted_chunks(
        self, kind: FingerprintKind, keep: Callable[[npt.NDArray[np.uint8], npt.NDArray[np.bool_]], _Kept]
    ) -> Iterator[tuple[Chunk, npt.NDArray[np.bool_], list[_Kept]]]:
        """Each chunk with the mask of its records that kind's reading accepts and, for each batch of
        its records in order, what keep(rows, mask) keeps of the batch's rows; each record is read once,
        and only a batch's rows are held unpacked."""
        for chunk in self._source.chunks():
            masks: list[npt.NDArray[np.bool_]] = []
            kept: list[_Kept] = []
            for start in range(0, len(chunk), FINGERPRINT_BATCH):
                rows, mask = kind.rows_and_valid(chunk.smiles[start:start + FINGERPRINT_BATCH])
                masks.append(mask)
                kept.append(keep(rows, mask))
            valid = np.concatenate(masks) if masks else np.zeros(0, np.bool_)
            yield chunk, self._counted(chunk, valid), kept

    def indexed_chunks(self, kind: FingerprintKind, keep: Callable[[npt.NDArray[np.uint8]], object]
                       ) -> Iterator[tuple[Chunk, npt.NDArray[np.bool_]]]:
        """Each chunk with the mask of its records that kind's reading accepts, once keep() was given the
        packed rows of those records (FingerprintKind.index_rows); each record is read once, and no row
        is held unpacked."""
        for chunk in self._read_ahead(self._source.chunks()):
            rows, valid = kind.index_rows(chunk.smiles_column)
            keep(rows)
            yield chunk, self._counted(chunk, valid)

    def _read_ahead(self, chunks: Iterator[Chunk]) -> Iterator[Chunk]:
        """chunks, the next two read on the reader thread while the caller works on this one: the
        splitting and the fingerprints release the interpreter lock, and the second one ahead keeps
        the reader busy while it reads a new block of the input."""
        pending = collections.deque(self._reader.submit(next, chunks, None) for _ in range(2))
        while (chunk := pending.popleft().result()) is not None:
            pending.append(self._reader.submit(next, chunks, None))
            yield chunk

    def _counted(self, chunk: Chunk, valid: npt.NDArray[np.bool_]) -> npt.NDArray[np.bool_]:
        """valid, once the chunk is counted, its rejects listed and the progress shown."""
        self._tally.read += len(chunk)
        self._tally.parsed += int(np.count_nonzero(valid))
        if self._rejects is not None:
            for index in np.flatnonzero(~valid):
                self._rejects.write(f"{chunk.line_numbers[index]}\t{chunk.text(index)}\n")
        self._progress.set_postfix_str(f"{self._tally.read:,} molecules", refresh=False)
        self._progress.update(self._source.position() - self._progress.n)
        return valid


def fingerprint_kind(args: argparse.Namespace) -> FingerprintKind:
    return FingerprintKind(args.fingerprint, args.radius, args.nbits, features=args.features,
                           chirality=args.chirality)


def fingerprints_format(args: argparse.Namespace) -> str:
    chosen: str | None = args.output_format
    if chosen is not None:
        return chosen
    extension = os.path.splitext(args.output.lower())[1]
    return extension[1:] if extension in (".npz", ".parquet") else "npy"


def rows_description(kind: FingerprintKind, packed: bool) -> str:
    """What rows of `kind` hold, as the .npz's `fingerprint` array tells it."""
    words = [kind.name, f"radius={kind.radius}", f"nbits={kind.nbits}"]
    words += [word for word, present in (("features", kind.features), ("chirality", kind.chirality),
                                         ("packed", packed)) if present]
    return " ".join(words)


def labelled_rows_writer(output_format: str, file: BinaryIO, width: int, description: str
                         ) -> "NpzRowWriter | ParquetRowWriter":
    if output_format == "npz":
        # Here, as zipfile slows every start.
        from pirovex._npz_rows import NpzRowWriter

        return NpzRowWriter(file, width, description)
    try:
        # Only here, as pyarrow is needed for nothing else.
        from pirovex._parquet_rows import ParquetRowWriter
    except ImportError as error:
        raise CommandError(f"Parquet output needs pyarrow ({error})") from error
    return ParquetRowWriter(file, width, description)


def run_fingerprints(args: argparse.Namespace, tally: Tally) -> None:
    kind = fingerprint_kind(args)
    output_format = fingerprints_format(args)
    packed = args.packed or output_format == "parquet"
    width = math.ceil(args.nbits / 8) if packed else args.nbits

    def shaped(rows: npt.NDArray[np.uint8], mask: npt.NDArray[np.bool_]) -> npt.NDArray[np.uint8]:
        return np.packbits(rows, axis=1) if packed else rows

    if output_format == "npy":
        with InputRun(args, tally) as run, seekable_output(args.output) as file:
            output = NpyRowWriter(file, width, np.uint8)
            for _, _, batches in run.fingerprinted_chunks(kind, shaped):
                for batch in batches:
                    output.write(batch)
            output.finish()
        return
    # Each row beside its record's id and SMILES.
    with InputRun(args, tally) as run, binary_output(args.output) as file, \
            labelled_rows_writer(output_format, file, width, rows_description(kind, packed)) as labelled:
        for chunk, valid, batches in run.fingerprinted_chunks(kind, shaped):
            labelled.write(np.concatenate(batches) if batches else np.zeros((0, width), np.uint8),
                           valid, chunk.ids, chunk.smiles)


def run_descriptors(args: argparse.Namespace, tally: Tally) -> None:
    with InputRun(args, tally) as run, text_output(args.output) as output:
        writer = csv.writer(output, lineterminator="\n")
        writer.writerow(DESCRIPTOR_HEADER)
        for chunk, valid in run.chunks():
            values = calc_descriptors_batch(chunk.smiles)
            # float32 to text: the shortest digits that read back to the same value.
            weights_and_logp = values[:, :2].astype(str).tolist()
            heavy_atoms = values[:, 2].astype(np.int64).tolist()
            for row, parsed in enumerate(valid.tolist()):
                fields = [*weights_and_logp[row], heavy_atoms[row]] if parsed else ["", "", ""]
                writer.writerow([chunk.ids[row], chunk.smiles[row], *fields])


def run_index(args: argparse.Namespace, tally: Tally) -> None:
    kind = fingerprint_kind(args)
    packed = PackedRows()
    metadata = LibraryMetadataWriter()
    # The index is saved inside the run, so that the rejects file is kept only once it is.
    with InputRun(args, tally) as run:
        gather_library(run, kind, packed, metadata)
        # The file of the index these rows make, written beside the target and renamed; the rows are
        # read in place, and laid out a part at a time, so that the library is never held twice.
        FingerprintIndex._save_words(packed.finish(), args.nbits, args.output, metadata=metadata.finish(kind))


def gather_library(run: InputRun, kind: FingerprintKind, packed: PackedRows, metadata: LibraryMetadataWriter) -> None:
    """The fingerprints and texts of the records that parse; a function of its own, so that the last
    chunk is freed before the index is built."""
    for chunk, valid in run.indexed_chunks(kind, packed.append):
        metadata.add(chunk.ids_column, chunk.smiles_column, np.flatnonzero(valid))


def load_library(path: str) -> tuple[FingerprintIndex, LibraryMetadata]:
    try:
        index = FingerprintIndex.load(path)
        return index, LibraryMetadata(index)
    except ValueError as error:
        raise CommandError(f"{path}: {error}") from error


def search_hits(index: FingerprintIndex, queries: npt.NDArray[np.uint8], args: argparse.Namespace
                ) -> tuple[list[int], list[int], npt.NDArray[np.float32]]:
    """Offsets, library rows and scores of the hits, compressed by query as `threshold` gives them."""
    if args.k is None:
        offsets, indices, scores = index.threshold(queries, args.threshold)
        return offsets.tolist(), indices.tolist(), scores
    indices, scores = index.top_k(queries, k=args.k)
    if args.threshold is None:
        kept = np.ones(scores.shape, np.bool_)
    else:
        # Compared as float32, as `threshold` compares; each query's hits are by score descending,
        # so those kept are the first ones, in top_k's order.
        kept = scores >= np.float32(args.threshold)
    offsets = np.concatenate([[0], np.cumsum(np.count_nonzero(kept, axis=1))])
    return offsets.tolist(), indices[kept].tolist(), scores[kept]


def run_search(args: argparse.Namespace, tally: Tally) -> None:
    index, library = load_library(args.library)
    kind = library.fingerprint(index.nbits)
    def readable(rows: npt.NDArray[np.uint8], mask: npt.NDArray[np.bool_]) -> npt.NDArray[np.uint8]:
        return rows[mask]

    with InputRun(args, tally) as run, text_output(args.output) as output:
        tally.with_hits = 0
        writer = csv.writer(output, delimiter="\t", lineterminator="\n")
        writer.writerow(SEARCH_HEADER)
        for chunk, valid, batches in run.fingerprinted_chunks(kind, readable):
            query_rows = np.flatnonzero(valid).tolist()
            if not query_rows:
                continue
            queries = np.concatenate(batches)
            offsets, hits, scores = search_hits(index, queries, args)
            score_texts = scores.astype(str).tolist()
            for query, row in enumerate(query_rows):
                query_fields = (chunk.ids[row], chunk.smiles[row])
                start, end = offsets[query], offsets[query + 1]
                if start < end:
                    tally.with_hits += 1
                elif not args.omit_empty:
                    writer.writerow((*query_fields, "", "", "", ""))
                for rank, slot in enumerate(range(start, end), start=1):
                    hit = hits[slot]
                    writer.writerow((*query_fields, rank, library.id(hit), score_texts[slot], library.smiles(hit)))


def open_library(args: argparse.Namespace, tally: LibraryTally) -> tuple[FingerprintIndex, LibraryMetadata]:
    index, library = load_library(args.library)
    tally.reading = True
    tally.molecules = len(index)
    return index, library


def run_cluster(args: argparse.Namespace, tally: LibraryTally) -> None:
    if args.recount and args.method != "butina":
        raise CommandError("--recount applies to --method butina only")
    index, library = open_library(args, tally)
    stages = ["neighbour graph", "clusters", "writing"] if args.method == "butina" else ["clusters", "writing"]
    with Stages(args, stages) as progress:
        if args.method == "butina":
            progress.next()
            graph = neighbour_graph(index, args.threshold)
            progress.next()
            labels, centroids = butina(graph, args.threshold, recount=args.recount)
            del graph
        else:
            progress.next()
            labels, centroids = sphere_exclusion(index, args.threshold)
        progress.next()
        is_centroid = np.zeros(len(index), np.bool_)
        is_centroid[centroids] = True
        with text_output(args.output) as output:
            writer = csv.writer(output, delimiter="\t", lineterminator="\n")
            writer.writerow(CLUSTER_HEADER)
            for row, (label, centre) in enumerate(zip(labels.tolist(), is_centroid.tolist())):
                writer.writerow((library.id(row), library.smiles(row), label, int(centre)))
    tally.result = f"{len(centroids):,} clusters at threshold {args.threshold} ({args.method})"


def run_pick(args: argparse.Namespace, tally: LibraryTally) -> None:
    index, library = open_library(args, tally)
    with Stages(args, ["picking", "writing"]) as progress:
        progress.next()
        try:
            picks = maxmin(index, args.n)
        except ValueError as error:  # more picks than molecules
            raise CommandError(f"{args.library}: {error}") from error
        progress.next()
        with text_output(args.output) as output:
            writer = csv.writer(output, delimiter="\t", lineterminator="\n")
            writer.writerow(PICK_HEADER)
            for rank, row in enumerate(picks.tolist(), start=1):
                writer.writerow((library.id(row), library.smiles(row), rank))
    tally.result = f"{len(picks):,} picked"


class VersionAction(argparse.Action):
    """--version, with the version looked up only when asked for, as the lookup slows every start."""

    def __init__(self, option_strings: Sequence[str], dest: str) -> None:
        super().__init__(option_strings, argparse.SUPPRESS, nargs=0, default=argparse.SUPPRESS,
                         help="show program's version number and exit")

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: object,
                 option_string: str | None = None) -> None:
        print(f"pirovex {pirovex.__version__}")
        parser.exit()


def bounded_int(low: int, high: int | None = None) -> Callable[[str], int]:
    def parse(text: str) -> int:
        value = int(text)
        if value < low or (high is not None and value > high):
            bound = f"at least {low}" if high is None else f"from {low} to {high}"
            raise argparse.ArgumentTypeError(f"{text} is not an integer {bound}")
        return value
    return parse


def search_argument(parse: Callable[[str], Value],
                    search: Callable[[FingerprintIndex, npt.NDArray[np.uint8], Value], object]
                    ) -> Callable[[str], Value]:
    """A parser for a search's k or threshold that checks it by the index's own
    rule and message: a search of no queries in an index of no rows, before
    any file is read."""
    def checked(text: str) -> Value:
        value = parse(text)
        no_rows = np.zeros((0, 1), np.uint8)
        try:
            search(FingerprintIndex(no_rows), no_rows, value)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
        return value
    checked.__name__ = parse.__name__  # argparse names it in "invalid int value"
    return checked


def similarity_threshold(text: str) -> float:
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"{text} is not a similarity from 0 to 1")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pirovex", description="Fingerprints, descriptors, similarity search, clustering and diversity "
                                    "picking over SMILES files.",
        epilog=f"Inputs: .smi (SMILES before the first space or tab, then an optional id), "
               f".csv or .tsv with a header row (see --column and --delimiter), each optionally gzipped "
               f"(.gz); {STANDARD_INPUT} reads standard input (see --format).")
    parser.add_argument("--version", action=VersionAction)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    reading = argparse.ArgumentParser(add_help=False)
    group = reading.add_argument_group("input")
    group.add_argument("--column", metavar="NAME",
                       help="CSV/TSV column holding the SMILES, matched exactly, else ignoring case "
                            "(default: smiles)")
    group.add_argument("--id-column", metavar="NAME",
                       help="CSV/TSV column holding the ids (default: line numbers)")
    group.add_argument("--format", choices=FORMATS,
                       help="the input's format when its name gives none or the wrong one: smi, or a table "
                            "with a header row (default: by the name; smi, or csv with --delimiter)")
    group.add_argument("--delimiter", metavar="CHAR",
                       help="CSV/TSV field delimiter, one character (tab or \\t for a tab; default: comma, "
                            "semicolon or tab, whichever the header row holds most)")
    group.add_argument("--rejects", metavar="FILE",
                       help="write each record that does not parse here (- for standard output): line "
                            "number, tab, the record")
    group.add_argument("--chunk-size", type=bounded_int(1), default=DEFAULT_CHUNK_SIZE, metavar="N",
                       help=f"records read and processed at a time (default: {DEFAULT_CHUNK_SIZE:,})")
    group.add_argument("-q", "--quiet", action="store_true", help="no progress bar")

    fingerprint = argparse.ArgumentParser(add_help=False)
    group = fingerprint.add_argument_group("fingerprints")
    group.add_argument("--fingerprint", choices=FINGERPRINT_NAMES, default=FINGERPRINT_NAMES[0],
                       help="morgan: the faithful reading of every SMILES, bits as the reference "
                            "toolkit's Morgan fingerprints; ecfp4: the documented rules of "
                            "_pirovex.ecfp4_batch (default: %(default)s)")
    # The defaults of the default fingerprint, morgan.
    group.add_argument("--radius", type=bounded_int(0, MAX_RADIUS), default=_defaults.MORGAN_RADIUS,
                       help=f"radius (default: {_defaults.MORGAN_RADIUS})")
    group.add_argument("--nbits", type=bounded_int(1), default=_defaults.MORGAN_NBITS,
                       help=f"fingerprint width (default: {_defaults.MORGAN_NBITS})")
    group.add_argument("--features", action="store_true",
                       help="morgan only: pharmacophoric atom features (FCFP) instead of atom identities")
    group.add_argument("--chirality", action="store_true",
                       help="morgan only: tell enantiomers and cis/trans isomers apart")

    command = commands.add_parser(
        "fingerprints", parents=[reading, fingerprint], help="fingerprints as a .npy matrix or an .npz with ids",
        description="Writes one uint8 row per record, input order; a record that does not parse gets "
                    "a row of zeros. An .npz or Parquet file holds the rows with each record's id, SMILES "
                    "and whether it parsed, and names the fingerprint.")
    command.add_argument("input", metavar="IN")
    command.add_argument("-o", "--output", required=True, metavar="OUT",
                         help="OUT.npz for an .npz, OUT.parquet for Parquet (with pyarrow), any other "
                              "name (- for standard output) for a .npy")
    command.add_argument("--output-format", choices=("npy", "npz", "parquet"),
                         help="the format whatever the output's name")
    command.add_argument("--packed", action="store_true",
                         help="8 bits per byte as numpy.packbits(rows, axis=1) makes them (always so "
                              "in Parquet)")
    command.set_defaults(run=run_fingerprints)

    command = commands.add_parser(
        "index", parents=[reading, fingerprint], help="a fingerprint index of a library for `search`",
        description="Stores the fingerprints of the records that parse, with their ids and SMILES.")
    command.add_argument("input", metavar="IN")
    command.add_argument("-o", "--output", required=True, metavar="LIBRARY.index")
    command.set_defaults(run=run_index)

    command = commands.add_parser(
        "search", parents=[reading], help="nearest neighbours of queries in an index",
        description="Writes a tab-separated table: query_id, query_smiles, rank, hit_id, score "
                    "(Tanimoto), hit_smiles; each query's hits by score descending, then library "
                    "order, ranked from 1. A query without hits gets one row with the hit fields "
                    "empty. Queries are fingerprinted as the library was: the same fingerprint, "
                    "options and width.")
    command.add_argument("input", metavar="QUERIES")
    command.add_argument("library", metavar="LIBRARY.index")
    command.add_argument("-k", type=search_argument(int, FingerprintIndex.top_k), metavar="K",
                         help="the K most similar per query (with --threshold: of those scoring at least T)")
    command.add_argument("--threshold", type=search_argument(float, FingerprintIndex.threshold), metavar="T",
                         help="every library molecule with a score of at least T")
    command.add_argument("--omit-empty", action="store_true", help="no row for a query without hits")
    command.add_argument("-o", "--output", default=STANDARD_OUTPUT, metavar="HITS.tsv",
                         help="default: standard output (-)")
    command.set_defaults(run=run_search)

    command = commands.add_parser(
        "descriptors", parents=[reading], help="MW, LogP and heavy-atom count as CSV",
        description="Writes id, smiles, mw, logp, heavy_atoms per record, input order; the values "
                    "of a record that does not parse are left empty.")
    command.add_argument("input", metavar="IN")
    command.add_argument("-o", "--output", required=True, metavar="OUT.csv",
                         help="- for standard output")
    command.set_defaults(run=run_descriptors)

    command = commands.add_parser(
        "cluster", help="clusters of the molecules of an index",
        description="Writes a tab-separated table: id, smiles, cluster, is_centroid (1 or 0), library "
                    "order; clusters are numbered from 0 in the order their centroids were chosen.")
    command.add_argument("library", metavar="LIBRARY.index")
    command.add_argument("--threshold", type=similarity_threshold, required=True, metavar="T",
                         help="molecules with a Tanimoto score of at least T are neighbours")
    command.add_argument("--method", choices=("butina", "sphere"), default="butina",
                         help="butina: Taylor-Butina, centroids by neighbour count; sphere: sphere "
                              "exclusion in library order (default: butina)")
    command.add_argument("--recount", action="store_true",
                         help="butina only: recount the unassigned neighbours after each cluster")
    command.add_argument("-o", "--output", required=True, metavar="CLUSTERS.tsv",
                         help="- for standard output")
    command.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    command.set_defaults(run=run_cluster, tally=LibraryTally)

    command = commands.add_parser(
        "pick", help="a diverse subset of the molecules of an index",
        description="MaxMin picking from the library's first molecule on; writes a tab-separated "
                    "table: id, smiles, rank (1 for the first pick).")
    command.add_argument("library", metavar="LIBRARY.index")
    command.add_argument("-n", type=bounded_int(0), required=True, metavar="N", help="molecules to pick")
    command.add_argument("-o", "--output", required=True, metavar="PICKS.tsv",
                         help="- for standard output")
    command.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    command.set_defaults(run=run_pick, tally=LibraryTally)
    return parser


def check_outputs(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """The choices of what to write and where that argparse cannot check alone."""
    if args.command == "search" and args.k is None and args.threshold is None:
        parser.error("search needs -k, --threshold or both")
    if args.command == "index" and args.output == STANDARD_OUTPUT:
        parser.error("an index is written to a file, not to standard output")
    if args.output == STANDARD_OUTPUT and getattr(args, "rejects", None) == STANDARD_OUTPUT:
        parser.error("-o and --rejects cannot both be standard output")


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    check_outputs(parser, args)
    if getattr(args, "fingerprint", None) is not None:
        if args.fingerprint == "ecfp4" and (args.features or args.chirality):
            parser.error("--features and --chirality apply to --fingerprint morgan only")
        try:
            # By the fingerprint's own rules and messages, before any file is read.
            fingerprint_kind(args).rows([])
        except ValueError as error:
            parser.error(str(error))
    tally = args.tally(args.library) if hasattr(args, "tally") else Tally(args.input, args.rejects)
    status = 1  # also for an exception not handled here, which goes on with its traceback
    try:
        with sigterm_raises():
            args.run(args, tally)
        status = 0
    except KeyboardInterrupt:
        status = 128 + signal.SIGINT
    except Terminated:
        status = 128 + signal.SIGTERM
    except BrokenPipeError:
        # The reader of standard output went away (`pirovex search ... | head`).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except (CommandError, InputError, OSError) as error:
        print(f"pirovex {args.command}: error: {error}", file=sys.stderr)
    finally:
        if tally.reading:
            print(tally.summary(finished=status == 0), file=sys.stderr)
    return status
