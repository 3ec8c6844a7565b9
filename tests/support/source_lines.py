"""The module's own source lines that its traceback entries point at."""

from __future__ import annotations

import pathlib
import traceback

from tests.support import ROOT

SRC = pathlib.Path(ROOT) / "src"


def pointed_line(entry: traceback.FrameSummary) -> str:
    """The C++ statement a traceback entry of skarvel_recon names."""
    assert entry.filename.startswith("skarvel_recon/"), entry.filename
    assert entry.lineno is not None
    return (SRC / entry.filename).read_text(encoding="utf-8").splitlines()[entry.lineno - 1]
