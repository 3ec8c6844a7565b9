"""Checks the includes of the native code under src/.

src/core is pure numerics: it includes only its own headers, and neither
Python.h nor pybind11. src/recon_native (the extension skarvel._recon_native)
builds on core. The extension module skarvel_recon is layered, bottom to top:
pyapi (the Python boundary toolkit), acquisition, engine, drivers, module
(init and the function type). A file may include headers of its own folder
and of folders below it, never of one above; core's headers from any layer,
recon_native's (its capsule and argument readers) from the engine up. And
Python.h comes before every standard header, so each file's first include is
a header of the module (which brings Python.h first) or Python.h itself.
Exits 1 and lists the offending includes otherwise.

    python scripts/check_layers.py
"""

from __future__ import annotations

import pathlib
import re
import sys

LAYERS = ["pyapi", "acquisition", "engine", "drivers", "module"]
SRC = pathlib.Path(__file__).resolve().parents[1] / "src"
ROOT = SRC / "skarvel_recon"
INCLUDE = re.compile(r'^\s*#\s*include\s+"skarvel_recon/([^/"]+)/', re.MULTILINE)
ANY_INCLUDE = re.compile(r"^\s*#\s*include\s+(\S+)", re.MULTILINE)
QUOTED = re.compile(r'^\s*#\s*include\s+"([^/"]+)/', re.MULTILINE)
# Which trees each tree may include from (quoted includes name the tree first).
TREES = {
    "core": {"core"},
    "recon_native": {"core", "recon_native"},
    "skarvel_recon": {"core", "recon_native", "skarvel_recon"},
}
RECON_NATIVE_FROM = LAYERS.index("engine")


def tree_violations() -> list[str]:
    found = []
    for tree, allowed in TREES.items():
        for path in sorted((SRC / tree).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            text = path.read_text(encoding="utf-8")
            for root in QUOTED.findall(text):
                if root not in allowed:
                    found.append(f"{path}: {tree}/ includes {root}/, which it may not")
            if tree == "core" and re.search(r"#\s*include\s+[<\"](Python\.h|pybind11/)", text):
                found.append(f"{path}: core/ is pure C++ and includes Python or pybind11")
            if tree == "skarvel_recon" and '"recon_native/' in text:
                folder = path.relative_to(ROOT).parts[0]
                if folder in LAYERS and LAYERS.index(folder) < RECON_NATIVE_FROM:
                    found.append(f"{path}: {folder}/ includes recon_native/, below the engine")
    return found


def violations() -> list[str]:
    found = []
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        folder = path.relative_to(ROOT).parts[0]
        if folder not in LAYERS:
            found.append(f"{path}: folder {folder!r} is not one of the layers {LAYERS}")
            continue
        text = path.read_text(encoding="utf-8")
        first = ANY_INCLUDE.search(text)
        if first and not first[1].startswith(('"skarvel_recon/', "<Python.h>")):
            found.append(f"{path}: first include {first[1]} comes before Python.h")
        level = LAYERS.index(folder)
        for included in INCLUDE.findall(text):
            if included not in LAYERS:
                found.append(f"{path}: includes unknown folder {included!r}")
            elif LAYERS.index(included) > level:
                found.append(f"{path}: {folder}/ includes {included}/, which lies above it")
    return found


def main() -> int:
    found = violations() + tree_violations()
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
