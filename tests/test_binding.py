"""Argument binding and conversion: the exact messages and exception types."""

import collections
import sys
import textwrap

import numpy as np
import pytest

import _pirovex
from _pirovex import PyMolGraph

MOL = PyMolGraph.from_smiles_rdkit("CC")


@pytest.mark.parametrize("call, message", [
    (lambda: _pirovex.ecfp4_batch(),
     "ecfp4_batch() missing 1 required positional argument: 'smiles_list'"),
    (lambda: _pirovex.tanimoto_matrix(),
     "tanimoto_matrix() missing 2 required positional arguments: 'query' and 'library'"),
    (lambda: _pirovex.tanimoto_matrix(library=np.zeros((1, 1), np.uint8)),
     "tanimoto_matrix() missing 1 required positional argument: 'query'"),
    (lambda: _pirovex.calc_descriptors_batch(["C"], ["O"]),
     "calc_descriptors_batch() takes 1 positional arguments but 2 were given"),
    (lambda: _pirovex.mol_to_graph_arrays(MOL, MOL),
     "mol_to_graph_arrays() takes 1 positional arguments but 2 were given"),
    (lambda: _pirovex.ecfp4_batch(["C"], 2, 8, 9),
     "ecfp4_batch() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: _pirovex.ecfp4_batch(["C"], 2, radius=3),
     "ecfp4_batch() got multiple values for argument 'radius'"),
    (lambda: _pirovex.ecfp4_batch(["C"], size=3),
     "ecfp4_batch() got an unexpected keyword argument 'size'"),
    (lambda: _pirovex.ecfp4_batch(smiles_list=["C"], **{"\udcff": 1}),
     "ecfp4_batch() got an unexpected keyword argument '\udcff'"),
    (lambda: PyMolGraph.from_smiles_rdkit(),
     "PyMolGraph.from_smiles_rdkit() missing 1 required positional argument: 'smiles'"),
    (lambda: PyMolGraph.from_smiles_rdkit("C", "C"),
     "PyMolGraph.from_smiles_rdkit() takes 1 positional arguments but 2 were given"),
    (lambda: PyMolGraph.from_smiles_rdkit(smile="C"),
     "PyMolGraph.from_smiles_rdkit() got an unexpected keyword argument 'smile'"),
    (lambda: _pirovex.mol_to_graph_arrays(5),
     "argument 'mol': 'int' object cannot be converted to 'PyMolGraph'"),
    (lambda: _pirovex.mol_to_graph_arrays("CC"),
     "argument 'mol': 'str' object cannot be converted to 'PyMolGraph'"),
    (lambda: _pirovex.ecfp4_batch(["C"], radius=2.0),
     "argument 'radius': 'float' object cannot be interpreted as an integer"),
    (lambda: _pirovex.ecfp4_batch(["C"], nbits=None),
     "argument 'nbits': 'NoneType' object cannot be interpreted as an integer"),
])
def test_type_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("smiles_list, tail", [
    ({"C"}, "'set' object cannot be converted to 'Sequence'"),
    (5, "'int' object cannot be converted to 'Sequence'"),
    (["C", 5], "'int' object cannot be converted to 'str'"),
    (["C", b"C"], "'bytes' object cannot be converted to 'str'"),
    (collections.UserList(["C", 5]), "'int' object cannot be converted to 'str'"),
    (collections.deque(["C", None]), "'NoneType' object cannot be converted to 'str'"),
    ("CCO", "Can't extract `str` to `std::vector`"),
])
@pytest.mark.parametrize("function", [_pirovex.ecfp4_batch, _pirovex.calc_descriptors_batch])
def test_smiles_list_conversion_errors(function, smiles_list, tail):
    with pytest.raises(TypeError) as caught:
        function(smiles_list)
    assert str(caught.value) == "argument 'smiles_list': " + tail


def test_conversion_error_keeps_cause_of_the_replaced_error():
    class Exploding:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("bad index") from inner

    with pytest.raises(TypeError) as caught:
        _pirovex.ecfp4_batch(["C"], radius=Exploding())
    assert str(caught.value) == "argument 'radius': bad index"
    assert isinstance(caught.value.__cause__, KeyError)


def test_non_type_errors_pass_unchanged():
    with pytest.raises(OverflowError) as caught:
        _pirovex.ecfp4_batch(["C"], radius=-1)
    assert not str(caught.value).startswith("argument")
    with pytest.raises(OverflowError):
        _pirovex.ecfp4_batch(["C"], nbits=2**64)
    with pytest.raises(UnicodeEncodeError):
        _pirovex.ecfp4_batch(["C", "\ud800"])
    with pytest.raises(UnicodeEncodeError):  # items fail in order: the encoding before the int
        _pirovex.ecfp4_batch(collections.UserList(["\ud800", 5]))
    with pytest.raises(UnicodeEncodeError):
        PyMolGraph.from_smiles_rdkit("\ud800")

    class Failing:
        def __len__(self):
            return 2

        def __getitem__(self, index):
            raise ZeroDivisionError("iteration failed")

    with pytest.raises(ZeroDivisionError, match="^iteration failed$"):
        _pirovex.calc_descriptors_batch(Failing())


def test_integer_conversions():
    class Index:
        def __index__(self):
            return 1

    assert np.array_equal(_pirovex.ecfp4_batch(["CC"], radius=True), _pirovex.ecfp4_batch(["CC"], radius=1))
    assert np.array_equal(_pirovex.ecfp4_batch(["CC"], radius=Index()), _pirovex.ecfp4_batch(["CC"], radius=1))
    assert _pirovex.ecfp4_batch(["CC"], nbits=np.uint16(64)).shape == (1, 64)


def test_sequences_are_read_by_iteration():
    class Weird:
        """A sequence whose length lies: iteration decides the content."""

        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, index):
            if index >= 2:
                raise IndexError
            return ["C", "CC"][index]

    assert _pirovex.calc_descriptors_batch(Weird()).shape == (2, 3)

    class Boastful(Weird):
        def __len__(self):
            return 2**62

    assert _pirovex.calc_descriptors_batch(Boastful()).shape == (2, 3)

    class Reordered(list):
        def __iter__(self):
            return reversed(self)

    assert np.array_equal(_pirovex.calc_descriptors_batch(Reordered(["C", "O", "N"])),
                          _pirovex.calc_descriptors_batch(["N", "O", "C"]))
    assert np.array_equal(_pirovex.calc_descriptors_batch(("C", "CC")),
                          _pirovex.calc_descriptors_batch(["C", "CC"]))


def test_texts_outlive_what_later_arguments_do():
    """The texts are read in place; an __index__ of a later argument that
    empties the list and reuses the freed memory changes none of them."""

    def fresh_texts():  # new str objects, the list their only owner
        return [("C" * n + "O").replace("O", suffix) for n in range(1, 40) for suffix in ("O", "N", "é")]

    class Clearing:
        def __index__(self):
            given.clear()
            self.junk = [("X" * 60 + str(n)).replace("X", "N") for n in range(2000)]
            return 2

    given = fresh_texts()
    assert np.array_equal(_pirovex.ecfp4_batch(given, radius=Clearing()), _pirovex.ecfp4_batch(fresh_texts()))



def test_texts_outlive_what_a_signal_handler_does(run_python):
    """A handler that runs while the batch does, and empties the list without
    raising, changes none of the texts the workers read."""
    output = run_python("""
        import signal
        import numpy as np
        import _pirovex

        def fresh_texts():
            # Benzene's identifiers never settle, so each text costs every layer.
            return [("x1xxxxx1" + ".C" * n).replace("x", "c") for n in range(64)]

        def clearing(signum, frame):
            given.clear()
            clearing.junk = [("X" * 60 + str(n)).replace("X", "N") for n in range(20000)]
            # Armed again only now: a handler slower than the interval (a sanitized
            # build on a busy machine) would otherwise be entered again inside itself.
            signal.setitimer(signal.ITIMER_REAL, 0.05)

        expected = _pirovex.ecfp4_batch(fresh_texts(), radius=10**7)
        given = fresh_texts()
        signal.signal(signal.SIGALRM, clearing)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        got = _pirovex.ecfp4_batch(given, radius=10**7)
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(np.array_equal(got, expected), len(given))
    """)
    assert output.split() == ["True", "0"]  # the handler ran, and the rows are right

def test_keywords_bind_by_name():
    by_position = _pirovex.ecfp4_batch(["CCO"], 1, 512)
    by_keyword = _pirovex.ecfp4_batch(nbits=512, smiles_list=["CCO"], radius=1)
    assert np.array_equal(by_position, by_keyword)
    assert PyMolGraph.from_smiles_rdkit(smiles="CC").num_atoms() == 2


def test_failed_conversions_release_every_reference():
    marker = object()
    query = np.zeros((2, 8), np.uint8)
    mol = PyMolGraph.from_smiles_rdkit("CC")
    counts = [sys.getrefcount(x) for x in (marker, query, mol)]
    for _ in range(100):
        with pytest.raises(TypeError):
            _pirovex.ecfp4_batch(["C", "CC", marker])
        with pytest.raises(TypeError):
            _pirovex.ecfp4_batch(["C"], 2, marker)
        with pytest.raises(TypeError):
            _pirovex.tanimoto_matrix(query, marker)
        with pytest.raises(ValueError):
            _pirovex.tanimoto_matrix(query, np.zeros((1, 9), np.uint8))
        with pytest.raises(TypeError):
            _pirovex.mol_to_graph_arrays(mol, marker)
    assert [sys.getrefcount(x) for x in (marker, query, mol)] == counts


INTERRUPT_PRELUDE = """
import os, signal, sys
import _pirovex

class Alarm(Exception):
    pass

def raise_alarm(signum, frame):
    raise Alarm("raised by the handler")

signal.signal(signal.SIGALRM, raise_alarm)
# Python leaves SIGINT ignored when it started so, as under a runner started in the background.
signal.signal(signal.SIGINT, signal.default_int_handler)

class OnNumpyImport:
    \"\"\"Import hook: runs `action` when NumPy is about to be imported.\"\"\"

    def __init__(self, action):
        self.action = action

    def find_spec(self, name, path=None, target=None):
        if name == "numpy":
            self.action()
        return None

def send(signum):
    return lambda: os.kill(os.getpid(), signum)

def refuse(error):
    def action():
        raise error
    return action

class InterruptedText(ImportError):
    def __str__(self):
        raise KeyboardInterrupt

class InterruptedLength:
    def __len__(self):
        raise KeyboardInterrupt

    def __getitem__(self, index):
        raise IndexError
"""


@pytest.mark.parametrize("setup, call, raised", [
    # The first hand-over loads NumPy, after the batch, with the alarm pending.
    ("signal.setitimer(signal.ITIMER_REAL, 0.05)", "_pirovex.calc_descriptors_batch(['C' * 1000] * 100_000)",
     "Alarm: raised by the handler"),
    ("sys.meta_path.insert(0, OnNumpyImport(send(signal.SIGALRM)))", "_pirovex.ecfp4_batch(['C'])",
     "Alarm: raised by the handler"),
    ("sys.meta_path.insert(0, OnNumpyImport(send(signal.SIGINT)))", "_pirovex.calc_descriptors_batch(['C'])",
     "KeyboardInterrupt: "),
    ("sys.meta_path.insert(0, OnNumpyImport(refuse(InterruptedText())))", "_pirovex.ecfp4_batch(['C'])",
     "KeyboardInterrupt: "),
    ("", "_pirovex.calc_descriptors_batch(InterruptedLength())", "KeyboardInterrupt: "),
    # The import's own failure is the load's failure.
    ("sys.meta_path.insert(0, OnNumpyImport(refuse(ImportError('no NumPy here'))))", "_pirovex.ecfp4_batch(['C'])",
     "InternalFailure: Failed to access NumPy array API capsule: no NumPy here"),
])
def test_interrupts_propagate_unchanged(setup, call, raised, run_python):
    """What a signal handler raises, or any BaseException that is no Exception, is never replaced."""
    code = INTERRUPT_PRELUDE + textwrap.dedent(f"""
        {setup}
        try:
            {call}
            print("returned")
        except BaseException as error:
            print(f"{{type(error).__name__}}: {{error}}")
        signal.setitimer(signal.ITIMER_REAL, 0)
        sys.meta_path[:] = [finder for finder in sys.meta_path if not isinstance(finder, OnNumpyImport)]
        print(_pirovex.ecfp4_batch(["C"]).sum())
    """)
    assert run_python(code).splitlines() == [raised, "1"]
