"""The SMILES reader, seen through PyMolGraph and the graph arrays.

The worked graphs, error messages and scanning rules are the tables under
tests/cases, which the kernel tests read too; here they also pass through a
Python str (so positions count its characters) and come back as the
exception. Ring membership against the plain per-bond search, on random,
special and real molecules, is a kernel test.
"""

import json
import pathlib

import pytest

import _pirovex
from _pirovex import PyMolGraph

ORDERS = ["single", "double", "triple", "aromatic"]
# What the first eight columns of node_feats hold.
NODE_COLUMNS = ["atomic_num", "is_aromatic", "formal_charge", "num_hs", "degree", "in_ring", "hybridization",
                "chirality"]
CASES = pathlib.Path(__file__).resolve().parent / "cases"


def case_table(name):
    """The atom fields and the cases of a table under tests/cases, as pytest parameters."""
    table = json.loads((CASES / name).read_text(encoding="utf-8"))
    cases = [pytest.param(case, id=repr(case["smiles"])) for case in table["cases"]]
    return table.get("atom_fields", []), cases


_, ERROR_CASES = case_table("reader_errors.json")
GRAPH_FIELDS, GRAPH_CASES = case_table("reader_graphs.json")
SCAN_FIELDS, SCAN_CASES = case_table("reader_scans.json")


def read(smiles, atom_fields):
    """Atom rows (the named fields) and bonds [first, second, order] as the reader built them."""
    node_feats, edge_index, edge_feats = _pirovex.mol_to_graph_arrays(PyMolGraph.from_smiles_rdkit(smiles))
    columns = [NODE_COLUMNS.index(field) for field in atom_fields]
    atoms = [[int(row[column]) for column in columns] for row in node_feats]
    bonds = [[int(edge_index[0, 2 * k]), int(edge_index[1, 2 * k]), ORDERS[int(edge_feats[2 * k].argmax())]]
             for k in range(edge_index.shape[1] // 2)]
    return atoms, bonds, node_feats


def ingestion_error(smiles):
    with pytest.raises(ValueError) as caught:
        PyMolGraph.from_smiles_rdkit(smiles)
    message = caught.value.args[0]
    assert message.startswith("MolIngestionError: invalid SMILES: ")
    return message.removeprefix("MolIngestionError: invalid SMILES: ")


@pytest.mark.parametrize("case", ERROR_CASES)
def test_ingestion_errors(case):
    assert ingestion_error(case["smiles"]) == case["message"]


@pytest.mark.parametrize("case", GRAPH_CASES)
def test_worked_graphs(case):
    atoms, bonds, _ = read(case["smiles"], GRAPH_FIELDS)
    assert (atoms, bonds) == (case["atoms"], case["bonds"])


@pytest.mark.parametrize("case", SCAN_CASES)
def test_chain_branch_ring_and_bracket_rules(case):
    atoms, bonds, node_feats = read(case["smiles"], SCAN_FIELDS)
    assert (atoms, bonds) == (case["atoms"], case["bonds"])
    assert not node_feats[:, NODE_COLUMNS.index("formal_charge")].any()


def test_a_million_character_chain():
    molecule = PyMolGraph.from_smiles_rdkit("C" * 1_000_000)
    assert (molecule.num_atoms(), molecule.num_bonds()) == (1_000_000, 999_999)


def test_deep_branches_and_many_ring_closures():
    depth = 100_000
    nested = PyMolGraph.from_smiles_rdkit("C(" * depth + "C" + ")" * depth)
    assert (nested.num_atoms(), nested.num_bonds()) == (depth + 1, depth)
    assert ingestion_error("C(" * depth + "C" + ")" * (depth + 1)) == "unmatched ')'"

    rings = "C1CC1" * 30_000
    node_feats = _pirovex.mol_to_graph_arrays(PyMolGraph.from_smiles_rdkit(rings))[0]
    assert node_feats.shape[0] == 90_000 and node_feats[:, 5].all()


def test_ring_membership_of_a_huge_ring_and_a_long_chain_with_rings():
    ring = "C1" + "C" * 99_998 + "C1"
    node_feats = _pirovex.mol_to_graph_arrays(PyMolGraph.from_smiles_rdkit(ring))[0]
    assert node_feats[:, 5].all()
    # A long chain whose every tenth atom carries a three-membered ring.
    unit = "CCCCC1CC1CCC"
    node_feats = _pirovex.mol_to_graph_arrays(PyMolGraph.from_smiles_rdkit(unit * 10_000))[0]
    assert node_feats[:, 5].tolist() == [0, 0, 0, 0, 1, 1, 1, 0, 0, 0] * 10_000
