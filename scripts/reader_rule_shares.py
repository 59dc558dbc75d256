"""How often the reader's own rules touch real SMILES: the shares quoted in the README.

Usage: python scripts/reader_rule_shares.py FILE.smi [FILE.smi ...]

Reads the SMILES (text before the first space or tab) of every file, keeps each
distinct text once, and prints for the whole set the share of texts that do
not parse and, among those that parse, the share of molecules that meet each
rule, as the module reads them.
"""

import re
import sys

import numpy as np

import pirovex

# Bracket-atom symbols of the reader's element table (lower-cased).
ELEMENT_TABLE = {"h", "he", "li", "be", "b", "c", "n", "o", "f", "ne", "na", "mg", "al", "si", "p",
                 "s", "cl", "ar", "k", "ca", "fe", "co", "ni", "cu", "zn", "br", "kr", "ag", "i", "xe"}
BRACKET_SYMBOL = re.compile(r"\[\d*([^\W\d_]*)([^\]]*)\]")
HYDROGEN_MASS = 1.008


def bracket_kinds(smiles):
    """Whether some bracket atom has a hydrogen count read into its symbol ("[nH]", "[NH+]"),
    whether some other bracket symbol is outside the table ("[Se]", "[Pt]"), whether one has a charge."""
    joined_hydrogen = unknown_symbol = charged = False
    for symbol, rest in BRACKET_SYMBOL.findall(smiles):
        lowered = symbol.lower()
        if lowered not in ELEMENT_TABLE:
            if len(symbol) >= 2 and symbol.endswith("H") and lowered[:-1] in ELEMENT_TABLE:
                joined_hydrogen = True
            else:
                unknown_symbol = True
        charged |= "+" in rest or "-" in rest
    return joined_hydrogen, unknown_symbol, charged


def read_distinct(paths):
    texts = {}
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as handle:
            for line in handle:
                smiles = re.split(r"[ \t]", line.rstrip("\r\n"), maxsplit=1)[0]
                if smiles:
                    texts.setdefault(smiles, None)
    return list(texts)


def share(count, total):
    return f"{count:8,} of {total:,} ({100 * count / max(total, 1):.1f} %)"


def main(paths):
    if not paths:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    texts = read_distinct(paths)
    valid = pirovex.valid_smiles(texts)
    parsed = [text for text, ok in zip(texts, valid.tolist()) if ok]
    print(f"distinct SMILES: {len(texts):,}")
    print(f"  do not parse:                                   {share(len(texts) - len(parsed), len(texts))}")

    element_zero = joined = unknown = charged = 0
    hydrogen_shares = []
    weights = pirovex.calc_descriptors_batch(parsed)[:, 0]
    for text, weight in zip(parsed, weights.tolist()):
        node_feats, _, _ = pirovex.mol_to_graph_arrays(pirovex.PyMolGraph.from_smiles_rdkit(text))
        element_zero += bool((node_feats[:, 0] == 0).any())
        kinds = bracket_kinds(text)
        joined += kinds[0]
        unknown += kinds[1]
        charged += kinds[2]
        hydrogens = HYDROGEN_MASS * float(node_feats[:, 3].sum())
        hydrogen_shares.append(hydrogens / (weight + hydrogens) if weight + hydrogens else 0.0)
    total = len(parsed)
    print(f"of the {total:,} that parse, molecules with")
    print(f"  an atom of element 0:                           {share(element_zero, total)}")
    print(f"    a bracket atom with H in its symbol ([nH]):   {share(joined, total)}")
    print(f"    a bracket symbol outside the table ([Se]):    {share(unknown, total)}")
    print(f"  a charge in a bracket ([O-], [N+]):             {share(charged, total)}")
    print(f"  a '.' (fragments joined by a bond):             {share(sum('.' in t for t in parsed), total)}")
    print(f"  '/' or '\\' (double-bond geometry, ignored):     "
          f"{share(sum('/' in t or '\\' in t for t in parsed), total)}")
    print(f"  '@' (chirality, not in the fingerprint):        {share(sum('@' in t for t in parsed), total)}")
    low, median, high = np.percentile(hydrogen_shares, [10, 50, 90])
    print("mass of the implicit hydrogens that MW leaves out, share of the weight with them:")
    print(f"  median {100 * median:.1f} %, 10th to 90th percentile {100 * low:.1f} % to {100 * high:.1f} %")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
