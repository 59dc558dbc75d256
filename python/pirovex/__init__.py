"""pirovex: fast cheminformatics kernels over SMILES strings and a fingerprint index.

The kernels are those of the extension module `_pirovex`, re-exported here as
the same objects; `FingerprintIndex` (with `LibraryTexts`, the ids and
SMILES of a library it holds) comes from `pirovex._native`;
`valid_smiles`, `morgan` and `molecular_weight` are its functions taking any
column of SMILES (a list, NumPy array, pandas or polars Series, one-column
DataFrame); the clusterings and diversity picking come from
`pirovex.clustering`. The command line is `pirovex` (or
`python -m pirovex`).
"""

from collections.abc import Sequence as _Sequence
from typing import TypedDict

from _pirovex import (
    PyMolGraph,
    calc_descriptors_batch,
    ecfp4_batch,
    mol_to_graph_arrays,
    tanimoto_matrix,
)
from pirovex._native import FingerprintIndex, LibraryTexts
from pirovex._native import runtime_info as _runtime_info
from pirovex._smiles_batches import molecular_weight, morgan, valid_smiles
from pirovex.clustering import NeighbourGraph, butina, maxmin, neighbour_graph, sphere_exclusion

__version__: str
_Sequence.register(LibraryTexts)

__all__ = [
    "PyMolGraph",
    "ecfp4_batch",
    "mol_to_graph_arrays",
    "tanimoto_matrix",
    "calc_descriptors_batch",
    "FingerprintIndex",
    "LibraryTexts",
    "valid_smiles",
    "morgan",
    "molecular_weight",
    "NeighbourGraph",
    "neighbour_graph",
    "butina",
    "sphere_exclusion",
    "maxmin",
    "info",
]


def __getattr__(name: str) -> str:
    # The version is looked up on first use: importing importlib.metadata is a good part of a
    # command's start-up.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib.metadata import version

    found = globals()["__version__"] = version("pirovex")
    return found


class Info(TypedDict):
    """What `info()` reports."""

    version: str
    tanimoto_kernels: list[str]
    tanimoto_kernel: str
    workers: int
    workers_origin: str


def info() -> Info:
    """The package version, the Tanimoto kernels this CPU can run and the one
    chosen, and the worker count of the pool with the source of that count."""
    runtime = _runtime_info()
    return {
        "version": __getattr__("__version__"),
        "tanimoto_kernels": list(runtime["tanimoto_kernels"]),
        "tanimoto_kernel": runtime["tanimoto_kernel"],
        "workers": runtime["workers"],
        "workers_origin": runtime["workers_origin"],
    }
