"""pirovex.morgan and pirovex.molecular_weight seen from Python: the reference
values they reach through the faithful reading, rows and NaN for texts that do
not read, shapes, the keyword-only signature and the argument checks. The
kernels themselves are tested natively (tests/native/morgan_test.cpp); the
worker count and interruption with the other batches."""

import inspect

import numpy as np
import pytest

import pirovex
from pirovex._fingerprint_kind import FingerprintKind
from pirovex._native import _morgan_and_valid

ASPIRIN = "CC(=O)Oc1ccccc1C(=O)O"


def identifier_counts(identifiers, nbits=2048):
    row = np.zeros(nbits, np.uint8)
    for identifier, count in identifiers.items():
        row[identifier % nbits] += count
    return row


# Small and symmetric molecules are where environments of one bond set meet:
# two-atom fragments, atoms whose neighbours have no other bond, one set for
# several atoms of a layer.
@pytest.mark.parametrize("smiles, radius, identifiers", [
    ("C", 2, {2246733040: 1}),
    ("CC", 2, {2246728737: 2, 3545175291: 1}),
    ("CCO", 2, {864662311: 1, 1535166686: 1, 2245384272: 1, 2246728737: 1, 3542456614: 1, 4018048386: 1}),
    ("c1ccccc1", 2, {98513984: 6, 2763854213: 6, 3218693969: 6}),
    ("C1=CC=CC=C1", 2, {98513984: 6, 2763854213: 6, 3218693969: 6}),
    ("C=C.N#N", 2, {847433064: 2, 2246997334: 2, 3383986124: 1, 3695448525: 1}),
    ("O=C=O", 2, {864942730: 2, 1517923320: 2, 2245900962: 1, 2962078081: 1}),
    ("FC(F)(F)C(F)(F)F", 2, {68675643: 2, 485463469: 6, 862451424: 1, 882399112: 6, 2245277810: 2}),
    ("C1CCC1", 2, {171200514: 1, 2142032900: 4, 2968968094: 4}),
    ("CC(C)CC1CC1", 3, {124121423: 1, 172238518: 1, 1730555933: 1, 1827783405: 1, 2117068077: 2, 2171440058: 1,
                        2245273601: 1, 2245384272: 1, 2246728737: 2, 2423543607: 1, 2968968094: 2, 2976033787: 1,
                        3291149959: 1, 3537119515: 2, 4150336636: 1}),
])
def test_counts_are_the_reference_identifiers(smiles, radius, identifiers):
    assert np.array_equal(pirovex.morgan([smiles], radius=radius, counts=True)[0], identifier_counts(identifiers))
    assert np.array_equal(pirovex.morgan([smiles], radius=radius)[0], identifier_counts(identifiers) > 0)


@pytest.mark.parametrize("options, on_bits", [({}, 24), ({"features": True}, 22)])
def test_aspirin_has_the_reference_on_bits(options, on_bits):
    assert int(pirovex.morgan([ASPIRIN], **options).sum()) == on_bits


def test_chirality_tells_enantiomers_apart():
    l_alanine, d_alanine, l_reordered = "C[C@H](N)C(=O)O", "C[C@@H](N)C(=O)O", "N[C@@H](C)C(=O)O"
    plain = pirovex.morgan([l_alanine, d_alanine, l_reordered])
    assert (plain[0] == plain[1]).all() and (plain[0] == plain[2]).all()
    chiral = pirovex.morgan([l_alanine, d_alanine, l_reordered], chirality=True)
    assert not (chiral[0] == chiral[1]).all()
    assert (chiral[0] == chiral[2]).all()


@pytest.mark.parametrize("smiles, weight", [
    ("c1cc[nH]c1", 67.091),
    ("CS(C)=O", 78.136),
    ("[Na+].[Cl-]", 58.443),
    ("[2H]O[2H]", 20.027203556),
    ("[13CH4]", 17.03535484),
    ("[2H]C([2H])([2H])[2H]", 20.067407112),
    ("[HH]", 2.016),
    ("*C", 15.035),
    (ASPIRIN, 180.159),
])
def test_molecular_weight_is_the_reference_molwt(smiles, weight):
    assert pirovex.molecular_weight([smiles])[0] == pytest.approx(weight, abs=1e-9)


def test_texts_that_do_not_read_give_zero_rows_and_nan():
    texts = ["CCO", "C1CC", "CN(C)(C)C", "C(", "CC"]
    readable = [True, False, False, False, True]
    for options in ({}, {"counts": True, "features": True, "chirality": True}):
        rows = pirovex.morgan(texts, nbits=64, **options)
        assert rows.shape == (5, 64) and rows.dtype == np.uint8
        assert [bool(row.any()) for row in rows] == readable
    weights = pirovex.molecular_weight(texts)
    assert weights.shape == (5,) and weights.dtype == np.float64
    assert list(~np.isnan(weights)) == readable


@pytest.mark.parametrize("options", [{}, {"radius": 3, "nbits": 64, "counts": True, "features": True, "chirality": True}])
def test_rows_and_valid_come_from_one_reading(options):
    texts = ["CCO", "C1CC", "c1ccccc1", "C(", "F[C@H](Cl)Br"]
    rows, valid = _morgan_and_valid(texts, **options)
    assert np.array_equal(rows, pirovex.morgan(texts, **options))
    assert valid.dtype == np.bool_ and np.array_equal(valid, pirovex.valid_smiles(texts, reading="faithful"))


@pytest.mark.parametrize("kind", [FingerprintKind("morgan", 2, 256, chirality=True), FingerprintKind("ecfp4", 2, 256)])
def test_fingerprint_kind_makes_rows_and_mask_together_as_apart(kind):
    texts = ["CCO", "C1CC", "c1ccccc1", "C(", "F[C@H](Cl)Br", "[nH]1cccc1"]
    rows, valid = kind.rows_and_valid(texts)
    assert np.array_equal(rows, kind.rows(texts)) and np.array_equal(valid, kind.valid(texts))


def test_empty_batches_have_shape():
    assert pirovex.morgan([], nbits=100).shape == (0, 100)
    assert pirovex.molecular_weight(()).shape == (0,)


def test_options_are_keyword_only_with_their_defaults():
    parameters = inspect.signature(pirovex.morgan).parameters
    assert list(parameters) == ["smiles", "radius", "nbits", "features", "chirality", "counts"]
    assert parameters["smiles"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert {name: (p.kind, p.default) for name, p in list(parameters.items())[1:]} == {
        "radius": (inspect.Parameter.KEYWORD_ONLY, 2),
        "nbits": (inspect.Parameter.KEYWORD_ONLY, 2048),
        "features": (inspect.Parameter.KEYWORD_ONLY, False),
        "chirality": (inspect.Parameter.KEYWORD_ONLY, False),
        "counts": (inspect.Parameter.KEYWORD_ONLY, False),
    }
    # The limits are inclusive.
    assert pirovex.morgan(["CC"], radius=64, nbits=1).tolist() == [[1]]
    assert pirovex.morgan(["CC"], radius=0, features=np.True_).any()


@pytest.mark.parametrize("call, error, message", [
    (lambda: pirovex.morgan(["C"], 2), TypeError, "morgan() takes 1 positional argument but 2 were given"),
    (lambda: pirovex.morgan(smiles_list=["C"]), TypeError, "morgan() got an unexpected keyword argument 'smiles_list'"),
    (lambda: pirovex.morgan("CCO"), TypeError, "smiles must be a column of SMILES, not one str; for one text pass ['CCO']"),
    (lambda: pirovex.morgan(["C"], radius=2.0), TypeError,
     "argument 'radius': 'float' object cannot be interpreted as an integer"),
    (lambda: pirovex.morgan(["C"], radius=-1), ValueError, "radius must be between 0 and 64, got -1"),
    (lambda: pirovex.morgan(["C"], radius=65), ValueError, "radius must be between 0 and 64, got 65"),
    (lambda: pirovex.morgan(["C"], nbits=0), ValueError, "nbits must be between 1 and 16777216, got 0"),
    (lambda: pirovex.morgan(["C"], nbits=2**64), ValueError,
     "nbits must be between 1 and 16777216, got 18446744073709551616"),
    (lambda: pirovex.molecular_weight(["C"], 2), TypeError,
     "molecular_weight() takes 1 positional argument but 2 were given"),
    (lambda: pirovex.molecular_weight([b"C"]), TypeError, "argument 'smiles': 'bytes' object cannot be converted to 'str'"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message
