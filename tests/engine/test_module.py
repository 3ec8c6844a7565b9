"""The module boundary: load, namespace, function objects, argument binding,
late binding and traceback entries."""

import inspect
import os
import subprocess
import sys
import textwrap
import traceback

import pytest

import skarvel_recon
from tests.support import ROOT
from tests.support.names import PCA_PARAMS
from tests.support.source_lines import pointed_line

# What a successful load binds, in binding order.
BINDINGS = [
    "np",
    "json",
    "traceback",
    "requests",
    "random",
    "PCA_Test",
    "config",
    "Lars",
    "recon_fault_diagnosis_r",
    "recon_fault_diagnosis_r_l",
    "recon_fault_diagnosis_r_c",
    "pca",
    "isnumber",
    "cleanmain",
    "main",
]


def test_namespace_holds_the_bindings_the_callables_read():
    ns = vars(skarvel_recon)
    for name in BINDINGS:
        assert name in ns, name
    import numpy

    assert ns["np"] is numpy
    assert sys.modules["skarvel_recon"] is skarvel_recon
    assert skarvel_recon.__doc__ is None


@pytest.mark.parametrize("name", ["pca", "isnumber", "cleanmain", "main"])
def test_function_objects_introspect_like_python_functions(name):
    f = getattr(skarvel_recon, name)
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == "skarvel_recon"
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == {}
    assert f.__globals__ is vars(skarvel_recon)
    assert callable(f)
    assert repr(f).startswith(f"<function {name} at ")


@pytest.mark.parametrize(
    "name,words",
    [
        ("main", ["Parameters", "Returns", "info", "assess", "CleanOrNot", "fdr_variable"]),
        ("cleanmain", ["Parameters", "Returns", "high_f", "original_line", "CleanOrNot"]),
        ("pca", ["Parameters", "Returns", "Raises", *PCA_PARAMS]),
        ("isnumber", ["Parameters", "Returns", "limits"]),
    ],
)
def test_help_explains_each_callable(name, words):
    import pydoc

    f = getattr(skarvel_recon, name)
    shown = pydoc.render_doc(f, renderer=pydoc.plaintext)
    # help() documents the callable itself, with its signature, not its type.
    assert f"{name}(" in shown.splitlines()[2]
    for word in words:
        assert word in shown, word


def test_a_callable_binds_as_a_method_like_a_python_function():
    class Holder:
        check = skarvel_recon.isnumber

    assert Holder.check is skarvel_recon.isnumber
    with pytest.raises(TypeError, match="exactly one argument \\(2 given\\)"):
        Holder().check(["1"])


def test_stub_types_pca_and_carries_the_docstrings():
    import ast

    stub = os.path.join(
        ROOT,
        "src",
        "skarvel_recon",
        "skarvel_recon.pyi",
    )
    with open(stub, encoding="utf-8") as file:
        tree = ast.parse(file.read())
    defs = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert set(defs) == {"pca", "isnumber", "cleanmain", "main"}
    params = defs["pca"].args.args
    assert [a.arg for a in params] == PCA_PARAMS
    assert all(a.annotation is not None for a in params)
    # Editors show the stub's text, help() the module's: they must not drift apart.
    for name, node in defs.items():
        assert ast.get_docstring(node) == inspect.getdoc(getattr(skarvel_recon, name)), name


def test_pca_signature_and_defaults():
    sig = inspect.signature(skarvel_recon.pca)
    assert list(sig.parameters) == PCA_PARAMS
    assert sig.parameters["expand"].default is True
    assert sig.parameters["sort_data"].default is False
    assert all(sig.parameters[p].default is inspect.Parameter.empty for p in PCA_PARAMS[:11])
    assert skarvel_recon.pca.__defaults__ == (True, False)
    assert skarvel_recon.pca.__code__.co_varnames == tuple(PCA_PARAMS)
    assert skarvel_recon.pca.__code__.co_argcount == 13


@pytest.mark.parametrize(
    "name,param", [("isnumber", "limits"), ("main", "info"), ("cleanmain", "info")]
)
def test_single_argument_signatures(name, param):
    f = getattr(skarvel_recon, name)
    sig = inspect.signature(f)
    assert list(sig.parameters) == [param]
    assert sig.parameters[param].kind is inspect.Parameter.POSITIONAL_ONLY
    assert f.__defaults__ is None


def _pca_error(*args, **kwargs):
    with pytest.raises(TypeError) as info:
        skarvel_recon.pca(*args, **kwargs)
    return info


ARGS = list(range(13))


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        (ARGS + [13], {}, "pca() takes at most 13 positional arguments (14 given)"),
        (ARGS[:10], {}, "pca() takes at least 11 positional arguments (10 given)"),
        ([], {}, "pca() takes at least 11 positional arguments (0 given)"),
        (ARGS[:12], {"expand": 1}, "pca() got multiple values for keyword argument 'expand'"),
        ([], {"model": 0, "bogus": 1}, "pca() takes at least 11 positional arguments (1 given)"),
        (
            ARGS[:3],
            {"number_sample": 3, "low_f": 5},
            "pca() takes at least 11 positional arguments (4 given)",
        ),
        (ARGS[:11], {"bogus": 1}, "pca() got an unexpected keyword argument 'bogus'"),
        (ARGS[:11], {"model": 1}, "pca() got multiple values for keyword argument 'model'"),
        (ARGS + [13, 14], {"x": 1}, "pca() takes at most 13 positional arguments (15 given)"),
    ],
)
def test_pca_binding_errors(args, kwargs, message):
    info = _pca_error(*args, **kwargs)
    assert str(info.value) == message
    # Binding failures carry the callable's own traceback entry.
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == "skarvel_recon.pca"


@pytest.mark.parametrize("name", ["isnumber", "cleanmain", "main"])
@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((), {}, "{}() takes exactly one argument (0 given)"),
        ((1, 2), {}, "{}() takes exactly one argument (2 given)"),
        ((), {"info": 1}, "{}() takes no keyword arguments"),
        ((1,), {"limits": 1}, "{}() takes no keyword arguments"),
    ],
)
def test_single_argument_binding_errors(name, args, kwargs, message):
    f = getattr(skarvel_recon, name)
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    assert str(info.value) == message.format(name)
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert not any(n.startswith("skarvel_recon.") for n in names)


def test_single_argument_accepts_an_empty_keyword_mapping():
    assert skarvel_recon.isnumber(["1"], **{}) is True


class Marker(Exception):
    pass


def _model_that_stops():
    class Model(dict):
        def __getitem__(self, key):
            raise Marker(key)

    return Model()


@pytest.mark.parametrize(
    "args,kwargs",
    [
        (ARGS[:11], {}),
        (ARGS[:12], {}),
        (ARGS, {}),
        ([], dict(zip(PCA_PARAMS, ARGS))),
        (ARGS[:4], dict(zip(PCA_PARAMS[4:], ARGS[4:]))),
        (ARGS[:11], {"sort_data": 1}),
    ],
)
def test_pca_binds_positional_and_keyword_mixes(args, kwargs):
    # The body runs (and fails on the junk arguments) only after a successful
    # binding: a binding failure would be a TypeError naming pca().
    args = list(args)
    kwargs = dict(kwargs)
    if args:
        args[0] = _model_that_stops()
    else:
        kwargs["model"] = _model_that_stops()
    with pytest.raises(Exception) as info:
        skarvel_recon.pca(*args, **kwargs)
    assert "positional argument" not in str(info.value)
    assert "keyword argument" not in str(info.value)


SMALL_CALL = (
    {
        "Train_X_mean": [0.0],
        "Train_X_std": [1.0],
        "featValue": [1.0],
        "featVec": [[1.0]],
        "K": 1,
        "T2CUL_99": 1.0,
        "QCUL_99": 1.0,
    },
    [],
    [[0.0]],
    1,
    0,
    [0.0],
    [0.0],
    "FAI",
    1.0,
    [["t"]],
    False,
)


def test_late_binding_uses_the_current_namespace(monkeypatch):
    class Poisoned:
        def __getattr__(self, name):
            raise Marker(name)

    # A rebinding in the module namespace is seen by the very next call.
    monkeypatch.setattr(skarvel_recon, "np", Poisoned())
    with pytest.raises(Marker):
        skarvel_recon.pca(*SMALL_CALL)
    monkeypatch.delattr(skarvel_recon, "np")
    with pytest.raises(NameError) as info:
        skarvel_recon.pca(*SMALL_CALL)
    assert str(info.value) == "name 'np' is not defined"


def test_late_binding_falls_back_to_builtins(monkeypatch):
    import builtins

    # A name missing from the module namespace is looked up in the built-ins.
    monkeypatch.delattr(skarvel_recon, "np")
    monkeypatch.setattr(builtins, "np", __import__("numpy"), raising=False)
    record = skarvel_recon.pca(*SMALL_CALL)
    assert list(record)[0] == "fdr_variable"


def test_failures_inside_a_callable_carry_its_traceback_entry():
    with pytest.raises(AttributeError) as info:
        skarvel_recon.isnumber(["1", 5])
    entries = traceback.extract_tb(info.value.__traceback__)
    assert entries[-1].name == "skarvel_recon.isnumber"
    assert entries[-1].filename.startswith("skarvel_recon/")
    assert entries[-1].filename.endswith(".cpp")
    assert entries[-1].lineno > 0
    assert str(info.value) == "'int' object has no attribute 'replace'"


@pytest.mark.parametrize(
    "call,statement",
    [
        # The entry names the statement that raised, not the callable's start.
        (lambda: skarvel_recon.isnumber(5), "iterate(limits)"),
        (lambda: skarvel_recon.isnumber(["1", 5]), "item_is_number(item)"),
        (lambda: skarvel_recon.pca({}, *SMALL_CALL[1:]), "Train_X_mean"),
        (
            lambda: skarvel_recon.pca(
                {k: v for k, v in SMALL_CALL[0].items() if k != "featVec"}, *SMALL_CALL[1:]
            ),
            "featVec",
        ),
        (lambda: skarvel_recon.pca(SMALL_CALL[0], *SMALL_CALL[1:8], "x", *SMALL_CALL[9:]), "Float"),
    ],
    ids=["not-iterable", "not-text", "no-mean", "no-loadings", "bad-limit"],
)
def test_traceback_entry_points_at_the_failing_statement(call, statement):
    with pytest.raises(Exception) as info:
        call()
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name.startswith("skarvel_recon.")
    assert statement in pointed_line(entry)


def _load(tmp_path, files, code="import skarvel_recon"):
    for name, text in files.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    env = dict(os.environ)
    # The siblings of the test first; an inherited path (a build to try) after them.
    env["PYTHONPATH"] = os.pathsep.join(
        [str(tmp_path)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60
    )


SIBLING_FILES = {
    "config.py": "_CLEAN_IP = '127.0.0.1:9'\n",
    "PCA_Test.py": "",
    "recon.py": """
        def Lars(*a): pass
        def recon_fault_diagnosis_r(*a): pass
        def recon_fault_diagnosis_r_l(*a): pass
        def recon_fault_diagnosis_r_c(*a, **k): pass
    """,
}


def test_load_with_a_recon_sibling_lacking_lars(tmp_path):
    files = dict(SIBLING_FILES, **{"recon.py": "def recon_fault_diagnosis_r(*a): pass\n"})
    proc = _load(tmp_path, files)
    assert proc.returncode != 0
    assert proc.stderr.strip().splitlines()[-1] == "ImportError: cannot import name Lars"
    assert "in init skarvel_recon" in proc.stderr


def test_load_with_a_missing_sibling_raises_the_import_error(tmp_path):
    files = {k: v for k, v in SIBLING_FILES.items() if k != "config.py"}
    code = textwrap.dedent("""
        import sys
        try:
            import skarvel_recon
        except ModuleNotFoundError as e:
            print("missing", e.name)
            print("left in sys.modules:", "skarvel_recon" in sys.modules)
            import traceback
            print([f.name for f in traceback.extract_tb(e.__traceback__)])
    """)
    proc = _load(tmp_path, files, code)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    assert out[0] == "missing config"
    assert out[1] == "left in sys.modules: False"
    assert "init skarvel_recon" in out[2]


def test_a_missing_sibling_carries_a_note_on_what_to_do(tmp_path):
    files = {k: v for k, v in SIBLING_FILES.items() if k != "PCA_Test.py"}
    code = textwrap.dedent("""
        try:
            import skarvel_recon
        except ModuleNotFoundError as e:
            print(type(e).__name__, e.name, str(e), sep="|")
            print(*getattr(e, "__notes__", []), sep="|")
    """)
    proc = _load(tmp_path, files, code)
    assert proc.returncode == 0, proc.stderr
    first, notes = proc.stdout.splitlines()
    # The exception as raised: its type, name and text are what callers test.
    assert first == "ModuleNotFoundError|PCA_Test|No module named 'PCA_Test'"
    assert "skarvel.host.activate()" in notes and "sys.path" in notes
    # Shown under the error where nobody catches it.
    plain = _load(tmp_path, files)
    assert plain.stderr.rstrip().splitlines()[-1] == notes


def test_a_module_missing_inside_a_sibling_gets_no_sibling_note(tmp_path):
    # The sibling is there; what it imports is not: the note would mislead.
    files = dict(SIBLING_FILES, **{"config.py": "import plant_historian_client\n"})
    code = textwrap.dedent("""
        try:
            import skarvel_recon
        except ModuleNotFoundError as e:
            print(e.name, getattr(e, "__notes__", None))
    """)
    proc = _load(tmp_path, files, code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "plant_historian_client None"


def test_module_is_registered_before_its_imports_run(tmp_path):
    files = dict(SIBLING_FILES)
    files["config.py"] = """
        import skarvel_recon
        SEEN = sorted(k for k in vars(skarvel_recon) if not k.startswith("__"))
    """
    code = "import skarvel_recon, config; print(config.SEEN); print(config.skarvel_recon is skarvel_recon)"
    proc = _load(tmp_path, files, code)
    assert proc.returncode == 0, proc.stderr
    seen, same = proc.stdout.splitlines()
    # Partly filled: the earlier imports are bound, the callables not yet.
    assert "np" in seen and "PCA_Test" in seen
    assert "pca" not in seen and "Lars" not in seen
    assert same == "True"


def test_load_succeeds_with_the_siblings_and_binds_nothing_else(tmp_path):
    code = "import skarvel_recon; print(sorted(k for k in vars(skarvel_recon) if not k.startswith('__')))"
    proc = _load(tmp_path, SIBLING_FILES, code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # no version warning on the interpreter it was built for
    assert eval(proc.stdout) == sorted(BINDINGS)
