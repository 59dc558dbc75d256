#!/usr/bin/env bash
# Builds the module for a Python 3.12+ (PYTHON=... to choose) and runs the
# whole test suite. Extra arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
cd "$project_root"
exec "$VENV_PYTHON" -m pytest "$@"
