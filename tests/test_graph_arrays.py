"""mol_to_graph_arrays: the three arrays, their layout and their ownership."""

import numpy as np
import pytest

import _pirovex
from _pirovex import PyMolGraph


def arrays(smiles):
    return _pirovex.mol_to_graph_arrays(PyMolGraph.from_smiles_rdkit(smiles))


def test_shapes_and_dtypes_of_a_single_atom():
    node_feats, edge_index, edge_feats = arrays("C")
    assert (node_feats.shape, node_feats.dtype) == ((1, 9), np.float32)
    assert (edge_index.shape, edge_index.dtype) == ((2, 0), np.int64)
    assert (edge_feats.shape, edge_feats.dtype) == ((0, 4), np.float32)
    assert node_feats.tolist() == [[6, 0, 0, 4, 0, 0, 3, 0, np.float32(12.011) / np.float32(100)]]


@pytest.mark.parametrize("smiles, edge_index", [
    ("CC", [[0, 1], [1, 0]]),
    ("CCO", [[0, 1, 1, 2], [1, 0, 2, 1]]),
    ("C1CC1", [[0, 1, 1, 2, 0, 2], [1, 0, 2, 1, 2, 0]]),
    ("C11", [[0, 0], [0, 0]]),
])
def test_both_directions_stand_side_by_side(smiles, edge_index):
    assert arrays(smiles)[1].tolist() == edge_index


@pytest.mark.parametrize("smiles, one_hot", [
    ("CC", [1, 0, 0, 0]),
    ("C=C", [0, 1, 0, 0]),
    ("C#C", [0, 0, 1, 0]),
    ("cc", [0, 0, 0, 1]),
    ("C:C", [0, 0, 0, 1]),
])
def test_edge_feats_one_hot(smiles, one_hot):
    assert arrays(smiles)[2].tolist() == [one_hot, one_hot]


def mass_norm(mass):
    return np.float32(mass) / np.float32(100)


@pytest.mark.parametrize("smiles, atomic_num, expected", [
    ("[NH4+]", 0, np.float32(0)),
    ("[Na]", 11, mass_norm(11)),
    ("[Si]", 14, mass_norm(28.085)),
    ("I", 53, mass_norm(126.9)),
    ("[H]", 1, mass_norm(1.008)),
    ("[Xe]", 54, mass_norm(54)),
    ("[Fe+2]", 26, mass_norm(26)),
])
def test_mass_norm_column(smiles, atomic_num, expected):
    row = arrays(smiles)[0][0]
    assert row[0] == atomic_num
    assert row[8].tobytes() == expected.tobytes()  # float32 quotient, bit for bit


def test_node_columns_copy_the_atom_fields():
    node_feats = arrays("c1cc[nH]c1[C@@H](C#N)[Cl-]")[0]
    # atomic_num, is_aromatic, formal_charge, num_hs, degree, in_ring, hybridization, chirality
    assert node_feats[:, :8].tolist() == [
        [6, 1, 0, 1, 2, 1, 2, 0],
        [6, 1, 0, 1, 2, 1, 2, 0],
        [6, 1, 0, 1, 2, 1, 2, 0],
        [0, 1, 0, 0, 2, 1, 2, 0],
        [6, 1, 0, 0, 3, 1, 2, 0],
        [6, 0, 0, 1, 3, 0, 3, 2],
        [6, 0, 0, 0, 2, 0, 1, 0],
        [7, 0, 0, 0, 1, 0, 1, 0],
        [17, 0, 0, 0, 1, 0, 3, 0],
    ]
    assert not node_feats[:, 2].any()  # charges are never read


def test_array_flags_and_owners():
    results = arrays("CCO")
    owners = [array.base for array in results]
    for array in results:
        assert array.flags.c_contiguous and array.flags.writeable
        assert not array.flags.owndata
        assert type(array.base).__name__ == "PyBufferOwner"
    assert len({id(owner) for owner in owners}) == 3
    owner_type = type(owners[0])
    assert owner_type.__module__ == "builtins"
    with pytest.raises(TypeError, match="^No constructor defined for PyBufferOwner$"):
        owner_type()
    with pytest.raises(TypeError):
        type("Derived", (owner_type,), {})


def test_results_are_independent_of_the_molecule_and_each_other():
    molecule = PyMolGraph.from_smiles_rdkit("CCO")
    first = _pirovex.mol_to_graph_arrays(molecule)
    second = _pirovex.mol_to_graph_arrays(molecule)
    for a, b in zip(first, second):
        assert np.array_equal(a, b) and not np.shares_memory(a, b)
    first[0][:] = -1
    first[1][:] = -1
    assert np.array_equal(_pirovex.mol_to_graph_arrays(molecule)[0], second[0])
    del molecule
    assert second[1].tolist() == [[0, 1, 1, 2], [1, 0, 2, 1]]


def test_a_view_keeps_the_buffer_alive():
    node_feats = arrays("C" * 1000)[0]
    view = node_feats[::7, 3]
    del node_feats
    assert view.base is not None
    assert view.tolist() == [3.0] + [2.0] * (len(view) - 1)


def test_keyword_argument():
    molecule = PyMolGraph.from_smiles_rdkit("CC")
    assert _pirovex.mol_to_graph_arrays(mol=molecule)[1].tolist() == [[0, 1], [1, 0]]
