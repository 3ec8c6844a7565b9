#!/usr/bin/env bash
# Installs the package with its test extras and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install ".[test]"
python3 -m pytest "$@"
