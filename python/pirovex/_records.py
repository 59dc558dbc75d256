"""Reading molecules from SMILES files and CSV/TSV tables, a chunk at a time.

Formats, chosen by the file name (a trailing ".gz" means gzip and is looked past):
- ".csv" and ".tsv"/".tab": a table with a header row; the SMILES are in the
  column named by `column` ("smiles" when that is None) and the ids in the
  column named by `id_column` (line numbers when that is None). Empty rows
  are skipped.
- anything else: a SMILES file, one molecule per line; the SMILES is the text
  before the first space or tab, the id the next space- or tab-separated field
  (the line number when there is none). Blank lines are skipped.

Text is read as UTF-8; bytes that are not UTF-8 become U+FFFD, which no SMILES
accepts, so such a line fails like any other unparsable one instead of
stopping the run.
"""

import csv
import dataclasses
import gzip
import io
import os
import re
from collections.abc import Iterator
from types import TracebackType
from typing import Self, TextIO

DEFAULT_CHUNK_SIZE = 100_000
_SMILES_FIELD_END = re.compile(r"[ \t]")
_TABLE_DELIMITERS = {".csv": ",", ".tsv": "\t", ".tab": "\t"}


class InputError(Exception):
    """An input that cannot be read at all (as opposed to a bad line)."""


@dataclasses.dataclass(slots=True)
class Chunk:
    """Consecutive records of one input, in file order."""

    smiles: list[str] = dataclasses.field(default_factory=list)
    ids: list[str] = dataclasses.field(default_factory=list)
    line_numbers: list[int] = dataclasses.field(default_factory=list)
    texts: list[str] = dataclasses.field(default_factory=list)
    """Each record as it stands in the file, for the rejects file."""

    def __len__(self) -> int:
        return len(self.smiles)

    def append(self, smiles: str, identifier: str, line_number: int, text: str) -> None:
        self.smiles.append(smiles)
        self.ids.append(identifier)
        self.line_numbers.append(line_number)
        self.texts.append(text)


def _table_delimiter(path: str | os.PathLike[str]) -> str | None:
    """The field delimiter of a CSV/TSV file name, None for a SMILES file."""
    name = os.fspath(path).lower().removesuffix(".gz")
    return _TABLE_DELIMITERS.get(os.path.splitext(name)[1])


class _LineTap:
    """Passes lines on to the CSV reader and keeps those of the current record."""

    def __init__(self, lines: Iterator[str]) -> None:
        self._lines = lines
        self._taken: list[str] = []
        self.lines_done = 0
        """Lines of the records taken so far."""

    def __iter__(self) -> Self:
        return self

    def __next__(self) -> str:
        line = next(self._lines)
        self._taken.append(line)
        return line

    def take_record(self) -> tuple[int, str]:
        """The first line number and the text of the record the reader just returned."""
        line_number = self.lines_done + 1
        self.lines_done += len(self._taken)
        text = "".join(self._taken).rstrip("\r\n")
        self._taken.clear()
        return line_number, text


class _Table:
    """A CSV/TSV reader past the header row, with the columns to read."""

    def __init__(self, path: str, lines: Iterator[str], delimiter: str, column: str,
                 id_column: str | None) -> None:
        self._tap = _LineTap(lines)
        self._rows = csv.reader(self._tap, delimiter=delimiter)
        try:
            header = next(self._rows)
        except StopIteration:
            raise InputError(f"{path}: no header row") from None
        except csv.Error as error:
            raise InputError(f"{path}: {error}") from error
        self._tap.take_record()
        self._smiles_index = _column_index(path, header, column)
        self._id_index = None if id_column is None else _column_index(path, header, id_column)

    def records(self) -> Iterator[tuple[str, str, int, str]]:
        for row in self._rows:
            line_number, text = self._tap.take_record()
            if not row:
                continue
            smiles = _field(row, self._smiles_index)
            identifier = str(line_number) if self._id_index is None else _field(row, self._id_index)
            yield smiles, identifier, line_number, text


def _field(row: list[str], index: int) -> str:
    return row[index] if index < len(row) else ""


def _column_index(path: str, header: list[str], name: str) -> int:
    try:
        return header.index(name)
    except ValueError:
        columns = ", ".join(repr(column) for column in header)
        raise InputError(f"{path}: no column {name!r} (columns: {columns})") from None


class MoleculeSource:
    """An input file of molecules; `chunks()` yields its records in order.

    `size` is the file's length on disk and `position()` how much of it was
    consumed so far (compressed bytes for gzip), for progress reports; both
    are 0 for a pipe.
    """

    def __init__(self, path: str | os.PathLike[str], column: str | None = None,
                 id_column: str | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE) -> None:
        self.path = os.fspath(path)
        delimiter = _table_delimiter(path)
        if delimiter is None and (column is not None or id_column is not None):
            raise InputError(f"{self.path}: --column and --id-column apply to CSV/TSV input only")
        self._chunk_size = chunk_size
        try:
            self._raw: io.BufferedReader = open(self.path, "rb")
        except OSError as error:
            raise InputError(f"{self.path}: {error.strerror}") from error
        self.size = os.fstat(self._raw.fileno()).st_size
        binary = self._raw if not self.path.lower().endswith(".gz") else gzip.GzipFile(fileobj=self._raw)
        self._text: TextIO = io.TextIOWrapper(binary, encoding="utf-8", errors="replace", newline="")
        self._table: _Table | None = None
        try:
            # A file that is no gzip at all fails here, before any output is made.
            binary.peek(1)
            if delimiter is not None:
                self._table = _Table(self.path, iter(self._text), delimiter, column or "smiles",
                                     id_column)
        except InputError:
            self.close()
            raise
        except (OSError, EOFError) as error:
            self.close()
            raise InputError(f"{self.path}: {error}") from error

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        self._text.close()
        self._raw.close()

    def position(self) -> int:
        # A pipe cannot tell how much of it was read.
        return self._raw.tell() if not self._raw.closed and self._raw.seekable() else self.size

    def chunks(self) -> Iterator[Chunk]:
        records = self._table.records() if self._table is not None else self._smiles_records()
        chunk = Chunk()
        try:
            for record in records:
                chunk.append(*record)
                if len(chunk) == self._chunk_size:
                    yield chunk
                    chunk = Chunk()
        except (OSError, EOFError, csv.Error) as error:
            raise InputError(f"{self.path}: {error}") from error
        if len(chunk):
            yield chunk

    def _smiles_records(self) -> Iterator[tuple[str, str, int, str]]:
        for line_number, line in enumerate(self._text, start=1):
            text = line.rstrip("\r\n")
            if not text.strip():
                continue
            smiles, *rest = _SMILES_FIELD_END.split(text, maxsplit=1)
            fields = rest[0].split() if rest else []
            yield smiles, fields[0] if fields else str(line_number), line_number, text
