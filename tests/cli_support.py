"""Running the installed ``skarvel`` command in a subprocess.

In a subprocess the reference siblings it activates are the ones
skarvel_recon loads (this test process has the stand-ins of tests/siblings
on its path).
"""

from __future__ import annotations

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import skarvel


def run_skarvel(
    *args: str, cwd: Path, timeout: float = 600, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess:
    clean = {k: v for k, v in os.environ.items() if not k.startswith("SKARVEL_")}
    clean.pop("PYTHONPATH", None)
    # The skarvel this test process imports (a source tree's, where it shadows
    # the installed one), not necessarily the installed one.
    home = Path(skarvel.__file__).resolve().parent.parent
    if home != Path(sysconfig.get_paths()["purelib"]).resolve():
        clean["PYTHONPATH"] = str(home)
    clean.update(env or {})
    return subprocess.run(
        [sys.executable, "-m", "skarvel", *args],
        cwd=cwd,
        env=clean,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
