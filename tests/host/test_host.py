"""The reference host's sibling modules and how they are put on the import path."""

import importlib.util
import os
import subprocess
import sys
import textwrap
import uuid

import pytest

import skarvel.host
from skarvel.stores.models import SQLiteModelStore

SIBLINGS = skarvel.host.SIBLINGS_DIR


def record(points=2, value=1.0):
    return {
        "pointInfo": [{"name": f"p{i}", "lock": False} for i in range(points)],
        "trainTime": [{"st": "2021-01-01 00:00:00", "et": "2021-01-02 00:00:00"}],
        "para": {
            "Model_info": {
                "Train_X_mean": [0.0] * points,
                "Train_X_std": [1.0] * points,
                "featValue": [value] * points,
                "featVec": [[float(i == j) for j in range(points)] for i in range(points)],
                "K": 1,
                "T2CUL_99": 6.6,
                "QCUL_99": 6.6,
            }
        },
    }


def load_sibling(name):
    """A fresh copy of one of our siblings, under a name of its own.

    The test suite's own stand-ins own the plain names ``config`` and
    ``PCA_Test`` in this process.
    """
    spec = importlib.util.spec_from_file_location(
        f"_sibling_{name}_{uuid.uuid4().hex}", os.path.join(SIBLINGS, f"{name}.py")
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_python(code, tmp_path, **env_extra):
    """Run code in a fresh interpreter, away from the repository and the test stand-ins."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "SKARVEL_"))}
    env.update(env_extra)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=str(tmp_path),
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_siblings_folder_holds_the_plain_modules():
    assert os.path.basename(SIBLINGS) == "siblings"
    for name in ("config", "PCA_Test", "skarvel_k"):
        assert os.path.isfile(os.path.join(SIBLINGS, f"{name}.py"))
    # A folder of plain modules, not a package of the skarvel namespace.
    assert not os.path.exists(os.path.join(SIBLINGS, "__init__.py"))


@pytest.fixture
def nothing_bound(monkeypatch):
    """A process where no sibling and no skarvel_recon is imported yet (the suite's
    stand-ins are, in this one)."""
    for name in ("config", "PCA_Test", "recon", "skarvel_recon"):
        monkeypatch.delitem(sys.modules, name, raising=False)


def test_activate_is_idempotent_and_puts_siblings_first(monkeypatch, nothing_bound):
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != SIBLINGS])
    before = list(sys.path)
    assert skarvel.host.activate() == SIBLINGS
    assert skarvel.host.activate() == SIBLINGS
    assert sys.path == [SIBLINGS] + before


def test_activate_recognises_an_equivalent_entry(monkeypatch, nothing_bound):
    other_spelling = os.path.join(SIBLINGS, "..", "siblings")
    monkeypatch.setattr(sys, "path", [other_spelling] + [p for p in sys.path if p != SIBLINGS])
    before = list(sys.path)
    skarvel.host.activate()
    assert sys.path == before


def test_without_activate_the_siblings_are_not_importable(tmp_path):
    # A plant with siblings of its own imports skarvel without it changing sys.path.
    res = run_python(
        """
        import sys
        before = list(sys.path)
        import skarvel, skarvel.host, skarvel.stores.models
        assert sys.path == before, "importing the host changed sys.path"
        try:
            import PCA_Test
        except ImportError:
            print("absent")
        """,
        tmp_path,
    )
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "absent"


def test_activate_makes_the_siblings_importable(tmp_path):
    res = run_python(
        """
        import os, skarvel.host
        folder = skarvel.host.activate()
        import config, PCA_Test, skarvel_k
        for m in (config, PCA_Test, skarvel_k):
            assert os.path.dirname(os.path.abspath(m.__file__)) == folder, m.__file__
        print(config._CLEAN_IP, config._CLEAN_TIMEOUT)
        """,
        tmp_path,
    )
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["127.0.0.1:8765", "60.0"]


def test_skarvel_k_has_no_behaviour():
    module = load_sibling("skarvel_k")
    assert [n for n in vars(module) if not n.startswith("__")] == []


@pytest.mark.parametrize(
    "env, ip, timeout",
    [
        ({}, "127.0.0.1:8765", 60.0),
        ({"SKARVEL_CLEAN_IP": "10.1.2.3:9000"}, "10.1.2.3:9000", 60.0),
        ({"SKARVEL_CLEAN_TIMEOUT": "2.5"}, "127.0.0.1:8765", 2.5),
        ({"SKARVEL_CLEAN_IP": "", "SKARVEL_CLEAN_TIMEOUT": ""}, "127.0.0.1:8765", 60.0),
    ],
)
def test_config_settings_from_the_environment(monkeypatch, env, ip, timeout):
    for name in ("SKARVEL_CLEAN_IP", "SKARVEL_CLEAN_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    config = load_sibling("config")
    assert config._CLEAN_IP == ip
    assert config._CLEAN_TIMEOUT == timeout
    assert isinstance(config._CLEAN_TIMEOUT, float)


@pytest.mark.parametrize("bad", ["abc", "0", "-1", "nan", "inf"])
def test_config_refuses_a_bad_timeout(monkeypatch, bad):
    monkeypatch.setenv("SKARVEL_CLEAN_TIMEOUT", bad)
    with pytest.raises(ValueError, match="SKARVEL_CLEAN_TIMEOUT"):
        load_sibling("config")


def test_versioned_lookup_reads_the_store_named_at_call_time(monkeypatch, tmp_path):
    config = load_sibling("config")
    first, second = str(tmp_path / "a.sqlite3"), str(tmp_path / "b.sqlite3")
    SQLiteModelStore(first).put("292", "v1", record(value=1.0))
    SQLiteModelStore(second).put("292", "v1", record(value=2.0))
    monkeypatch.setenv("SKARVEL_MODEL_STORE", first)
    assert config.get_model_by_id_and_version("292", "v1") == record(value=1.0)
    monkeypatch.setenv("SKARVEL_MODEL_STORE", second)
    assert config.get_model_by_id_and_version("292", "v1") == record(value=2.0)


@pytest.mark.parametrize("model_id, version", [("292", "v2"), ("293", "v1"), ("292", "v-test")])
def test_versioned_lookup_of_a_missing_model_names_it(monkeypatch, tmp_path, model_id, version):
    path = str(tmp_path / "m.sqlite3")
    SQLiteModelStore(path).put("292", "v1", record())
    SQLiteModelStore(path).put_test("292", record())
    monkeypatch.setenv("SKARVEL_MODEL_STORE", path)
    config = load_sibling("config")
    with pytest.raises(LookupError) as info:
        config.get_model_by_id_and_version(model_id, version)
    assert repr(model_id) in str(info.value) and repr(version) in str(info.value)


def test_test_model_lookup(monkeypatch, tmp_path):
    path = str(tmp_path / "m.sqlite3")
    SQLiteModelStore(path).put_test("292", record(points=3))
    SQLiteModelStore(path).put("292", "v1", record(points=2))
    monkeypatch.setenv("SKARVEL_MODEL_STORE", path)
    pca_test = load_sibling("PCA_Test")
    assert pca_test.get_model_by_ID("292") == record(points=3)
    with pytest.raises(LookupError, match="no test model with id '7'"):
        pca_test.get_model_by_ID("7")


def test_skarvel_recon_loads_with_only_activate_before_it(tmp_path):
    pytest.importorskip("skarvel._recon_native")
    if not os.path.isfile(os.path.join(SIBLINGS, "recon.py")):
        pytest.skip("the recon sibling is not installed")
    path = str(tmp_path / "m.sqlite3")
    SQLiteModelStore(path).put("292", "v1", record())
    SQLiteModelStore(path).put_test("t", record(points=3))
    res = run_python(
        """
        import os, skarvel.host
        folder = skarvel.host.activate()
        import skarvel_recon
        for name in ("config", "PCA_Test"):
            f = getattr(skarvel_recon, name).__file__
            assert os.path.dirname(os.path.abspath(f)) == folder, f
        print(len(skarvel_recon.config.get_model_by_id_and_version("292", "v1")["pointInfo"]))
        print(len(skarvel_recon.PCA_Test.get_model_by_ID("t")["pointInfo"]))
        """,
        tmp_path,
        SKARVEL_MODEL_STORE=path,
    )
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["2", "3"]
