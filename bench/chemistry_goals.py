"""How close pirovex.morgan, pirovex.molecular_weight and the faithful reading come to RDKit.

    python bench/chemistry_goals.py [--limit N] [--workers N] [--sample N] [--library N] [--examples N]

On the distinct SMILES of ../shared/data/*.smi (the first N with --limit),
against RDKit's answers for the molecules RDKit reads, prints one table of:

1. molecules whose Morgan r2/2048 bits, counts (saturated at 255) and feature
   bits equal RDKit's; _pirovex.ecfp4_batch's bits beside them, as before;
2. molecules whose molecular_weight is within 0.01 of MolWt; column 0 of
   calc_descriptors_batch beside it;
3. groups of writings of one molecule (RDKit random and Kekulé writings, its
   canonical SMILES and the corpus texts with the same canonical SMILES) whose
   writings all get one row, for --sample molecules;
4. the mean share of RDKit's top-10 neighbours (every row scoring at least the
   10th score) found by our top-10 with FingerprintIndex, for 1000 held-out
   queries against the rest (or --library of them);
5. chiral molecules whose mirror image gets other chirality=True bits, and
   whose chirality=True bits survive random re-writing; misses that are meso
   forms (their mirror image is the same molecule) cannot differ;
6. aromatic atoms and hydrogen counts per molecule as compare_reading.py finds them.

Then a few examples of each kind of miss. Prints figures, asserts nothing.
RDKit runs in --workers processes; random writings use fixed seeds.
"""

import argparse
import collections
import hashlib
import multiprocessing
import sys
import time

import numpy as np

import _pirovex
import pirovex
from bench_morgan import cpu_name
from bench_search import DATA, HELD_OUT, K, NBITS, RADIUS, chunks, distinct, hold_out, read_smiles
from compare_reading import compare, rdkit_answers

RANDOM_WRITINGS = 3
MW_TOLERANCE = 0.01
SEED = 2026
CIP_ITERATIONS = 1_250_000  # about a second of RDKit's CIP labelling


# ---------------------------------------------------------------- RDKit's side, in worker processes

def _generators():
    from rdkit.Chem import rdFingerprintGenerator
    return {
        "bits": rdFingerprintGenerator.GetMorganGenerator(radius=RADIUS, fpSize=NBITS),
        "features": rdFingerprintGenerator.GetMorganGenerator(
            radius=RADIUS, fpSize=NBITS,
            atomInvariantsGenerator=rdFingerprintGenerator.GetMorganFeatureAtomInvGen()),
        "chiral": rdFingerprintGenerator.GetMorganGenerator(radius=RADIUS, fpSize=NBITS, includeChirality=True),
    }


def _tetrahedral(atom):
    from rdkit import Chem
    return atom.GetChiralTag() in (Chem.ChiralType.CHI_TETRAHEDRAL_CW, Chem.ChiralType.CHI_TETRAHEDRAL_CCW)


def _mirror_image(molecule):
    from rdkit import Chem
    mirror = Chem.Mol(molecule)
    for atom in mirror.GetAtoms():
        if _tetrahedral(atom):
            atom.InvertChirality()
    return mirror


def rdkit_facts(texts):
    """Per text None (RDKit refuses it) or a dict of RDKit's answers; rows packed to bytes."""
    from rdkit import Chem, RDLogger
    from rdkit.Chem import Descriptors, rdCIPLabeler
    RDLogger.DisableLog("rdApp.*")
    generators = _generators()
    facts = []
    for text in texts:
        molecule = Chem.MolFromSmiles(text)
        if molecule is None:
            facts.append(None)
            continue
        counts = np.minimum(generators["bits"].GetCountFingerprintAsNumPy(molecule), 255).astype(np.uint8)
        fact = {
            "canonical": Chem.MolToSmiles(molecule, isomericSmiles=False),
            "bits": np.packbits(generators["bits"].GetFingerprintAsNumPy(molecule).astype(np.uint8)).tobytes(),
            "counts": hashlib.sha256(counts.tobytes()).digest(),  # full count rows would be 0.8 GB
            "features": np.packbits(generators["features"].GetFingerprintAsNumPy(molecule).astype(np.uint8)).tobytes(),
            "weight": Descriptors.MolWt(molecule),
            "chiral": None,
        }
        centres = []
        # only tagged atoms can be assigned centres; this spares the slow CIP labeller most molecules
        if any(map(_tetrahedral, molecule.GetAtoms())):
            try:
                # a bounded trial run first: unbounded, the labeller runs for ever on some cages
                rdCIPLabeler.AssignCIPLabels(Chem.Mol(molecule), maxRecursiveIterations=CIP_ITERATIONS)
                centres = Chem.FindMolChiralCenters(molecule, includeUnassigned=False, useLegacyImplementation=False)
            except RuntimeError:
                fact["chiral"] = "unlabelled"
        if centres:
            mirror = _mirror_image(molecule)
            isomeric, mirrored = Chem.MolToSmiles(molecule), Chem.MolToSmiles(mirror)
            # read back: a copy keeps the stale CIP labels RDKit's chiral invariants use
            theirs = [generators["chiral"].GetFingerprintAsNumPy(m).tobytes()
                      for m in (molecule, Chem.MolFromSmiles(mirrored))]
            fact["chiral"] = {
                "isomeric": isomeric,
                "mirror": mirrored,
                "meso": Chem.CanonSmiles(mirrored) == isomeric,
                "rdkit_differs": theirs[0] != theirs[1],
                "random": list(Chem.MolToRandomSmilesVect(molecule, RANDOM_WRITINGS, randomSeed=SEED)),
            }
        facts.append(fact)
    return facts


def rdkit_writings(texts):
    """Per text: its canonical SMILES (no stereo), then its random, Kekulé and canonical writings."""
    from rdkit import Chem, RDLogger
    RDLogger.DisableLog("rdApp.*")
    result = []
    for text in texts:
        molecule = Chem.MolFromSmiles(text)
        writings = list(Chem.MolToRandomSmilesVect(molecule, RANDOM_WRITINGS, randomSeed=SEED))
        writings.append(Chem.MolToSmiles(molecule))
        kekule = Chem.Mol(molecule)
        try:
            Chem.Kekulize(kekule, clearAromaticFlags=True)
            writings.append(Chem.MolToSmiles(kekule, kekuleSmiles=True))
        except Chem.KekulizeException:
            pass
        result.append((Chem.MolToSmiles(molecule, isomericSmiles=False), writings))
    return result


def in_processes(function, items, workers):
    context = multiprocessing.get_context("spawn")
    with context.Pool(workers) as pool:
        return [answer for part in pool.map(function, chunks(items, 8 * workers)) for answer in part]


# ---------------------------------------------------------------- the table

def share(hits, total):
    return f"{hits} / {total} = {hits / total if total else float('nan'):.4f}"


class Table:
    def __init__(self):
        self.rows, self.misses = [], collections.defaultdict(list)

    def add(self, goal, what, hits, total):
        self.rows.append((goal, what, share(hits, total)))

    def add_value(self, goal, what, value):
        self.rows.append((goal, what, value))

    def miss(self, kind, example):
        self.misses[kind].append(example)

    def print(self, examples):
        width = max(len(what) for _, what, _ in self.rows)
        print(f"\n| goal | {'measure':{width}} | result |")
        print(f"|------|{'-' * (width + 2)}|--------|")
        for goal, what, value in self.rows:
            print(f"| {goal:4} | {what:{width}} | {value} |")
        for kind, cases in self.misses.items():
            print(f"\n{kind}: {len(cases)}")
            for case in cases[:examples]:
                print(f"    {case}")


def same_rows(rows):
    return bool((rows == rows[0]).all())


def goal_fingerprints(table, texts, facts):
    read = [index for index, fact in enumerate(facts) if fact is not None]
    smiles = [texts[index] for index in read]
    ours = {
        "bits": np.packbits(pirovex.morgan(smiles), axis=1),
        "counts": pirovex.morgan(smiles, counts=True),  # compared by digest
        "features": np.packbits(pirovex.morgan(smiles, features=True), axis=1),
        "ecfp4_batch": np.packbits(_pirovex.ecfp4_batch(smiles), axis=1),
    }
    labels = {"bits": "morgan bits = RDKit Morgan r2/2048", "counts": "morgan counts = RDKit counts (255 cap)",
              "features": "morgan features = RDKit FCFP r2/2048",
              "ecfp4_batch": "before: ecfp4_batch bits = RDKit Morgan r2/2048"}
    faithful = pirovex.valid_smiles(smiles, reading="faithful")
    for kind, rows in ours.items():
        key = "bits" if kind == "ecfp4_batch" else kind
        hits = 0
        for row, index, accepted in zip(rows, read, faithful):
            mine = hashlib.sha256(row.tobytes()).digest() if kind == "counts" else row.tobytes()
            if mine == facts[index][key]:
                hits += 1
            else:
                cause = "rows differ" if accepted or kind == "ecfp4_batch" else "refused by the faithful reading"
                table.miss(f"1. {labels[kind]}: {cause}", texts[index])
        table.add("1", labels[kind], hits, len(read))
    return read


def goal_weights(table, texts, facts, read):
    smiles = [texts[index] for index in read]
    theirs = np.array([facts[index]["weight"] for index in read])
    for label, ours in (("molecular_weight within 0.01 of MolWt", pirovex.molecular_weight(smiles)),
                        ("before: calc_descriptors_batch MW within 0.01", _pirovex.calc_descriptors_batch(smiles)[:, 0])):
        close = np.abs(ours - theirs) <= MW_TOLERANCE
        table.add("2", label, int(close.sum()), len(read))
        for position in np.flatnonzero(~close)[:50]:
            table.miss(f"2. {label}: miss", f"{smiles[position]}   ours {ours[position]:.4f} RDKit {theirs[position]:.4f}")


def goal_writings(table, texts, facts, read, sample, workers):
    picks = np.random.default_rng(SEED).choice(len(read), min(sample, len(read)), replace=False)
    chosen = [texts[read[position]] for position in sorted(picks)]
    corpus = collections.defaultdict(list)
    for index in read:
        corpus[facts[index]["canonical"]].append(texts[index])
    groups = {}
    for canonical, writings in in_processes(rdkit_writings, chosen, workers):
        groups[canonical] = list(dict.fromkeys(writings + corpus[canonical]))
    everything = [writing for writings in groups.values() for writing in writings]
    faithful = pirovex.valid_smiles(everything, reading="faithful")
    for label, rows in (("morgan: one row per group of writings", pirovex.morgan(everything)),
                        ("before: ecfp4_batch: one row per group", _pirovex.ecfp4_batch(everything))):
        hits, start = 0, 0
        for writings in groups.values():
            group_rows = rows[start:start + len(writings)]
            if same_rows(group_rows):
                hits += 1
            else:
                refused = [w for w, ok in zip(writings, faithful[start:start + len(writings)]) if not ok]
                kind = "a writing refused by the faithful reading" if refused else "rows differ"
                table.miss(f"3. {label}: {kind}", " . ".join(writings[:4]))
            start += len(writings)
        table.add("3", label, hits, len(groups))
    table.add_value("3", "writings per group (mean)", f"{len(everything) / len(groups):.4f}")


def found_shares(library_rows, query_rows, reference_library, reference_queries):
    """Mean share of the reference top-10 (ties at the 10th score included) in our top-10."""
    ours, _ = pirovex.FingerprintIndex(library_rows).top_k(query_rows, k=K)
    words = np.ascontiguousarray(reference_library).view(np.uint64)
    library_counts = np.bitwise_count(words).sum(axis=1)
    shares = []
    for query, found in zip(np.ascontiguousarray(reference_queries).view(np.uint64), ours):
        common = np.bitwise_count(words & query).sum(axis=1)
        union = library_counts + int(np.bitwise_count(query).sum()) - common
        scores = np.divide(common, union, out=np.zeros(len(union)), where=union > 0)
        tenth = np.partition(scores, len(scores) - K)[len(scores) - K]
        reference = set(np.flatnonzero(scores >= tenth).tolist())
        shares.append(len(reference.intersection(found.tolist())) / K)
    return float(np.mean(shares))


def goal_neighbours(table, texts, facts, read, library_size):
    library, queries = hold_out([texts[index] for index in read], SEED)
    if library_size is not None:
        library = library[:library_size]
    reference = {texts[index]: np.frombuffer(facts[index]["bits"], np.uint8) for index in read}
    reference_library = np.stack([reference[text] for text in library])
    reference_queries = np.stack([reference[text] for text in queries])
    for label, make in (("morgan: share of RDKit top-10 found", pirovex.morgan),
                        ("before: ecfp4_batch: share of RDKit top-10 found", _pirovex.ecfp4_batch)):
        mean = found_shares(make(library), make(queries), reference_library, reference_queries)
        table.add_value("4", label, f"{mean:.4f} ({len(queries)} queries, {len(library)} library rows)")


def goal_chirality(table, facts):
    labels = [fact["chiral"] for fact in facts if fact is not None and fact["chiral"] is not None]
    chiral = [label for label in labels if label != "unlabelled"]
    table.add_value("5", "molecules RDKit's CIP labeller gives up on (left out)", str(len(labels) - len(chiral)))
    isomeric = pirovex.morgan([c["isomeric"] for c in chiral], chirality=True)
    mirrors = pirovex.morgan([c["mirror"] for c in chiral], chirality=True)
    randoms = pirovex.morgan([w for c in chiral for w in c["random"]], chirality=True)
    differs = stable = meso_misses = rdkit_differs = meso = 0
    for number, case in enumerate(chiral):
        rdkit_differs += case["rdkit_differs"]
        meso += case["meso"]
        if (isomeric[number] != mirrors[number]).any():
            differs += 1
        elif case["meso"]:
            meso_misses += 1
        else:
            table.miss("5. mirror image gets the same chirality=True bits (not meso)",
                       f"{case['isomeric']}   mirror {case['mirror']}"
                       + ("" if case["rdkit_differs"] else "   (RDKit's bits are the same too)"))
        rows = randoms[number * RANDOM_WRITINGS:(number + 1) * RANDOM_WRITINGS]
        if same_rows(np.vstack([isomeric[number:number + 1], rows])):
            stable += 1
        else:
            table.miss("5. chirality=True bits change under random re-writing",
                       " . ".join([case["isomeric"], *case["random"]]))
    table.add("5", "chiral: mirror image gets other bits", differs, len(chiral))
    table.add_value("5", "  of the misses, meso forms", f"{meso_misses} of {len(chiral) - differs}")
    table.add("5", "  reference: RDKit's chiral bits differ for the mirror", rdkit_differs, len(chiral))
    table.add("5", "  not meso: mirror image gets other bits", differs, len(chiral) - meso)
    table.add("5", "chiral: bits same under random re-writing", stable, len(chiral))


def goal_reading(table, texts, workers):
    answers = dict(zip(texts, rdkit_answers(texts, workers)))
    ours = pirovex._native._read_faithfully(texts)
    agree, kinds = compare(texts, ours, answers)
    both = sum(1 for text, mine in zip(texts, ours) if answers[text] is not None and not isinstance(mine, str))
    same_atoms = both - len(kinds.get("different atoms", []))
    for label, kind in (("aromatic atoms = RDKit's (per molecule both read)", "aromatic atoms"),
                        ("implicit H counts = RDKit's (per molecule both read)", "H counts")):
        table.add("6", label, same_atoms - len(kinds.get(kind, [])), both)
    table.add("6", "full agreement incl. accept/reject (compare_reading)", agree, len(texts))
    for kind, cases in kinds.items():
        for case in cases[:50]:
            table.miss(f"6. {kind}", case)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, help="only the first N distinct SMILES")
    parser.add_argument("--workers", type=int, default=6, help="RDKit processes (default 6)")
    parser.add_argument("--sample", type=int, default=20000, help="molecules whose writings are grouped")
    parser.add_argument("--library", type=int, help="at most N library rows for the top-10 comparison")
    parser.add_argument("--examples", type=int, default=3, help="examples per kind of miss")
    arguments = parser.parse_args()

    import rdkit
    texts = distinct(read_smiles(sorted(DATA.glob("*.smi"))))[:arguments.limit]
    print(f"CPU: {cpu_name()}; RDKit {rdkit.__version__}; pirovex workers {pirovex.info()['workers']}")
    print(f"{len(texts)} distinct SMILES from {DATA.resolve()}")
    started = time.perf_counter()
    facts = in_processes(rdkit_facts, texts, arguments.workers)
    print(f"RDKit reads {sum(f is not None for f in facts)} of them "
          f"({time.perf_counter() - started:.0f} s in {arguments.workers} processes)", flush=True)

    table = Table()
    read = goal_fingerprints(table, texts, facts)
    goal_weights(table, texts, facts, read)
    goal_writings(table, texts, facts, read, arguments.sample, arguments.workers)
    if len(read) > HELD_OUT + K:
        goal_neighbours(table, texts, facts, read, arguments.library)
    goal_chirality(table, facts)
    goal_reading(table, texts, arguments.workers)
    table.print(arguments.examples)
    return 0


if __name__ == "__main__":
    sys.exit(main())
