"""Property-based fuzzing of the four callables.

Every case starts from a valid call (a trained model, data that fit it, a valid
request and cleaning answer) and breaks it: keys removed, added or given values
of the wrong kind at any level, hostile texts, arrays of the wrong shape, kind
or layout, non-finite numbers, empty and huge sizes, and recon routines that
return junk or raise. The outcome must be a documented one: for the drivers the
assessment result or the error document, for ``pca`` and ``isnumber`` a valid
result or an ordinary Python exception. Never a crash, a hang, a broken error
return or a C++ failure text reaching Python.

The quick profile runs in every test run; ``--long-fuzz`` runs the long one.
No network: the HTTP client, the model store and the recon routines are
rebound in the module namespace.
"""

from __future__ import annotations

import copy
import faulthandler
import random
import re
import warnings
from collections.abc import Callable
from typing import Any
from urllib.parse import unquote

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import skarvel_recon
from tests.support import reliability_support as rs
from tests.support.models import axis_model
from tests.support.names import PCA_PARAMS

# Hypothesis loads its patch writer (libcst) when a property fails, and libcst's
# import warns, which pytest's warnings-as-errors turns into an internal error
# that hides the failing case. Loaded here, quietly, it is already there then.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import hypothesis.extra._patching  # noqa: F401
    except ImportError:  # pragma: no cover - libcst not installed
        pass

# derandomize: the same cases on every run, so a failure is reproducible.
_COMMON = dict(
    deadline=None,
    derandomize=True,
    database=None,
    print_blob=True,
    suppress_health_check=list(HealthCheck),
)
QUICK = settings(max_examples=100, **_COMMON)
LONG = settings(max_examples=20_000, **_COMMON)


@pytest.fixture(autouse=True)
def _hang_guard():
    # A hang (in C++ with the interpreter lock released, say) ends the run with
    # every thread's stack instead of stalling CI.
    faulthandler.dump_traceback_later(600, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def fuzz(quick: int, long: int, **strategies: Any) -> Callable[[Callable[..., None]], tuple]:
    """The property as a quick test and as a long-profile test."""

    def wrap(fn: Callable[..., None]) -> tuple:
        quick_test = settings(QUICK, max_examples=quick)(given(**strategies)(fn))
        long_test = pytest.mark.longfuzz(settings(LONG, max_examples=long)(given(**strategies)(fn)))
        return quick_test, long_test

    return wrap


# -- hostile values -------------------------------------------------------------


class JunkError(Exception):
    """What the fakes raise on purpose."""


class Exploding:
    """Every protocol a callable might try on a value raises."""

    def _boom(self, *args: Any, **kwargs: Any) -> Any:
        raise JunkError("exploding value")

    __bool__ = __float__ = __int__ = __index__ = __len__ = __iter__ = _boom
    __getitem__ = __setitem__ = __contains__ = __array__ = __abs__ = _boom
    __add__ = __sub__ = __mul__ = __truediv__ = __lt__ = __gt__ = _boom
    __hash__ = _boom  # type: ignore[assignment]

    def __eq__(self, other: object) -> bool:
        raise JunkError("exploding value")

    def __repr__(self) -> str:
        return "Exploding()"


class LyingList(list):
    """A list whose len() claims far more items than it holds."""

    def __len__(self) -> int:
        return 10**6


class BadFloat:
    def __float__(self) -> Any:
        return "not a float"


class ShiftyDict(dict):
    """A mapping whose values change under the reader: every look-up of a list
    value gets one element more than the previous one."""

    def __getitem__(self, key: Any) -> Any:
        value = dict.__getitem__(self, key)
        if isinstance(value, list):
            value.append(value[-1] if value else 0.0)
        return value


def _matrix(a: Any) -> Any:
    # np.matrix warns that it is not recommended; here that is the point.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(a)


def _raise(exc: BaseException) -> Any:
    raise exc


def _readonly(a: np.ndarray) -> np.ndarray:
    a.flags.writeable = False
    return a


HOSTILE_TEXTS = [
    "",
    " ",
    "'",
    '"',
    "'\"",
    "\\",
    "\\'",
    "\x00",
    "a\x00b",
    "\x7f",
    "\n",
    "\r\n",
    "\t",
    "=",
    "==",
    "!=",
    ">=",
    "<=",
    "=" * 5000,
    "===>=<=!=",
    ",",
    ";",
    ",,",
    ";;",
    ",;,;",
    "null",
    "NaN",
    "nan",
    "inf",
    "-inf",
    "Infinity",
    "1e309",
    "-",
    "--",
    "1-2",
    "-0",
    "+1",
    "0x10",
    "1_000",
    "١٢٣",
    "²",
    "½",
    "é",
    "中文",
    "\U0001f600",
    "\ud800",
    "a\udfffb",
    "v-test",
    "v-test ",
    "FAI",
    "SPE",
    "T2",
    "fai",
    "FAI\x00",
    "[A]>1",
    "[",
    "]",
    "[]",
    "__import__('os').system('x')",
    "[{'ItemName': (lambda: 1)}]",
    "%s%n%x%%",
    "%00",
    "%G1",
    "{}",
    "{'a': 1}",
    "()",
    "A" * 100_000,
    "1" * 5000,
    "\u202e\u200b\ufeff",
]

text_values = st.one_of(st.sampled_from(HOSTILE_TEXTS), st.text(max_size=12))

junk_values = st.one_of(
    st.none(),
    st.booleans(),
    # Integers either small or beyond 64 bits: a count in between (a million
    # rows through Python recon routines, a 2**31 draw) would only test the
    # machine's patience and memory.
    st.integers(min_value=-1000, max_value=1000),
    st.sampled_from([2**63 - 1, 2**63, 2**64 + 1, -(2**63) - 1, 10**30, -(10**30)]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 1e-320, 1e308, np.nan, np.inf, -np.inf, 1.5]),
    text_values,
    st.binary(max_size=6),
    st.complex_numbers(max_magnitude=10),
    st.lists(st.integers(-3, 3), max_size=4),
    st.lists(st.lists(st.floats(-5, 5), max_size=3), max_size=3),
    st.dictionaries(st.text(max_size=3), st.integers(), max_size=2),
    st.builds(Exploding),
    st.builds(BadFloat),
    st.builds(lambda: LyingList([1.0, 2.0])),
    st.sampled_from(
        [
            np.array([]),
            np.zeros((0, 0)),
            np.zeros((2, 2, 2)),
            np.array(["a", "b"]),
            np.array([object(), None], dtype=object),
            np.float64(np.nan),
            np.int64(3),
            np.bool_(True),
            np.ones(3, dtype=np.complex128),
            _matrix([[1.0, 2.0]]),
            np.ma.masked_array([1.0, 2.0], mask=[True, False]),
            (1, 2),
            {1, 2},
            range(3),
            b"\x00\xff",
            bytearray(b"12"),
            Ellipsis,
            NotImplemented,
            type,
            print,
        ]
    ),
)


# -- recon routines that misbehave ---------------------------------------------------


def _lars_answers(n: int) -> dict[str, Callable[[Any], Any]]:
    def estimate() -> np.ndarray:
        return np.vstack([np.zeros(n), np.full(n, 0.5)])

    return {
        "none": lambda y: None,
        "raise": lambda y: _raise(JunkError("Lars failed")),
        "memory": lambda y: _raise(MemoryError()),
        "recursion": lambda y: _raise(RecursionError("deep")),
        "one": lambda y: (estimate(),),
        "three": lambda y: (estimate(), None, None),
        "flat": lambda y: (np.zeros(n), None),
        "scalar": lambda y: (np.float64(1.0), None),
        "wide": lambda y: (np.ones((2, n + 1)), None),
        "narrow": lambda y: (np.ones((2, max(n - 1, 0))), None),
        "no_rows": lambda y: (np.zeros((0, n)), None),
        "many_rows": lambda y: (np.ones((500, n)), None),
        "list": lambda y: (estimate().tolist(), None),
        "nan": lambda y: (np.full((2, n), np.nan), None),
        "inf": lambda y: (np.full((2, n), np.inf), None),
        "huge": lambda y: (np.full((2, n), 1e308), None),
        "negative": lambda y: (-np.abs(estimate()), None),
        "int": lambda y: (np.ones((2, n), dtype=np.int64), None),
        "bool": lambda y: (np.ones((2, n), dtype=bool), None),
        "float32": lambda y: (estimate().astype(np.float32), None),
        "complex": lambda y: (estimate().astype(complex), None),
        "object": lambda y: (np.array([[object()] * n] * 2, dtype=object), None),
        "strings": lambda y: (np.array([["a"] * n] * 2), None),
        "matrix": lambda y: (_matrix(estimate()), None),
        "readonly": lambda y: (_readonly(estimate()), None),
        "fortran": lambda y: (np.asfortranarray(estimate()), None),
        "strided": lambda y: (np.ones((2, 2 * n))[:, ::2], None),
        "3d": lambda y: (np.ones((2, 2, n)), None),
        "generator": lambda y: (x for x in (estimate(), None)),
        "dict": lambda y: {"a": 1, "b": 2},
        "text": lambda y: "ab",
        "exploding": lambda y: (Exploding(), None),
        "echo": lambda y: (np.vstack([np.zeros_like(y), y]), None),
        "all": lambda y: (np.vstack([np.zeros(n), np.ones(n)]), None),
    }


def lars_junk(kind: str, n: int) -> Callable[..., Any]:
    answer = _lars_answers(n)[kind]

    def Lars(X: Any, y: Any, D: Any, W: Any, steps: Any, limit: Any, lock: Any) -> Any:
        return answer(y)

    Lars.__name__ = Lars.__qualname__ = f"Lars_{kind}"  # names the junk in a failing case
    return Lars


def _diagnosis_answers(n: int) -> dict[str, Callable[[], Any]]:
    return {
        "none": lambda: None,
        "raise": lambda: _raise(JunkError("diagnosis failed")),
        "empty": lambda: (),
        "one": lambda: (np.zeros(n),),
        "no_change": lambda: ([], "no change"),
        "plot": lambda: (np.zeros(n), "plot"),
        "plot_list": lambda: ([0.0] * n, "plot"),
        "plot_wide": lambda: (np.zeros(n + 2), "plot"),
        "plot_junk": lambda: (Exploding(), "plot"),
        "estimate": lambda: (np.ones(n), [0]),
        "column": lambda: (np.ones((n, 1)), [0]),
        "wide": lambda: (np.ones(n + 1), [0]),
        "block": lambda: (np.ones((n, 2)), [0]),
        "out_of_range": lambda: (np.ones(n), [n + 3]),
        "negative_index": lambda: (np.ones(n), [-1]),
        "huge_index": lambda: (np.ones(n), [2**63]),
        "float_index": lambda: (np.ones(n), [0.5]),
        "bool_index": lambda: (np.ones(n), [True] * n),
        "text_index": lambda: (np.ones(n), "abc"),
        "none_index": lambda: (np.ones(n), None),
        "array_index": lambda: (np.ones(n), np.array([[0, 1]])),
        "nan": lambda: (np.full(n, np.nan), [0]),
        "exploding": lambda: (Exploding(), Exploding()),
        "first_exploding": lambda: (Exploding(), [0]),
    }


def diagnosis_junk(kind: str, n: int) -> Callable[..., Any]:
    answer = _diagnosis_answers(n)[kind]

    def routine(*args: Any, **kwargs: Any) -> Any:
        return answer()

    routine.__name__ = routine.__qualname__ = f"diagnosis_{kind}"
    return routine


LARS_KINDS = sorted(_lars_answers(1))
DIAG_KINDS = sorted(_diagnosis_answers(1))


@st.composite
def recon_sets(draw: Any, n: int) -> dict[str, Any]:
    """The four recon routines: all stand-ins, all native, or a mix with junk."""
    base = draw(st.sampled_from(["standin", "native", "mixed"]))
    if base == "native":
        return rs.routines(rs.native_recon())
    chosen = rs.routines(rs.standin_recon())
    if base == "mixed":
        native = rs.routines(rs.native_recon())
        for name in rs.RECON_NAMES:
            source = draw(st.sampled_from(["standin", "native", "junk"]))
            if source == "native":
                chosen[name] = native[name]
            elif source == "junk" and name == "Lars":
                chosen[name] = lars_junk(draw(st.sampled_from(LARS_KINDS)), n)
            elif source == "junk":
                chosen[name] = diagnosis_junk(draw(st.sampled_from(DIAG_KINDS)), n)
    return chosen


# -- breaking documents --------------------------------------------------------------


def paths(doc: Any, prefix: tuple = ()) -> list[tuple]:
    """Every place inside nested dicts and lists, as key paths."""
    out = []
    if isinstance(doc, dict):
        for key, value in doc.items():
            out.append(prefix + (key,))
            out.extend(paths(value, prefix + (key,)))
    elif isinstance(doc, list):
        for i, value in enumerate(doc):
            out.append(prefix + (i,))
            out.extend(paths(value, prefix + (i,)))
    return out


def _parent(doc: Any, path: tuple) -> Any:
    for key in path[:-1]:
        doc = doc[key]
    return doc


def mutate(draw: Any, doc: Any, count: int = 3) -> Any:
    """Apply up to ``count`` random breakages to a copy of ``doc``."""
    doc = copy.deepcopy(doc)
    for _ in range(draw(st.integers(1, count))):
        places = paths(doc)
        if not places:
            break
        # Shallow places first: a break near the top is as likely as one deep
        # inside the data matrix.
        depth = draw(st.integers(1, max(len(p) for p in places)))
        place = draw(st.sampled_from([p for p in places if len(p) == depth] or places))
        parent = _parent(doc, place)
        key = place[-1]
        op = draw(
            st.sampled_from(["delete", "junk", "junk", "text", "extra", "grow", "shrink", "dup"])
        )
        if op == "delete":
            del parent[key]
        elif op == "junk":
            parent[key] = draw(junk_values)
        elif op == "text":
            parent[key] = draw(text_values)
        elif op == "extra" and isinstance(parent, dict):
            parent[draw(text_values)] = draw(junk_values)
        elif op == "grow" and isinstance(parent[key], (list, str)):
            parent[key] = parent[key] * draw(st.sampled_from([2, 3, 50]))
        elif op == "shrink" and isinstance(parent[key], (list, str)):
            parent[key] = parent[key][: draw(st.integers(0, max(len(parent[key]) - 1, 0)))]
        elif op == "dup" and isinstance(parent, list):
            parent.insert(key, copy.deepcopy(parent[key]))
    return doc


# -- pca -------------------------------------------------------------------------------


def small_model(n: int) -> dict[str, Any]:
    """A hand-made model block of n variables (n may be 0 or 1)."""
    return axis_model(n, K=max(n - 1, 0), featValue=2.0, T2CUL_99=5.0, QCUL_99=2.0)


@st.composite
def pca_cases(draw: Any) -> tuple[dict[str, Any], dict[str, Any]]:
    shape = draw(st.sampled_from(["trained", "trained", "trained", "one", "none", "wide"]))
    if shape in ("trained", "wide"):
        n = 6 if shape == "wide" else 4
        record = rs.trained_record(n)
        model = record["para"]["Model_info"]
    else:
        n = 1 if shape == "one" else 0
        model = small_model(n)
    rows = draw(st.sampled_from([12, 12, 12, 1, 0, 999, 1000]))
    data = rs.samples(max(n, 1), rows)[:, :n]
    k = draw(st.integers(0, max(n - 1, 0)))
    std = model["Train_X_std"]
    amp = [6.0 * std[i] if i == k else 0.0 for i in range(n)]
    high = [a * draw(st.sampled_from([1.0, 1.0, 1.5])) for a in amp]
    args = {
        "model": model,
        "LockVariable": draw(st.sampled_from([[], [], [0], [n - 1], [0, 1]])),
        "Data_origin": data.tolist(),
        "number_sample": draw(st.sampled_from([5, 5, 0, rows, rows + 1])),
        "number_fault_variable": 1,
        "low_f": amp,
        "high_f": high,
        "Test_type": draw(st.sampled_from(["FAI", "SPE", "T2"])),
        "Limit_value": float(model.get("FAI_limit", 3.0)),
        "time_data": [[t] for t in rs.stamps(rows)],
        "spe_recon": False,
        "expand": draw(st.sampled_from([True, True, False])),
        "sort_data": False,
    }
    if draw(st.booleans()):
        args = mutate(draw, args)
    # Arrays of every kind and layout where the engine expects matrices and vectors.
    for name in ("Data_origin", "time_data", "low_f", "high_f", "LockVariable"):
        if name in args and draw(st.integers(0, 4)) == 0:
            args[name] = as_array(draw, args[name])
    if "model" in args and isinstance(args["model"], dict):
        for name in ("featVec", "featValue", "Train_X_mean", "Train_X_std"):
            if name in args["model"] and draw(st.integers(0, 6)) == 0:
                args["model"][name] = as_array(draw, args["model"][name])
        if draw(st.integers(0, 20)) == 0:
            args["model"] = ShiftyDict(args["model"])
    routines = draw(recon_sets(max(n, 1)))
    return args, routines


def as_array(draw: Any, value: Any) -> Any:
    try:
        a = np.array(value)
    except Exception:
        return value
    form = draw(
        st.sampled_from(
            [
                "float",
                "float32",
                "int",
                "object",
                "fortran",
                "transposed",
                "strided",
                "readonly",
                "bytes",
                "complex",
                "matrix",
                "list_of_arrays",
            ]
        )
    )
    try:
        if form == "float":
            return a.astype(float)
        if form == "float32":
            return a.astype(np.float32)
        if form == "int":
            return a.astype(np.int64)
        if form == "object":
            return a.astype(object)
        if form == "fortran":
            return np.asfortranarray(a)
        if form == "transposed":
            return np.ascontiguousarray(a.T).T
        if form == "strided":
            return np.repeat(a, 2, axis=-1)[..., ::2] if a.ndim else a
        if form == "readonly":
            return _readonly(np.array(a))
        if form == "bytes":
            return a.astype(bytes)
        if form == "complex":
            return a.astype(complex)
        if form == "matrix":
            return _matrix(a) if a.ndim <= 2 else a
        return [np.asarray(row) for row in a] if a.ndim else a
    except Exception:
        return value


def call_pca(args: dict[str, Any], by_keyword: bool = False) -> Any:
    if by_keyword:
        return skarvel_recon.pca(**args)
    positional = [args[p] for p in PCA_PARAMS if p in args]
    return skarvel_recon.pca(*positional)


@fuzz(300, 40_000, case=pca_cases(), by_keyword=st.booleans())
def _pca_outcome(case, by_keyword):
    args, routines = case
    model = args.get("model")
    with rs.rebound(**routines):
        try:
            result = call_pca(args, by_keyword)
        except Exception as exc:
            event(f"raised {type(exc).__name__}")
            rs.check_exception(exc)
        else:
            event("result")
            rs.check_record(result, model if type(model) is dict else None)


test_pca_fuzz, test_pca_fuzz_long = _pca_outcome


def _holds(value: Any, kinds: tuple) -> bool:
    if isinstance(value, kinds):
        return True
    if isinstance(value, dict):
        return any(_holds(v, kinds) for v in value.values())
    if isinstance(value, (list, tuple)):
        return any(_holds(v, kinds) for v in value)
    return False


# Junk whose number kind numpy keeps and the native engine converts to double
# (single precision, complex, integer, bool, object and text arrays, np.matrix
# rows): both engines are right in their own way, so they are not compared.
# The same for a Lars path wider than the data: numpy broadcasts a one-column
# model's row into it by accident, the native engine refuses it.
EXOTIC_JUNK = {
    "Lars_float32",
    "Lars_complex",
    "Lars_int",
    "Lars_bool",
    "Lars_object",
    "Lars_strings",
    "Lars_matrix",
    "Lars_wide",
}
# Standardised values beyond this make the fault estimate ill-conditioned: a
# last-bit difference in the standardisation (the native engine's arithmetic is
# IEEE, but not numpy's order of operations) then changes which variables LARS
# takes, so records of both engines are valid and differ.
ILL_CONDITIONED = 1e6


def _ndim(value: Any) -> int:
    try:
        return np.ndim(np.asarray(value, dtype=float))
    except Exception:
        return -1


def _documented_forms(args: dict[str, Any], routines: dict[str, Any]) -> bool:
    """Whether the case is one where both engines have a defined outcome: no
    binding error, no values that raise or change under the reader, vectors
    and matrices of the documented dimensions, recon answers of float64."""
    if _holds(list(args.values()), (Exploding, ShiftyDict, LyingList, BadFloat)):
        return False
    if any(getattr(f, "__name__", "") in EXOTIC_JUNK for f in routines.values()):
        return False
    model = args["model"]
    if type(model) is not dict:
        return True  # fails in both at the first key
    vectors = [model.get(k, []) for k in ("Train_X_mean", "Train_X_std", "featValue")]
    vectors += [args["low_f"], args["high_f"]]
    if not (all(_ndim(v) == 1 for v in vectors) and _ndim(model.get("featVec", [[]])) == 2):
        return False
    try:
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            std = np.abs(np.asarray(model["Train_X_std"], dtype=float))
            scale = np.min(std[np.isfinite(std) & (std > 0)], initial=1.0)
            sizes = [
                np.abs(np.asarray(args[k], dtype=float)) for k in ("low_f", "high_f", "Data_origin")
            ]
            largest = max(np.max(v[np.isfinite(v)], initial=0.0) for v in sizes)
    except Exception:
        return True  # not numbers: both fail while converting
    return largest / scale < ILL_CONDITIONED


def _tolerant_copy(value: Any) -> Any:
    try:
        return copy.deepcopy(value)
    except Exception:
        return value


@fuzz(150, 20_000, case=pca_cases(), seed=st.integers(0, 2**32 - 1))
def _pca_agrees_with_the_reference(case, seed):
    # The numpy engine in tests/support makes the same calls to the generators and
    # the recon routines: on the same state, both succeed with equal records or
    # both fail.
    args, routines = case
    positional = [args[p] for p in PCA_PARAMS if p in args]
    if len(positional) != len(PCA_PARAMS) or not _documented_forms(args, routines):
        event("not comparable")
        return
    outcomes = []
    with rs.rebound(**routines):
        for engine in ("native", "reference"):
            call_args = [_tolerant_copy(v) for v in positional]
            random.seed(seed)
            np.random.seed(seed)
            try:
                if engine == "native":
                    result = skarvel_recon.pca(*call_args)
                else:
                    # The oracle's numpy arithmetic warns on overflow and NaN
                    # where the native engine computes IEEE values silently;
                    # the values are what is compared.
                    with np.errstate(all="ignore"):
                        result = rs.reference_pca().pca(*call_args, ns=vars(skarvel_recon))
                outcomes.append(("ok", result))
            except Exception as exc:
                outcomes.append(("error", exc))
    (kind_n, native), (kind_r, reference) = outcomes
    event(f"native {kind_n}, reference {kind_r}")
    if kind_n == "error":
        rs.check_exception(native)
    assert kind_n == kind_r, (
        f"native {kind_n}: {native!r:.300}; reference {kind_r}: {reference!r:.300}"
    )
    if kind_n == "ok":
        for key in ("mean", "std"):
            native[key] = reference[key] = None  # the very objects passed in
        rs.same(native, reference)


test_pca_reference_fuzz, test_pca_reference_fuzz_long = _pca_agrees_with_the_reference


# -- isnumber ---------------------------------------------------------------------------


def isnumber_oracle(limits: Any) -> bool:
    for item in limits:
        rest = item.replace("-", "")
        if not rest or not rest.isdigit():
            return False
    return True


item_texts = st.one_of(
    st.text(alphabet="0123456789-", max_size=6),
    st.text(alphabet="0123456789-.+e x١²½٣", max_size=6),
    st.sampled_from(HOSTILE_TEXTS),
    st.text(max_size=8),
)


@fuzz(
    300,
    10_000,
    limits=st.one_of(st.lists(item_texts, max_size=5), st.tuples(item_texts, item_texts)),
)
def _isnumber_matches_its_definition(limits):
    assert skarvel_recon.isnumber(limits) is isnumber_oracle(limits)


test_isnumber_fuzz, test_isnumber_fuzz_long = _isnumber_matches_its_definition


@fuzz(
    200,
    10_000,
    limits=st.one_of(
        junk_values,
        st.lists(st.one_of(item_texts, junk_values), min_size=1, max_size=4),
        st.builds(lambda: LyingList(["1", "2"])),
    ),
)
def _isnumber_on_anything(limits):
    try:
        result = skarvel_recon.isnumber(limits)
    except Exception as exc:
        rs.check_exception(exc)
    else:
        assert isinstance(result, bool)


test_isnumber_junk_fuzz, test_isnumber_junk_fuzz_long = _isnumber_on_anything


# -- main and cleanmain --------------------------------------------------------------------

ENC = r"(?:[A-Za-z0-9._~-]|%[0-9A-F]{2})*"
URL = re.compile(
    r"http://(?P<ip>[^/]*)/orywebapi/orytime/GetCleaningData\?ItemsInfo=(?P<items>" + ENC + ")"
    r"&SamplingTimePeriods=(?P<periods>" + ENC + r")&Constraint=(?P<constraint>" + ENC + ")"
    r"&SamplingPeriod=(?P<interval>" + ENC + r")&DCount=6"
)


class FlakyRequests(rs.FakeRequests):
    """An HTTP client that fails in one of the ways a real one can."""

    def __init__(self, body: Any, how: str) -> None:
        super().__init__(body)
        self.how = how

    def get(self, url: Any, **kwargs: Any) -> Any:
        self.remember(url)
        if self.how == "raise":
            raise JunkError("connection refused")
        if self.how == "no_text":
            return object()
        if self.how == "exploding_text":
            return rs.FakeResponse(Exploding())
        return rs.FakeResponse(
            {"bytes": self.body.encode("utf-8", "surrogatepass"), "none": None, "int": 7}[self.how]
        )


BODY_TEXTS = [
    "",
    "null",
    "[]",
    "{}",
    "NaN",
    "[1, 2",
    '{"ClearData": ',
    "<html>500</html>",
    "\x00",
    "[" * 100_000 + "]" * 100_000,
    '{"ClearData": [], "TimeData": []}',
    '{"ClearData": [[1e999, -1e999, NaN]], "TimeData": [1, 2, 3]}',
    '{"ClearData": "abc", "TimeData": "abc"}',
    '{"ClearData": [[[1]]], "TimeData": [[1]]}',
    '{"ClearData": [[1, 2], [3]], "TimeData": [1, 2]}',
    '"' + "A" * 100_000 + '"',
]


@st.composite
def driver_cases(draw: Any) -> dict[str, Any]:
    n = draw(st.sampled_from([4, 4, 4, 2]))
    record = rs.trained_record(n)
    rows = draw(st.sampled_from([12, 12, 1, 0]))
    info = rs.request(record, test_type=draw(st.sampled_from(["FAI", "SPE", "T2"])))
    body: Any = rs.cleaning_body(rs.samples(n, rows))
    part = draw(st.sampled_from(["info", "info", "info", "record", "body", "none"]))
    if part == "info":
        info = mutate(draw, info)
    elif part == "record":
        record = mutate(draw, record)
    elif part == "body":
        body = mutate(draw, body)
    if draw(st.integers(0, 8)) == 0:
        body = draw(st.sampled_from(BODY_TEXTS))
    if draw(st.integers(0, 8)) == 0:
        info["data"] = draw(st.one_of(junk_values, st.just(rs.samples(n, rows).tolist())))
    if draw(st.integers(0, 12)) == 0:
        record = draw(junk_values)
    http: Any = rs.FakeRequests(body)
    if draw(st.integers(0, 12)) == 0:
        http = FlakyRequests(
            body,
            draw(st.sampled_from(["raise", "no_text", "exploding_text", "bytes", "none", "int"])),
        )
    env = {"config": rs.FakeConfig(record), "PCA_Test": rs.FakeTestStore(record), "requests": http}
    env.update(draw(recon_sets(n)))
    return {"info": info, "env": env, "http": http}


def check_url(url: Any, info: Any) -> None:
    """The URL the drivers sent: every query value fully percent-encoded, and the
    item list a literal that reads back as exactly the requested point names."""
    import ast

    assert isinstance(url, str)
    m = URL.fullmatch(url)
    assert m, url[:300]
    items = ast.literal_eval(unquote(m["items"], errors="strict"))
    names = info["Test_Data"]["points"].split(",")
    assert [i["ItemName"] for i in items] == names
    assert all(list(i) == ["ItemName", "ClearDeadZone"] for i in items)
    assert all(i["ClearDeadZone"] in ("true", "false") for i in items)
    condition = info["condition"].replace("=", "==").replace(">=", ">").replace("<=", "<")
    constraint = unquote(m["constraint"], errors="strict")
    assert constraint.endswith(" and (" + condition.replace("\n", " ") + ")")


def _run_driver(case: dict[str, Any], driver: str, keys: list[str]) -> None:
    info, http = case["info"], case["http"]
    # The printed form shows any change to the document's containers, and
    # leaves the values inside (which may refuse comparison) alone.
    before = repr(info)
    with rs.rebound(**case["env"]):
        result = getattr(skarvel_recon, driver)(info)
    if isinstance(result, list):
        last = rs.check_error_document(result)
        event("error document: " + last.split(":")[0][:40])
    else:
        event("result")
        rs.check_driver_result(result, keys)
    # The drivers read the request and never change it.
    assert repr(info) == before
    assert http.count <= 1
    if http.urls and type(http) is rs.FakeRequests:
        try:
            text_ok = isinstance(info["condition"], str) and isinstance(
                info["Test_Data"]["points"], str
            )
        except Exception:
            text_ok = False
        if text_ok:
            check_url(http.urls[0], info)


@fuzz(300, 20_000, case=driver_cases())
def _main_outcome(case):
    _run_driver(case, "main", rs.MAIN_KEYS)


test_main_fuzz, test_main_fuzz_long = _main_outcome


@fuzz(200, 10_000, case=driver_cases())
def _cleanmain_outcome(case):
    _run_driver(case, "cleanmain", rs.CLEANMAIN_KEYS)


test_cleanmain_fuzz, test_cleanmain_fuzz_long = _cleanmain_outcome


# -- the native recon routines called directly -------------------------------------------

NATIVE_ARITY = {
    "Lars": 7,
    "recon_fault_diagnosis_r": 10,
    "recon_fault_diagnosis_r_c": 9,
    "recon_fault_diagnosis_r_l": 3,
}


@st.composite
def native_calls(draw: Any) -> tuple[str, list[Any], dict[str, Any]]:
    n = draw(st.sampled_from([4, 1, 0, 6]))
    record = rs.trained_record(4) if n == 4 else {"para": {"Model_info": small_model(n)}}
    model = record["para"]["Model_info"]
    y = rs.samples(4, 1)[0][:n] if n else np.zeros(0)
    M = np.eye(n) + 0.1
    name = draw(st.sampled_from(sorted(NATIVE_ARITY)))
    good = {
        "Lars": [M, y, M, M, 50000, 2.0, []],
        "recon_fault_diagnosis_r": [y, M, 2.0, [(0, 1.0)], model, True, M, [], M, None],
        "recon_fault_diagnosis_r_c": [y, M, 2.0, [(0, 1.0)], model, True, M, [], M],
        "recon_fault_diagnosis_r_l": [y, M, [0]],
    }[name]
    args = list(good)
    for _ in range(draw(st.integers(0, 3))):
        i = draw(st.integers(0, len(args) - 1))
        args[i] = draw(junk_values) if draw(st.booleans()) else as_array(draw, args[i])
    if draw(st.integers(0, 10)) == 0:
        args = args[: draw(st.integers(0, len(args)))]
    kwargs = {"rbc": None} if name == "recon_fault_diagnosis_r_c" and draw(st.booleans()) else {}
    return name, args, kwargs


@fuzz(200, 10_000, call=native_calls())
def _native_routines_on_anything(call):
    name, args, kwargs = call
    routine = getattr(rs.native_recon(), name)
    try:
        routine(*args, **kwargs)
    except Exception as exc:
        event(f"{name} raised {type(exc).__name__}")
        rs.check_exception(exc)
    else:
        event(f"{name} result")


test_native_recon_fuzz, test_native_recon_fuzz_long = _native_routines_on_anything


# -- a few fixed hostile cases worth naming -------------------------------------------------


def test_json_nesting_bomb_in_the_answer_gives_the_error_document():
    record = rs.trained_record(4)
    env = rs.driver_env(record, "[" * 200_000 + "]" * 200_000)
    with rs.rebound(**env, **rs.routines(rs.standin_recon())):
        last = rs.check_error_document(skarvel_recon.main(rs.request(record)))
    assert last.startswith("RecursionError")


@pytest.mark.parametrize("name", ["Lars", "recon_fault_diagnosis_r_c"])
def test_recon_routine_that_raises_a_base_exception_is_not_swallowed(name):
    # Interruptions pass through the drivers' handler, as the host expects.
    record = rs.trained_record(4)

    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    routines = rs.routines(rs.standin_recon())
    routines[name] = interrupt
    if name != "Lars":
        routines["Lars"] = lars_junk("all", 4)
    with rs.rebound(**rs.driver_env(record, rs.cleaning_body(rs.samples())), **routines):
        with pytest.raises(KeyboardInterrupt):
            skarvel_recon.main(rs.request(record, test_type="FAI"))
