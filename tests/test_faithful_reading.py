"""What the Python layer adds to the faithful reading: the `reading` keyword
of valid_smiles and the per-text answers of _read_faithfully, whose error
messages name the byte position. The chemistry itself is tested natively."""

import numpy as np
import pytest

import pirovex
from pirovex._native import _read_faithfully

# Texts the documented reader accepts and the faithful one does not, beside
# ones both accept.
TEXTS = ["CCO", "c1cccc1", "CN(C)(C)C", "c1ccnc1", "C((C))O", "c1ccccc1", "CC(C)(C)(C)[Fe]"]
FAITHFUL = [True, False, False, False, False, True, True]


def test_the_reading_keyword_chooses_the_reader():
    documented = pirovex.valid_smiles(TEXTS)
    assert documented.dtype == np.bool_
    assert np.array_equal(pirovex.valid_smiles(TEXTS, reading="documented"), documented)
    assert documented.tolist() == [True] * len(TEXTS)
    assert pirovex.valid_smiles(TEXTS, reading="faithful").tolist() == FAITHFUL
    assert pirovex.valid_smiles(TEXTS, "faithful").tolist() == FAITHFUL


@pytest.mark.parametrize(
    ("reading", "error"),
    [("Faithful", ValueError), ("", ValueError), (b"faithful", TypeError), (None, TypeError)],
)
def test_an_unknown_reading_is_refused(reading, error):
    with pytest.raises(error, match="reading"):
        pirovex.valid_smiles(TEXTS, reading=reading)


def test_read_faithfully_gives_atoms_or_the_error_with_its_position():
    methane, pyridine, failure = _read_faithfully(["[H]C([H])([H])[H]", "c1ccncc1", "CC(=O)C((C))O"])
    numbers, aromatic, hydrogens = methane
    assert numbers.tolist() == [6] and hydrogens.tolist() == [4] and not aromatic.any()
    numbers, aromatic, hydrogens = pyridine
    assert numbers.dtype == np.uint8 and aromatic.dtype == np.bool_ and hydrogens.dtype == np.uint8
    assert numbers.tolist() == [6, 6, 6, 7, 6, 6]
    assert aromatic.all()
    assert hydrogens.tolist() == [1, 1, 1, 0, 1, 1]
    assert failure == "a branch cannot open a branch at position 8"


@pytest.mark.parametrize(
    ("smiles", "message"),
    [("CC\u00e9", "unexpected byte 0xC3 at position 2"), ("C C", "unexpected character ' ' at position 1")],
)
def test_an_unexpected_character_is_named_in_valid_text(smiles, message):
    assert _read_faithfully([smiles]) == [message]


def test_hydrogens_kept_as_atoms_count_on_their_neighbour():
    (numbers, _, hydrogens), = _read_faithfully(["[2H]C([2H])([2H])[2H]"])
    assert numbers.tolist() == [1, 6, 1, 1, 1]
    assert hydrogens.tolist() == [0, 4, 0, 0, 0]
