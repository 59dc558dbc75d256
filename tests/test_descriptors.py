"""calc_descriptors_batch: per-element float32 sums, atom counts and batch handling."""

import numpy as np
import pytest

import _pirovex

MASS = {1: 1.008, 5: 10.81, 6: 12.011, 7: 14.007, 8: 15.999, 9: 18.998, 15: 30.974,
        16: 32.06, 17: 35.45, 35: 79.904, 53: 126.9}
LOGP = {6: 0.35, 7: -1.03, 8: -0.74, 9: 0.14, 16: 0.03, 17: 0.6, 35: 0.88}


def float32_sum(values):
    """Single-precision running sum in the given order."""
    total = np.float32(0.0)
    for value in values:
        total = np.float32(total + np.float32(value))
    return total


def expected_row(atomic_numbers):
    """The row for a molecule whose atoms, in index order, have these atomic numbers."""
    masses = [MASS.get(number, np.float32(2 * number)) for number in atomic_numbers]
    contributions = [LOGP.get(number, 0.0) for number in atomic_numbers]
    return np.array([float32_sum(masses), float32_sum(contributions), len(atomic_numbers)],
                    dtype=np.float32)


@pytest.mark.parametrize("smiles, atomic_numbers", [
    ("C", [6]),
    ("CCO", [6, 6, 8]),
    ("c1ccccc1", [6] * 6),
    ("C1=CC=CC=C1", [6] * 6),
    ("C[Si]C", [6, 14, 6]),
    ("[Na]", [11]),
    ("CI", [6, 53]),
    ("[H]", [1]),
    ("C[H]", [6, 1]),
    ("[NH4+]", [0]),
    ("NC(F)(Cl)C(Br)SP(B)I", [7, 6, 9, 17, 6, 35, 16, 15, 5, 53]),
    ("OCC", [8, 6, 6]),
    ("", []),
    ("C1CC", []),
    ("not a molecule", []),
])
def test_worked_rows(smiles, atomic_numbers):
    row = _pirovex.calc_descriptors_batch([smiles])[0]
    expected = expected_row(atomic_numbers) if atomic_numbers else np.zeros(3, np.float32)
    assert np.array_equal(row.view(np.uint32), expected.view(np.uint32)), (row, expected)


def test_literal_values():
    rows = _pirovex.calc_descriptors_batch(["C", "[Si]", "[Na]", "I", "[H]", "[NH4+]"])
    assert rows.tolist() == np.array([
        [12.011, 0.35, 1.0],
        [28.0, 0.0, 1.0],
        [22.0, 0.0, 1.0],
        [126.9, 0.0, 1.0],
        [1.008, 0.0, 1.0],
        [0.0, 0.0, 1.0],
    ], dtype=np.float32).tolist()


def test_aromatic_and_aliphatic_benzene_agree():
    rows = _pirovex.calc_descriptors_batch(["c1ccccc1", "C1=CC=CC=C1"])
    assert np.array_equal(rows[0], rows[1])
    assert rows[0, 2] == 6.0


def test_result_array_properties():
    rows = _pirovex.calc_descriptors_batch(["C", "", "CCO"])
    assert rows.shape == (3, 3)
    assert rows.dtype == np.float32
    assert rows.flags.c_contiguous and rows.flags.writeable
    assert not rows.flags.owndata
    assert type(rows.base).__name__ == "PyBufferOwner"
    assert rows[1].tolist() == [0.0, 0.0, 0.0]
    assert np.array_equal(rows[[0, 2]], _pirovex.calc_descriptors_batch(["C", "CCO"]))


def test_empty_list():
    rows = _pirovex.calc_descriptors_batch([])
    assert rows.shape == (0, 3)
    assert rows.dtype == np.float32


def test_real_molecules_against_their_atoms(nci_smiles):
    texts = nci_smiles + ["", "C1CC"]
    rows = _pirovex.calc_descriptors_batch(texts)
    assert rows.shape == (len(texts), 3)
    for smiles, row in zip(texts, rows):
        try:
            molecule = _pirovex.PyMolGraph.from_smiles_rdkit(smiles)
        except ValueError:
            assert row.tolist() == [0.0, 0.0, 0.0], smiles
            continue
        node_features, _, _ = _pirovex.mol_to_graph_arrays(molecule)
        atomic_numbers = node_features[:, 0].astype(int).tolist()
        assert row[2] == molecule.num_atoms()
        assert np.array_equal(row, expected_row(atomic_numbers)), smiles


def test_tuple_is_accepted_like_a_list(nci_smiles):
    sample = nci_smiles[:300]
    assert np.array_equal(_pirovex.calc_descriptors_batch(tuple(sample)),
                          _pirovex.calc_descriptors_batch(sample))


def test_single_string_is_refused():
    with pytest.raises(TypeError, match="^argument 'smiles_list': Can't extract `str` to "):
        _pirovex.calc_descriptors_batch("CCO")
