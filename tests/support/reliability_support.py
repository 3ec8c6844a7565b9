"""Shared pieces of the reliability tests (fuzzing, leaks, concurrency, faults):
a trained model and data that fit it, valid requests, fakes for the HTTP
client and the model store, rebinding of names in the module namespace, and
the checks that tell a documented outcome from a defect."""

from __future__ import annotations

import copy
import functools
import importlib.util
import json
import os
import threading
import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np

import skarvel_recon
from skarvel.assessment.documents import RequestDocument
from skarvel.monitoring.train import train_model
from tests.support import SIBLINGS
from tests.support.names import CLEANMAIN_ADDED_KEYS, MAIN_KEYS, RECORD_KEYS  # noqa: F401  (MAIN_KEYS is used through this module)

CLEANMAIN_KEYS = RECORD_KEYS + CLEANMAIN_ADDED_KEYS

RECON_NAMES = (
    "Lars",
    "recon_fault_diagnosis_r",
    "recon_fault_diagnosis_r_c",
    "recon_fault_diagnosis_r_l",
)

# Texts by which a C++ failure that nobody translated would show up in Python:
# the catch-all of the module boundary and what libstdc++ exceptions say.
CPP_LEAK_MARKS = (
    "unknown C++ failure",
    "std::",
    "basic_string",
    "vector::",
    "_M_range_check",
    "bad_array_new_length",
    "bad_function_call",
    "bad_variant_access",
    "stoi",
    "stod",
)

MODEL_ID = "m-1"
VERSION = "v-1"
T0 = "2021-07-14 15:41:04"


# -- model and data -----------------------------------------------------------


def _correlated(n: int, rows: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(rows, 2))
    mix = rng.normal(size=(2, n))
    return 50.0 + 3.0 * latent @ mix + 0.5 * rng.normal(size=(rows, n))


@functools.cache
def _trained(n: int, seed: int) -> str:
    values = _correlated(n, 300, seed)
    names = [f"P{i}" for i in range(n)]
    record = train_model(
        values, names, [("2021-01-01 00:00:00", "2021-01-02 00:00:00")], k=min(2, n - 1)
    )
    return json.dumps(record)


def trained_record(n: int = 4, seed: int = 7) -> dict[str, Any]:
    """A fresh copy of a model record trained on correlated data of n points."""
    return json.loads(_trained(n, seed))


def samples(n: int = 4, rows: int = 12, seed: int = 11) -> np.ndarray:
    """rows × n raw measurements from the distribution the model was trained on."""
    return _correlated(n, rows, seed + 1000)


def stamps(rows: int) -> list[str]:
    return [f"2021-07-14 {h // 60:02d}:{h % 60:02d}:00" for h in range(rows)]


def cleaning_body(data: np.ndarray, times: list[Any] | None = None) -> dict[str, Any]:
    """The cleaning service's answer for samples × points ``data``."""
    data = np.asarray(data, dtype=float)
    return {
        "ClearData": data.T.tolist(),
        "TimeData": stamps(len(data)) if times is None else times,
        "BeforeCleanSamNum": 288,
        "AfterCleanSamNum": len(data),
    }


def fault_text(n: int, k: int, amplitude: float) -> str:
    return ",".join(repr(amplitude) if i == k else "0" for i in range(n))


def amplitude(record: dict[str, Any], k: int, sigmas: float = 6.0) -> float:
    """A fault of ``sigmas`` training deviations on variable k: large enough for
    every fault estimate to see it."""
    return round(sigmas * record["para"]["Model_info"]["Train_X_std"][k], 3)


def request(record: dict[str, Any], *, test_type: str = "FAI", assess: int = 2) -> RequestDocument:
    """A valid request for the model ``record``: every point, expand true, one
    fixed-amplitude fault per specification."""
    names = [p["name"] for p in record["pointInfo"]]
    n = len(names)
    limit = record["para"]["Model_info"].get("FAI_limit", 10.0)
    return {
        "Model_id": MODEL_ID,
        "version": VERSION,
        "Test_Data": {
            "time": f"{T0},2021-07-15 15:41:04",
            "points": ",".join(names),
            "interval": 300000,
        },
        "dead": ",".join(["1"] * n),
        "limit": ",".join(["0"] * n),
        "uplow": ";".join(["null,null"] * n),
        "condition": "[X]>300 and [X]<600 ",
        "Test_Type": test_type,
        "Limit_Value": float(limit),
        "number_sample": 5,
        "expand": True,
        "assess": [
            {
                "number_fault_variable": 1,
                "low_f": fault_text(n, k % n, amplitude(record, k % n)),
                "high_f": fault_text(n, k % n, amplitude(record, k % n)),
            }
            for k in range(assess)
        ],
        "number_fault_variable": 1,
        "low_f": fault_text(n, 0, amplitude(record, 0)),
        "high_f": fault_text(n, 0, amplitude(record, 0)),
    }


def pca_args(
    record: dict[str, Any], data: np.ndarray, *, test_type: str = "FAI", k: int = 0
) -> list[Any]:
    """Positional arguments of a deterministic pca call: expand true with at most
    999 rows tests every row, and equal amplitude bounds leave nothing to chance."""
    info = record["para"]["Model_info"]
    n = len(info["Train_X_mean"])
    low = [amplitude(record, k) if i == k else 0.0 for i in range(n)]
    return [
        info,
        [],
        data,
        5,
        1,
        low,
        list(low),
        test_type,
        float(info.get("FAI_limit", 10.0)),
        [[t] for t in stamps(len(data))],
        False,
        True,
    ]


# -- fakes --------------------------------------------------------------------


class FakeResponse:
    def __init__(self, text: Any) -> None:
        self.text = text


class FakeRequests:
    """Stands in for the ``requests`` binding: answers every GET with ``body``
    (a text, or a mapping sent as JSON), counts the GETs and keeps the first URLs."""

    def __init__(self, body: Any) -> None:
        # Values JSON cannot carry travel as their printed form.
        self.body = body if isinstance(body, str) else json.dumps(body, default=repr)
        self.urls: list[str] = []
        self.count = 0
        self._lock = threading.Lock()

    def get(self, url: Any, **kwargs: Any) -> FakeResponse:
        self.remember(url)
        return FakeResponse(self.body)

    def remember(self, url: Any) -> None:
        # Only the first few URLs: a fake that keeps every one would itself
        # look like a leak in the memory tests.
        with self._lock:
            self.count += 1
            if len(self.urls) < 10:
                self.urls.append(url)


class FakeConfig:
    """Stands in for ``config``: an in-memory model store and the service address."""

    def __init__(self, record: Any, clean_ip: str = "127.0.0.1:9", timeout: float = 5.0) -> None:
        self.record = record
        self._CLEAN_IP = clean_ip
        self._CLEAN_TIMEOUT = timeout

    def get_model_by_id_and_version(self, model_id: Any, version: Any) -> Any:
        return copy.deepcopy(self.record)


class FakeTestStore:
    """Stands in for ``PCA_Test``."""

    def __init__(self, record: Any) -> None:
        self.record = record

    def get_model_by_ID(self, model_id: Any) -> Any:
        return copy.deepcopy(self.record)


_NOTHING = object()


@contextmanager
def rebound(**names: Any) -> Iterator[None]:
    """Rebind names in the module namespace, as a host would, and restore them."""
    ns = vars(skarvel_recon)
    saved = {k: ns.get(k, _NOTHING) for k in names}
    ns.update(names)
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is _NOTHING:
                ns.pop(k, None)
            else:
                ns[k] = v


def driver_env(record: Any, body: Any) -> dict[str, Any]:
    """Bindings that let the drivers run without network or model store."""
    return {
        "config": FakeConfig(record),
        "PCA_Test": FakeTestStore(record),
        "requests": FakeRequests(body),
    }


def _load(name: str, path: str) -> Any:
    spec = importlib.util.spec_from_file_location(f"_{name}_{uuid.uuid4().hex}", path)
    module = importlib.util.module_from_spec(spec)
    assert spec.loader is not None
    spec.loader.exec_module(module)
    return module


@functools.cache
def standin_recon() -> Any:
    """The test suite's simple Python recon routines (tests/support/siblings/recon.py)."""
    return _load("standin_recon", os.path.join(SIBLINGS, "recon.py"))


def routines(source: Any) -> dict[str, Any]:
    return {name: getattr(source, name) for name in RECON_NAMES}


def native_recon() -> Any:
    """The reference host's native recon routines."""
    import skarvel._recon_native as native

    return native


def reference_sibling(name: str) -> Any:
    """A fresh copy of one of the reference host's siblings (config, PCA_Test)."""
    import skarvel.host

    return _load(f"ref_{name}", os.path.join(skarvel.host.SIBLINGS_DIR, f"{name}.py"))


@functools.cache
def reference_pca() -> Any:
    from tests.support import reference_pca

    return reference_pca


# -- checks -------------------------------------------------------------------


def check_exception(exc: BaseException) -> None:
    """An exception from a callable is an ordinary Python exception, not a C++
    failure that slipped through or a broken error return."""
    assert isinstance(exc, Exception), f"{type(exc).__name__} is not an Exception: {exc!r}"
    assert not isinstance(exc, SystemError), f"broken error return: {exc!r}"
    text = str(exc)
    for mark in CPP_LEAK_MARKS:
        assert mark not in text, f"C++ failure reached Python: {type(exc).__name__}: {text[:300]}"


def check_error_document(result: Any) -> str:
    assert isinstance(result, list) and len(result) == 1, repr(result)[:300]
    doc = result[0]
    assert isinstance(doc, dict) and list(doc) == ["CleanOrNot", "msg"], repr(doc)[:300]
    assert doc["CleanOrNot"] is False
    msg = doc["msg"]
    assert isinstance(msg, str) and msg.strip(), repr(msg)
    last = msg.rstrip("\n").splitlines()[-1]
    for mark in CPP_LEAK_MARKS:
        assert mark not in last, f"C++ failure reached Python: {last[:300]}"
    assert not last.startswith("SystemError"), last
    return last


def check_record(result: Any, model: Any = None) -> None:
    """The ten-key pca result record, with consistent sizes and host types."""
    assert isinstance(result, dict), type(result)
    assert list(result) == RECORD_KEYS, list(result)
    n = len(result["fdr_variable"])
    for key in ("fdr_variable", "far_variable", "Reconstruction_precision"):
        values = result[key]
        assert isinstance(values, list) and len(values) == n, key
        assert all(type(v) in (int, float) for v in values), key
    m = None
    for key in ("error_data", "test_data"):
        rows = result[key]
        assert isinstance(rows, list) and len(rows) == n, key
        for row in rows:
            assert isinstance(row, list) and all(type(v) is float for v in row), key
            m = len(row) if m is None else m
            assert len(row) == m, key
    assert isinstance(result["original_line"], list)
    assert all(type(v) is float for v in result["original_line"])
    assert isinstance(result["time_stamp"], list)
    if m is not None:
        assert len(result["time_stamp"]) == m
        assert len(result["original_line"]) in (0, m)
    pairs = result["max_recon"]
    assert isinstance(pairs, list) and len(pairs) == n
    assert all(type(p) is tuple and len(p) == 2 and all(type(v) is float for v in p) for p in pairs)
    if model is not None:
        assert result["mean"] is model["Train_X_mean"]
        assert result["std"] is model["Train_X_std"]


def check_driver_result(result: Any, keys: list[str]) -> None:
    assert isinstance(result, dict), repr(result)[:300]
    assert list(result) == keys, list(result)
    assert result["CleanOrNot"] is True


def same(a: Any, b: Any, path: str = "") -> None:
    """Deep equality of two results, floats compared with a tolerance and NaN
    equal to NaN; containers and number kinds (int zeros) must match."""
    if isinstance(a, float) or isinstance(b, float):
        assert type(a) is type(b), f"{path}: {type(a).__name__} vs {type(b).__name__}"
        if np.isnan(a) and np.isnan(b):
            return
        assert a == b or abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b)), f"{path}: {a!r} vs {b!r}"
    elif isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b), f"{path}: keys"
        for k in a:
            same(a[k], b[k], f"{path}.{k}")
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), f"{path}: {type(a).__name__}/{len(a)}"
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{path}[{i}]")
    elif isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=1e-9, equal_nan=True)
    else:
        assert type(a) is type(b) and a == b, f"{path}: {a!r} vs {b!r}"


def rss_bytes() -> int:
    """Resident set size of this process, from /proc/self/statm."""
    with open("/proc/self/statm") as f:
        resident = int(f.read().split()[1])
    return resident * os.sysconf("SC_PAGE_SIZE")
