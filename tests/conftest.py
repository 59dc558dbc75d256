"""Fixtures shared by the batch-function tests."""

import contextlib
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
WORKER_COUNT_VARIABLES = ("PIROVEX_NUM_THREADS", "OMP_NUM_THREADS")
# Set by scripts/sanitize.sh when the module under test is a sanitized build.
SANITIZER = os.environ.get("PIROVEX_SANITIZER")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "unsanitized(reason): skipped when the suite runs under a sanitizer")


def pytest_runtest_setup(item):
    marker = item.get_closest_marker("unsanitized")
    if marker is not None and SANITIZER:
        pytest.skip(f"not under the {SANITIZER} sanitizer: {marker.args[0]}")


@pytest.fixture(scope="session")
def nci_smiles():
    """The bundled real-world SMILES, one per line, text before any space or tab."""
    lines = (REPO_ROOT / "data" / "nci_sample.smi").read_text().splitlines()
    return [line.split()[0] for line in lines if line.strip()]


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter, so that it gets a worker pool of its own.

    `env` entries are added to an environment from which both worker-count
    variables were removed; a value of None removes a variable. Returns what
    the code wrote to `stream`, "stdout" or "stderr".
    """
    def run(code, env=None, timeout=120, stream="stdout"):
        environment = {key: value for key, value in os.environ.items()
                       if key not in WORKER_COUNT_VARIABLES}
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                                capture_output=True, text=True, timeout=timeout, cwd=REPO_ROOT)
        assert result.returncode == 0, result.stderr
        return getattr(result, stream)
    return run


@pytest.fixture
def raises_internal_failure():
    """Context manager: the block must raise the module's InternalFailure with `message`."""
    @contextlib.contextmanager
    def check(message=None):
        with pytest.raises(BaseException) as caught:
            yield caught
        failure = caught.value
        assert type(failure).__name__ == "InternalFailure", repr(failure)
        assert type(failure).__module__ == "native_runtime"
        assert not isinstance(failure, Exception)
        if message is not None:
            assert failure.args == (message,)
    return check
