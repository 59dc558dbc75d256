"""The module's registration, docstrings, signatures and import behaviour."""

import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import _pirovex

FUNCTION_NAMES = ["ecfp4_batch", "mol_to_graph_arrays", "tanimoto_matrix", "calc_descriptors_batch"]


def test_registration_order_and_attributes():
    assert _pirovex.__all__ == ["PyMolGraph", *FUNCTION_NAMES]
    assert _pirovex.__doc__ == ""
    public = {name for name in vars(_pirovex) if not name.startswith("__")}
    assert public == set(_pirovex.__all__)
    for name in FUNCTION_NAMES:
        function = getattr(_pirovex, name)
        assert function.__module__ == "_pirovex"
        assert function.__self__ is _pirovex
        assert function.__name__ == name


@pytest.mark.parametrize("name, signature", [
    ("ecfp4_batch", "(smiles_list, radius=2, nbits=2048)"),
    ("mol_to_graph_arrays", "(mol)"),
    ("tanimoto_matrix", "(query, library)"),
    ("calc_descriptors_batch", "(smiles_list)"),
])
def test_function_signatures(name, signature):
    function = getattr(_pirovex, name)
    assert function.__text_signature__ == signature
    assert str(inspect.signature(function)) == signature


def test_docstrings_are_exact():
    assert _pirovex.ecfp4_batch.__doc__.splitlines()[0] == (
        "Batch ECFP4 — takes N SMILES, returns (N × nbits) uint8 numpy array.")
    assert _pirovex.ecfp4_batch.__doc__.splitlines()[1].endswith(" transfers ownership zero-copy.")
    lines = _pirovex.mol_to_graph_arrays.__doc__.splitlines()
    assert lines[0] == "Extract node features, edge_index, and edge features from a MolGraph."
    assert lines[1].startswith("Returns three numpy arrays — all zero-copy via ")
    assert lines[2:] == [
        "",
        "node_feats : (N, 9) float32",
        "  [atomic_num, is_aromatic, formal_charge, num_hs, degree,",
        "   in_ring, hybridization, chirality, mass_norm]",
        "edge_index : (2, E) int64    — COO format, bidirectional (each bond → 2 entries)",
        "edge_feats : (E, 4) float32  — [single, double, triple, aromatic] one-hot",
    ]
    lines = _pirovex.tanimoto_matrix.__doc__.splitlines()
    assert lines[:3] == [
        "Pairwise Tanimoto similarity matrix.",
        "query  : (Q, nbits) uint8 numpy array (1 bit per byte)",
        "library: (L, nbits) uint8 numpy array",
    ]
    assert lines[3].startswith("returns: (Q, L) float32 numpy array — zero-copy via ")
    assert not lines[3].endswith(".")
    assert lines[4:] == [
        "",
        "Internally packs bits into u64 words and uses hardware popcount,",
        "giving ~40–64x fewer inner-loop iterations vs byte-per-bit comparison.",
    ]
    lines = _pirovex.calc_descriptors_batch.__doc__.splitlines()
    assert lines[0] == "Batch molecular descriptors: MW, LogP (approximate), heavy atom count."
    assert lines[1].startswith("Returns (N, 3) float32 numpy array — zero-copy via ")
    assert lines[2] == "For exact RDKit descriptors (TPSA, Crippen LogP) use rdkit_bridge."


def test_reimport_returns_the_same_module():
    functions = [getattr(_pirovex, name) for name in FUNCTION_NAMES]
    del sys.modules["_pirovex"]
    try:
        import _pirovex as again
        assert again is _pirovex
        assert [getattr(again, name) for name in FUNCTION_NAMES] == functions
        assert again.__all__ == ["PyMolGraph", *FUNCTION_NAMES]  # nothing registered twice
    finally:
        sys.modules["_pirovex"] = _pirovex


SUB_INTERPRETER_CODE = """
import os
try:
    import _pirovex
    outcome = "imported"
except ImportError as error:
    outcome = "ImportError: " + str(error)
os.write(WRITE_END, outcome.encode())
"""


def test_import_from_a_sub_interpreter_fails():
    pytest.importorskip("_testcapi")
    code = (
        "import _pirovex, _testcapi, os\n"
        "read_end, write_end = os.pipe()\n"
        f"_testcapi.run_in_subinterp({SUB_INTERPRETER_CODE!r}.replace('WRITE_END', str(write_end)))\n"
        "print(os.read(read_end, 1000).decode())\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError: "), result.stdout + result.stderr
    assert "sub-interpreter" in result.stdout


ISOLATED_IMPORTS = """
import os, sys
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters

def in_sub_interpreter():
    read_end, write_end = os.pipe()
    interpreter = interpreters.create()
    try:
        interpreters.run_string(interpreter, SUB_INTERPRETER_CODE.replace("WRITE_END", str(write_end)))
    finally:
        interpreters.destroy(interpreter)
    os.close(write_end)
    return os.read(read_end, 1000).decode().split(":")[0]

def in_main():
    import _pirovex
    return "imported " + str(_pirovex.ecfp4_batch(["C"]).sum())

for step in sys.argv[1:]:
    print(in_sub_interpreter() if step == "sub" else in_main())
"""


@pytest.mark.parametrize("steps, outcomes", [
    (["sub", "main", "sub", "main"], ["ImportError", "imported 1", "ImportError", "imported 1"]),
    (["main", "sub", "main"], ["imported 1", "ImportError", "imported 1"]),
])
def test_isolated_sub_interpreters_are_refused_without_locking_the_main_one_out(steps, outcomes):
    code = f"SUB_INTERPRETER_CODE = {SUB_INTERPRETER_CODE!r}\n" + ISOLATED_IMPORTS
    result = subprocess.run([sys.executable, "-c", code, *steps], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == outcomes, result.stderr


def test_importing_does_not_import_numpy():
    code = "import sys, _pirovex; print('numpy' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "False", result.stderr


def test_shared_object_exports_only_its_init_function():
    if not os.path.exists("/usr/bin/nm"):
        pytest.skip("nm not installed")
    result = subprocess.run(["nm", "-D", "--defined-only", _pirovex.__file__],
                            capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__pirovex"]
    needed = subprocess.run(["readelf", "-d", _pirovex.__file__], capture_output=True, text=True).stdout
    assert "libpython" not in needed


def test_internal_failure_class():
    with pytest.raises(BaseException) as caught:
        _pirovex.ecfp4_batch(["C"], nbits=0)
    failure_class = type(caught.value)
    assert failure_class.__module__ == "native_runtime"
    assert failure_class.__qualname__ == "InternalFailure"
    assert failure_class.__bases__ == (BaseException,)
    assert not issubclass(failure_class, Exception)
    assert "BaseException" in failure_class.__doc__
    assert caught.value.args == ("attempt to calculate the remainder with a divisor of zero",)
    assert not hasattr(_pirovex, "InternalFailure")
    # Created once: a second failure raises the same class.
    with pytest.raises(BaseException) as again:
        _pirovex.ecfp4_batch(["CC"], nbits=0)
    assert type(again.value) is failure_class


def test_internal_failure_is_not_caught_by_except_exception():
    code = textwrap.dedent("""
        import _pirovex
        try:
            try:
                _pirovex.ecfp4_batch(["C"], nbits=0)
            except Exception:
                print("caught by Exception")
        except BaseException as failure:
            print("caught by BaseException:", type(failure).__name__)
        print(_pirovex.ecfp4_batch(["C"]).sum())
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.splitlines() == ["caught by BaseException: InternalFailure", "1"]
    # The report on standard error names the position and the message.
    assert "ecfp4.cpp" in result.stderr
    assert "attempt to calculate the remainder with a divisor of zero" in result.stderr
