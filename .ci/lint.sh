#!/usr/bin/env bash
# Lint, types and stubs, in a virtual environment that holds the built package:
# ruff over the sources, tests and benchmarks; mypy over the package; and the .pyi stubs
# of the native modules checked against the modules themselves.
# Usage: .ci/lint.sh VENV
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${1:?usage: .ci/lint.sh VENV}"
# shellcheck disable=SC1091
source "$venv/bin/activate"
# Pinned: a newer release may find what this one accepts, and CI must not change by itself.
python -m pip install -q "ruff==0.17.8" "mypy==2.5.0"
start=$SECONDS
ruff check src tests bench
mypy
# Run from outside the checkout, so that the installed package (with its native modules) is
# what the stubs are checked against.
(cd / && python -m mypy.stubtest --mypy-config-file "$OLDPWD/pyproject.toml" \
    Kestrove.Quillon Kestrove.bi.crud Kestrove.bi.algorithms.seasonix Kestrove.bi.algorithms._fitting)
echo "lint: $((SECONDS - start)) s"
