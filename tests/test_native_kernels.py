"""Builds and runs the kernel tests of tests/native, which need no interpreter."""

import os
import pathlib
import shutil
import subprocess

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.unsanitized("the preloaded runtime would enter cmake and the compiler too; "
                         "scripts/sanitize.sh native builds these tests sanitized")
def test_native_kernel_tests():
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.fail("cmake is needed to build the native kernel tests")
    build = REPOSITORY / "build" / "native"
    subprocess.run([cmake, "-S", str(REPOSITORY), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                    "-DPIROVEX_BUILD_MODULE=OFF", "-DPIROVEX_BUILD_NATIVE_TESTS=ON", "-DPIROVEX_WERROR=ON"],
                   check=True, capture_output=True)
    built = subprocess.run([cmake, "--build", str(build), "--parallel", str(os.cpu_count() or 2)],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stdout[-5000:] + built.stderr[-5000:]
    result = subprocess.run([str(build / "native_tests"), str(REPOSITORY)], capture_output=True, text=True,
                            timeout=900)
    assert result.returncode == 0, result.stdout[-5000:] + result.stderr[-5000:]
