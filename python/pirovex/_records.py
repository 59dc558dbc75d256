"""Reading molecules from SMILES files and CSV/TSV tables, a chunk at a time.

Formats, chosen by `file_format` when given, else by the file name (a
trailing ".gz" means gzip and is looked past; standard input, "-", is gzip
when it starts as gzip does):
- "csv" (".csv") and "tsv" (".tsv"/".tab"): a table with a header row, its
  fields separated by `delimiter`; when that is None, by whichever of comma,
  semicolon and tab the header row holds most (the format's own, comma or
  tab, on a tie). Fields may be quoted as CSV quotes them, with delimiters,
  doubled quotes and line ends inside. The SMILES are in the column named by
  `column` ("smiles" when that is None) and the ids in the column named by
  `id_column` (line numbers when that is None); a name that matches no
  column exactly matches one that differs in case only. Empty rows are
  skipped. A name that gives no format is a table if a delimiter is given.
- "smi" (".smi", and any other name when no delimiter is given): a SMILES
  file, one molecule per line; the SMILES is the text before the first space
  or tab, the id the next space- or tab-separated field (the line number when
  there is none). Blank lines are skipped.

Lines end in "\\n", "\\r\\n" or "\\r". Text is read as UTF-8; bytes that are
not UTF-8 become U+FFFD, which no SMILES accepts, so such a line fails like
any other unparsable one instead of stopping the run.
"""

import collections.abc
import dataclasses
import gzip
import io
import operator
import os
import select
import stat
import sys
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import Literal, Self, SupportsIndex, get_args

import numpy as np
import numpy.typing as npt

from pirovex._native import _sniff_delimiter, _split_header, _split_records
from pirovex._text_column import TextColumn

DEFAULT_CHUNK_SIZE = 100_000
STANDARD_INPUT = "-"
Format = Literal["smi", "csv", "tsv"]
FORMATS: tuple[Format, ...] = get_args(Format)
_FORMAT_OF_SUFFIX: dict[str, Format] = {".smi": "smi", ".csv": "csv", ".tsv": "tsv", ".tab": "tsv"}
_OWN_DELIMITER = {"csv": ",", "tsv": "\t"}
_GZIP_MAGIC = b"\x1f\x8b"
# What a shell makes hard to type as the character itself.
_DELIMITER_NAMES = {"\\t": "\t", "tab": "\t"}
# Bytes read at a time: little at first, so that a pipe's first records are
# taken as soon as they come, then twice as many each time up to the most.
_FIRST_READ = 1 << 13
_MOST_READ = 1 << 24


class InputError(Exception):
    """An input that cannot be read at all (as opposed to a bad line)."""


@dataclasses.dataclass(slots=True)
class Chunk:
    """Consecutive records of one input, in file order: their SMILES and ids as
    columns of texts, and as lists of str made on first use."""

    smiles_column: TextColumn
    ids_column: TextColumn
    line_numbers: npt.NDArray[np.int64]
    """Each record's first line."""
    _block: memoryview
    _text_bounds: npt.NDArray[np.int64]
    _smiles: list[str] | None = dataclasses.field(default=None, init=False, repr=False)
    _ids: list[str] | None = dataclasses.field(default=None, init=False, repr=False)

    def __len__(self) -> int:
        return len(self.line_numbers)

    @property
    def smiles(self) -> list[str]:
        if self._smiles is None:
            self._smiles = self.smiles_column.strings()
        return self._smiles

    @property
    def ids(self) -> list[str]:
        if self._ids is None:
            self._ids = self.ids_column.strings()
        return self._ids

    def text(self, index: SupportsIndex) -> str:
        """Record `index` as it stands in the file (without its final line end), for the rejects file."""
        begin, end = self._text_bounds[operator.index(index)].tolist()
        return bytes(self._block[begin:end]).decode("utf-8", errors="replace")


def input_format(path: str, file_format: Format | None, delimiter: str | None) -> Format:
    """The format that `file_format`, the name and the delimiter give, in that order."""
    if file_format is not None:
        return file_format
    name = path.lower().removesuffix(".gz")
    return _FORMAT_OF_SUFFIX.get(os.path.splitext(name)[1], "smi" if delimiter is None else "csv")


class InputStopped(Exception):
    """A read of the input was stopped by MoleculeSource.stop_reading()."""


class _WaitingInput(io.RawIOBase):
    """A pipe, terminal or socket whose reads wait for data in a way another thread can stop: a read
    blocked in the system would hold the thread that reads ahead, and the run's exit with it,
    until the writer writes or closes."""

    def __init__(self, file: io.FileIO) -> None:
        super().__init__()
        self._file = file
        self._wake_read, self._wake_write = os.pipe()
        self._waiting = select.poll()
        self._waiting.register(file.fileno(), select.POLLIN)
        self._waiting.register(self._wake_read, select.POLLIN)

    def readable(self) -> bool:
        return True

    def fileno(self) -> int:
        return self._file.fileno()

    def readinto(self, buffer: collections.abc.Buffer) -> int | None:
        ready = {descriptor for descriptor, _ in self._waiting.poll()}
        if self._wake_read in ready:
            raise InputStopped
        return self._file.readinto(buffer)

    def stop(self) -> None:
        # The byte stays unread: every later read sees it. Once closed, its descriptor may be another's.
        if not self.closed:
            os.write(self._wake_write, b"\0")

    def close(self) -> None:
        if not self.closed:
            os.close(self._wake_read)
            os.close(self._wake_write)
            self._file.close()
        super().close()


def _open_input(path: str) -> io.BufferedReader:
    """path opened for reading ("-": standard input, left open when closed)."""
    file = open(sys.stdin.fileno(), "rb", buffering=0, closefd=False) if path == STANDARD_INPUT else \
        open(path, "rb", buffering=0)
    try:
        if stat.S_ISREG(os.fstat(file.fileno()).st_mode):
            return io.BufferedReader(file)
        return io.BufferedReader(_WaitingInput(file))
    except BaseException:
        file.close()
        raise


def _column_index(path: str, header: list[str], name: str) -> int:
    if name in header:
        return header.index(name)
    folded = [index for index, column in enumerate(header) if column.casefold() == name.casefold()]
    if len(folded) == 1:
        return folded[0]
    columns = ", ".join(repr(column) for column in header)
    if folded:
        raise InputError(f"{path}: more than one column is {name!r} but for case (columns: {columns})")
    raise InputError(f"{path}: no column {name!r} (columns: {columns})")


class MoleculeSource:
    """An input file of molecules, or standard input for "-"; `chunks()` yields its records in order.

    `size` is the file's length on disk and `position()` how much of it was
    consumed so far (compressed bytes for gzip), for progress reports; both
    are 0 for a pipe.
    """

    def __init__(self, path: str | os.PathLike[str], column: str | None = None,
                 id_column: str | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE,
                 delimiter: str | None = None, file_format: Format | None = None) -> None:
        self.path = os.fspath(path)
        resolved = input_format(self.path, file_format, delimiter)
        if resolved == "smi" and (column is not None or id_column is not None):
            raise InputError(f"{self.path}: --column and --id-column apply to CSV/TSV input only")
        if resolved == "smi" and delimiter is not None:
            raise InputError(f"{self.path}: --delimiter applies to CSV/TSV input only")
        delimiter = _DELIMITER_NAMES.get(delimiter, delimiter) if delimiter is not None else None
        if delimiter is not None and (len(delimiter) != 1 or not delimiter.isascii() or delimiter in "\"\r\n"):
            raise InputError(f"{self.path}: the delimiter must be one ASCII character other than a quote or a "
                             f"line end, not {delimiter!r}")
        self._chunk_size = chunk_size
        self._read_size = _FIRST_READ
        self._buffer = bytearray()
        self._at_end = False
        self._next_line = 1
        self._delimiter = ""
        self._smiles_column = 0
        self._id_column: int | None = None
        try:
            self._raw = _open_input(self.path)
        except OSError as error:
            raise InputError(f"{self.path}: {error.strerror}") from error
        self._decompressed: gzip.GzipFile | None = None
        try:
            self.size = os.fstat(self._raw.fileno()).st_size if self._raw.seekable() else 0
            if self._is_gzip():
                self._decompressed = gzip.GzipFile(fileobj=self._raw)
            # A file that is no gzip at all fails here, before any output is made.
            self._fill()
            if resolved != "smi":
                self._read_header(self._choose_delimiter(delimiter, _OWN_DELIMITER[resolved]),
                                  column or "smiles", id_column)
        except InputError:
            self.close()
            raise
        except (OSError, EOFError) as error:
            self.close()
            raise InputError(f"{self.path}: {error}") from error

    def _is_gzip(self) -> bool:
        if self.path != STANDARD_INPUT:
            return self.path.lower().endswith(".gz")
        return self._raw.peek(len(_GZIP_MAGIC))[:len(_GZIP_MAGIC)] == _GZIP_MAGIC

    def _choose_delimiter(self, given: str | None, own: str) -> str:
        if given is not None:
            return given
        while not self._at_end and b"\n" not in self._buffer and b"\r" not in self._buffer:
            self._fill()
        return _sniff_delimiter(self._buffer, own)

    def _read_header(self, delimiter: str, column: str, id_column: str | None) -> None:
        while (header := self._split(lambda: _split_header(self._buffer, self._at_end, delimiter))) is None:
            self._fill()
        fields, consumed, lines = header
        if not fields:
            raise InputError(f"{self.path}: no header row")
        del self._buffer[:consumed]
        self._next_line += lines
        self._delimiter = delimiter
        self._smiles_column = _column_index(self.path, fields, column)
        self._id_column = None if id_column is None else _column_index(self.path, fields, id_column)

    def _split[Value](self, split: Callable[[], Value]) -> Value:
        try:
            return split()
        except ValueError as error:  # a field beyond the limit
            raise InputError(f"{self.path}: {error}") from error

    def _fill(self) -> None:
        """Reads the next bytes onto the buffer; at the end, notes it."""
        source = self._decompressed if self._decompressed is not None else self._raw
        # read1: what a pipe has now, without waiting for the whole size.
        data = source.read1(self._read_size)
        self._read_size = max(self._read_size, min(2 * self._read_size, _MOST_READ))
        if data:
            self._buffer += data
        else:
            self._at_end = True

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        if self._decompressed is not None:
            self._decompressed.close()
        self._raw.close()

    def stop_reading(self) -> None:
        """Makes a read that waits for a pipe's next bytes, in another thread, raise InputStopped, and
        every later read too; a file on disk never waits, and is read to the end of the block."""
        if isinstance(self._raw.raw, _WaitingInput):
            self._raw.raw.stop()

    def position(self) -> int:
        # A pipe cannot tell how much of it was read.
        return self._raw.tell() if not self._raw.closed and self._raw.seekable() else self.size

    def chunks(self) -> Iterator[Chunk]:
        try:
            yield from self._chunks()
        except (OSError, EOFError) as error:
            raise InputError(f"{self.path}: {error}") from error

    def _chunks(self) -> Iterator[Chunk]:
        # Each block of the input is read once into memory of its own and split
        # where it lies: a chunk is at most chunk_size records of one block, and
        # reads its records' texts from it. Only what the block's last record
        # did not complete moves on, into the next block.
        pending = memoryview(bytes(self._buffer))
        self._buffer = bytearray()
        while True:
            block, at_end = self._read_block(pending)
            taken = 0
            while True:
                with block[taken:] as rest:
                    smiles, ids, places, consumed, lines = self._split(lambda: _split_records(
                        rest, at_end, self._next_line, self._chunk_size, self._delimiter, self._smiles_column,
                        self._id_column))
                places[:, 1:] += taken
                taken += consumed
                self._next_line += lines
                if len(places):
                    yield Chunk(TextColumn(*smiles), TextColumn(*ids), places[:, 0], block, places[:, 1:])
                if len(places) < self._chunk_size:
                    break
            if at_end:
                return
            pending = block[taken:]

    def _read_block(self, pending: memoryview) -> tuple[memoryview, bool]:
        """pending, then as many bytes as the read size allows (fewer only at the end), and whether the
        input ended; a pipe is read until the block is full."""
        source = self._decompressed if self._decompressed is not None else self._raw
        # Not zeroed: every byte of it is written before it is read.
        block = memoryview(np.empty(len(pending) + self._read_size, np.uint8)).cast("B")
        block[:len(pending)] = pending
        filled = len(pending)
        self._read_size = max(self._read_size, min(2 * self._read_size, _MOST_READ))
        while filled < len(block):
            with block[filled:] as free:
                count = source.readinto1(free)
            if not count:
                return block[:filled], True
            filled += count
        return block, False
