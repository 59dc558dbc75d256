"""Screening report over a SMILES file: parse, fingerprint, search, describe.

Usage: python scripts/screening_report.py FILE.smi [FILE.smi ...]

One SMILES per line (text after the first space or tab is taken as a name
and ignored). Prints what parsed and what did not, atom and bond counts, the
graph arrays of one molecule, then fingerprints the set, puts the molecules
that parse into a fingerprint index and lists the closest neighbours of a few
well-known drugs with their descriptors.
"""

import collections
import re
import sys
import time

import numpy as np

import pirovex

WELL_KNOWN_DRUGS = {
    "aspirin": "CC(=O)OC1=CC=CC=C1C(=O)O",
    "paracetamol": "CC(=O)NC1=CC=C(C=C1)O",
    "ibuprofen": "CC(C)CC1=CC=C(C=C1)C(C)C(=O)O",
    "caffeine": "CN1C=NC2=C1C(=O)N(C(=O)N2C)C",
    "nicotine": "CN1CCCC1C2=CN=CC=C2",
    "morphine": "CN1CCC23C4C1CC5=C2C(=C(C=C5)O)OC3C(C=C4)O",
}
NEIGHBOURS_SHOWN = 3
FAILURES_SHOWN = 8


def read_smiles(paths):
    entries = []  # (file, line number, smiles)
    for path in paths:
        with open(path, encoding="utf-8") as handle:
            for number, line in enumerate(handle, start=1):
                smiles = re.split(r"[ \t]", line.rstrip("\r\n"), maxsplit=1)[0]
                if smiles:
                    entries.append((path, number, smiles))
    return entries


def timed(action):
    start = time.perf_counter()
    result = action()
    return result, time.perf_counter() - start


def rate(count, seconds, unit):
    return f"{count / seconds:,.0f} {unit}/s" if seconds > 0 else "-"


def summary(values):
    values = np.asarray(values)
    return (f"min {values.min()}, median {np.median(values):g}, "
            f"mean {values.mean():.1f}, max {values.max()}")


def report_parsing(entries):
    molecules, failures = [], []
    for entry in entries:
        try:
            molecules.append((entry, pirovex.PyMolGraph.from_smiles_rdkit(entry[2])))
        except ValueError as error:
            failures.append((entry, str(error).removeprefix("MolIngestionError: invalid SMILES: ")))
    total = len(entries)
    print(f"SMILES read: {total:,}")
    print(f"  parsed:    {len(molecules):,} ({100 * len(molecules) / max(total, 1):.1f} %)")
    print(f"  failed:    {len(failures):,}")
    if failures:
        reasons = collections.Counter(re.sub(r" at (pos|position) \d+", "", message)
                                      for _, message in failures)
        print("  why they failed (invalid SMILES: ...):")
        for reason, count in reasons.most_common():
            print(f"    {count:6,}  {reason}")
        print(f"  first {min(FAILURES_SHOWN, len(failures))} failures:")
        for (path, number, smiles), message in failures[:FAILURES_SHOWN]:
            print(f"    {path}:{number}: {smiles[:60]}")
            print(f"        {message}")
    if molecules:
        atoms = [molecule.num_atoms() for _, molecule in molecules]
        bonds = [molecule.num_bonds() for _, molecule in molecules]
        print(f"  atoms per molecule: {summary(atoms)}")
        print(f"  bonds per molecule: {summary(bonds)}")
        largest = max(range(len(molecules)), key=atoms.__getitem__)
        (path, number, smiles), _ = molecules[largest]
        print(f"  largest: {path}:{number} with {atoms[largest]} atoms")
    return molecules


def report_graph_arrays(entry, molecule):
    path, number, smiles = entry
    node_feats, edge_index, edge_feats = pirovex.mol_to_graph_arrays(molecule)
    print(f"\nGraph arrays of {path}:{number}  {smiles}")
    columns = ["atomic_num", "aromatic", "charge", "num_hs", "degree",
               "in_ring", "hybrid", "chiral", "mass_norm"]
    print("  node_feats", node_feats.shape, node_feats.dtype)
    print("      atom " + " ".join(f"{name:>10}" for name in columns))
    for index, row in enumerate(node_feats):
        print(f"    {index:6} " + " ".join(f"{value:10.4g}" for value in row))
    print("  edge_index", edge_index.shape, edge_index.dtype)
    for row in edge_index:
        print("    " + " ".join(f"{value:3}" for value in row))
    kinds = np.array(["single", "double", "triple", "aromatic"])
    print("  edge_feats", edge_feats.shape, edge_feats.dtype, "(bond kind of each entry):")
    print("    " + " ".join(kinds[edge_feats.argmax(axis=1)]))


def report_search(entries):
    smiles = [entry[2] for entry in entries]
    # Start the worker pool and load NumPy's API first, so the timings are of the work.
    pirovex.calc_descriptors_batch(["C", "CC"])
    valid, validity_seconds = timed(lambda: pirovex.valid_smiles(smiles, reading="faithful"))
    fingerprints, fingerprint_seconds = timed(lambda: pirovex.morgan(smiles))
    weights = pirovex.molecular_weight(smiles)
    descriptors, descriptor_seconds = timed(lambda: pirovex.calc_descriptors_batch(smiles))
    # Only the molecules that parse go into the index; a row of it is a position in `library`.
    library = np.flatnonzero(valid)
    index, index_seconds = timed(lambda: pirovex.FingerprintIndex(fingerprints[library]))
    names = list(WELL_KNOWN_DRUGS)
    queries = pirovex.morgan(list(WELL_KNOWN_DRUGS.values()))
    query_weights = pirovex.molecular_weight(list(WELL_KNOWN_DRUGS.values()))
    query_descriptors = pirovex.calc_descriptors_batch(list(WELL_KNOWN_DRUGS.values()))
    (neighbours, scores), search_seconds = timed(lambda: index.top_k(queries, k=NEIGHBOURS_SHOWN))

    print(f"\nFaithful reading:   {int(valid.sum()):,} of {len(smiles):,} read in "
          f"{validity_seconds * 1e3:.1f} ms ({rate(len(smiles), validity_seconds, 'texts')})")
    print(f"Fingerprints:       {fingerprints.shape[0]:,} x {fingerprints.shape[1]} bits in "
          f"{fingerprint_seconds * 1e3:.1f} ms ({rate(len(smiles), fingerprint_seconds, 'molecules')})")
    print(f"Descriptors:        {descriptors.shape[0]:,} x 3 in {descriptor_seconds * 1e3:.1f} ms "
          f"({rate(len(smiles), descriptor_seconds, 'molecules')})")
    print(f"Fingerprint index:  {len(index):,} molecules in {index_seconds * 1e3:.1f} ms")
    print(f"Top-{NEIGHBOURS_SHOWN} search:      {len(names)} queries x {len(index):,} in "
          f"{search_seconds * 1e3:.1f} ms ({rate(len(names) * len(index), search_seconds, 'pairs')})")
    print("\nClosest neighbours (Tanimoto on Morgan radius 2, RDKit's bits; MW with every hydrogen; "
          "LogP the module's simple sum)")
    for row, name in enumerate(names):
        mw = query_weights[row]
        _, logp, heavy = query_descriptors[row]
        print(f"  {name:12} {WELL_KNOWN_DRUGS[name]}")
        print(f"  {'':12} MW {mw:.2f}  LogP {logp:.2f}  atoms {heavy:.0f}")
        for rank, (hit, score) in enumerate(zip(neighbours[row], scores[row]), 1):
            path, number, text = entries[library[hit]]
            mw = weights[library[hit]]
            _, logp, heavy = descriptors[library[hit]]
            print(f"    {rank}. {score:.3f}  {path}:{number}  {text[:60]}")
            print(f"       MW {mw:.2f}  LogP {logp:.2f}  atoms {heavy:.0f}")


def main(paths):
    if not paths:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    entries, read_seconds = timed(lambda: read_smiles(paths))
    print(f"Screening report for {', '.join(paths)} (read in {read_seconds * 1e3:.1f} ms)\n")
    molecules, parse_seconds = timed(lambda: report_parsing(entries))
    print(f"  parsed one by one with PyMolGraph in {parse_seconds * 1e3:.1f} ms")
    if molecules:
        report_graph_arrays(*molecules[0])
        report_search(entries)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
