"""Report every function in src/skarvel longer than a screen.

A function is measured from its first decorator (or its ``def`` line) to its
last line, docstring included.  Every offender is printed as
``path:line: name is N lines (at most M)``; the exit status is 1 when there is
any.
"""

from __future__ import annotations

import argparse
import ast
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_TREE = ROOT / "src" / "skarvel"
LIMIT = 120


def function_lengths(path: Path) -> list[tuple[int, str, int]]:
    """(first line, qualified name, length) of every function in ``path``."""
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    found: list[tuple[int, str, int]] = []

    def visit(node: ast.AST, prefix: str) -> None:
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.FunctionDef | ast.AsyncFunctionDef):
                first = min([child.lineno, *(d.lineno for d in child.decorator_list)])
                last = child.end_lineno or child.lineno
                name = f"{prefix}{child.name}"
                found.append((first, name, last - first + 1))
                visit(child, f"{name}.")
            elif isinstance(child, ast.ClassDef):
                visit(child, f"{prefix}{child.name}.")
            else:
                visit(child, prefix)

    visit(tree, "")
    return found


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="*", type=Path, default=[DEFAULT_TREE])
    parser.add_argument("--limit", type=int, default=LIMIT, help="most lines a function may have")
    args = parser.parse_args(argv)
    files: list[Path] = []
    for path in args.paths:
        files.extend(sorted(path.rglob("*.py")) if path.is_dir() else [path])
    offenders = 0
    for path in files:
        try:
            shown = path.resolve().relative_to(ROOT)
        except ValueError:
            shown = path
        for line, name, length in function_lengths(path):
            if length > args.limit:
                offenders += 1
                print(f"{shown}:{line}: {name} is {length} lines (at most {args.limit})")
    return 1 if offenders else 0


if __name__ == "__main__":
    sys.exit(main())
