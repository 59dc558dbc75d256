"""The scripts in examples/ run to the end and print what they promise.

Each runs in a fresh interpreter from the project root, as its docstring
says. An example whose libraries do not import (not installed, or built for
another NumPy than the one installed) is skipped, naming them and the error.
"""

import re
import subprocess
import sys

import pytest

from conftest import REPO_ROOT

# script, modules it needs beyond pirovex, lines its output must hold (regular expressions)
EXAMPLES = [
    ("sklearn_pipeline.py", ["sklearn", "pandas"],
     # A forest on Morgan fingerprints and descriptors explains most of the variance of ESOL; a
     # fault in the features or in their row order would bring it near zero.
     [r"^ESOL, 1128 molecules", r"^5-fold cross-validated R\^2: 0\.[7-9]",
      r"^2052 features: morgan__morgan_0 \.\.\. morgan__morgan_2047, descriptors__mw, descriptors__logp, "
      r"descriptors__heavy_atoms, numeric__molecular_weight$"]),
    ("pyg_dataset.py", ["torch", "torch_geometric"],
     [r"^1128 graphs", r"x \(32, 9\) torch\.float32, edge_index \(2, 68\) torch\.int64, "
      r"edge_attr \(68, 4\)$", r"^one batch of 32 graphs", r"^  y +\(32,\)$",
      r"^GCN layer \+ mean pooling: \(32, 16\)"]),
    ("dataframe_fingerprints.py", ["pandas"],
     [r"^1002 rows, fingerprint matrix \(1002, 2048\) uint8",
      r"^every cell a view into the matrix: True$", r"^cell i is row i of the matrix: True$",
      r"^1000 +C1CC +False$", r"^1001 +c1ccnc1 +False$", r"^invalid rows are all zeros: True$",
      r"^0 +CC1=CC\(=O\)C=CC1=O +1\.0+$"]),
    ("dask_quickstart.py", ["dask.dataframe", "distributed", "pirovex.dask"],
     [r"^4900 SMILES in [2-9]\d* partitions on 2 workers$",
      r"^CC\(=O\)Nc1ccc\(O\)cc1: CC\(=O\)NC1=CC=C\(O\)C=C1 \(1\.000\)",
      r"^same as one in-process FingerprintIndex: True$"]),
]


def unimportable_modules(names):
    """Why each of `names` that does not import fails, tried in a fresh interpreter so
    that the libraries of the examples stay out of the suite's own process."""
    probe = ("import importlib, sys\n"
             "for name in sys.argv[1:]:\n"
             "    try:\n"
             "        importlib.import_module(name)\n"
             "    except Exception as error:\n"
             "        print(f'{name} ({type(error).__name__}: {str(error).splitlines()[0]})')\n")
    result = subprocess.run([sys.executable, "-c", probe, *names], capture_output=True,
                            text=True, timeout=120, cwd=REPO_ROOT, check=True)
    return result.stdout.splitlines()


@pytest.mark.parametrize(("script", "modules", "expected_lines"), EXAMPLES,
                         ids=[script for script, _, _ in EXAMPLES])
def test_example_runs(script, modules, expected_lines):
    unimportable = unimportable_modules(modules)
    if unimportable:
        pytest.skip(f"examples/{script} needs modules that do not import here: "
                    f"{'; '.join(unimportable)}")
    result = subprocess.run([sys.executable, str(REPO_ROOT / "examples" / script)],
                            capture_output=True, text=True, timeout=300, cwd=REPO_ROOT)
    assert result.returncode == 0, result.stderr
    for pattern in expected_lines:
        assert re.search(pattern, result.stdout, re.MULTILINE), (pattern, result.stdout)
