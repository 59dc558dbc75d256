"""Tests of the `pirovex` command line: readers, outputs, rejects, index and search."""

import collections.abc
import contextlib
import csv
import fcntl
import gzip
import io
import itertools
import os
import pty
import re
import resource
import signal
import stat
import struct
import subprocess
import sys
import termios
import threading
import time

import numpy as np
import pytest

import pirovex
from pirovex._fingerprint_kind import FingerprintKind
from pirovex._library_metadata import LibraryMetadata, encode_library_metadata
from pirovex._native import _index_rows
from pirovex._text_column import TextColumn
from pirovex._packed_rows import PackedRows
from pirovex.cli import main

# Ids, SMILES and whether the readings take them (both readings agree on these).
MOLECULES = [
    ("ethanol", "CCO", True),
    ("benzene", "c1ccccc1", True),
    ("open_ring", "C1CC", False),
    ("pyrrole", "c1cc[nH]c1", True),
    ("unknown_symbol", "CQ", False),
    ("salt", "[Na+].[Cl-]", True),
    ("acid", "CC(=O)O", True),
]
ECFP4 = FingerprintKind("ecfp4", 2, 2048)
SMILES = [smiles for _, smiles, _ in MOLECULES]
PARSED = [parsed for _, _, parsed in MOLECULES]


def write_smi(path, lines):
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "wt", encoding="utf-8", newline="") as handle:
        handle.writelines(line + "\n" for line in lines)
    return path


def smi_with_names(tmp_path):
    """The molecules with their names, and a blank line the reader skips."""
    lines = [f"{smiles} {name}" for name, smiles, _ in MOLECULES]
    return write_smi(tmp_path / "molecules.smi", lines[:3] + [""] + lines[3:])


def smi_through_a_pipe(tmp_path):
    """The SMILES through a named pipe, which cannot seek nor tell its size."""
    path = tmp_path / "molecules.smi"
    os.mkfifo(path)
    text = "".join(f"{smiles}\n" for smiles in SMILES).encode()
    threading.Thread(target=path.write_bytes, args=(text,), daemon=True).start()
    return path


# Each input form, with the ids it gives the molecules.
INPUTS = {
    "smi with names": (smi_with_names, [], [name for name, _, _ in MOLECULES]),
    "smi.gz, no names": (lambda tmp_path: write_smi(tmp_path / "molecules.smi.gz", SMILES), [],
                         [str(line) for line in range(1, len(MOLECULES) + 1)]),
    "csv with --column and --id-column": (
        lambda tmp_path: write_smi(tmp_path / "molecules.csv", ["label,structure,name"] + [
            f'"x, {index}",{smiles},{name}' for index, (name, smiles, _) in enumerate(MOLECULES)]),
        ["--column", "structure", "--id-column", "name"], [name for name, _, _ in MOLECULES]),
    "tsv.gz, ids are line numbers": (
        lambda tmp_path: write_smi(tmp_path / "molecules.tsv.gz", ["smiles\tname"] + [
            f"{smiles}\t{name}" for name, smiles, _ in MOLECULES]), [],
        [str(line) for line in range(2, len(MOLECULES) + 2)]),
    "smi through a pipe": (smi_through_a_pipe, [], [str(line) for line in range(1, len(MOLECULES) + 1)]),
    "csv as ChEMBL exports it: ';', quoted, a Smiles column": (
        lambda tmp_path: write_smi(tmp_path / "chembl.csv", ['"Molecule ChEMBL ID";"Name";"Smiles"'] + [
            f'"{name}";"x; {index}";"{smiles}"' for index, (name, smiles, _) in enumerate(MOLECULES)]),
        ["--id-column", "Molecule ChEMBL ID"], [name for name, _, _ in MOLECULES]),
    "csv with SMILES and ID headers, CRLF": (
        lambda tmp_path: write_smi(tmp_path / "upper.csv", ["ID,SMILES\r"] + [
            f"{name},{smiles}\r" for name, smiles, _ in MOLECULES]),
        ["--id-column", "id"], [name for name, _, _ in MOLECULES]),
    "a table under another name with --delimiter": (
        lambda tmp_path: write_smi(tmp_path / "molecules.txt", ["name|smiles"] + [
            f"{name}|{smiles}" for name, smiles, _ in MOLECULES]),
        ["--delimiter", "|", "--id-column", "name"], [name for name, _, _ in MOLECULES]),
}


def run(arguments, capsys):
    """Runs the command line in-process; returns its exit status and standard error."""
    status = main([str(argument) for argument in arguments])
    return status, capsys.readouterr().err


def summary(path, failed=PARSED.count(False)):
    return f"{path}: read {len(MOLECULES)}, parsed {len(MOLECULES) - failed}, failed {failed}"


@pytest.mark.parametrize("form", INPUTS)
def test_descriptors_of_every_input_form(tmp_path, capsys, form):
    make, options, ids = INPUTS[form]
    source = make(tmp_path)
    status, stderr = run(["descriptors", source, "-o", tmp_path / "out.csv", *options], capsys)
    assert status == 0
    assert stderr == summary(source) + "\n"
    with open(tmp_path / "out.csv", newline="") as handle:
        rows = list(csv.reader(handle))
    assert rows[0] == ["id", "smiles", "mw", "logp", "heavy_atoms"]
    values = pirovex.calc_descriptors_batch(SMILES)
    assert [row[:2] for row in rows[1:]] == [list(pair) for pair in zip(ids, SMILES)]
    for row, expected, parsed in zip(rows[1:], values, PARSED):
        if parsed:
            assert np.array(row[2:], np.float32).tolist() == expected.tolist()
        else:
            assert row[2:] == ["", "", ""]


def kind_of(options):
    """The fingerprint that command-line options choose."""
    def value(name, default):
        return options[options.index(name) + 1] if name in options else default
    return FingerprintKind(value("--fingerprint", "morgan"), int(value("--radius", 2)), int(value("--nbits", 2048)),
                           features="--features" in options, chirality="--chirality" in options)


@pytest.mark.parametrize("options, transform", [
    ([], lambda rows: rows),
    (["--packed"], lambda rows: np.packbits(rows, axis=1)),
    (["--radius", "1", "--nbits", "100", "--packed", "--chunk-size", "2"], lambda rows: np.packbits(rows, axis=1)),
    (["--radius", "0", "--nbits", "64", "--chunk-size", "1"], lambda rows: rows),
    (["--fingerprint", "ecfp4"], lambda rows: rows),
    (["--fingerprint", "ecfp4", "--radius", "1", "--nbits", "100", "--packed"], lambda rows: np.packbits(rows, axis=1)),
    (["--features", "--chirality", "--radius", "3"], lambda rows: rows),
])
def test_fingerprints_give_a_row_per_record(tmp_path, capsys, options, transform):
    source = write_smi(tmp_path / "molecules.smi.gz", SMILES)
    status, _ = run(["fingerprints", source, "-o", tmp_path / "out.npy", *options], capsys)
    assert status == 0
    expected = transform(kind_of(options).rows(SMILES))
    written = np.load(tmp_path / "out.npy")
    assert written.dtype == np.uint8 and written.shape == expected.shape
    np.testing.assert_array_equal(written, expected)


def npz_rows(path):
    """Each id's SMILES, whether it parsed and its row, and what the rows hold."""
    with np.load(path, allow_pickle=False) as archive:
        def texts(name):
            utf8 = archive[f"{name}_utf8"].tobytes()
            return [utf8[start:end].decode("utf-8") for start, end in itertools.pairwise(archive[f"{name}_offsets"])]
        return (dict(zip(texts("ids"), zip(texts("smiles"), archive["parsed"].tolist(), archive["fingerprints"]))),
                archive["fingerprint"][()])


def parquet_rows(path):
    parquet = pytest.importorskip("pyarrow.parquet")
    table = parquet.read_table(path)
    columns = table.to_pydict()
    rows = [np.frombuffer(row, np.uint8) for row in columns["fingerprint"]]
    return (dict(zip(columns["id"], zip(columns["smiles"], columns["parsed"], rows))),
            table.schema.metadata[b"pirovex.fingerprint"].decode())


@pytest.mark.parametrize("name, read, always_packed", [("out.npz", npz_rows, False),
                                                        ("out.parquet", parquet_rows, True)])
@pytest.mark.parametrize("options, bits, description", [
    ([], lambda smiles: pirovex.morgan([smiles])[0], "morgan radius=2 nbits=2048"),
    (["--features", "--chirality", "--radius", "3", "--nbits", "100", "--chunk-size", "2"],
     lambda smiles: pirovex.morgan([smiles], radius=3, nbits=100, features=True, chirality=True)[0],
     "morgan radius=3 nbits=100 features chirality"),
    (["--fingerprint", "ecfp4", "--radius", "1", "--nbits", "100", "--packed", "--chunk-size", "3"],
     lambda smiles: pirovex.ecfp4_batch([smiles], radius=1, nbits=100)[0], "ecfp4 radius=1 nbits=100"),
])
def test_fingerprint_files_join_each_row_to_its_id_and_smiles(tmp_path, capsys, name, read, always_packed,
                                                              options, bits, description):
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    source = smi_with_names(tmp_path)
    status, stderr = run(["fingerprints", source, "-o", tmp_path / name, *options], capsys)
    assert status == 0, stderr
    rows, written_description = read(tmp_path / name)
    packed = always_packed or "--packed" in options
    assert written_description == description + " packed" * packed
    assert rows.keys() == {name for name, _, _ in MOLECULES}
    for name, smiles, parsed in MOLECULES:
        assert rows[name][:2] == (smiles, parsed)
        np.testing.assert_array_equal(rows[name][2], np.packbits(bits(smiles)) if packed else bits(smiles))


def test_fingerprints_of_an_empty_file(tmp_path, capsys):
    source = write_smi(tmp_path / "empty.smi", [])
    assert run(["fingerprints", source, "-o", tmp_path / "out.npy"], capsys) == (
        0, f"{source}: read 0, parsed 0, failed 0\n")
    assert np.load(tmp_path / "out.npy").shape == (0, 2048)


@pytest.mark.parametrize("to_standard_output", [False, True])
def test_bad_lines_are_counted_and_listed_in_rejects(tmp_path, capsys, to_standard_output):
    source = tmp_path / "mixed.smi"
    # A line that is not UTF-8 fails like any other unparsable line.
    source.write_bytes(b"CCO first\n\nC1CC\n  CCO\nc1ccccc1\r\nC\xff\xfeC bytes\nC(C)C\n")
    rejects = "-" if to_standard_output else tmp_path / "rejects.txt"
    status = main(["fingerprints", str(source), "-o", str(tmp_path / "out.npy"), "--rejects", str(rejects),
                   "--chunk-size", "2"])
    assert status == 0
    written, stderr = capsys.readouterr()
    listed = "standard output" if to_standard_output else rejects
    assert stderr == f"{source}: read 6, parsed 3, failed 3 (listed in {listed})\n"
    if not to_standard_output:
        written = rejects.read_text(encoding="utf-8")
    assert written.splitlines() == ["3\tC1CC", "4\t  CCO", "6\tC\ufffd\ufffdC bytes"]
    rows = np.load(tmp_path / "out.npy")
    assert rows.any(axis=1).tolist() == [True, False, False, True, False, True]


@pytest.fixture
def library(tmp_path, nci_smiles):
    """An index made by the command line from 300 bundled SMILES and an unparsable line."""
    lines = [f"{smiles} NCI-{number}" for number, smiles in enumerate(nci_smiles[:300])]
    source = write_smi(tmp_path / "library.smi", lines[:100] + ["C1CC broken"] + lines[100:])
    return source, [line.split() for line in lines]


SEARCH_HEADER = "query_id\tquery_smiles\trank\thit_id\tscore\thit_smiles\n"


def option(arguments, name):
    return arguments[arguments.index(name) + 1] if name in arguments else None


@pytest.mark.parametrize("options", [[], ["--fingerprint", "ecfp4", "--radius", "1", "--nbits", "1000"],
                                     ["--features", "--chirality", "--radius", "1", "--nbits", "1000"]])
@pytest.mark.parametrize("selection", [
    ["-k", "5"], ["-k", "1000"], ["--threshold", "0.35"], ["--threshold", "0"], ["--threshold", "1"],
    ["-k", "3", "--threshold", "0.3"], ["-k", "2", "--threshold", "1", "--omit-empty"],
    ["--threshold", "0.5", "--omit-empty"]])
def test_search_finds_what_the_index_finds(tmp_path, capsys, nci_smiles, library, options, selection):
    source, entries = library
    kind = kind_of(options)
    index_path = tmp_path / "library.index"
    status, stderr = run(["index", source, "-o", index_path, *options], capsys)
    assert (status, stderr) == (0, f"{source}: read 301, parsed 300, failed 1\n")
    query_smiles = [nci_smiles[7], "not a molecule", nci_smiles[400], "CCO", nci_smiles[150]]
    queries = write_smi(tmp_path / "queries.smi", query_smiles)
    status, stderr = run(["search", queries, index_path, *selection, "-o", tmp_path / "hits.tsv",
                          "--chunk-size", "2"], capsys)
    assert status == 0

    # Every hit at or above the threshold in top_k order, the best k of them kept.
    index = pirovex.FingerprintIndex(kind.rows([smiles for smiles, _ in entries]))
    parsed_queries = [(str(line), smiles) for line, smiles in enumerate(query_smiles, 1)
                      if smiles != "not a molecule"]
    query_rows = kind.rows([smiles for _, smiles in parsed_queries])
    k, threshold = option(selection, "-k"), option(selection, "--threshold")
    if threshold is None:
        indices, scores = index.top_k(query_rows, k=int(k))
        hits = [list(zip(row_indices, row_scores)) for row_indices, row_scores in zip(indices, scores)]
    else:
        offsets, indices, scores = index.threshold(query_rows, float(threshold))
        hits = [list(zip(indices[start:end], scores[start:end]))[:None if k is None else int(k)]
                for start, end in itertools.pairwise(offsets)]
    expected = [SEARCH_HEADER.split()]
    for (query_id, smiles), query_hits in zip(parsed_queries, hits):
        expected += [[query_id, smiles, str(rank), entries[hit][1], score, entries[hit][0]]
                     for rank, (hit, score) in enumerate(query_hits, 1)]
        if not query_hits and "--omit-empty" not in selection:
            expected.append([query_id, smiles, "", "", "", ""])
    with open(tmp_path / "hits.tsv", newline="") as handle:
        written = list(csv.reader(handle, delimiter="\t"))
    assert [row[:4] + row[5:] for row in written] == [row[:4] + row[5:] for row in expected]
    # Scores are written with the digits that read back to the same float32.
    assert [row[4] and np.float32(row[4]) for row in written[1:]] == [row[4] for row in expected[1:]]
    with_hits = sum(1 for query_hits in hits if query_hits)
    assert stderr == (f"{queries}: read 5, parsed 4, failed 1; {with_hits} queries with hits, "
                      f"{4 - with_hits} without\n")


@pytest.mark.parametrize("output", [[], ["-o", "-"]])
def test_search_writes_to_standard_output(tmp_path, capsys, library, output):
    source, entries = library
    run(["index", source, "-o", tmp_path / "library.index"], capsys)
    queries = write_smi(tmp_path / "queries.smi", [f"{entries[3][0]} query-a"])
    assert main(["search", str(queries), str(tmp_path / "library.index"), "-k", "1", *output]) == 0
    assert capsys.readouterr().out == SEARCH_HEADER + f"query-a\t{entries[3][0]}\t1\t{entries[3][1]}\t1.0\t{entries[3][0]}\n"


@pytest.mark.parametrize("selection", [["-k", "3"], ["--threshold", "0"]])
def test_a_library_where_nothing_parses_gives_no_hits(tmp_path, capsys, selection):
    source = write_smi(tmp_path / "broken.smi", ["C1CC", "CQ"])
    assert run(["index", source, "-o", tmp_path / "broken.index"], capsys) == (
        0, f"{source}: read 2, parsed 0, failed 2\n")
    queries = write_smi(tmp_path / "queries.smi", ["CCO"])
    assert main(["search", str(queries), str(tmp_path / "broken.index"), *selection]) == 0
    assert capsys.readouterr().out == SEARCH_HEADER + "1\tCCO\t\t\t\t\n"


def test_index_stores_ids_smiles_and_fingerprint(tmp_path, capsys):
    source = smi_with_names(tmp_path)
    run(["index", source, "-o", tmp_path / "molecules.index", "--radius", "3", "--nbits", "512", "--features"],
        capsys)
    index = pirovex.FingerprintIndex.load(tmp_path / "molecules.index")
    metadata = LibraryMetadata(index)
    kept = [(name, smiles) for name, smiles, parsed in MOLECULES if parsed]
    assert (len(index), index.nbits, len(metadata)) == (len(kept), 512, len(kept))
    assert metadata.fingerprint(index.nbits) == FingerprintKind("morgan", 3, 512, features=True)
    assert [(metadata.id(row), metadata.smiles(row)) for row in range(len(kept))] == kept
    assert list(zip(index.ids, index.smiles)) == kept
    assert (index.ids[-1], index.smiles[1:3], index.ids[::-2]) == \
        (kept[-1][0], [smiles for _, smiles in kept[1:3]], [name for name, _ in kept[::-2]])
    assert isinstance(index.ids, collections.abc.Sequence) and len(index.smiles) == len(kept)
    last_id, last_smiles = kept[-1]
    assert (last_id in index.ids, "nobody" in index.ids, 3 in index.ids) == (True, False, False)
    assert (index.smiles.index(last_smiles), index.smiles.count(last_smiles), index.ids.count("")) == \
        (len(kept) - 1, 1, 0)
    with pytest.raises(IndexError):
        index.ids[len(kept)]


# Texts each reading takes or refuses, a few unusually large or small.
INDEX_TEXTS = ["CCO", "C1CC", "c1ccccc1", "C(", "F[C@H](Cl)Br", "[nH]1cccc1", "", "C" * 80, "[Na+].[Cl-]",
               "O=C(O)c1ccccc1N", "xyz", "CC(C)(C)C(=O)O"]


def little_packed(rows: np.ndarray) -> np.ndarray:
    """rows packed as an index holds them: little bit order, padded with zeros to whole words."""
    packed = np.packbits(rows, axis=1, bitorder="little")
    words = np.zeros((len(rows), 8 * -(-rows.shape[1] // 64)), np.uint8)
    words[:, :packed.shape[1]] = packed
    return words


@pytest.mark.parametrize("kind", [
    FingerprintKind("ecfp4", 2, 2048), FingerprintKind("ecfp4", 1, 100), FingerprintKind("ecfp4", 3, 1),
    FingerprintKind("morgan", 2, 2048), FingerprintKind("morgan", 3, 64, chirality=True),
    FingerprintKind("morgan", 1, 129, features=True)])
@pytest.mark.parametrize("batches", [[], [0], [len(INDEX_TEXTS)], [3, 0, 5, 4]])
def test_index_rows_of_batches_make_the_index_of_the_texts_that_read(kind, batches):
    packed = PackedRows()
    texts, start = [], 0
    for count in batches:
        batch = INDEX_TEXTS[start:start + count]
        start += count
        rows, valid = kind.index_rows(TextColumn.of(batch))
        assert np.array_equal(valid, kind.valid(batch))
        assert np.array_equal(rows, little_packed(kind.rows(batch)[valid]))
        packed.append(rows)
        texts += [text for text, reads in zip(batch, valid) if reads]
    index = pirovex.FingerprintIndex._from_words(packed.finish(), kind.nbits)
    # Pickled by value: the rows packed as from_packed() takes them.
    assert np.array_equal(index.__reduce__()[1][0], np.packbits(kind.rows(texts), axis=1))
    assert len(index) == len(texts) and index.nbits == kind.nbits


@pytest.mark.parametrize("segments, nbits, error", [
    ([np.array([[0b100] + [0] * 7], np.uint8)], 2, "bits set from nbits=2 on"),
    ([np.zeros((1, 8), np.uint8), np.zeros((2, 16), np.uint8)[:, :8]], 64, "C-contiguous"),
    ([np.zeros((2, 8), np.uint8)], 65, "16 bytes a row"),
    ([np.zeros((2, 8), np.uint8)], 0, "at least 1"),
    (np.zeros((2, 8), np.uint8), 64, TypeError("must be a list")),
])
def test_index_from_words_refuses_rows_it_cannot_read_in_place(segments, nbits, error):
    kind, message = (type(error), str(error)) if isinstance(error, Exception) else (ValueError, error)
    with pytest.raises(kind, match=message):
        pirovex.FingerprintIndex._from_words(segments, nbits)


@pytest.mark.parametrize("options, message", [
    ({"fingerprint": "maccs"}, "must be 'ecfp4' or 'morgan'"),
    ({"nbits": 0}, "at least 1"),
    ({"fingerprint": "ecfp4", "chirality": True}, "morgan only"),
    ({"radius": 65}, "at most 64"),
])
def test_index_rows_refuse_options_the_fingerprint_refuses(options, message):
    arguments = {"fingerprint": "morgan", "radius": 2, "nbits": 64, **options}
    with pytest.raises(ValueError, match=message):
        _index_rows(TextColumn.of(["CCO"]).as_tuple(), **arguments)


@pytest.mark.parametrize("form, options", [
    ("smi", []),
    ("smi.gz", []),
    ("csv", ["--format", "csv", "--id-column", "name"]),
])
def test_index_reads_standard_input(tmp_path, form, options):
    lines = [f"{smiles} {name}" for name, smiles, _ in MOLECULES]
    if form == "csv":
        lines = ["smiles;name"] + [f"{smiles};{name}" for name, smiles, _ in MOLECULES]
    text = "".join(line + "\n" for line in lines).encode()
    output = tmp_path / "stdin.index"
    result = subprocess.run(
        python_m_pirovex(["index", "-", "-o", output, "--fingerprint", "ecfp4", *options]),
        input=gzip.compress(text) if form == "smi.gz" else text, capture_output=True, timeout=60)
    assert (result.returncode, result.stderr.decode()) == (0, summary("-") + "\n")
    index = pirovex.FingerprintIndex.load(output)
    assert list(zip(index.ids, index.smiles)) == [(name, smiles) for name, smiles, parsed in MOLECULES if parsed]


@pytest.mark.parametrize("kind", [ECFP4, FingerprintKind("morgan", 7, 100, chirality=True)])
def test_library_metadata_keeps_any_text_and_the_fingerprint(tmp_path, kind):
    ids = ["", "tab\there", "new\nline", "quote\"d", "naïve ⌬", "x" * 70000]
    smiles = ["C", "", "c1ccccc1", "[13CH4]", "C\tC", "é"]
    metadata = LibraryMetadata(saved_index(tmp_path, encode_library_metadata(kind, ids, smiles), len(ids)))
    assert metadata.fingerprint(kind.nbits) == kind and len(metadata) == len(ids)
    assert [metadata.id(row) for row in range(len(ids))] == ids
    assert [metadata.smiles(row) for row in range(len(ids))] == smiles
    empty = LibraryMetadata(saved_index(tmp_path, encode_library_metadata(kind, [], []), 0))
    assert len(empty) == 0


def saved_index(tmp_path, metadata, rows):
    """An index of `rows` empty fingerprints saved with `metadata` and loaded again."""
    path = tmp_path / "saved.index"
    pirovex.FingerprintIndex(np.zeros((rows, 64), np.uint8)).save(path, metadata=metadata)
    return pirovex.FingerprintIndex.load(path)


def version_1_metadata(radius, ids, smiles, fingerprint_field=0):
    """Library metadata as the first version wrote it: no record of the fingerprint, which was ecfp4."""
    blob = encode_library_metadata(FingerprintKind("ecfp4", radius, 1), ids, smiles)
    return b"PVXLIB01" + struct.pack("<II", radius, fingerprint_field) + blob[16:]


def test_a_library_of_the_first_metadata_version_holds_ecfp4(tmp_path, capsys, library):
    source, entries = library
    library_smiles = [smiles for smiles, _ in entries]
    old = tmp_path / "old.index"
    pirovex.FingerprintIndex(pirovex.ecfp4_batch(library_smiles, radius=1, nbits=1000)).save(
        old, metadata=version_1_metadata(1, [name for _, name in entries], library_smiles))
    assert LibraryMetadata(pirovex.FingerprintIndex.load(old)).fingerprint(1000) == \
        FingerprintKind("ecfp4", 1, 1000)
    queries = write_smi(tmp_path / "queries.smi", [f"{entries[3][0]} query-a"])
    assert main(["search", str(queries), str(old), "-k", "1"]) == 0
    assert capsys.readouterr().out.splitlines()[1] == \
        f"query-a\t{entries[3][0]}\t1\t{entries[3][1]}\t1.0\t{entries[3][0]}"


@pytest.mark.parametrize("blob, message", [
    (b"", "no library metadata"),
    (b"something else entirely", "no library metadata"),
    (encode_library_metadata(ECFP4, ["a", "b"], ["C", "CC"])[:30], "truncated"),
    (encode_library_metadata(ECFP4, ["a", "b"], ["C", "CC"])[:-1], "inconsistent"),
    (encode_library_metadata(ECFP4, ["a", "b"], ["C", "CC"]) + b"x", "inconsistent"),
    (encode_library_metadata(ECFP4, [], [])[:12] + struct.pack("<I", 8) + bytes(8), "unknown fingerprint"),
    (encode_library_metadata(ECFP4, [], [])[:12] + struct.pack("<I", 2) + bytes(8), "unknown fingerprint"),
    (version_1_metadata(2, [], [], fingerprint_field=1), "unknown fingerprint"),
])
def test_foreign_or_damaged_metadata_is_refused(tmp_path, blob, message):
    index = saved_index(tmp_path, blob, 2)
    with pytest.raises(ValueError, match=message):
        LibraryMetadata(index)


def library_blob(ids, smiles):
    return encode_library_metadata(ECFP4, ids, smiles)


@pytest.mark.parametrize("metadata, message", [
    (None, None),
    (b"", None),
    (b"something else entirely", None),
    (library_blob(["a", "b"], ["C", "CC"])[:30], "truncated"),
    (library_blob(["a", "b"], ["C", "CC"])[:-1], "inconsistent"),
    (library_blob(["a", "b"], ["C", "CC"]) + b"x", "inconsistent"),
    (library_blob(["a"], ["C"]), "lists 1 molecules for 2 rows"),
])
def test_index_texts_are_none_without_library_metadata_and_refused_when_damaged(tmp_path, metadata, message):
    index = pirovex.FingerprintIndex(pirovex.ecfp4_batch(["C", "CC"]))
    if metadata is not None:
        index.save(tmp_path / "saved.index", metadata=metadata)
        index = pirovex.FingerprintIndex.load(tmp_path / "saved.index")
    for column in ("ids", "smiles"):
        if message is None:
            assert getattr(index, column) is None
        else:
            with pytest.raises(ValueError, match=message):
                getattr(index, column)


def test_search_refuses_an_index_without_library_metadata(tmp_path, capsys):
    bare = tmp_path / "bare.index"
    pirovex.FingerprintIndex(pirovex.ecfp4_batch(["CCO"])).save(bare)
    queries = write_smi(tmp_path / "queries.smi", ["CCO"])
    status, stderr = run(["search", queries, bare, "-k", "1"], capsys)
    assert status == 1
    assert stderr == f"pirovex search: error: {bare}: the index holds no library metadata of `pirovex index`\n"


@pytest.mark.parametrize("arguments, message", [
    (["descriptors", "{tmp}/missing.smi", "-o", "{tmp}/out.csv"], "missing.smi: No such file or directory"),
    (["descriptors", "{tmp}/table.csv", "-o", "{tmp}/out.csv", "--column", "nope"],
     "table.csv: no column 'nope' (columns: 'smiles', 'name')"),
    (["descriptors", "{tmp}/table.csv", "-o", "{tmp}/out.csv", "--id-column", "nope"],
     "table.csv: no column 'nope' (columns: 'smiles', 'name')"),
    (["fingerprints", "{tmp}/plain.smi", "-o", "{tmp}/out.npy", "--column", "smiles"],
     "plain.smi: --column and --id-column apply to CSV/TSV input only"),
    (["fingerprints", "{tmp}/plain.smi", "-o", "{tmp}/out.npy", "--delimiter", ";"],
     "plain.smi: --delimiter applies to CSV/TSV input only"),
    (["descriptors", "{tmp}/cases.csv", "-o", "{tmp}/out.csv"],
     "cases.csv: more than one column is 'smiles' but for case (columns: 'Smiles', 'SMILES')"),
    (["descriptors", "{tmp}/table.csv", "-o", "{tmp}/out.csv", "--delimiter", ";;"],
     "table.csv: the delimiter must be one ASCII character"),
    (["descriptors", "{tmp}/fake.smi.gz", "-o", "{tmp}/out.csv"], "fake.smi.gz: Not a gzipped file"),
    (["search", "{tmp}/plain.smi", "{tmp}/plain.smi", "-k", "1"], "plain.smi: "),
    (["fingerprints", "{tmp}/plain.smi", "-o", "{tmp}/no/such/dir/out.npy"], "No such file or directory"),
])
def test_unusable_files_stop_with_a_message(tmp_path, capsys, arguments, message):
    write_smi(tmp_path / "table.csv", ["smiles,name", "CCO,ethanol"])
    write_smi(tmp_path / "plain.smi", ["CCO"])
    write_smi(tmp_path / "cases.csv", ["Smiles,SMILES", "CCO,CCO"])
    (tmp_path / "fake.smi.gz").write_bytes(b"CCO\n")
    status, stderr = run([argument.format(tmp=tmp_path) for argument in arguments], capsys)
    assert status == 1
    assert stderr.startswith(f"pirovex {arguments[0]}: error: ") and message in stderr
    assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize("arguments", [
    ["search", "q.smi", "l.index"],
    ["search", "q.smi", "l.index", "-k", "2", "--rejects", "-"],
    ["index", "in.smi", "-o", "-"],
    ["search", "q.smi", "l.index", "-k", "0"],
    ["search", "q.smi", "l.index", "--threshold", "1.5"],
    ["search", "q.smi", "l.index", "--threshold", "nan"],
    ["fingerprints", "in.smi", "-o", "out.npy", "--nbits", "0"],
    ["fingerprints", "in.smi", "-o", "out.npy", "--radius", "-1"],
    ["fingerprints", "in.smi", "-o", "out.npy", "--fingerprint", "ecfp4", "--features"],
    ["index", "in.smi", "-o", "out.index", "--fingerprint", "ecfp4", "--chirality"],
    ["index", "in.smi", "-o", "out.index", "--fingerprint", "maccs"],
    ["index", "in.smi", "-o", "out.index", "--radius", "65"],
    ["fingerprints", "in.smi"],
    [],
])
def test_bad_arguments_are_usage_errors(capsys, arguments):
    with pytest.raises(SystemExit) as exit_status:
        main(arguments)
    assert exit_status.value.code == 2
    assert "usage: pirovex" in capsys.readouterr().err


def test_csv_records_spanning_lines_keep_their_first_line_number(tmp_path, capsys):
    source = tmp_path / "quoted.csv"
    source.write_text('name,smiles\n"two\nlines",CCO\nplain,"C\nC"\nlast,C\n', encoding="utf-8")
    rejects = tmp_path / "rejects.txt"
    status, _ = run(["descriptors", source, "-o", tmp_path / "out.csv", "--id-column", "name",
                     "--rejects", rejects], capsys)
    assert status == 0
    assert rejects.read_text(encoding="utf-8") == '4\tplain,"C\nC"\n'
    with open(tmp_path / "out.csv", newline="") as handle:
        rows = list(csv.reader(handle))
    assert [row[0] for row in rows[1:]] == ["two\nlines", "plain", "last"]


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_bar_on_a_terminal_unless_quiet(tmp_path, quiet):
    source = write_smi(tmp_path / "molecules.smi", SMILES)
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    with os.fdopen(controller, "rb", buffering=0) as screen:
        result = subprocess.run(
            [sys.executable, "-m", "pirovex", "descriptors", source, "-o", tmp_path / "out.csv",
             *(["--quiet"] if quiet else [])], stderr=terminal, timeout=60)
        os.close(terminal)
        shown = b""
        with contextlib.suppress(OSError):  # the terminal's end reads as EIO on Linux
            while chunk := screen.read(4096):
                shown += chunk
    assert result.returncode == 0
    text = shown.decode()
    assert summary(source) in text
    assert (f"{len(MOLECULES)} molecules" in text) is not quiet


# Each command with the name of the output it writes; {input}, {library} and
# {output} stand for paths. Every command also writes a rejects file.
COMMANDS = {
    "fingerprints": ("out.npy", ["fingerprints", "{input}", "-o", "{output}"]),
    "fingerprints .npz": ("out.npz", ["fingerprints", "{input}", "-o", "{output}"]),
    "fingerprints .parquet": ("out.parquet", ["fingerprints", "{input}", "-o", "{output}"]),
    "descriptors": ("out.csv", ["descriptors", "{input}", "-o", "{output}"]),
    "index": ("out.index", ["index", "{input}", "-o", "{output}"]),
    "search": ("hits.tsv", ["search", "{input}", "{library}", "-k", "3", "-o", "{output}"]),
}
OLDER_OUTPUT = b"an older output\n"


@pytest.fixture
def outputs(tmp_path, nci_smiles):
    """A folder of older outputs of every command and an older rejects file, with the library
    that `search` reads."""
    folder = tmp_path / "outputs"
    folder.mkdir()
    library = nci_smiles[:200]
    pirovex.FingerprintIndex(pirovex.ecfp4_batch(library)).save(
        folder / "library.index", metadata=encode_library_metadata(ECFP4, library, library))
    for name in [output for output, _ in COMMANDS.values()] + ["rejects.txt"]:
        (folder / name).write_bytes(OLDER_OUTPUT)
    return folder


def command_line(command, source, outputs):
    output, pattern = COMMANDS[command]
    if output.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    paths = {"input": source, "library": outputs / "library.index", "output": outputs / output}
    return [part.format(**paths) for part in pattern] + [
        "--rejects", str(outputs / "rejects.txt"), "--chunk-size", "100", "--quiet"]


def contents(folder):
    return {path.name: path.read_bytes() for path in folder.iterdir()}


def many_molecules(nci_smiles):
    """About 190 KB of named SMILES, every 50th one unparsable."""
    lines = [f"{smiles} NCI-{number}" if number % 50 else f"C1CC broken-{number}"
             for number, smiles in enumerate(nci_smiles)]
    return "".join(line + "\n" for line in lines).encode()


def python_m_pirovex(arguments):
    return [sys.executable, "-m", "pirovex", *map(str, arguments)]


def pipe_holds(pipe):
    """How many bytes written to pipe are not read yet."""
    return struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def stopped_by(signal_number):
    def stop(tmp_path, arguments, text):
        # Standard input as the input: once twice a pipe's buffer (64 KiB) is
        # written, the run has read records and has as many still to come.
        process = subprocess.Popen(
            python_m_pirovex(arguments("/dev/stdin")), stdin=subprocess.PIPE, stderr=subprocess.PIPE,
            # Ctrl-C raises in the child even where the test runner ignores SIGINT.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        process.stdin.write(text[:2 * 64 * 1024])
        process.stdin.flush()
        # Once the pipe is empty and a moment later, the run waits for more input.
        while pipe_holds(process.stdin):
            time.sleep(0.01)
        time.sleep(0.3)
        process.send_signal(signal_number)
        process.wait(timeout=60)
        stderr = process.stderr.read().decode()
        process.stdin.close()  # only now, so that the run never sees its input end
        return "/dev/stdin", process.returncode, stderr
    return stop


def truncated_gzip(tmp_path, arguments, text):
    source = tmp_path / "input.smi.gz"
    compressed = gzip.compress(text)
    source.write_bytes(compressed[:len(compressed) // 2])
    result = subprocess.run(python_m_pirovex(arguments(source)), capture_output=True, text=True,
                            timeout=60)
    return source, result.returncode, result.stderr


def file_size_limit(tmp_path, arguments, text):
    """Writing more than 16 KiB to a file fails, as on a full file system."""
    source = tmp_path / "input.smi"
    source.write_bytes(text)
    result = subprocess.run(
        python_m_pirovex(arguments(source)), capture_output=True, text=True, timeout=60,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384)))
    return source, result.returncode, result.stderr


# Each way a run stops mid-way, with its exit status and the error line before the summary.
FAILURES = {
    "SIGINT": (stopped_by(signal.SIGINT), 130, None),
    "SIGTERM": (stopped_by(signal.SIGTERM), 143, None),
    "truncated gzip": (truncated_gzip, 1, "Compressed file ended before the end-of-stream marker"),
    "file size limit": (file_size_limit, 1, "File too large"),
}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("command", COMMANDS)
def test_a_run_that_does_not_finish_leaves_older_outputs(tmp_path, nci_smiles, outputs, command,
                                                           failure):
    stop, status, error = FAILURES[failure]
    before = contents(outputs)
    source, returncode, stderr = stop(
        tmp_path, lambda path: command_line(command, path, outputs), many_molecules(nci_smiles))
    # The older output and rejects file byte for byte, and nothing of the run left over.
    assert contents(outputs) == before, stderr
    assert returncode == status, stderr
    *messages, summary_line = stderr.splitlines()
    if error is None:
        assert messages == [], stderr
    else:
        [message] = messages
        assert message.startswith(f"pirovex {COMMANDS[command][1][0]}: error: ") and error in message
    # Mid-way: records were read.
    assert re.fullmatch(rf"{re.escape(str(source))}: read [1-9][\d,]*, parsed [\d,]+, failed [\d,]+, "
                        r"did not finish", summary_line), stderr


@pytest.mark.parametrize("command", COMMANDS)
def test_a_finished_run_replaces_older_outputs(tmp_path, capsys, outputs, command):
    source = write_smi(tmp_path / "molecules.smi", SMILES)
    before = contents(outputs)
    handler = signal.getsignal(signal.SIGTERM)
    status, stderr = run(command_line(command, source, outputs), capsys)
    searched = "; 5 queries with hits, 0 without" if command == "search" else ""
    assert (status, stderr) == (0, summary(source) + f" (listed in {outputs / 'rejects.txt'}){searched}\n")
    assert signal.getsignal(signal.SIGTERM) == handler
    after = contents(outputs)
    # Both outputs replaced, nothing else touched and nothing left over.
    assert after.keys() == before.keys()
    replaced = {name for name in after if after[name] != before[name]}
    assert replaced == {COMMANDS[command][0], "rejects.txt"}
    assert after["rejects.txt"] == b"3\tC1CC\n5\tCQ\n"
    umask = os.umask(0)
    os.umask(umask)
    for name in replaced:
        # The mode a plain open gives, not that of a private temporary file.
        assert stat.S_IMODE((outputs / name).stat().st_mode) == 0o666 & ~umask


@pytest.mark.parametrize("command", ["descriptors", "fingerprints", "fingerprints .npz", "fingerprints .parquet"])
def test_an_output_that_is_a_pipe_is_written_in_place(tmp_path, capsys, outputs, command):
    source = write_smi(tmp_path / "molecules.smi", SMILES)
    arguments = command_line(command, source, outputs)
    written = outputs / COMMANDS[command][0]
    # The same run into a file and into a pipe in its place.
    assert run(arguments, capsys)[0] == 0
    expected = written.read_bytes()
    written.unlink()
    os.mkfifo(written)
    received = []
    reader = threading.Thread(target=lambda: received.append(written.read_bytes()), daemon=True)
    reader.start()
    status, _ = run(arguments, capsys)
    reader.join(timeout=60)
    assert status == 0 and stat.S_ISFIFO(written.stat().st_mode)
    assert same_output(received[0], expected)


def same_output(got, expected):
    """Equal bytes, or for .npz archives (which hold the time they were written) equal arrays."""
    if not expected.startswith(b"PK"):
        return got == expected
    with np.load(io.BytesIO(got)) as archive, np.load(io.BytesIO(expected)) as other:
        return archive.files == other.files and all(
            np.array_equal(archive[name], other[name]) for name in archive.files)


@pytest.mark.parametrize("command", [command for command in COMMANDS if command != "index"])
def test_a_dash_writes_to_standard_output(tmp_path, capsys, outputs, command):
    source = write_smi(tmp_path / "molecules.smi", SMILES)
    arguments = command_line(command, source, outputs)
    assert run(arguments, capsys)[0] == 0
    expected = (outputs / COMMANDS[command][0]).read_bytes()
    # Through a real pipe: the .npy header, written last, still comes first.
    output = arguments.index(str(outputs / COMMANDS[command][0]))
    dash = [*arguments[:output], "-", *arguments[output + 1:]]
    if command.startswith("fingerprints ."):
        dash += ["--output-format", command.removeprefix("fingerprints .")]
    result = subprocess.run(python_m_pirovex(dash), capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert same_output(result.stdout, expected)
