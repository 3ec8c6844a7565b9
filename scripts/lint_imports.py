"""Checks the import layers of src/skarvel (the contract in pyproject.toml).

import-linter finds the package on the import path; the source tree is put first, so that
the check reads this checkout's code, installed or not.

    python scripts/lint_imports.py
"""

from __future__ import annotations

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))

from importlinter.cli import lint_imports  # noqa: E402

if __name__ == "__main__":
    sys.exit(lint_imports(config_filename=str(ROOT / "pyproject.toml"), no_cache=True))
