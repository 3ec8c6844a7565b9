"""scripts/check_functions.py: every function longer than the limit is named, with its length."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tests.support import ROOT

SCRIPT = Path(ROOT) / "scripts" / "check_functions.py"


def _script():
    spec = importlib.util.spec_from_file_location("check_functions", SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


SOURCE = textwrap.dedent(
    '''\
    import functools


    @functools.cache
    def decorated():
        """Five lines with its decorator."""
        x = 1
        return x


    class Box:
        def method(self):
            def inner():
                return 2

            return inner()


    async def waits():
        return 3
    '''
)


def test_lengths_count_decorators_nested_and_methods(tmp_path):
    path = tmp_path / "sample.py"
    path.write_text(SOURCE)
    found = {name: (line, length) for line, name, length in _script().function_lengths(path)}
    assert found == {
        "decorated": (4, 5),
        "Box.method": (12, 5),
        "Box.method.inner": (13, 2),
        "waits": (19, 2),
    }


@pytest.mark.parametrize(
    ("limit", "named", "status"),
    [
        (4, ["decorated is 5 lines", "Box.method is 5 lines"], 1),
        (5, [], 0),
    ],
)
def test_offenders_are_printed_and_fail(tmp_path, limit, named, status):
    path = tmp_path / "sample.py"
    path.write_text(SOURCE)
    done = subprocess.run(
        [sys.executable, str(SCRIPT), "--limit", str(limit), str(path)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == status
    lines = done.stdout.splitlines()
    assert len(lines) == len(named)
    for line, text in zip(lines, named):
        assert line.startswith(f"{path}:") and text in line and f"(at most {limit})" in line


def test_the_host_fits_the_limit():
    done = subprocess.run(
        [sys.executable, str(SCRIPT)], capture_output=True, text=True, check=False
    )
    assert done.returncode == 0, done.stdout
