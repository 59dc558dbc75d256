"""pirovex.sklearn: the transformers follow scikit-learn's conventions, give the
rows of the functions they wrap, and treat invalid rows as `on_invalid` says."""

import pickle

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn", reason="scikit-learn is not installed (CI installs it)")

from sklearn.base import clone  # noqa: E402
from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.linear_model import Ridge  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.utils.estimator_checks import check_estimator  # noqa: E402

import _pirovex  # noqa: E402
import pirovex  # noqa: E402
from pirovex.sklearn import (  # noqa: E402
    DESCRIPTOR_NAMES,
    Descriptors,
    ECFP4Fingerprint,
    MolecularWeight,
    MorganFingerprint,
)

NUMERIC_INPUT = "builds numeric X; these transformers take a column of SMILES"
# The checks that feed numbers where SMILES belong, and those whose demands do not
# apply to one column of texts; every other check must pass.
EXPECTED_FAILED_CHECKS = {
    **{name: NUMERIC_INPUT for name in (
        "check_complex_data", "check_dict_unchanged", "check_dont_overwrite_parameters", "check_dtype_object",
        "check_estimators_dtypes", "check_estimators_fit_returns_self", "check_estimators_overwrite_params",
        "check_estimators_pickle", "check_f_contiguous_array_estimator", "check_fit1d", "check_fit2d_1feature",
        "check_fit2d_1sample", "check_fit2d_predict1d", "check_fit_check_is_fitted", "check_fit_idempotent",
        "check_fit_score_takes_y", "check_methods_sample_order_invariance", "check_methods_subset_invariance",
        "check_n_features_in", "check_n_features_in_after_fitting", "check_pipeline_consistency",
        "check_positive_only_tag_during_fit", "check_readonly_memmap_input",
        "check_transformer_data_not_an_array", "check_transformer_general",
        "check_transformers_unfitted_stateless")},
    "check_estimators_empty_data_messages": "wants scikit-learn's own wording for an array of no columns",
    "check_estimator_sparse_array": "makes a 1-D sparse array of the 1-D input, which scipy cannot convert",
}


# The array API check skips itself unless SCIPY_ARRAY_API is set.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.SkipTestWarning")
@pytest.mark.parametrize("estimator", [MorganFingerprint(nbits=64), ECFP4Fingerprint(nbits=64), Descriptors(),
                                       MolecularWeight()], ids=lambda estimator: type(estimator).__name__)
def test_scikit_learn_checks(estimator):
    results = check_estimator(estimator, expected_failed_checks=EXPECTED_FAILED_CHECKS, on_fail=None)
    # Strict both ways: a check listed as failing that passes is wrong too.
    wrong = [(result["check_name"], result["status"], repr(result["exception"])) for result in results
             if result["status"] == "failed" or (result["status"] == "passed" and result["expected_to_fail"])]
    assert not wrong


# "C1CC" reads in neither reading, "c1ccnc1" only in the documented one.
SMILES = ["CCO", "C1CC", None, "c1ccnc1", "c1ccccc1O"]
TEXTS = ["CCO", "C1CC", "C1CC", "c1ccnc1", "c1ccccc1O"]
DOCUMENTED_VALID = [True, False, False, True, True]
FAITHFUL_VALID = [True, False, False, False, True]

# transformer, the rows of TEXTS, valid rows, first invalid row's reading and text
TRANSFORMERS = {
    "morgan": (lambda **kw: MorganFingerprint(radius=1, nbits=128, counts=True, **kw),
               lambda: pirovex.morgan(TEXTS, radius=1, nbits=128, counts=True), FAITHFUL_VALID,
               "faithful", "'C1CC'"),
    "ecfp4": (lambda **kw: ECFP4Fingerprint(nbits=128, **kw), lambda: _pirovex.ecfp4_batch(TEXTS, nbits=128),
              DOCUMENTED_VALID, "documented", "'C1CC'"),
    "descriptors": (Descriptors, lambda: _pirovex.calc_descriptors_batch(TEXTS), DOCUMENTED_VALID, "documented",
                    "'C1CC'"),
    "molecular weight": (MolecularWeight, lambda: pirovex.molecular_weight(TEXTS).reshape(-1, 1),
                         FAITHFUL_VALID, "faithful", "'C1CC'"),
}


@pytest.mark.parametrize("name", list(TRANSFORMERS))
def test_on_invalid_zero_and_nan_fill_exactly_the_invalid_rows(name):
    make, rows, valid, _, _ = TRANSFORMERS[name]
    expected = rows()
    valid = np.array(valid)
    zeroed = make().fit_transform(SMILES)
    assert zeroed.dtype == expected.dtype
    np.testing.assert_array_equal(zeroed[valid], expected[valid])
    assert not zeroed[~valid].any()

    transformer = make(on_invalid="nan")
    with_nan = transformer.fit_transform(SMILES)
    assert with_nan.dtype.kind == "f"
    np.testing.assert_array_equal(with_nan[valid], expected[valid])
    assert np.isnan(with_nan[~valid]).all()
    np.testing.assert_array_equal(transformer.valid_mask_, valid)
    transformer.transform(SMILES[:1])
    assert transformer.valid_mask_.tolist() == [True]


@pytest.mark.parametrize("name", list(TRANSFORMERS))
def test_on_invalid_raise_names_the_first_invalid_row(name):
    make, _, _, reading, text = TRANSFORMERS[name]
    transformer = make(on_invalid="raise")
    transformer.fit_transform(["CCO"])
    with pytest.raises(ValueError) as caught:
        transformer.transform(SMILES)
    assert str(caught.value) == f"row 1 of X is not a SMILES text the {reading} reading accepts: {text}"
    with pytest.raises(ValueError, match="^row 1 of X is not a SMILES text .*: a missing value$"):
        transformer.transform(["CCO", None])


@pytest.mark.parametrize("transformer, error, message", [
    (MorganFingerprint(on_invalid="skip"), ValueError, "on_invalid must be one of 'zero', 'raise', 'nan', got 'skip'"),
    (MorganFingerprint(radius=65), ValueError, "radius must be between 0 and 64, got 65"),
    (ECFP4Fingerprint(nbits="many"), TypeError, "argument 'nbits'"),
    (Descriptors(), ValueError, r"X: got a DataFrame with 2 columns \('name', 'smiles'\); pass one column, "
                                r"e.g. df\['smiles'\]"),
])
def test_fit_checks_the_parameters_and_the_column(transformer, error, message):
    pd = pytest.importorskip("pandas", reason="pandas is not installed (CI installs it)")
    with pytest.raises(error, match=message):
        transformer.fit(pd.DataFrame({"name": ["ethanol"], "smiles": ["CCO"]}))


def test_pickle_and_clone_keep_the_parameters():
    transformer = MorganFingerprint(radius=3, nbits=256, features=True, chirality=True, on_invalid="nan")
    expected = transformer.fit_transform(SMILES)
    restored = pickle.loads(pickle.dumps(transformer))
    np.testing.assert_array_equal(restored.valid_mask_, transformer.valid_mask_)
    np.testing.assert_array_equal(restored.transform(SMILES), expected)
    cloned = clone(transformer)
    assert cloned.get_params() == transformer.get_params() and not hasattr(cloned, "valid_mask_")
    np.testing.assert_array_equal(cloned.transform(SMILES), expected)


def test_pandas_output_keeps_the_index_and_names_the_columns():
    pd = pytest.importorskip("pandas", reason="pandas is not installed (CI installs it)")
    frame = pd.DataFrame({"smiles": SMILES}, index=[f"m{i}" for i in range(len(SMILES))])
    out = Descriptors().set_output(transform="pandas").fit_transform(frame[["smiles"]])
    assert list(out.columns) == list(DESCRIPTOR_NAMES) and list(out.index) == list(frame.index)
    np.testing.assert_array_equal(out.to_numpy(), Descriptors().transform(SMILES))


def test_polars_output_names_the_columns():
    pl = pytest.importorskip("polars", reason="polars is not installed (CI installs it)")
    out = MorganFingerprint(nbits=16).set_output(transform="polars").fit_transform(pl.Series(SMILES))
    assert isinstance(out, pl.DataFrame) and out.columns == [f"morgan_{bit}" for bit in range(16)]
    np.testing.assert_array_equal(out.to_numpy(), pirovex.morgan(TEXTS, nbits=16))


def test_column_transformer_pipeline_over_smiles_and_numeric_columns():
    pd = pytest.importorskip("pandas", reason="pandas is not installed (CI installs it)")
    frame = pd.DataFrame({"smiles": SMILES * 4, "temperature": np.arange(20.0), "name": "x"})
    columns = ColumnTransformer([("fp", MorganFingerprint(nbits=32), "smiles"),
                                 ("desc", Descriptors(), ["smiles"]),
                                 ("num", "passthrough", ["temperature"])])
    features = columns.fit_transform(frame)
    np.testing.assert_array_equal(features[:, :32], pirovex.morgan(TEXTS * 4, nbits=32))
    np.testing.assert_array_equal(features[:, 32:35], _pirovex.calc_descriptors_batch(TEXTS * 4))
    np.testing.assert_array_equal(features[:, 35], frame["temperature"])
    names = columns.get_feature_names_out()
    assert [names[0], names[31], *names[32:]] == ["fp__morgan_0", "fp__morgan_31", "desc__mw", "desc__logp",
                                                  "desc__heavy_atoms", "num__temperature"]
    model = make_pipeline(columns, Ridge()).fit(frame, frame["temperature"])
    assert model.predict(frame.iloc[:3]).shape == (3,)


def test_pirovex_imports_without_scikit_learn(run_python):
    printed = run_python("""
        import sys
        class NoScikitLearn:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == "sklearn":
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        sys.meta_path.insert(0, NoScikitLearn())
        import pirovex
        print(pirovex.morgan(["C"]).sum(), sorted({"sklearn", "pandas", "polars"} & set(sys.modules)))
        try:
            import pirovex.sklearn
        except ModuleNotFoundError as error:
            print(error.name)
    """)
    assert printed.split() == ["1", "[]", "sklearn"]
