#!/usr/bin/env bash
# Builds the module for a Python 3.12+ (PYTHON=... to choose) and runs the
# screening report on the bundled SMILES sample (or on the files given).
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
cd "$project_root"
if [ "$#" -eq 0 ]; then set -- data/nci_sample.smi; fi
exec "$VENV_PYTHON" scripts/screening_report.py "$@"
