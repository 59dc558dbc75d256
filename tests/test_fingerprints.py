"""ecfp4_batch: identifiers, folding, batch shape and argument handling."""

import numpy as np
import pytest

import _pirovex

UNPARSABLE = ["", "C1CC", "not a molecule", "C)", "[C", "C%1"]


def positions(row):
    return set(np.flatnonzero(row).tolist())


def fingerprint(smiles, radius=2, nbits=2048):
    return _pirovex.ecfp4_batch([smiles], radius=radius, nbits=nbits)[0]


@pytest.mark.parametrize("smiles, radius, nbits, expected", [
    *[("C", radius, 2048, {1221}) for radius in range(4)],
    ("CC", 0, 2048, {1218}),
    ("CC", 1, 2048, {356, 1218}),
    ("CC", 2, 2048, {356, 1218, 1416}),
    ("CC", 3, 2048, {356, 912, 1218, 1416}),
    ("CCC", 2, 2048, {357, 572, 1187, 1218, 1219, 1393}),
    ("CCO", 2, 2048, {41, 284, 357, 552, 1207, 1218, 1219, 1433, 1646}),
    ("CCO", 0, 1024, {194, 195, 622}),
    ("c1ccccc1", 2, 2048, {1216, 1856}),
    ("C1C1", 2, 2048, {621, 1219, 1411}),
    ("C=C", 2, 2048, {922, 1219, 1332}),
])
def test_worked_positions(smiles, radius, nbits, expected):
    row = fingerprint(smiles, radius, nbits)
    assert row.shape == (nbits,)
    assert positions(row) == expected


# The identifiers themselves, seen through folds by widths that are not powers of two.
@pytest.mark.parametrize("smiles, radius, identifiers", [
    ("C", 3, [0xd938ae186bfddcc5]),
    ("CC", 2, [0xd938ae186bfddcc2, 0xc0143b67eba3c164, 0xc6366ef28ce25d88]),
    ("c1ccccc1", 2, [0xd938ae186bfddcc0, 0xdf12798d0cb79740, 0xbda39b9908c52cc0]),
])
@pytest.mark.parametrize("nbits", [1021, 4099, 100003])
def test_identifiers_fold_by_unsigned_remainder(smiles, radius, identifiers, nbits):
    assert positions(fingerprint(smiles, radius, nbits)) == {value % nbits for value in identifiers}


MASK = 2**64 - 1


def mix(hash_value, value):
    return ((hash_value * 0x100000001B3) & MASK) ^ value


def reference_positions(smiles, radius, nbits):
    """The identifiers computed plainly from the atoms and bonds the reader built."""
    node_feats, edge_index, _ = _pirovex.mol_to_graph_arrays(_pirovex.PyMolGraph.from_smiles_rdkit(smiles))
    neighbours = [[] for _ in node_feats]
    for a, b in zip(edge_index[0, ::2].tolist(), edge_index[1, ::2].tolist()):
        neighbours[a].append(b)
        if a != b:  # a bond to itself lists the atom once
            neighbours[b].append(a)
    identifiers = [mix(mix(mix(0xCBF29CE484222325, int(atom[0])), 0), int(atom[3])) for atom in node_feats]
    found = {x % nbits for x in identifiers}
    for _ in range(radius):
        layer = []
        for a, own in enumerate(identifiers):
            for value in sorted(identifiers[b] for b in neighbours[a]):
                own = mix(own, value)
            layer.append(own)
        identifiers = layer
        found |= {x % nbits for x in identifiers}
    return found


@pytest.mark.parametrize("radius, nbits", [(0, 2048), (1, 1000), (2, 2048), (3, 4099), (2, 7)])
def test_rows_equal_the_plain_computation_on_real_molecules(nci_smiles, radius, nbits):
    sample = nci_smiles[::25]
    rows = _pirovex.ecfp4_batch(sample, radius=radius, nbits=nbits)
    for smiles, row in zip(sample, rows):
        assert positions(row) == reference_positions(smiles, radius, nbits), smiles


@pytest.mark.parametrize("smiles", ["C", "(C)C", "CC", "CCO", "c1ccccc1", "CC(C)(C)C1CC1"])
@pytest.mark.parametrize("nbits", [16, 64, 2048])
def test_many_layers(smiles, nbits):
    assert positions(fingerprint(smiles, 3000, nbits)) == reference_positions(smiles, 3000, nbits)


@pytest.mark.parametrize("smiles, nbits", [("C", 2048), ("(C)C", 2048), ("CCO", 64), ("CC(C)(C)C1CC1", 16)])
def test_largest_radius_finishes_when_no_layer_can_add_a_position(smiles, nbits):
    # Once the row is full or the identifiers stop changing, later layers add nothing.
    expected = reference_positions(smiles, 3000, nbits)
    assert positions(fingerprint(smiles, 2**64 - 1, nbits)) == expected
    assert len(expected) in (nbits, len(reference_positions(smiles, 0, nbits)))


@pytest.mark.parametrize("smiles, same_as", [
    ("C11", "CC"),    # a bond to itself lists the atom once among its neighbours
    ("C:C", "CC"),    # bond kinds never enter an identifier
    ("OCC", "CCO"),   # atom numbering does not matter
])
@pytest.mark.parametrize("radius", range(4))
def test_rows_that_must_be_equal(smiles, same_as, radius):
    rows = _pirovex.ecfp4_batch([smiles, same_as], radius=radius)
    assert np.array_equal(rows[0], rows[1])


def test_double_bond_pair_differs_from_single_bond():
    rows = _pirovex.ecfp4_batch(["C1C1", "C=C"])
    assert not np.array_equal(rows[0], rows[1])


def test_one_bit_wide_rows():
    rows = _pirovex.ecfp4_batch(["C", "CCO", "", "c1ccccc1", "C1CC"], nbits=1)
    assert rows.tolist() == [[1], [1], [0], [1], [0]]


def test_result_array_properties():
    rows = _pirovex.ecfp4_batch(["CCO", "c1ccccc1"], radius=1, nbits=512)
    assert rows.shape == (2, 512)
    assert rows.dtype == np.uint8
    assert rows.flags.c_contiguous
    assert rows.flags.writeable
    assert not rows.flags.owndata
    assert type(rows.base).__name__ == "PyBufferOwner"
    other = _pirovex.ecfp4_batch(["CCO"])
    assert other.base is not rows.base
    rows[0, :] = 7  # the memory is ours to write
    assert rows[0].sum() == 7 * 512


@pytest.mark.parametrize("nbits", [2048, 16, 0])
def test_empty_list(nbits):
    rows = _pirovex.ecfp4_batch([], nbits=nbits)
    assert rows.shape == (0, nbits)
    assert rows.dtype == np.uint8


def test_defaults_and_unparsable_middle_row():
    rows = _pirovex.ecfp4_batch(["CC", "", "C"])
    assert rows.shape == (3, 2048)
    assert positions(rows[0]) == {356, 1218, 1416}
    assert positions(rows[1]) == set()
    assert positions(rows[2]) == {1221}
    assert np.array_equal(rows, _pirovex.ecfp4_batch(["CC", "", "C"], 2, 2048))


def test_tuple_gives_the_same_rows_as_list(nci_smiles):
    sample = nci_smiles[:300]
    assert np.array_equal(_pirovex.ecfp4_batch(tuple(sample)), _pirovex.ecfp4_batch(sample))


def test_unparsable_texts_give_zero_rows_without_disturbing_neighbours(nci_smiles):
    for text in UNPARSABLE:
        with pytest.raises(ValueError):
            _pirovex.PyMolGraph.from_smiles_rdkit(text)
    valid = nci_smiles[:200]
    mixed = list(valid)
    inserted_at = []
    for offset, text in enumerate(UNPARSABLE):
        index = 1 + offset * 37
        mixed.insert(index, text)
        inserted_at.append(index)
    mixed_rows = _pirovex.ecfp4_batch(mixed)
    keep = np.ones(len(mixed), dtype=bool)
    keep[inserted_at] = False
    assert not mixed_rows[~keep].any()
    assert np.array_equal(mixed_rows[keep], _pirovex.ecfp4_batch(valid))


def test_rows_on_real_molecules(nci_smiles):
    rows = _pirovex.ecfp4_batch(nci_smiles)
    assert rows.shape == (len(nci_smiles), 2048)
    assert set(np.unique(rows).tolist()) <= {0, 1}
    # Every parsed molecule sets at least one position; only failed parses give zero rows.
    for smiles, row in zip(nci_smiles, rows):
        try:
            _pirovex.PyMolGraph.from_smiles_rdkit(smiles)
            parsed = True
        except ValueError:
            parsed = False
        assert row.any() == parsed, smiles
    # The same text at two positions gives the same row.
    doubled = _pirovex.ecfp4_batch(nci_smiles[:50] * 2)
    assert np.array_equal(doubled[:50], doubled[50:])
    assert np.array_equal(doubled[:50], rows[:50])


def test_huge_molecules_between_small_ones():
    # Workers give back the buffers of a huge molecule; what follows must not notice.
    chain, ring = "C" * 200_000, "C1" + "CC(O)" * 50_000 + "C1"
    small = ["CCO", "c1ccccc1", "", "CC"]
    rows = _pirovex.ecfp4_batch([chain, *small, ring, *small, chain], nbits=1024)
    expected_small = _pirovex.ecfp4_batch(small, nbits=1024)
    assert np.array_equal(rows[1:5], expected_small) and np.array_equal(rows[6:10], expected_small)
    assert np.array_equal(rows[0], rows[10])
    assert np.array_equal(rows[0], _pirovex.ecfp4_batch([chain], nbits=1024)[0])
    assert np.array_equal(rows[5], _pirovex.ecfp4_batch([ring], nbits=1024)[0])
    descriptors = _pirovex.calc_descriptors_batch([chain, *small, chain])
    assert descriptors[0, 2] == descriptors[-1, 2] == 200_000
    assert np.array_equal(descriptors[1:5], _pirovex.calc_descriptors_batch(small))


def test_zero_width_rows_without_parsable_text():
    assert _pirovex.ecfp4_batch(UNPARSABLE, nbits=0).shape == (len(UNPARSABLE), 0)


def test_zero_width_with_one_parsable_text_fails(raises_internal_failure):
    texts = UNPARSABLE + ["CCO"] + UNPARSABLE
    with raises_internal_failure("attempt to calculate the remainder with a divisor of zero"):
        _pirovex.ecfp4_batch(texts, nbits=0)


@pytest.mark.parametrize("smiles_list", [[], ["C"], [""]])
@pytest.mark.parametrize("nbits", [2**63, 2**64 - 1])
def test_width_beyond_any_buffer_fails(smiles_list, nbits, raises_internal_failure):
    with raises_internal_failure():
        _pirovex.ecfp4_batch(smiles_list, nbits=nbits)


def test_width_that_cannot_be_allocated_raises_memory_error():
    with pytest.raises(MemoryError):
        _pirovex.ecfp4_batch(["C"], nbits=2**62)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("keyword, value, same_as", [
    ("radius", True, 1),
    ("radius", False, 0),
    ("radius", Index(1), 1),
    ("radius", np.int64(3), 3),
    ("nbits", Index(100), 100),
    ("nbits", np.uint16(1024), 1024),
    ("nbits", True, 1),
])
def test_integer_arguments_accept_index_protocol(keyword, value, same_as):
    texts = ["CCO", "c1ccccc1N"]
    assert np.array_equal(_pirovex.ecfp4_batch(texts, **{keyword: value}),
                          _pirovex.ecfp4_batch(texts, **{keyword: same_as}))


@pytest.mark.parametrize("keyword", ["radius", "nbits"])
@pytest.mark.parametrize("value", [-1, 2**64])
def test_integer_out_of_range_is_overflow_error_without_prefix(keyword, value):
    with pytest.raises(OverflowError) as caught:
        _pirovex.ecfp4_batch(["C"], **{keyword: value})
    assert not str(caught.value).startswith("argument")


@pytest.mark.parametrize("keyword", ["radius", "nbits"])
@pytest.mark.parametrize("value", [2.0, None, "2"])
def test_non_integer_is_type_error_naming_the_argument(keyword, value):
    with pytest.raises(TypeError) as caught:
        _pirovex.ecfp4_batch(["C"], **{keyword: value})
    assert type(caught.value) is TypeError
    assert str(caught.value).startswith(f"argument '{keyword}': ")


def test_smiles_list_conversion_errors():
    with pytest.raises(TypeError, match="^argument 'smiles_list': Can't extract `str` to "):
        _pirovex.ecfp4_batch("CCO")
    with pytest.raises(TypeError, match="^argument 'smiles_list': 'set' object cannot be converted to "):
        _pirovex.ecfp4_batch({"C"})
    with pytest.raises(TypeError, match="^argument 'smiles_list': 'int' object cannot be converted to "):
        _pirovex.ecfp4_batch(["C", 5])
