"""tanimoto_matrix: values, memory layouts, argument errors and popcount kernels."""

import pathlib

import numpy as np
import pytest

import _pirovex


def reference_tanimoto(query, library):
    """Plain NumPy: any nonzero byte is a set bit; counts in int64, the ratio in float32."""
    query_bits = (np.asarray(query) != 0).astype(np.int64)
    library_bits = (np.asarray(library) != 0).astype(np.int64)
    common = query_bits @ library_bits.T
    union = query_bits.sum(axis=1)[:, None] + library_bits.sum(axis=1)[None, :] - common
    ratio = common.astype(np.float32) / np.maximum(union, 1).astype(np.float32)
    return np.where(union == 0, np.float32(0), ratio).astype(np.float32)


def random_rows(rng, count, nbits):
    """Rows of varied density, including empty and full ones, with arbitrary nonzero bytes."""
    density = rng.random(count)
    density[::5] = 0.0
    density[1::7] = 1.0
    is_set = rng.random((count, nbits)) < density[:, None]
    return (is_set * rng.integers(1, 256, size=(count, nbits))).astype(np.uint8)


def rows_with(nbits, *bit_sets):
    rows = np.zeros((len(bit_sets), nbits), dtype=np.uint8)
    for row, bits in zip(rows, bit_sets):
        row[list(bits)] = 1
    return rows


def assert_same_floats(actual, expected):
    assert actual.dtype == np.float32
    assert actual.shape == expected.shape
    assert np.array_equal(actual.view(np.uint32), expected.view(np.uint32))


@pytest.mark.parametrize("nbits", [4, 64, 2048])
def test_worked_values(nbits):
    query = rows_with(nbits, {0, 1, 2}, {0}, set())
    library = rows_with(nbits, {1, 2, 3}, {0, 1, 2}, set())
    result = _pirovex.tanimoto_matrix(query, library)
    assert result[0, 0] == np.float32(0.5)
    assert result[1, 1].view(np.uint32) == 0x3eaaaaab
    assert result[0, 1] == np.float32(1.0)   # identical rows
    assert result[1, 0] == np.float32(0.0)   # disjoint rows
    assert result[2].tolist() == [0.0, 0.0, 0.0]   # an empty row is never similar
    assert result[:, 2].tolist() == [0.0, 0.0, 0.0]
    assert _pirovex.tanimoto_matrix(query[:1], query[:1])[0, 0] == np.float32(1.0)


def test_any_nonzero_byte_is_a_set_bit():
    rng = np.random.default_rng(7)
    ones = random_rows(rng, 9, 200) != 0
    as_ones = ones.astype(np.uint8)
    as_255 = as_ones * np.uint8(255)
    scattered = (ones * rng.integers(1, 256, size=ones.shape)).astype(np.uint8)
    expected = _pirovex.tanimoto_matrix(as_ones, as_ones)
    for variant in (as_255, scattered):
        assert_same_floats(_pirovex.tanimoto_matrix(variant, as_ones), expected)
        assert_same_floats(_pirovex.tanimoto_matrix(as_ones, variant), expected)


@pytest.mark.parametrize("nbits", [0, 1, 63, 64, 65, 2048, 3000])
@pytest.mark.parametrize("query_count, library_count", [(1, 1), (7, 13), (13, 31)])
def test_matches_reference_exactly(nbits, query_count, library_count):
    rng = np.random.default_rng(nbits * 1000 + query_count)
    query = random_rows(rng, query_count, nbits)
    library = random_rows(rng, library_count, nbits)
    assert_same_floats(_pirovex.tanimoto_matrix(query, library), reference_tanimoto(query, library))


def test_result_array_properties():
    rng = np.random.default_rng(1)
    result = _pirovex.tanimoto_matrix(random_rows(rng, 3, 70), random_rows(rng, 5, 70))
    assert result.shape == (3, 5)
    assert result.flags.c_contiguous and result.flags.writeable
    assert not result.flags.owndata
    assert type(result.base).__name__ == "PyBufferOwner"


class FingerprintArray(np.ndarray):
    pass


def layouts(matrix):
    """Views and copies of one matrix that are not C-contiguous or not writable."""
    read_only = matrix.copy()
    read_only.flags.writeable = False
    return {
        "fortran": np.asfortranarray(matrix),
        "every other column": np.repeat(matrix, 2, axis=1)[:, ::2],
        "reversed rows": matrix[::-1].copy()[::-1],
        "reversed both": matrix[::-1, ::-1].copy()[::-1, ::-1],
        "transposed twice": np.ascontiguousarray(matrix.T).T,
        "read-only": read_only,
        "subclass": matrix.view(FingerprintArray),
    }


@pytest.mark.parametrize("layout", list(layouts(np.zeros((1, 1), np.uint8))))
@pytest.mark.parametrize("nbits", [1, 65, 2048])
def test_any_memory_layout_reads_like_its_contiguous_copy(layout, nbits):
    rng = np.random.default_rng(nbits)
    query = random_rows(rng, 5, nbits)
    library = random_rows(rng, 11, nbits)
    expected = reference_tanimoto(query, library)
    query_view = layouts(query)[layout]
    library_view = layouts(library)[layout]
    assert np.array_equal(query_view, query) and np.array_equal(library_view, library)
    assert_same_floats(_pirovex.tanimoto_matrix(query_view, library), expected)
    assert_same_floats(_pirovex.tanimoto_matrix(query, library_view), expected)
    assert_same_floats(_pirovex.tanimoto_matrix(query_view, library_view), expected)


@pytest.mark.parametrize("make_view", [
    lambda matrix: matrix[:, ::2],
    lambda matrix: matrix[::-1],
    lambda matrix: matrix[::-1, ::-1],
    lambda matrix: matrix[1::3, 5:-3:3],
    lambda matrix: matrix.T,
    lambda matrix: np.broadcast_to(matrix[2], (6, matrix.shape[1])),
    lambda matrix: np.broadcast_to(matrix[:, :1], matrix.shape),
], ids=["stepped columns", "reversed rows", "reversed both", "sliced", "transposed",
        "zero row stride", "zero column stride"])
def test_strided_views_equal_their_copies(make_view):
    rng = np.random.default_rng(3)
    view = make_view(random_rows(rng, 140, 140))
    copy = np.ascontiguousarray(view)
    assert view.shape == copy.shape
    for other in (copy, copy[::-1]):
        expected = reference_tanimoto(copy, other)
        assert_same_floats(_pirovex.tanimoto_matrix(view, other), expected)
        assert_same_floats(_pirovex.tanimoto_matrix(other, view), expected.T)


def test_inputs_are_not_modified():
    rng = np.random.default_rng(5)
    query, library = random_rows(rng, 4, 100), random_rows(rng, 6, 100)
    before = query.copy(), library.copy()
    _pirovex.tanimoto_matrix(query, library)
    assert np.array_equal(query, before[0]) and np.array_equal(library, before[1])


@pytest.mark.parametrize("query_shape, library_shape", [
    ((0, 2048), (5, 1024)),
    ((3, 2048), (0, 1024)),
    ((0, 2048), (0, 1024)),
    ((2, 2048), (2, 1024)),
])
def test_width_mismatch(query_shape, library_shape):
    with pytest.raises(ValueError) as caught:
        _pirovex.tanimoto_matrix(np.ones(query_shape, np.uint8), np.ones(library_shape, np.uint8))
    assert caught.value.args == ("query has 2048 bits but library has 1024 bits — nbits must match",)
    with pytest.raises(ValueError, match="^query has 1024 bits but library has 2048 bits"):
        _pirovex.tanimoto_matrix(np.ones(library_shape, np.uint8), np.ones(query_shape, np.uint8))


@pytest.mark.parametrize("query_count, library_count, nbits", [
    (0, 4, 64), (4, 0, 64), (0, 0, 64), (3, 5, 0), (0, 0, 0),
])
def test_empty_shapes(query_count, library_count, nbits):
    result = _pirovex.tanimoto_matrix(np.ones((query_count, nbits), np.uint8),
                                      np.ones((library_count, nbits), np.uint8))
    assert result.dtype == np.float32
    assert result.shape == (query_count, library_count)
    assert not result.any()


def test_fingerprints_against_themselves(nci_smiles):
    fingerprints = _pirovex.ecfp4_batch(nci_smiles[:400] + [""])
    result = _pirovex.tanimoto_matrix(fingerprints, fingerprints)
    assert_same_floats(result, reference_tanimoto(fingerprints, fingerprints))
    assert np.array_equal(result, result.T)
    diagonal = np.diagonal(result)
    assert np.all(diagonal[:-1] == 1.0)   # every one of these molecules parses
    assert diagonal[-1] == 0.0


NON_MATRICES = {
    "int8": np.zeros((2, 8), np.int8),
    "bool": np.zeros((2, 8), bool),
    "int64": np.zeros((2, 8), np.int64),
    "1-D": np.zeros(8, np.uint8),
    "3-D": np.zeros((2, 2, 8), np.uint8),
    "list": [[0] * 8, [1] * 8],
}


@pytest.mark.parametrize("kind", list(NON_MATRICES))
def test_conversion_errors_name_the_argument(kind):
    bad = NON_MATRICES[kind]
    good = np.zeros((2, 8), np.uint8)
    type_name = type(bad).__name__
    prefix = "^argument '{}': '" + type_name + "' object cannot be converted to "
    with pytest.raises(TypeError, match=prefix.format("query")):
        _pirovex.tanimoto_matrix(bad, good)
    with pytest.raises(TypeError, match=prefix.format("library")):
        _pirovex.tanimoto_matrix(good, bad)
    with pytest.raises(TypeError, match=prefix.format("query")):
        _pirovex.tanimoto_matrix(bad, bad)


KERNEL_SCRIPT = """
    import numpy as np
    import _pirovex
    from pirovex import FingerprintIndex
    inputs = np.load({inputs!r})
    query, library = inputs["query"], inputs["library"]
    indices, scores = FingerprintIndex(library).top_k(query, k=len(library))
    np.savez({outputs!r}, matrix=_pirovex.tanimoto_matrix(query, library), indices=indices, scores=scores)
"""


def cpu_flags():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


def sparse_rows(rng, count, nbits):
    """Fingerprint-like rows: 1-3 % of the bits set."""
    is_set = rng.random((count, nbits)) < rng.uniform(0.01, 0.03, count)[:, None]
    return is_set.astype(np.uint8)


AVX512_FLAGS = {"avx2", "avx512f", "avx512bw", "avx512vl", "avx512_vpopcntdq"}
# The /proc/cpuinfo flags each kernel needs; "serial" needs none.
KERNEL_CPU_FLAGS = {"popcnt": {"popcnt"}, "avx2": {"avx2"}, "sliced": {"avx2"},
                    "avx512": AVX512_FLAGS, "sliced_avx512": AVX512_FLAGS}
KERNELS = ["serial", "popcnt", "avx2", "sliced", "avx512", "sliced_avx512"]
# The table's order: the automatic choice is the first one the CPU runs.
AUTOMATIC_ORDER = ["sliced_avx512", "sliced", "avx512", "avx2", "popcnt", "serial"]


def cpu_runs(kernel):
    return kernel in (None, "", "serial") or (
        kernel in KERNEL_CPU_FLAGS and KERNEL_CPU_FLAGS[kernel] <= cpu_flags())


# Each kernel against the plain count at every width is a native test; this
# one shows that PIROVEX_KERNEL picks the kernel a process uses, for the
# index's searches too.
@pytest.mark.parametrize("kernel", [None] + KERNELS)
def test_every_popcount_kernel_gives_the_reference(kernel, tmp_path, run_python):
    if not cpu_runs(kernel):
        pytest.skip(f"this CPU cannot run the {kernel} kernel")
    rng = np.random.default_rng(11)
    # Enough sparse query rows for the sliced kernels to transpose the
    # library, beside rows of any density, and more than one lane block of 512
    # library rows.
    query = np.vstack([random_rows(rng, 9, 2048), sparse_rows(rng, 24, 2048)])
    library = np.vstack([random_rows(rng, 37, 2048), sparse_rows(rng, 563, 2048)])
    inputs_path, outputs_path = str(tmp_path / "inputs.npz"), str(tmp_path / "outputs.npz")
    np.savez(inputs_path, query=query, library=library)
    run_python(KERNEL_SCRIPT.format(inputs=inputs_path, outputs=outputs_path),
               env={"PIROVEX_KERNEL": kernel})
    outputs, reference = np.load(outputs_path), reference_tanimoto(query, library)
    assert_same_floats(outputs["matrix"], reference)
    assert_same_floats(outputs["scores"], np.take_along_axis(reference, outputs["indices"], axis=1))


def automatic_kernel():
    return next(kernel for kernel in AUTOMATIC_ORDER if cpu_runs(kernel))


@pytest.mark.parametrize("requested", [None, ""] + KERNELS + ["no-such-kernel", "AVX2", "sliced-avx512"])
def test_a_kernel_request_that_cannot_be_met_is_reported_once(requested, run_python):
    code = """
        import numpy as np
        import _pirovex
        rows = np.eye(40, 2048, dtype=np.uint8)
        for _ in range(3):
            _pirovex.tanimoto_matrix(rows, rows)
    """
    stderr = run_python(code, env={"PIROVEX_KERNEL": requested}, stream="stderr")
    if cpu_runs(requested):
        assert stderr == ""
    else:
        assert stderr == (f"pirovex: PIROVEX_KERNEL={requested} is not a kernel this CPU can run; "
                          f"using {automatic_kernel()}\n")


SIZE_CHECK_CODE = """
import resource
import numpy as np
from numpy.lib.stride_tricks import as_strided
import _pirovex

def rows_of(count, width):
    # Zero row strides: a small array standing for a huge matrix.
    return as_strided(np.zeros((1, width), np.uint8), shape=(count, width), strides=(0, 1))

query = QUERY
library = LIBRARY
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    outcome = "shape " + str(_pirovex.tanimoto_matrix(query, library).shape)
except MemoryError:
    outcome = "MemoryError"
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(outcome, "at most 64 MB more" if grown < 64 << 10 else f"{grown >> 10} MB more")
"""


@pytest.mark.parametrize("query, library, outcome", [
    ("np.zeros((2**27, 0), np.uint8)", "query", "MemoryError"),
    ("rows_of(2**27, 64)", "query", "MemoryError"),
    ("np.zeros((2**27, 0), np.uint8)", "np.zeros((0, 0), np.uint8)", "shape (134217728, 0)"),
    ("rows_of(2**27, 64)", "np.zeros((0, 64), np.uint8)", "shape (134217728, 0)"),
])
def test_sizes_are_checked_before_any_packing(query, library, outcome, run_python):
    """A result no buffer can hold fails, and an empty one returns, without packing its rows first."""
    code = SIZE_CHECK_CODE.replace("QUERY", query).replace("LIBRARY", library)
    assert run_python(code).splitlines() == [f"{outcome} at most 64 MB more"]
