"""`valid_smiles`, `morgan` and `molecular_weight` over any SMILES column:
the native functions of the same names behind the input rules of
`_smiles_input`."""

from typing import Literal, SupportsIndex

import numpy as np
import numpy.typing as npt

from pirovex import _native
from pirovex._smiles_input import SmilesInput, smiles_column

__all__ = ["valid_smiles", "morgan", "molecular_weight"]


def valid_smiles(
    smiles_list: SmilesInput, reading: Literal["documented", "faithful"] = "documented"
) -> npt.NDArray[np.bool_]:
    """True for each text the SMILES reader accepts (where ecfp4_batch gives a
    real row); with reading='faithful', each text the faithful reading accepts.

    `smiles_list` is a list of str, a pandas or polars Series, a 1-D or (n, 1)
    NumPy array of str or object, or a one-column DataFrame; a missing value
    (None, NaN, pandas.NA) is False.
    """
    return _native.valid_smiles(smiles_column(smiles_list, "smiles_list").texts, reading)


def morgan(
    smiles: SmilesInput,
    *,
    radius: SupportsIndex = 2,
    nbits: SupportsIndex = 2048,
    features: object = False,
    chirality: object = False,
    counts: object = False,
) -> npt.NDArray[np.uint8]:
    """Morgan fingerprints of N SMILES texts as an (N, nbits) uint8 array, equal
    to RDKit's Morgan generator (radius, fpSize=nbits) on the molecules it reads.

    Each identifier of layers 0 to radius sets position identifier % nbits;
    counts=True counts the environments per position instead (RDKit's count
    fingerprint), saturating at 255. features=True uses RDKit's feature
    invariants (donor, acceptor, aromatic, halogen, basic, acidic: FCFP).
    chirality=True lets tetrahedral centres and stereo double bonds enter the
    environments by a scheme of this package's own (not RDKit's): a mirror
    image gets other bits, any writing of one molecule the same.

    `smiles` is a list of str, a pandas or polars Series, a 1-D or (n, 1) NumPy
    array of str or object, or a one-column DataFrame. A text that does not
    read, or a missing value (None, NaN, pandas.NA), gives a row of zeros.
    Runs on the worker pool without the interpreter lock; KeyboardInterrupt
    stops it.
    """
    return _native.morgan(smiles_column(smiles).texts, radius=radius, nbits=nbits, features=features,
                          chirality=chirality, counts=counts)


def molecular_weight(smiles: SmilesInput) -> npt.NDArray[np.float64]:
    """Average molecular weights of N SMILES texts as a float64 array of shape
    (N,), equal to RDKit's Descriptors.MolWt: each atom at its element's
    average weight (an isotope-labelled one at its exact mass, `*` at 0) plus
    1.008 per hydrogen.

    `smiles` is a list of str, a pandas or polars Series, a 1-D or (n, 1) NumPy
    array of str or object, or a one-column DataFrame. NaN for a text that
    does not read and for a missing value (None, NaN, pandas.NA). Runs on the
    worker pool without the interpreter lock; KeyboardInterrupt stops it.
    """
    return _native.molecular_weight(smiles_column(smiles).texts)
