#!/usr/bin/env bash
# Sanitized test runs, one stage per call; any sanitizer report fails it.
#   scripts/sanitize.sh pytest [PYTEST ARGS]     module with ASan+UBSan, whole pytest suite
#   scripts/sanitize.sh native address,undefined the native kernel tests with ASan+UBSan
#   scripts/sanitize.sh native thread            the native kernel tests with TSan
#   scripts/sanitize.sh fuzz ingest|tanimoto|index|reading|records [SECONDS]   a libFuzzer run (default 60 s)
# PYTHON chooses the interpreter as for scripts/test.sh; CLANGXX the fuzzers'
# compiler (default clang++-16). Build trees go to build/, one per stage.
set -euo pipefail

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$project_root"
mkdir -p build
jobs=$(nproc 2>/dev/null || echo 2)

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The module built with g++'s ASan and UBSan, in a virtual environment of its
# own, run by the ordinary interpreter with the runtimes preloaded. libstdc++
# is preloaded too: ASan finds the real __cxa_throw only if it is loaded
# before the module.
run_pytest() {
  source scripts/environment.sh
  local venv="$project_root/.venv-asan-$python_version"
  [ -x "$venv/bin/python" ] || "$base_python" -m venv "$venv"
  VENV_PYTHON="$venv/bin/python"
  pip_log="$project_root/build/pip-asan-$python_version.log"
  quiet_pip install "scikit-build-core>=0.11" "numpy>=2.0" "pytest>=8" "tqdm>=4.62"
  echo "== building _pirovex with ASan+UBSan for Python $python_version" >&2
  quiet_pip install --no-build-isolation --no-deps \
    --config-settings=build-dir="$project_root/build/asan-$python_version" \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=cmake.define.CMAKE_CXX_COMPILER=g++ \
    --config-settings=cmake.define.PIROVEX_WERROR=ON \
    --config-settings=cmake.define.PIROVEX_SANITIZE=address,undefined \
    "$project_root"
  # The interpreter's objects go through malloc, where ASan sees them.
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  LSAN_OPTIONS="suppressions=$project_root/tests/sanitizers/lsan.supp:print_suppressions=0" \
  PYTHONMALLOC=malloc PIROVEX_SANITIZER=address \
    "$VENV_PYTHON" -m pytest "$@"
}

run_native() {
  local sanitizers=${1:?native needs address,undefined or thread}
  local build="build/native-${sanitizers//,/+}"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DPIROVEX_BUILD_MODULE=OFF -DPIROVEX_BUILD_NATIVE_TESTS=ON -DPIROVEX_WERROR=ON \
    -DPIROVEX_SANITIZE="$sanitizers" >"$build.log" 2>&1 || { cat "$build.log" >&2; return 1; }
  cmake --build "$build" --parallel "$jobs" >>"$build.log" 2>&1 || { cat "$build.log" >&2; return 1; }
  "$build/native_tests"
}

# Grows a scratch corpus from the committed seeds; a crash leaves its input
# in build/fuzz-artifacts/ and in the log, as hex and as base64.
run_fuzz() {
  local target=${1:?fuzz needs a target: ingest, tanimoto, index, reading or records} seconds=${2:-60}
  local seeds="tests/fuzz/corpus/$target" corpus="build/fuzz-corpus/$target"
  local artifacts="build/fuzz-artifacts/$target/"
  # Index files carry a 4 KiB-aligned rows section, and the seed with a band
  # of two 512-row lane blocks takes 12 KiB of planes and 8 KiB of indices.
  local max_len=256
  [ "$target" = index ] && max_len=24576
  [ -d "$seeds" ] || { echo "no seed corpus $seeds" >&2; return 1; }
  cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER="${CLANGXX:-clang++-16}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIROVEX_BUILD_MODULE=OFF -DPIROVEX_BUILD_FUZZERS=ON \
    -DPIROVEX_WERROR=ON >build/fuzz.log 2>&1 || { cat build/fuzz.log >&2; return 1; }
  cmake --build build/fuzz --parallel "$jobs" --target "${target}_fuzzer" >>build/fuzz.log 2>&1 ||
    { cat build/fuzz.log >&2; return 1; }
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  if "build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "$seeds" >"build/fuzz-$target.log" 2>&1; then
    tail -n 12 "build/fuzz-$target.log"
    return 0
  fi
  tail -n 80 "build/fuzz-$target.log"
  local reproducer
  for reproducer in "$artifacts"*; do
    [ -f "$reproducer" ] || continue
    echo "== reproducer $reproducer ($(stat -c %s "$reproducer") bytes), hex:"
    xxd "$reproducer" | head -n 64
    echo "== base64:"
    base64 "$reproducer"
  done
  return 1
}

stage=${1:-}
[ $# -gt 0 ] && shift
case "$stage" in
  pytest) run_pytest "$@" ;;
  native) run_native "$@" ;;
  fuzz) run_fuzz "$@" ;;
  *) sed -n '2,8p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
esac
