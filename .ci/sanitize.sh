#!/usr/bin/env bash
# Builds the native modules (and the support-layer probe) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the tests that reach native code (marked 'native'; the
# audit of the CI's first suite keeps the marks complete) against that build.
# Any sanitizer report fails the run. Usage: .ci/sanitize.sh [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf '\n=== %s\n' "$*"; }

pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
python_dir=""
for d in "$pyenv_root"/versions/3.11.*; do  # the newest 3.11 patch release
    [ -x "$d/bin/python" ] && python_dir=$(printf '%s\n' "$python_dir" "$d" | sort -V | tail -n 1)
done
[ -n "$python_dir" ] || { echo "CPython 3.11 not found under $pyenv_root" >&2; exit 1; }

if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
    log "installing PostgreSQL"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq postgresql >/dev/null
fi

asan=$(gcc --print-file-name=libasan.so)
ubsan=$(gcc --print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
    [ -f "$lib" ] || { echo "sanitizer runtime not found: $lib" >&2; exit 1; }
done

venv=.ci-venv-sanitize
log "building with -fsanitize=address,undefined on $(basename "$python_dir")"
rm -rf "$venv"
"$python_dir/bin/python" -m venv "$venv"
# shellcheck disable=SC1091
source "$venv/bin/activate"
python -m pip install -q --upgrade pip
start=$SECONDS
# UBSan findings abort instead of being printed and skipped over.
pip install -q ".[test]" \
    --config-settings=build-dir=build/sanitize \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=cmake.define.KESTROVE_TESTING=ON \
    --config-settings=cmake.define.KESTROVE_WERROR=ON \
    --config-settings=cmake.define.KESTROVE_SANITIZE=address,undefined \
    "--config-settings=cmake.define.CMAKE_CXX_FLAGS=-fno-sanitize-recover=all"
echo "build: $((SECONDS - start)) s"

# Every native module of the package must really carry the instrumentation.
python - <<'EOF'
import glob, os, subprocess, sys
import Kestrove
root = os.path.dirname(Kestrove.__file__)
libs = sorted(glob.glob(os.path.join(root, "**", "*.so"), recursive=True))
names = sorted(os.path.basename(p).split(".")[0] for p in libs)
if names != ["Quillon", "_fitting", "_support_check", "crud", "seasonix"]:
    sys.exit(f"unexpected native modules: {names}")
for path in libs:
    needed = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    if "libasan" not in needed or "libubsan" not in needed:
        sys.exit(f"{path} is not linked against the sanitizer runtimes")
print("instrumented:", ", ".join(names))
EOF

report_dir=$(mktemp -d)
trap 'rm -rf "$report_dir"' EXIT
# The interpreter itself is not instrumented: its leaks are not ours to report, and its small-object
# allocator would hide our heap errors from ASan, hence PYTHONMALLOC=malloc.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$report_dir/asan"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$report_dir/ubsan"
export PYTHONMALLOC=malloc

# The PostgreSQL tools that the database tests start must not inherit the preload: they are
# not ours to check, and the server does not come up under it. The tests find them on PATH.
shims="$report_dir/bin"
mkdir -p "$shims"
pg_bin=$(dirname "$(ls /usr/lib/postgresql/*/bin/initdb | sort -V | tail -n 1)")
for tool in initdb pg_ctl; do
    printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s/%s "$@"\n' "$pg_bin" "$tool" >"$shims/$tool"
done
chmod 755 "$report_dir" "$shims" "$shims"/*
export PATH="$shims:$PATH"

log "native tests under the sanitizers"
start=$SECONDS
status=0
# The object-store and cluster tests run our Python code against servers in other processes,
# which would only run slower under the preload; no native code is reached there alone.
LD_PRELOAD="$asan:$ubsan" python -m pytest -q -p no:cacheprovider -m "native and not s3 and not cluster" "$@" \
    || status=$?
echo "suite: $((SECONDS - start)) s, pytest exit status $status"

# Reports from child interpreters (the tests start some) land here too.
if compgen -G "$report_dir/[au]*san*" >/dev/null; then
    log "sanitizer reports"
    cat "$report_dir"/[au]*san*
    status=1
else
    echo "sanitizer reports: none"
fi
deactivate
exit "$status"
