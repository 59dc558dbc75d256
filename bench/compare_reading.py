"""Compare the faithful reading with RDKit's SMILES parsing and sanitisation.

Reads every distinct SMILES of ../shared/data/*.smi with
`pirovex._native._read_faithfully` and with `Chem.MolFromSmiles`, and
prints the share on which the two agree fully (same accept/reject, and when
both accept: same atoms, aromatic flags and hydrogens per atom), then the
differences grouped by kind with a few examples of each.

    python bench/compare_reading.py [--data DIR] [--examples N] [--cache FILE]

--cache keeps RDKit's answers in a pickle between runs (they only change
with RDKit's version, which the file records).
"""

from __future__ import annotations

import argparse
import collections
import multiprocessing
import pickle
import sys
import time
from pathlib import Path

from pirovex._native import _read_faithfully

RDKitAnswer = tuple[tuple[int, ...], tuple[bool, ...], tuple[int, ...]] | None


def _rdkit_answers(texts: list[str]) -> list[RDKitAnswer]:
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    answers: list[RDKitAnswer] = []
    for text in texts:
        molecule = Chem.MolFromSmiles(text)
        if molecule is None:
            answers.append(None)
            continue
        atoms = list(molecule.GetAtoms())
        answers.append(
            (
                tuple(atom.GetAtomicNum() for atom in atoms),
                tuple(atom.GetIsAromatic() for atom in atoms),
                tuple(atom.GetTotalNumHs(includeNeighbors=True) for atom in atoms),
            )
        )
    return answers


def rdkit_answers(texts: list[str], workers: int) -> list[RDKitAnswer]:
    chunk = 5000
    parts = [texts[start : start + chunk] for start in range(0, len(texts), chunk)]
    with multiprocessing.Pool(workers) as pool:
        return [answer for part in pool.map(_rdkit_answers, parts) for answer in part]


def compare(
    texts: list[str], ours: list, answers: dict[str, RDKitAnswer]
) -> tuple[int, dict[str, list[str]]]:
    """Texts on which the faithful reading and RDKit agree fully, and the differences by kind."""
    kinds: dict[str, list[str]] = collections.defaultdict(list)
    agree = 0
    for text, mine in zip(texts, ours):
        theirs = answers[text]
        if isinstance(mine, str):
            if theirs is None:
                agree += 1
            else:
                kinds["we reject, RDKit accepts"].append(f"{text}   ({mine})")
            continue
        if theirs is None:
            kinds["we accept, RDKit rejects"].append(text)
            continue
        numbers, aromatic, hydrogens = (tuple(int(v) for v in array) for array in mine)
        if numbers != theirs[0]:
            kinds["different atoms"].append(f"{text}   ours {numbers} RDKit {theirs[0]}")
            continue
        problems = []
        if aromatic != tuple(int(v) for v in theirs[1]):
            problems.append("aromatic atoms")
            kinds["aromatic atoms"].append(
                f"{text}   ours {''.join(map(str, aromatic))} RDKit {''.join(str(int(v)) for v in theirs[1])}"
            )
        if hydrogens != theirs[2]:
            problems.append("H counts")
            kinds["H counts"].append(f"{text}   ours {hydrogens} RDKit {theirs[2]}")
        agree += not problems
    return agree, kinds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=Path(__file__).resolve().parents[1] / ".." / "shared" / "data")
    parser.add_argument("--examples", type=int, default=5)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--cache", type=Path)
    args = parser.parse_args()

    from rdkit import __version__ as rdkit_version

    texts = list(
        dict.fromkeys(
            line
            for path in sorted(args.data.glob("*.smi"))
            for line in path.read_text(encoding="utf-8").splitlines()
            if line
        )
    )
    cached: dict[str, RDKitAnswer] = {}
    if args.cache is not None and args.cache.exists():
        version, cached = pickle.loads(args.cache.read_bytes())
        if version != rdkit_version:
            cached = {}
    missing = [text for text in texts if text not in cached]
    started = time.perf_counter()
    cached.update(zip(missing, rdkit_answers(missing, args.workers)))
    rdkit_seconds = time.perf_counter() - started
    if args.cache is not None and missing:
        args.cache.write_bytes(pickle.dumps((rdkit_version, cached)))

    started = time.perf_counter()
    ours = _read_faithfully(texts)
    our_seconds = time.perf_counter() - started

    agree, kinds = compare(texts, ours, cached)

    total = len(texts)
    print(f"RDKit {rdkit_version}; {total} distinct SMILES from {args.data}")
    print(f"RDKit: {rdkit_seconds:.1f} s for {len(missing)} uncached texts ({args.workers} processes)")
    print(f"faithful reading: {our_seconds:.2f} s for {total} texts")
    print(f"full agreement: {agree} of {total} = {100.0 * agree / total:.3f} %")
    for kind, cases in sorted(kinds.items(), key=lambda item: -len(item[1])):
        print(f"\n{kind}: {len(cases)} ({100.0 * len(cases) / total:.3f} %)")
        for case in cases[: args.examples]:
            print(f"    {case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
