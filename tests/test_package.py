"""Tests of the pirovex package: re-exports, version, info(), entry points, the
optional Dask part's absence from a plain import, and type stubs."""

import importlib.metadata
import os
import pathlib
import subprocess
import sys
import tomllib

import pytest

import _pirovex
import pirovex
import pirovex._native

from conftest import REPO_ROOT

STUBTEST_ALLOWLIST = REPO_ROOT / "python" / "stubtest_allowlist.txt"


def test_kernels_are_the_objects_of_both_modules():
    for name in _pirovex.__all__:
        assert getattr(pirovex, name) is getattr(_pirovex, name), name
    for name in ("FingerprintIndex", "LibraryTexts"):
        assert getattr(pirovex, name) is getattr(pirovex._native, name), name
    assert set(pirovex.__all__) == {*_pirovex.__all__, "FingerprintIndex", "LibraryTexts", "valid_smiles", "morgan",
                                    "molecular_weight", "info",
                                    *pirovex.clustering.__all__}


def test_version_is_the_distribution_version_of_pyproject():
    declared = tomllib.loads((REPO_ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert pirovex.__version__ == importlib.metadata.version("pirovex") == declared


def test_info_reports_version_kernels_and_workers(run_python):
    report = pirovex.info()
    assert set(report) == {"version", "tanimoto_kernels", "tanimoto_kernel", "workers", "workers_origin"}
    assert report["version"] == pirovex.__version__
    assert "serial" in report["tanimoto_kernels"]
    assert report["tanimoto_kernel"] in report["tanimoto_kernels"]
    assert isinstance(report["workers"], int) and report["workers"] >= 1
    printed = run_python("import pirovex; i = pirovex.info(); print(i['workers'], i['workers_origin'])",
                         env={"PIROVEX_NUM_THREADS": "3"})
    assert printed.split() == ["3", "PIROVEX_NUM_THREADS"]


def test_pirovex_kernel_forces_the_reported_kernel(run_python):
    printed = run_python("import pirovex; print(pirovex.info()['tanimoto_kernel'])",
                         env={"PIROVEX_KERNEL": "serial"})
    assert printed.strip() == "serial"


def test_extension_module_imports_without_the_package(run_python):
    printed = run_python("import sys, _pirovex; print(_pirovex.ecfp4_batch(['C']).sum(), 'pirovex' in sys.modules)")
    assert printed.split() == ["1", "False"]


def test_pirovex_imports_and_runs_without_dask(run_python):
    # Dask made unimportable: pirovex still works, and pirovex.dask says what is missing.
    printed = run_python("""
        import sys
        class NoDask:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("dask", "distributed"):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        sys.meta_path.insert(0, NoDask())
        import pirovex, pirovex.cli
        print(pirovex.ecfp4_batch(["C"]).sum(), pirovex.info()["workers"] >= 1)
        try:
            import pirovex.dask
        except ModuleNotFoundError as error:
            print(error.name.split(".")[0])
    """)
    assert printed.split() == ["1", "True", "dask"]
    printed = run_python("import sys, pirovex, pirovex.cli; print(sorted(m for m in sys.modules if 'dask' in m))")
    assert printed.strip() == "[]"


@pytest.mark.parametrize("command", [
    [sys.executable, "-m", "pirovex", "--version"],
    [os.path.join(os.path.dirname(sys.executable), "pirovex"), "--version"],
], ids=["python -m pirovex", "console script"])
def test_command_line_entry_points(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"pirovex {pirovex.__version__}"


def run_mypy_tool(tmp_path: pathlib.Path, *arguments: str) -> None:
    pytest.importorskip("mypy", reason="mypy is not installed (CI installs it)")
    try:
        importlib.metadata.distribution("types-tqdm")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("types-tqdm is not installed (CI installs it)")
    # pirovex.dask is checked against Dask's own types.
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (CI installs it)", exc_type=ImportError)
    pytest.importorskip("distributed", reason="Dask is not installed (CI installs it)")
    # pirovex.sklearn imports scikit-learn.
    pytest.importorskip("sklearn", reason="scikit-learn is not installed (CI installs it)")
    # Away from the sources, so that only the installed package is seen.
    environment = {**os.environ, "MYPY_CACHE_DIR": str(REPO_ROOT / "build" / "mypy-cache")}
    result = subprocess.run([sys.executable, "-m", *arguments], env=environment,
                            capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_match_the_modules(tmp_path):
    run_mypy_tool(tmp_path, "mypy.stubtest", "--allowlist", str(STUBTEST_ALLOWLIST), "_pirovex", "pirovex")


def test_package_passes_strict_mypy(tmp_path):
    run_mypy_tool(tmp_path, "mypy", "--strict", "-p", "pirovex")
