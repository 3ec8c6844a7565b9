"""Running the installed ``skarvel`` command in a subprocess.

In a subprocess the reference siblings it activates are the ones
skarvel_recon loads (this test process has the stand-ins of tests/support/siblings
on its path).
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import skarvel

# The skarvel the tests import, also in the subprocess: a source tree put first on the
# path, or the installed package (then nothing is added).
_SOURCE = str(Path(skarvel.__file__).resolve().parents[1])
_INSTALLED = Path(_SOURCE).name in ("site-packages", "dist-packages")


def run_skarvel(
    *args: str, cwd: Path, timeout: float = 600, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess:
    clean = {k: v for k, v in os.environ.items() if not k.startswith("SKARVEL_")}
    clean.pop("PYTHONPATH", None)
    if not _INSTALLED:
        clean["PYTHONPATH"] = _SOURCE
    clean.update(env or {})
    return subprocess.run(
        [sys.executable, "-m", "skarvel", *args],
        cwd=cwd,
        env=clean,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
