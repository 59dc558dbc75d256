#!/usr/bin/env python3
"""Writes tests/cases/morgan_rdkit_cases.txt: molecule records as RDKit reads
them, with RDKit's Morgan identifiers and molecular weight, for the Morgan
kernel's native test (tests/native/morgan_test.cpp).

The records are what the faithful reading is to produce, so the test checks
the fingerprints and the weight apart from the reading. The molecules come
from the BSD-3-Clause and MIT files of the shared data folder: every labelled
isotope, charged atom, metal and stereo element among them is over-represented
on purpose. Needs RDKit (pip install rdkit); the output depends on nothing
else, the choice of molecules being seeded.
"""

import argparse
import collections
import pathlib
import random
import sys

from rdkit import Chem, RDLogger, rdBase
from rdkit.Chem import Descriptors
from rdkit.Chem import rdFingerprintGenerator as generators

SOURCES = {
    # file: (licence, molecules taken)
    "rdkit_data_misc.smi": ("BSD-3-Clause (RDKit Data, Debian rdkit-data)", 60),
    "nci_5k.smi": ("BSD-3-Clause (RDKit Data, Debian rdkit-data)", 30),
    "moleculenet_clintox.smi": ("MIT (MoleculeNet collection)", 30),
    "moleculenet_sider.smi": ("MIT (MoleculeNet collection)", 30),
}
# Bond types of the record; molecules with any other are left out.
RECORD_BOND_TYPES = {1, 2, 3, 4, 12, 17}
UNUSUAL = ("[2H", "[3H", "[13C", "[14C", "[15N", "[18F", "[125I", "[131I", "+", "-]", "@", "/", "\\",
           "Fe", "Co", "Pt", "Cu", "Zn", "Ni", "Mn", "Gd", "Tc", "Na", "K", "Li", "Mg", "Ca", "Se", "Si", "B")

GENERATORS = {
    "ecfp4": generators.GetMorganGenerator(radius=4),
    "fcfp2": generators.GetMorganGenerator(radius=2, atomInvariantsGenerator=generators.GetMorganFeatureAtomInvGen()),
}

FORMAT = """\
# Molecule records as RDKit {version} reads them, with its Morgan identifiers
# and MolWt. Written by tools/generate_morgan_cases.py; do not edit.
# Molecules from the shared data folder: {sources}.
#
# Per molecule, one line each:
#   mol SMILES
#   atoms Z,isotope,charge,hydrogens,radicals,aromatic,in_ring ...
#   bonds begin,end,type,in_ring ...
#   centres atom,n0,n1,n2,n3,winding ...   (n = -1: the hydrogen that is no atom; winding 1 = @@)
#   stereo bond,begin_neighbour,end_neighbour,trans ...
#   ecfp4 / fcfp2 id:layer:count ...  (unfolded identifiers of GetMorganGenerator, radius 4 / radius 2
#                                     with GetMorganFeatureAtomInvGen; those of radius r are the ones
#                                     of layers up to r)
#   weight MolWt
"""


def record_lines(molecule):
    atoms = " ".join(
        f"{a.GetAtomicNum()},{a.GetIsotope()},{a.GetFormalCharge()},{a.GetTotalNumHs()},"
        f"{a.GetNumRadicalElectrons()},{int(a.GetIsAromatic())},{int(a.IsInRing())}"
        for a in molecule.GetAtoms())
    bonds = " ".join(
        f"{b.GetBeginAtomIdx()},{b.GetEndAtomIdx()},{int(b.GetBondType())},{int(b.IsInRing())}"
        for b in molecule.GetBonds())
    centres = []
    for atom in molecule.GetAtoms():
        tag = atom.GetChiralTag()
        if tag not in (Chem.ChiralType.CHI_TETRAHEDRAL_CW, Chem.ChiralType.CHI_TETRAHEDRAL_CCW):
            continue
        # RDKit's tag is relative to the order of the atom's bonds; its
        # hydrogen may stand last (moving it from first to last is an even
        # permutation of four).
        neighbours = [bond.GetOtherAtomIdx(atom.GetIdx()) for bond in atom.GetBonds()]
        if len(neighbours) == 3:
            neighbours.append(-1)
        if len(neighbours) == 4:
            clockwise = int(tag == Chem.ChiralType.CHI_TETRAHEDRAL_CW)
            centres.append(f"{atom.GetIdx()}," + ",".join(map(str, neighbours)) + f",{clockwise}")
    stereo = []
    for bond in molecule.GetBonds():
        # E and Z are relative to the stereo atoms, which are the highest-ranked neighbours.
        kind = bond.GetStereo()
        if kind in (Chem.BondStereo.STEREOE, Chem.BondStereo.STEREOTRANS):
            trans = 1
        elif kind in (Chem.BondStereo.STEREOZ, Chem.BondStereo.STEREOCIS):
            trans = 0
        else:
            continue
        first, second = bond.GetStereoAtoms()
        stereo.append(f"{bond.GetIdx()},{first},{second},{trans}")
    return [f"atoms {atoms}", f"bonds {bonds}", f"centres {' '.join(centres)}", f"stereo {' '.join(stereo)}"]


def chosen_molecules(data, random_source):
    for name, (_, count) in SOURCES.items():
        texts = (data / name).read_text().split("\n")
        readable = []
        for text in texts:
            molecule = Chem.MolFromSmiles(text) if text else None
            if molecule is None or molecule.GetNumAtoms() > 36:
                continue
            if any(int(b.GetBondType()) not in RECORD_BOND_TYPES for b in molecule.GetBonds()):
                continue
            readable.append((text, molecule))
        unusual = [item for item in readable if any(mark in item[0] for mark in UNUSUAL)]
        plain = [item for item in readable if not any(mark in item[0] for mark in UNUSUAL)]
        taken = random_source.sample(unusual, min(len(unusual), count // 2))
        taken += random_source.sample(plain, count - len(taken))
        yield from taken


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = pathlib.Path(__file__).resolve().parent.parent
    parser.add_argument("--data", type=pathlib.Path, default=root.parent / "shared" / "data")
    parser.add_argument("--output", type=pathlib.Path, default=root / "tests" / "cases" / "morgan_rdkit_cases.txt")
    arguments = parser.parse_args()
    RDLogger.DisableLog("rdApp.*")
    sources = "; ".join(f"{name} ({licence})" for name, (licence, _) in SOURCES.items())
    lines = FORMAT.format(version=rdBase.rdkitVersion, sources=sources).splitlines()
    for text, molecule in chosen_molecules(arguments.data, random.Random(20261219)):
        lines.append(f"mol {text}")
        lines += record_lines(molecule)
        for key, generator in GENERATORS.items():
            output = generators.AdditionalOutput()
            output.AllocateBitInfoMap()
            generator.GetSparseCountFingerprint(molecule, additionalOutput=output)
            counts = collections.Counter(
                (identifier, layer) for identifier, environments in output.GetBitInfoMap().items()
                for _, layer in environments)
            lines.append(key + " " + " ".join(f"{i}:{layer}:{c}" for (i, layer), c in sorted(counts.items())))
        lines.append(f"weight {Descriptors.MolWt(molecule)!r}")
    arguments.output.write_text("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
