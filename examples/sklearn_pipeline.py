"""Fingerprints as the first step of a scikit-learn pipeline.

A `FunctionTransformer` turns a column of SMILES into Morgan rows (radius 2,
2048 bits, those of RDKit's Morgan generator) with `pirovex.morgan`, and a random forest learns the measured aqueous solubility of
the ESOL set (`data/esol_labelled.csv`) from them. Because the fingerprints
are made inside the pipeline, each fold of the cross-validation fingerprints
only the molecules it is given, and the fitted pipeline takes SMILES as they
come.

Needs scikit-learn. Run from the project root:

    python examples/sklearn_pipeline.py
"""

import csv
import pathlib

import numpy as np
from sklearn.ensemble import RandomForestRegressor
from sklearn.model_selection import KFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer

import pirovex

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "esol_labelled.csv"


def load_esol():
    """The SMILES as a list and the log solubility (mol/L) as a float array."""
    with DATA.open(newline="") as handle:
        rows = list(csv.DictReader(handle))
    smiles = [row["smiles"] for row in rows]
    solubility = np.array([float(row["log_solubility_mol_per_l"]) for row in rows])
    return smiles, solubility


def main():
    smiles, solubility = load_esol()
    model = make_pipeline(
        FunctionTransformer(pirovex.morgan, kw_args={"radius": 2, "nbits": 2048}),
        # A small forest keeps the run to a few seconds; more trees score a little better.
        RandomForestRegressor(n_estimators=50, min_samples_leaf=2, n_jobs=2, random_state=0),
    )
    folds = KFold(n_splits=5, shuffle=True, random_state=0)
    scores = cross_val_score(model, smiles, solubility, cv=folds, scoring="r2")
    print(f"ESOL, {len(smiles)} molecules, Morgan radius 2 + random forest")
    print(f"5-fold cross-validated R^2: {scores.mean():.3f} +/- {scores.std():.3f}")

    model.fit(smiles, solubility)
    for text, name in (("CCO", "ethanol"), ("c1ccc2ccccc2c1", "naphthalene")):
        print(f"predicted log solubility of {name} ({text}): {model.predict([text])[0]:.2f}")


if __name__ == "__main__":
    main()
