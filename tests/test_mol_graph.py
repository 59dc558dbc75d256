"""PyMolGraph: construction, stored text, counts and the class's properties."""

import pickle
import weakref

import pytest

from _pirovex import PyMolGraph


@pytest.mark.parametrize("smiles, atoms, bonds", [
    (" CCO ", 3, 2),
    ("c1ccccc1", 6, 6),
    ("C11", 1, 1),
    ("C(C", 2, 1),
    ("[Na+].[Cl-]", 2, 1),
    ("C1C1", 2, 2),
])
def test_counts_and_stored_text(smiles, atoms, bonds):
    molecule = PyMolGraph.from_smiles_rdkit(smiles)
    assert (molecule.num_atoms(), molecule.num_bonds()) == (atoms, bonds)
    assert molecule.canonical_smiles() == smiles  # the given text, never regenerated


def test_stored_text_is_byte_for_byte():
    text = "[é]\tC.C/C\\C"
    assert PyMolGraph.from_smiles_rdkit(text).canonical_smiles() == text


@pytest.mark.parametrize("smiles, message", [
    ("", "no atoms parsed"),
    ("C)C", "unmatched ')'"),
    ("C1", "unclosed ring bond(s): [1]"),
])
def test_rejected_text_raises_value_error(smiles, message):
    with pytest.raises(ValueError) as caught:
        PyMolGraph.from_smiles_rdkit(smiles)
    assert caught.value.args == ("MolIngestionError: invalid SMILES: " + message,)


def test_from_smiles_rdkit_on_an_instance_makes_a_new_one():
    first = PyMolGraph.from_smiles_rdkit("CC")
    second = first.from_smiles_rdkit("O")
    assert second is not first
    assert (first.num_atoms(), second.num_atoms()) == (2, 1)
    assert first.canonical_smiles() == "CC"


def test_class_properties():
    assert PyMolGraph.__module__ == "builtins"
    assert PyMolGraph.__name__ == PyMolGraph.__qualname__ == "PyMolGraph"
    first, second = PyMolGraph.from_smiles_rdkit("CC"), PyMolGraph.from_smiles_rdkit("CC")
    assert first != second and first == first
    assert hash(first) != hash(second)
    doc = PyMolGraph.__doc__.splitlines()
    assert doc[0] == "Immutable molecule graph exposed to Python."
    assert doc[1].startswith("The ")
    assert doc[1].endswith(" is locked at construction — no mutation after `from_smiles`.")
    assert PyMolGraph.__text_signature__ is None


@pytest.mark.parametrize("name, signature", [
    ("from_smiles_rdkit", "(smiles)"),
    ("canonical_smiles", "($self)"),
    ("num_atoms", "($self)"),
    ("num_bonds", "($self)"),
])
def test_method_signatures(name, signature):
    method = getattr(PyMolGraph, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None
    assert isinstance(PyMolGraph.__dict__[name], staticmethod) == (name == "from_smiles_rdkit")


def test_no_constructor_no_subclass_no_dict():
    for make in (PyMolGraph, lambda: PyMolGraph("CC"), lambda: PyMolGraph.__new__(PyMolGraph)):
        with pytest.raises(TypeError) as caught:
            make()
        assert str(caught.value) == "No constructor defined for PyMolGraph"
    with pytest.raises(TypeError):
        type("Derived", (PyMolGraph,), {})
    molecule = PyMolGraph.from_smiles_rdkit("C")
    with pytest.raises(AttributeError):
        molecule.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(molecule)
    with pytest.raises(TypeError):
        pickle.dumps(molecule)


def test_unbound_methods_check_self():
    with pytest.raises(TypeError):
        PyMolGraph.num_atoms(5)
    with pytest.raises(TypeError):
        PyMolGraph.canonical_smiles(None)

