#!/usr/bin/env bash
# Reference-leak check: builds the native modules against the headers of Debian's debug
# interpreter and runs tests/refleak_check.py under it (every public callable, success and
# error paths, rounds of 10^4 calls; the total reference count must not drift).
# Usage: .ci/refleak.sh [refleak_check.py arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf '\n=== %s\n' "$*"; }

# The newest debug interpreter that this Debian release packages.
pick_debug_python() {
    local v
    for v in 3.13 3.12 3.11; do
        if command -v "python$v-dbg" >/dev/null 2>&1; then
            echo "$v"
            return
        fi
    done
    for v in 3.13 3.12 3.11; do
        # Captured first, then matched: under pipefail, a reader that stops early would fail the pipe.
        local policy
        policy=$(apt-cache policy "python$v-dbg" 2>/dev/null || true)
        if [[ "$policy" == *"Candidate: "[0-9]* ]]; then
            echo "$v"
            return
        fi
    done
}

export DEBIAN_FRONTEND=noninteractive
version=$(pick_debug_python)
if [ -z "$version" ]; then
    apt-get update -qq
    version=$(pick_debug_python)
fi
[ -n "$version" ] || { echo "no pythonX.Y-dbg package for 3.11 to 3.13 on this system" >&2; exit 1; }
if ! command -v "python$version-dbg" >/dev/null 2>&1 || ! "python$version-dbg" -c 'import venv, ensurepip' 2>/dev/null; then
    log "installing python$version-dbg"
    apt-get install -y -qq "python$version-dbg" "python$version-dev" "python$version-venv" >/dev/null
fi
python="python$version-dbg"
"$python" -c 'import sys; assert hasattr(sys, "gettotalrefcount")'

venv=.ci-venv-dbg
log "building against the headers of $("$python" -c 'import sys; print(sys.version.split()[0])') (debug build)"
rm -rf "$venv"
"$python" -m venv "$venv"
# shellcheck disable=SC1091
source "$venv/bin/activate"
export PYTHONWARNINGS=ignore::ResourceWarning  # pip's own, printed by a debug interpreter
python -m pip install -q --upgrade pip
# Pure-Python dependencies only: pandas and pydantic have no build for a debug ABI; the check
# stands in for the modules that need them.
python -m pip install -q --only-binary=:all: future SQLAlchemy
start=$SECONDS
# GCC would resolve the debug include folder's symbolic links to the release headers and
# pick the release pyconfig.h (no reference-count debugging) unless told not to.
python -m pip install -q --no-deps . \
    --config-settings=build-dir=build/debug-interpreter \
    --config-settings=cmake.define.KESTROVE_WERROR=ON \
    "--config-settings=cmake.define.CMAKE_CXX_FLAGS=-fno-canonical-system-headers"
echo "build: $((SECONDS - start)) s"

python - <<'EOF'
import glob, os, subprocess, sys
import Kestrove
libs = glob.glob(os.path.join(os.path.dirname(Kestrove.__file__), "**", "*.so"), recursive=True)
for path in sorted(libs):
    symbols = subprocess.run(["nm", "-D", path], capture_output=True, text=True, check=True).stdout
    if "RefTotal" not in symbols:
        sys.exit(f"{os.path.basename(path)} was not compiled with reference-count debugging")
print("debug-built:", ", ".join(sorted(os.path.basename(p) for p in libs)))
EOF
unset PYTHONWARNINGS

log "reference-leak check"
start=$SECONDS
status=0
python tests/refleak_check.py "$@" || status=$?
echo "refleak check: $((SECONDS - start)) s, exit status $status"
deactivate
exit "$status"
