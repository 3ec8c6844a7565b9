"""Which sibling modules skarvel_recon binds, and how activate() keeps that rule."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import types
from importlib.machinery import PathFinder
from pathlib import Path

import pytest

import skarvel
import skarvel.host as host
from skarvel.assessment.engine import EngineLoadError, load_engine
from skarvel.errors import SkarvelError

SIBLINGS = host.SIBLINGS_DIR
BOUND = host.BOUND_SIBLINGS
# The skarvel these tests import, also in a fresh interpreter.
SOURCE = str(Path(skarvel.__file__).resolve().parents[1])

RECON = """\
def Lars(*args):
    raise NotImplementedError

recon_fault_diagnosis_r = recon_fault_diagnosis_r_l = recon_fault_diagnosis_r_c = Lars
"""


@pytest.fixture
def nothing_bound(monkeypatch):
    """This process as it is before any sibling or skarvel_recon is imported (the
    suite's own stand-ins are imported in it), its path a copy put back afterwards."""
    for name in (*BOUND, "skarvel_recon"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.setattr(sys, "path", list(sys.path))


def module_from(folder, name):
    module = types.ModuleType(name)
    module.__file__ = os.path.join(str(folder), f"{name}.py")
    return module


def without_siblings(path):
    """``path`` without the entries that hold a module of a sibling's name."""
    return [
        p for p in path if not any(os.path.isfile(os.path.join(p or ".", f"{n}.py")) for n in BOUND)
    ]


@pytest.mark.parametrize("name", BOUND)
def test_activate_refuses_a_sibling_imported_from_elsewhere(
    monkeypatch, nothing_bound, tmp_path, name
):
    monkeypatch.setitem(sys.modules, name, module_from(tmp_path, name))
    before = list(sys.path)
    with pytest.raises(host.SiblingsError) as caught:
        host.activate()
    message = str(caught.value)
    assert f"{name} is already imported from {tmp_path}" in message
    assert "binds the config, PCA_Test and recon it finds when it is first imported" in message
    assert isinstance(caught.value, SkarvelError)
    assert sys.path == before
    # The host's loader reports it as the engine's load failure, before any import.
    with pytest.raises(EngineLoadError, match=f"{name} is already imported from"):
        load_engine()
    assert "skarvel_recon" not in sys.modules


def test_activate_leaves_a_loaded_skarvel_recon_as_its_load_bound_it(
    monkeypatch, nothing_bound, tmp_path
):
    # Its bindings were made at its load; a host rebinds them itself for a scope
    # (isolated(engine, siblings=...)), so another folder's siblings are no refusal.
    engine = types.ModuleType("skarvel_recon")
    for name in BOUND:
        module = module_from(tmp_path, name)
        monkeypatch.setitem(sys.modules, name, module)
        setattr(engine, name, module)
    monkeypatch.setitem(sys.modules, "skarvel_recon", engine)
    assert host.activate() == SIBLINGS
    assert [getattr(engine, n) for n in BOUND] == [sys.modules[n] for n in BOUND]
    assert sys.modules["skarvel_recon"] is engine


def test_activate_accepts_the_reference_siblings_already_bound(monkeypatch, nothing_bound):
    engine = types.ModuleType("skarvel_recon")
    for name in BOUND:
        module = module_from(SIBLINGS, name)
        monkeypatch.setitem(sys.modules, name, module)
        setattr(engine, name, module)
    monkeypatch.setitem(sys.modules, "skarvel_recon", engine)
    assert host.activate() == SIBLINGS


@pytest.mark.parametrize(
    "earlier, moved",
    [("config.py", True), ("PCA_Test.py", True), ("recon", True), ("other.py", False)],
)
def test_activate_puts_the_siblings_first_where_another_folder_would_win(
    monkeypatch, nothing_bound, tmp_path, earlier, moved
):
    if earlier == "recon":  # a package of that name stands in as well as a file
        (tmp_path / "recon").mkdir()
        (tmp_path / "recon" / "__init__.py").write_text("")
    else:
        (tmp_path / earlier).write_text("")
    rest = without_siblings(sys.path)
    sys.path[:] = [str(tmp_path), SIBLINGS, *rest]
    before = list(sys.path)
    host.activate()
    assert sys.path == ([SIBLINGS] if moved else []) + before
    for name in BOUND:
        spec = PathFinder.find_spec(name, sys.path)
        assert spec is not None and os.path.dirname(spec.origin) == SIBLINGS, name


def run_fresh(code, cwd):
    """``code`` in a fresh interpreter whose first path entry is ``cwd`` (as for any
    script run there), with this skarvel on its path."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "SKARVEL_"))}
    if Path(SOURCE).name not in ("site-packages", "dist-packages"):
        env["PYTHONPATH"] = SOURCE
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=str(cwd),
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def plant(tmp_path):
    """A folder of siblings of a plant's own."""
    folder = tmp_path / "plant"
    folder.mkdir()
    (folder / "config.py").write_text("WHO = 'plant'\n")
    (folder / "PCA_Test.py").write_text("WHO = 'plant'\n")
    (folder / "recon.py").write_text(RECON)
    return folder


FOLDERS = """
import os, skarvel_recon
print(os.path.dirname(skarvel_recon.config.__file__))
print(os.path.dirname(skarvel_recon.PCA_Test.__file__))
"""


def test_activate_wins_over_a_config_in_the_script_s_folder(plant):
    # The folder a script runs in comes first on its path; activate comes before it.
    res = run_fresh("import skarvel.host\nskarvel.host.activate()\n" + FOLDERS, cwd=plant)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == [SIBLINGS, SIBLINGS]


def test_a_plant_s_folder_first_on_the_path_is_what_skarvel_recon_binds(plant, tmp_path):
    code = f"import sys\nsys.path.insert(0, {str(plant)!r})\n" + FOLDERS
    res = run_fresh(code, cwd=tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == [str(plant), str(plant)]


def test_a_config_imported_before_activate_is_refused_in_a_fresh_process(plant):
    code = """
    import sys
    import config
    import skarvel.host
    try:
        skarvel.host.activate()
    except skarvel.host.SiblingsError as exc:
        print("refused:", exc)
    print("skarvel_recon" in sys.modules)
    """
    res = run_fresh(code, cwd=plant)
    assert res.returncode == 0, res.stderr
    first, second = res.stdout.splitlines()
    assert first.startswith("refused: cannot activate the reference host's siblings: config is ")
    assert f"already imported from {plant}" in first
    assert second == "False"
