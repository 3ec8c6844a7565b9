"""Checks the includes of src/skarvel_recon.

The extension module is layered, bottom to top: pyapi (the Python boundary
toolkit), acquisition, engine, drivers, module (init and the function type).
A file may include headers of its own folder and of folders below it, never
of one above. And Python.h comes before every standard header, so each file's
first include is a header of the module (which brings Python.h first) or
Python.h itself. Exits 1 and lists the offending includes otherwise.

    python scripts/check_layers.py
"""

from __future__ import annotations

import pathlib
import re
import sys

LAYERS = ["pyapi", "acquisition", "engine", "drivers", "module"]
ROOT = pathlib.Path(__file__).resolve().parents[1] / "src" / "skarvel_recon"
INCLUDE = re.compile(r'^\s*#\s*include\s+"skarvel_recon/([^/"]+)/', re.MULTILINE)
ANY_INCLUDE = re.compile(r"^\s*#\s*include\s+(\S+)", re.MULTILINE)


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
    found = violations()
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
