"""The SMILES reader, seen through PyMolGraph and the graph arrays."""

import collections
import pathlib
import random

import numpy as np
import pytest

import _pirovex
from _pirovex import PyMolGraph

SINGLE, DOUBLE, TRIPLE, AROMATIC = "single", "double", "triple", "aromatic"
ORDERS = [SINGLE, DOUBLE, TRIPLE, AROMATIC]
REPOSITORY = pathlib.Path(__file__).resolve().parent.parent
SHARED_DATA = REPOSITORY.parent / "shared" / "data"

Atom = collections.namedtuple(
    "Atom", "atomic_num is_aromatic num_hs degree in_ring hybridization chirality")


def read(smiles):
    """Atoms and bonds (first, second, order) as the reader built them."""
    node_feats, edge_index, edge_feats = _pirovex.mol_to_graph_arrays(PyMolGraph.from_smiles_rdkit(smiles))
    atoms = [Atom(*(int(row[c]) for c in (0, 1, 3, 4, 5, 6, 7))) for row in node_feats]
    bonds = [(int(edge_index[0, 2 * k]), int(edge_index[1, 2 * k]), ORDERS[int(edge_feats[2 * k].argmax())])
             for k in range(edge_index.shape[1] // 2)]
    return atoms, bonds


def ingestion_error(smiles):
    with pytest.raises(ValueError) as caught:
        PyMolGraph.from_smiles_rdkit(smiles)
    message = caught.value.args[0]
    assert message.startswith("MolIngestionError: invalid SMILES: ")
    return message.removeprefix("MolIngestionError: invalid SMILES: ")


# ---- errors -------------------------------------------------------------------

@pytest.mark.parametrize("smiles, message", [
    ("", "no atoms parsed"),
    ("()", "no atoms parsed"),
    ("=", "no atoms parsed"),
    (".", "no atoms parsed"),
    (" \t/\\", "no atoms parsed"),
    (")", "unmatched ')'"),
    ("C)", "unmatched ')'"),
    ("C)C*", "unmatched ')'"),  # the leftmost fault wins
    ("CC l", "unexpected character 'l' at position 3"),
    ("H", "unexpected character 'H' at position 0"),
    ("C*", "unexpected character '*' at position 1"),
    ("Cé", "unexpected character 'é' at position 1"),
    ("[é]C§", "unexpected character '§' at position 4"),  # positions count characters, not bytes
    ("C\n", "unexpected character '\n' at position 1"),
    ("C]", "unexpected character ']' at position 1"),
    ("[C]@", "unexpected character '@' at position 3"),
    ("C1*", "unexpected character '*' at position 2"),  # character faults before end checks
    ("C%1", "bad '%' at pos 1"),
    ("C%1a", "bad '%' at pos 1"),
    ("C%", "bad '%' at pos 1"),
    ("[é]C%1", "bad '%' at pos 4"),
    ("[", "unclosed '['"),
    ("[C", "unclosed '['"),
    ("C[C", "unclosed '['"),
    ("C1", "unclosed ring bond(s): [1]"),
    ("1CC1", "unclosed ring bond(s): [1]"),
    ("C%42CC", "unclosed ring bond(s): [42]"),
])
def test_ingestion_errors(smiles, message):
    assert ingestion_error(smiles) == message


def test_several_open_ring_numbers_are_all_listed():
    message = ingestion_error("C1CC2C%17")
    assert message.startswith("unclosed ring bond(s): [") and message.endswith("]")
    assert sorted(int(n) for n in message[len("unclosed ring bond(s): ["):-1].split(", ")) == [1, 2, 17]


# ---- worked graphs ------------------------------------------------------------

def atoms_of(*rows):
    return [Atom(*row) for row in rows]


@pytest.mark.parametrize("smiles, atoms, bonds", [
    ("CCO", atoms_of((6, 0, 3, 1, 0, 3, 0), (6, 0, 2, 2, 0, 3, 0), (8, 0, 1, 1, 0, 3, 0)),
     [(0, 1, SINGLE), (1, 2, SINGLE)]),
    ("c1ccccc1", atoms_of(*[(6, 1, 1, 2, 1, 2, 0)] * 6),
     [(0, 1, AROMATIC), (1, 2, AROMATIC), (2, 3, AROMATIC), (3, 4, AROMATIC), (4, 5, AROMATIC),
      (0, 5, SINGLE)]),
    ("[NH4+]", atoms_of((0, 0, 0, 0, 0, 3, 0)), []),
    ("C(=O)O", atoms_of((6, 0, 1, 2, 0, 2, 0), (8, 0, 0, 1, 0, 2, 0), (8, 0, 1, 1, 0, 3, 0)),
     [(0, 1, DOUBLE), (0, 2, SINGLE)]),
    ("C#N", atoms_of((6, 0, 1, 1, 0, 1, 0), (7, 0, 0, 1, 0, 1, 0)), [(0, 1, TRIPLE)]),
    ("C=C=C", atoms_of((6, 0, 2, 1, 0, 2, 0), (6, 0, 0, 2, 0, 2, 0), (6, 0, 2, 1, 0, 2, 0)),
     [(0, 1, DOUBLE), (1, 2, DOUBLE)]),
    ("C:C", atoms_of(*[(6, 0, 3, 1, 0, 3, 0)] * 2), [(0, 1, AROMATIC)]),
    ("c", atoms_of((6, 1, 4, 0, 0, 2, 0)), []),
    ("[H]", atoms_of((1, 0, 1, 0, 0, 3, 0)), []),
    ("[H][H]", atoms_of(*[(1, 0, 0, 1, 0, 3, 0)] * 2), [(0, 1, SINGLE)]),
    ("c1ccncc1", atoms_of(*[(6, 1, 1, 2, 1, 2, 0)] * 3, (7, 1, 0, 2, 1, 2, 0), *[(6, 1, 1, 2, 1, 2, 0)] * 2),
     [(0, 1, AROMATIC), (1, 2, AROMATIC), (2, 3, AROMATIC), (3, 4, AROMATIC), (4, 5, AROMATIC),
      (0, 5, SINGLE)]),
    ("[Na+].[Cl-]", atoms_of((11, 0, 0, 1, 0, 3, 0), (17, 0, 0, 1, 0, 3, 0)), [(0, 1, SINGLE)]),
    ("C1CC1C", atoms_of((6, 0, 2, 2, 1, 3, 0), (6, 0, 2, 2, 1, 3, 0), (6, 0, 1, 3, 1, 3, 0),
                        (6, 0, 3, 1, 0, 3, 0)),
     [(0, 1, SINGLE), (1, 2, SINGLE), (0, 2, SINGLE), (2, 3, SINGLE)]),
    ("C1C1", atoms_of(*[(6, 0, 2, 2, 1, 3, 0)] * 2), [(0, 1, SINGLE), (0, 1, SINGLE)]),
    ("C11", atoms_of((6, 0, 3, 1, 0, 3, 0)), [(0, 0, SINGLE)]),
    ("CC11", atoms_of((6, 0, 3, 1, 0, 3, 0), (6, 0, 2, 2, 1, 3, 0)), [(0, 1, SINGLE), (1, 1, SINGLE)]),
    ("[13C@H]C[C@@]N[@]", atoms_of((6, 0, 3, 1, 0, 3, 1), (6, 0, 2, 2, 0, 3, 0), (6, 0, 2, 2, 0, 3, 2),
                                   (7, 0, 1, 2, 0, 3, 0), (0, 0, 0, 1, 0, 3, 1)),
     [(0, 1, SINGLE), (1, 2, SINGLE), (2, 3, SINGLE), (3, 4, SINGLE)]),
])
def test_worked_graphs(smiles, atoms, bonds):
    assert read(smiles) == (atoms, bonds)


# ---- scanner rules --------------------------------------------------------------

@pytest.mark.parametrize("smiles, elements, bonds", [
    ("C(C", [6, 6], [(0, 1, SINGLE)]),
    ("CCl", [6, 17], [(0, 1, SINGLE)]),
    ("Br", [35], []),
    ("BC", [5, 6], [(0, 1, SINGLE)]),
    ("NOPSFI", [7, 8, 15, 16, 9, 53], [(i, i + 1, SINGLE) for i in range(5)]),
    ("bcnops", [5, 6, 7, 8, 15, 16], [(i, i + 1, AROMATIC) for i in range(5)]),
    ("C C", [6, 6], [(0, 1, SINGLE)]),
    ("CC=", [6, 6], [(0, 1, SINGLE)]),
    ("=CC", [6, 6], [(0, 1, DOUBLE)]),
    ("C=#C", [6, 6], [(0, 1, TRIPLE)]),
    ("Cc", [6, 6], [(0, 1, AROMATIC)]),
    ("cC", [6, 6], [(0, 1, SINGLE)]),
    ("c-c", [6, 6], [(0, 1, SINGLE)]),
    ("C.C", [6, 6], [(0, 1, SINGLE)]),
    ("C/C=C\\C", [6, 6, 6, 6], [(0, 1, SINGLE), (1, 2, DOUBLE), (2, 3, SINGLE)]),
    ("C(=O)O", [6, 8, 8], [(0, 1, DOUBLE), (0, 2, SINGLE)]),
    ("C(C=)C", [6, 6, 6], [(0, 1, SINGLE), (0, 2, DOUBLE)]),
    ("CC(C)(C)C", [6] * 5, [(0, 1, SINGLE), (1, 2, SINGLE), (1, 3, SINGLE), (1, 4, SINGLE)]),
    ("(C)C", [6, 6], []),  # "(" saves "no atom yet" and ")" restores it
    ("C((C)C)C", [6] * 4, [(0, 1, SINGLE), (0, 2, SINGLE), (0, 3, SINGLE)]),
    ("c[nH]c", [6, 0, 6], [(0, 1, AROMATIC), (1, 2, AROMATIC)]),
    ("C[Na]c", [6, 11, 6], [(0, 1, SINGLE), (1, 2, AROMATIC)]),
])
def test_chains_branches_and_bond_symbols(smiles, elements, bonds):
    atoms, read_bonds = read(smiles)
    assert [atom.atomic_num for atom in atoms] == elements
    assert read_bonds == bonds


@pytest.mark.parametrize("smiles, bonds", [
    ("C1CC1", [(0, 1, SINGLE), (1, 2, SINGLE), (0, 2, SINGLE)]),
    ("C=1CCC1", [(0, 1, SINGLE), (1, 2, SINGLE), (2, 3, SINGLE), (0, 3, SINGLE)]),
    ("C1CCC=1", [(0, 1, SINGLE), (1, 2, SINGLE), (2, 3, SINGLE), (0, 3, DOUBLE)]),
    ("C%10CC%10", [(0, 1, SINGLE), (1, 2, SINGLE), (0, 2, SINGLE)]),
    ("C%05CC5", [(0, 1, SINGLE), (1, 2, SINGLE), (0, 2, SINGLE)]),
    ("C%123CC3%12", [(0, 1, SINGLE), (1, 2, SINGLE), (0, 2, SINGLE), (0, 2, SINGLE)]),
    ("C1CC1C1CC1", [(0, 1, SINGLE), (1, 2, SINGLE), (0, 2, SINGLE), (2, 3, SINGLE), (3, 4, SINGLE),
                    (4, 5, SINGLE), (3, 5, SINGLE)]),
    ("C1.C1", [(0, 1, SINGLE), (0, 1, SINGLE)]),
    ("c1ccc1", [(0, 1, AROMATIC), (1, 2, AROMATIC), (2, 3, AROMATIC), (0, 3, SINGLE)]),
    ("c:1ccc1", [(0, 1, AROMATIC), (1, 2, AROMATIC), (2, 3, AROMATIC), (0, 3, SINGLE)]),
    ("C1CC:1", [(0, 1, SINGLE), (1, 2, SINGLE), (0, 2, AROMATIC)]),
    ("C(1)C1", [(0, 1, SINGLE), (0, 1, SINGLE)]),
    ("0C=C", [(0, 1, DOUBLE)]),  # a ring digit before any atom is ignored
    ("=1C", []),
])
def test_ring_closures(smiles, bonds):
    assert read(smiles)[1] == bonds


@pytest.mark.parametrize("smiles, atomic_num, is_aromatic, chirality", [
    ("[Na+]", 11, 0, 0),
    ("[Cl-]", 17, 0, 0),
    ("[Fe+2]", 26, 0, 0),
    ("[K]", 19, 0, 0),
    ("[2H]", 1, 0, 0),
    ("[13C@H]", 6, 0, 1),
    ("[C@@H]", 6, 0, 2),
    ("[C@@@H]", 6, 0, 2),
    ("[@]", 0, 0, 1),
    ("[NH4+]", 0, 0, 0),
    ("[OH-]", 0, 0, 0),
    ("[CH4]", 0, 0, 0),
    ("[nH]", 0, 1, 0),
    ("[se]", 0, 1, 0),
    ("[U]", 0, 0, 0),
    ("[*]", 0, 0, 0),
    ("[]", 0, 0, 0),
    ("[CL]", 17, 0, 0),
    ("[cl]", 17, 1, 0),
    ("[xE]", 54, 1, 0),
    ("[C]", 6, 0, 0),
    ("[C@]", 6, 0, 1),
    ("[C+@]", 6, 0, 0),  # the mark must follow the symbol directly
    ("[12]", 0, 0, 0),
    ("[\u212a]", 19, 0, 0),  # KELVIN SIGN lower-cases to "k"
    ("[\u212ar]", 36, 0, 0),
    ("[é]", 0, 1, 0),
    ("[É]", 0, 0, 0),
    ("[\u00aa]", 0, 1, 0),  # FEMININE ORDINAL INDICATOR: a lower-case letter
    ("[\u2170]", 0, 1, 0),  # SMALL ROMAN NUMERAL ONE: lower-case, alphabetic
    ("[C\u2160]", 0, 0, 0),  # ROMAN NUMERAL ONE is alphabetic, so it joins the symbol
    ("[Ne\u0345]", 0, 0, 0),  # an alphabetic combining mark joins the symbol too
    ("[Ne\u0301]", 10, 0, 0),  # a non-alphabetic mark ends it
    ("[C\u0130]", 0, 0, 0),  # İ lower-cases to two characters, not an element
    ("[Na\U0001d400]", 0, 0, 0),  # a letter outside the BMP
])
def test_bracket_atoms(smiles, atomic_num, is_aromatic, chirality):
    (atom,), _ = read(smiles)
    assert (atom.atomic_num, atom.is_aromatic, atom.chirality) == (atomic_num, is_aromatic, chirality)


def test_bracket_charges_are_never_read():
    node_feats = _pirovex.mol_to_graph_arrays(PyMolGraph.from_smiles_rdkit("[O-]C[N+](=O)[Fe+3]"))[0]
    assert not node_feats[:, 2].any()


# ---- ring membership: the per-bond search, written plainly ------------------------

def ring_atoms_by_search(atom_count, bonds):
    """For each bond (a, b): a breadth-first search from a that may use every
    bond except this one; when it meets b, both ends are ring atoms."""
    incident = [[] for _ in range(atom_count)]
    for k, (a, b) in enumerate(bonds):
        incident[a].append((k, b))
        if a != b:
            incident[b].append((k, a))
    ring = set()
    for excluded, (a, b) in enumerate(bonds):
        visited, queue, found = {a}, collections.deque([a]), False
        while queue and not found:
            u = queue.popleft()
            for k, w in incident[u]:
                if k == excluded:
                    continue
                if w == b:
                    found = True
                    break
                if w not in visited:
                    visited.add(w)
                    queue.append(w)
        if found:
            ring.update((a, b))
    return ring


def check_ring_membership(smiles):
    node_feats, edge_index, _ = _pirovex.mol_to_graph_arrays(PyMolGraph.from_smiles_rdkit(smiles))
    bonds = list(zip(edge_index[0, ::2].tolist(), edge_index[1, ::2].tolist()))
    expected = ring_atoms_by_search(len(node_feats), bonds)
    assert set(np.flatnonzero(node_feats[:, 5]).tolist()) == expected, smiles


def random_smiles(rng):
    tokens = ["C", "C", "c", "N", "O", "[Na]", "(", ")", "1", "1", "2", "3", "%11", "=", ".", "-"]
    return "".join(rng.choice(tokens) for _ in range(rng.randint(1, 30)))


def test_ring_membership_equals_the_per_bond_search_on_generated_molecules():
    rng = random.Random(20261218)
    checked = 0
    for _ in range(20000):
        smiles = random_smiles(rng)
        try:
            PyMolGraph.from_smiles_rdkit(smiles)
        except ValueError:
            continue
        check_ring_membership(smiles)
        checked += 1
    assert checked > 2000  # the generator must keep producing parsable molecules


@pytest.mark.parametrize("smiles", [
    "C11", "CC11", "C11C", "C1122", "C11C11", "C1C1", "C1C1C", "C12C12", "C1CC1C11", "(C)C", "C1.C1",
    "C1CCCCC1C1CCCCC1", "C12CCC1CC2", "C1CC(C1)C11",
])
def test_ring_membership_on_special_graphs(smiles):
    check_ring_membership(smiles)


def real_smiles():
    files = [REPOSITORY / "data" / "nci_sample.smi", SHARED_DATA / "parser_cases.smi",
             SHARED_DATA / "moleculenet_hiv.smi"]
    texts = []
    for path in files:
        if path.exists():
            texts.extend(path.read_text(encoding="utf-8").splitlines()[:1500])
    return texts


def test_ring_membership_equals_the_per_bond_search_on_real_molecules():
    checked = 0
    for smiles in real_smiles():
        try:
            molecule = PyMolGraph.from_smiles_rdkit(smiles)
        except ValueError:
            continue
        if molecule.num_bonds() <= 400:
            check_ring_membership(smiles)
            checked += 1
    assert checked > 1000


# ---- size --------------------------------------------------------------------------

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
