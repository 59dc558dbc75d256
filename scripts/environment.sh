# Sourced by the other scripts: finds a Python 3.12+ (or takes $PYTHON),
# makes a virtual environment for it beside the sources and builds and
# installs the module into it. Afterwards $VENV_PYTHON runs with _pirovex.
set -euo pipefail

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

is_usable_python() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)' >/dev/null 2>&1
}

find_python() {
  if [ -n "${PYTHON:-}" ]; then
    if is_usable_python "$PYTHON"; then echo "$PYTHON"; return 0; fi
    echo "PYTHON=$PYTHON is not a Python 3.12 or later" >&2
    return 1
  fi
  local candidates=(python3.13 python3.12 python3)
  if command -v pyenv >/dev/null 2>&1; then
    local root
    root=$(pyenv root)
    candidates+=("$root"/versions/3.13*/bin/python3 "$root"/versions/3.12*/bin/python3)
  fi
  candidates+=(/usr/bin/python3.13 /usr/bin/python3.12 /usr/local/bin/python3.13 /usr/local/bin/python3.12)
  local candidate
  for candidate in "${candidates[@]}"; do
    if is_usable_python "$candidate"; then command -v "$candidate"; return 0; fi
  done
  echo "no Python 3.12 or later found; set PYTHON=/path/to/python3.12" >&2
  return 1
}

base_python=$(find_python)
python_version=$("$base_python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
venv_dir="$project_root/.venv-$python_version"
VENV_PYTHON="$venv_dir/bin/python"

if [ ! -x "$VENV_PYTHON" ]; then
  echo "== creating $venv_dir with $base_python" >&2
  "$base_python" -m venv "$venv_dir"
fi
mkdir -p "$project_root/build"
pip_log="$project_root/build/pip-$python_version.log"
# pip's output goes to a log that is shown only when a step fails.
quiet_pip() {
  if ! "$VENV_PYTHON" -m pip "$@" --disable-pip-version-check >"$pip_log" 2>&1; then
    cat "$pip_log" >&2
    echo "pip $1 failed (log: $pip_log)" >&2
    return 1
  fi
}
quiet_pip install "scikit-build-core>=0.11" "numpy>=2.0" "pytest>=8" "tqdm>=4.62"
# No build isolation and a kept build directory: rebuilding after a change
# recompiles only what changed.
echo "== building _pirovex for Python $python_version" >&2
quiet_pip install --no-build-isolation --no-deps \
  --config-settings=build-dir="$project_root/build/python-$python_version" \
  --config-settings=cmake.define.PIROVEX_WERROR=ON \
  "$project_root"
export VENV_PYTHON project_root
