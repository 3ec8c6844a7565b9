#!/usr/bin/env bash
# Runs every check of .pre-commit-config.yaml over the whole tree: ruff,
# ruff-format, clang-format, mypy, codespell, validate-pyproject, the layering
# of src/skarvel_recon and clang-tidy against the compile commands of a CMake
# configure in build/lint. The tools are the pinned versions from PyPI, each in
# pre-commit's own environment; a hook that reformats a file fails the run and
# shows the change. Installs pre-commit and the configure's requirements into
# the active environment.
#
#   scripts/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m pip install -q "pre-commit>=3.2" "pybind11>=2.12" "cmeel-eigen>=3.4" ninja

python3 -m pre_commit run --all-files --show-diff-on-failure

# clang-tidy reads how each file is compiled; a configure is enough. Release,
# as the wheel is built.
# Ninja from PyPI, named by path where pip put it off the PATH.
ninja=$(command -v ninja ||
    python3 -c "import os, sysconfig; print(os.path.join(sysconfig.get_path('scripts'), 'ninja'))")
cmake -S . -B build/lint -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DPython_EXECUTABLE="$(command -v python3)" \
    -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
python3 -m pre_commit run --all-files --show-diff-on-failure --hook-stage manual clang-tidy

echo "lint.sh: all checks passed"
