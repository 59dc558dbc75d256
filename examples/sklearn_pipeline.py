"""Fingerprints and descriptors as steps of a scikit-learn pipeline.

A table of the ESOL set (`data/esol_labelled.csv`) has a SMILES column, and
here a numeric column beside it: ESOL ships only the SMILES and the measured
aqueous solubility, so the molecular weight is computed first, standing in for
the measured columns a real table carries. A `ColumnTransformer` turns the
SMILES column into Morgan rows (`pirovex.sklearn.MorganFingerprint`, radius 2,
2048 bits, those of RDKit's Morgan generator) and three descriptors
(`Descriptors`), passes the numeric column through, and a random forest
learns the solubility from all of them. Because the features are made inside
the pipeline, each fold of the cross-validation computes them only for the
molecules it is given, and the fitted pipeline takes tables as they come.

Needs scikit-learn and pandas. Run from the project root:

    python examples/sklearn_pipeline.py
"""

import pathlib

import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import RandomForestRegressor
from sklearn.model_selection import KFold, cross_val_score
from sklearn.pipeline import make_pipeline

import pirovex
from pirovex.sklearn import Descriptors, MorganFingerprint

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "esol_labelled.csv"


def load_esol():
    """The table of SMILES with a numeric column, and the log solubility (mol/L)."""
    table = pd.read_csv(DATA)
    table["molecular_weight"] = pirovex.molecular_weight(table["smiles"])
    return table[["smiles", "molecular_weight"]], table["log_solubility_mol_per_l"]


def main():
    table, solubility = load_esol()
    features = ColumnTransformer([
        ("morgan", MorganFingerprint(radius=2, nbits=2048), "smiles"),
        ("descriptors", Descriptors(), ["smiles"]),
        ("numeric", "passthrough", ["molecular_weight"]),
    ])
    model = make_pipeline(
        features,
        # A small forest keeps the run to a few seconds; more trees score a little better.
        RandomForestRegressor(n_estimators=50, min_samples_leaf=2, n_jobs=2, random_state=0),
    )
    folds = KFold(n_splits=5, shuffle=True, random_state=0)
    scores = cross_val_score(model, table, solubility, cv=folds, scoring="r2")
    print(f"ESOL, {len(table)} molecules, Morgan radius 2 + descriptors + molecular weight, random forest")
    print(f"5-fold cross-validated R^2: {scores.mean():.3f} +/- {scores.std():.3f}")

    model.fit(table, solubility)
    names = model[0].get_feature_names_out()
    print(f"{len(names)} features: {names[0]} ... {names[2047]}, {', '.join(names[2048:])}")
    new = pd.DataFrame({"smiles": ["CCO", "c1ccc2ccccc2c1"]})
    new["molecular_weight"] = pirovex.molecular_weight(new["smiles"])
    for name, predicted in zip(("ethanol", "naphthalene"), model.predict(new)):
        print(f"predicted log solubility of {name}: {predicted:.2f}")


if __name__ == "__main__":
    main()
