"""Amplitude sweeps: the smallest fault on each point that a model catches, and who is blamed.

``run_sweep(engine, request, settings)`` takes an assessment request (the
document ``skarvel_recon.main`` reads; its own ``assess`` is replaced) and the
loaded ``skarvel_recon`` module, and

1. runs ``main`` once per amplitude of the sweep, with one fault specification
   per point: a fixed offset (``low_f`` = ``high_f``) of that amplitude on the
   point alone. The engine's detection rate is the **found** curve, with the
   false-alarm rate and the reconstruction precision beside it;
2. computes, in numpy, the **detected** curve: the share of the same test rows
   whose statistic, with the offset added, exceeds ``Limit_Value``;
3. runs one single test per point at one amplitude (about 4σ) and builds
   the isolation matrix from the records: which point was named while which
   one carried the fault; beside each test's false-alarm rate (a mean over the
   healthy points) the share of its rows in which any healthy point was named.
   A single test is the ``pca`` call ``cleanmain`` would make, on the cleaned
   data already fetched (``cleanmain`` would fetch and parse them again, then
   add five keys the matrix does not read); each record is reduced to its
   matrix row as soon as it comes back;
4. puts the guarantee of the theory beside the measurement (see
   :mod:`skarvel.monitoring.detectability`).

**The same rows.** The engine draws its test rows from the cleaned data with
the host's generators, in a fixed order: per fault specification the rows
(``random.sample`` without replacement, ``numpy.random.choice`` with
replacement, or all rows in stored order when ``expand`` is true and the data
hold fewer than 1000), then one ``numpy.random.random_sample`` of the
amplitudes. Every run of the sweep seeds ``random`` and numpy's global
generator with the sweep's seed first, so the host replays exactly those
draws. The cleaned data come from the engine itself: before the sweep, one
``main`` call runs with ``pca`` rebound in the module's namespace to a function
that keeps its arguments (the model block, the data matrix the driver fetched,
``number_sample``, ``expand``) and answers zeros; ``pca`` is restored at once,
so the sweep's runs take the engine's own fast path. The single tests check
the replay: their records hold the fault-free test rows, which must equal the
replayed rows (``rows_check`` in the result). (The engine keeps only the
detecting point's rates of a ``main`` specification, so the matrix, which
counts the rows each healthy point was named in, needs the single tests'
records.)

Because every run is seeded alike, every amplitude is tested on the same rows:
the curves differ between amplitudes by the amplitude alone.
"""

from __future__ import annotations

import math
import random
import secrets
import time
import traceback
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from skarvel.assessment.documents import is_error_document, succeeded
from skarvel.assessment.engine import (
    DriverRun,
    answers_shared,
    isolated,
    run_driver,
    seed_generators,
)
from skarvel.assessment.rates import healthy_blamed_share_of
from skarvel.errors import SkarvelError
from skarvel.monitoring import detectability as dt
from skarvel.text import error_headline

__all__ = [
    "DEFAULT_SIGMAS",
    "DEFAULT_LEVEL",
    "BLAME_SIGMA",
    "SweepError",
    "SweepSettings",
    "EngineInputs",
    "capture_engine_inputs",
    "replay_rows",
    "run_sweep",
]

# 0.5, 1.0, ..., 8.0 training standard deviations.
DEFAULT_SIGMAS: tuple[float, ...] = tuple(0.5 * k for k in range(1, 17))
DEFAULT_LEVEL = 0.9
# The isolation matrix is taken at the sweep's amplitude nearest to this, unless told.
BLAME_SIGMA = 4.0
# The engine draws all test rows in stored order below this many data rows (with expand).
ALL_ROWS_BELOW = 1000
# How many confusable pairs the result lists.
TOP_PAIRS = 10


class SweepError(SkarvelError):
    """A sweep that cannot go on. When a driver failed, ``run`` is its run (answer and
    exchange with the cleaning service), ``driver`` its name and ``request`` what it was sent."""

    def __init__(
        self,
        message: str,
        *,
        run: DriverRun | None = None,
        driver: str | None = None,
        request: Mapping[str, Any] | None = None,
    ) -> None:
        super().__init__(message)
        self.run = run
        self.driver = driver
        self.request = request


@dataclass
class SweepSettings:
    """What to sweep. Amplitudes are ``sigmas`` (training standard deviations of each point)
    unless raw ``amplitudes`` (the same values in every point's own units) are given."""

    sigmas: Sequence[float] | None = DEFAULT_SIGMAS
    amplitudes: Sequence[float] | None = None
    level: float = DEFAULT_LEVEL
    seed: int | None = None
    blame_sigma: float | None = None
    points: Sequence[str] | None = None  # the request's points, in order, when None

    def checked(self) -> SweepSettings:
        raw = self.amplitudes is not None
        values = self.amplitudes if raw else self.sigmas
        what = "amplitudes" if raw else "sigmas"
        if values is None or len(values) == 0:
            raise SweepError(f"the sweep needs at least one amplitude (--{what})")
        try:
            floats = [float(v) for v in values]
        except (TypeError, ValueError):
            raise SweepError(f"--{what} must be numbers, not {list(values)!r}") from None
        bad = [v for v in floats if not (math.isfinite(v) and v > 0)]
        if bad:
            raise SweepError(f"--{what} must be positive numbers; {bad[0]!r} is not")
        ordered = sorted(set(floats))
        level = float(self.level)
        if not 0 < level <= 1:
            raise SweepError(f"--level must be a share between 0 and 1, not {self.level!r}")
        blame = self.blame_sigma
        if blame is not None and not (math.isfinite(float(blame)) and float(blame) > 0):
            raise SweepError(f"--blame-sigma must be a positive number, not {blame!r}")
        seed = self.seed if self.seed is not None else secrets.randbelow(2**31)
        return SweepSettings(
            sigmas=None if raw else ordered,
            amplitudes=ordered if raw else None,
            level=level,
            seed=int(seed),
            blame_sigma=None if blame is None else float(blame),
            points=None if self.points is None else list(self.points),
        )


@dataclass
class EngineInputs:
    """What the assessment driver hands ``pca``: the model block and the cleaned data."""

    model: Mapping[str, Any]
    lock: Any
    data: np.ndarray
    number_sample: Any
    expand: Any
    test_type: Any
    limit_value: Any
    acquisition: dict[str, Any] = field(default_factory=dict)
    # The driver's own Data_origin and time_data objects, as it hands them to pca.
    data_origin: Any = None
    time_data: Any = None


class _NullStep:
    def fail(self) -> None:
        pass


class _NullProgress:
    @contextmanager
    def step(self, text: str) -> Iterator[_NullStep]:
        yield _NullStep()


def _run(engine: Any, driver: str, request: Mapping[str, Any], seed: int | None, what: str) -> Any:
    """The driver's answer; SweepError when it is not a success."""
    run = run_driver(engine, driver, request, seed)
    answer: Any = run.answer
    if succeeded(answer):
        return answer
    if is_error_document(answer):
        headline = error_headline(str(answer[0].get("msg", "")))
        message = f"{what} failed: {headline}"
    else:
        message = f"{what} returned {type(answer).__name__} instead of a result: {answer!r:.300}"
    raise SweepError(message, run=run, driver=driver, request=request)


def capture_engine_inputs(engine: Any, request: Mapping[str, Any]) -> EngineInputs:
    """One ``main`` call with ``pca`` rebound to a recorder: the driver's own acquisition
    (model store, cleaning service) hands over the model block and the data matrix.

    The request must hold one fault specification in ``assess``; ``pca`` is
    restored before this returns, whatever happens.
    """
    captured: dict[str, Any] = {}

    def recorder(
        model: Any,
        LockVariable: Any,
        Data_origin: Any,
        number_sample: Any,
        number_fault_variable: Any,
        low_f: Any,
        high_f: Any,
        Test_type: Any,
        Limit_value: Any,
        time_data: Any,
        spe_recon: Any = False,
        expand: Any = True,
        sort_data: Any = False,
    ) -> dict[str, Any]:
        captured.update(
            model=model,
            lock=LockVariable,
            data=Data_origin,
            number_sample=number_sample,
            expand=expand,
            test_type=Test_type,
            limit_value=Limit_value,
            time_data=time_data,
        )
        zeros = [0] * len(low_f)
        return {"fdr_variable": zeros, "far_variable": zeros, "Reconstruction_precision": zeros}

    original = engine.pca
    engine.pca = recorder
    try:
        result = _run(engine, "main", request, None, "skarvel_recon.main")
    finally:
        engine.pca = original
    if not captured:
        raise SweepError("skarvel_recon.main never called pca; is the request's assess empty?")
    data = np.asarray(captured["data"], dtype=float)
    if data.ndim != 2 or data.shape[0] == 0:
        raise SweepError(
            f"the cleaning service left no test data (shape {data.shape}); "
            "widen Test_Data.time or relax the condition"
        )
    return EngineInputs(
        model=captured["model"],
        lock=captured["lock"],
        data=data,
        number_sample=captured["number_sample"],
        expand=captured["expand"],
        test_type=captured["test_type"],
        limit_value=captured["limit_value"],
        acquisition={k: result.get(k) for k in ("time", "BeforeCleanSamNum", "AfterCleanSamNum")},
        data_origin=captured["data"],
        time_data=captured["time_data"],
    )


def _draw_rows(n_rows: int, number_sample: Any, expand: Any) -> np.ndarray:
    if expand and n_rows < ALL_ROWS_BELOW:
        return np.arange(n_rows)
    if expand:
        return np.asarray(random.sample(range(n_rows), number_sample), dtype=np.intp)
    return np.asarray(np.random.choice(n_rows, number_sample), dtype=np.intp)


def replay_rows(
    n_rows: int, number_sample: Any, expand: Any, specifications: int, seed: int
) -> list[np.ndarray]:
    """The test rows the engine draws for each of ``specifications`` single-amplitude fault
    specifications of one ``main`` call seeded with ``seed``: per specification the rows,
    then the one amplitude draw of that call (nothing of it is kept)."""
    seed_generators(seed)
    rows = []
    for _ in range(specifications):
        drawn = _draw_rows(n_rows, number_sample, expand)
        np.random.random_sample((len(drawn), 1))
        rows.append(drawn)
    return rows


def _amplitude_text(value: float) -> str:
    # repr is the shortest text that reads back as the same double.
    return repr(float(value))


def _offsets(n: int, position: int, amplitude: float) -> str:
    values = ["0"] * n
    values[position] = _amplitude_text(amplitude)
    return ",".join(values)


def _points(request: Mapping[str, Any]) -> list[str]:
    test_data = request.get("Test_Data")
    if not isinstance(test_data, Mapping) or not isinstance(test_data.get("points"), str):
        raise SweepError("the request has no Test_Data.points (a comma list of point names)")
    return test_data["points"].split(",")


def _limit(value: Any) -> float:
    try:
        limit = float(value)
    except (TypeError, ValueError):
        raise SweepError(f"Limit_Value must be a number, not {value!r}") from None
    if not (math.isfinite(limit) and limit > 0):
        raise SweepError(f"Limit_Value must be a positive number, not {value!r}")
    return limit


def _reach_dict(r: dt.Reach, std: float) -> dict[str, Any]:
    if not r.reached:
        return {"reached": False, "raw": None, "sigma": None, "at_first": False}
    assert r.amplitude is not None
    return {
        "reached": True,
        "raw": r.amplitude,
        "sigma": r.amplitude / std,
        "at_first": r.at_first,
    }


def _short_of_guarantee(
    measured: Mapping[str, Any], guaranteed: Mapping[str, Any], largest_sigma: float
) -> bool | None:
    """Whether the data fall short of the theory: detection at the level needs more than the
    guaranteed amplitude. None where the sweep cannot tell (no guarantee, or the guarantee
    lies beyond the sweep and the level was not reached)."""
    if not guaranteed["detectable"]:
        return None
    if measured["reached"]:
        return bool(measured["sigma"] > guaranteed["sigma"])
    return True if guaranteed["sigma"] <= largest_sigma else None


def _rate_of(record: Mapping[str, Any], key: str, i: int) -> float:
    """Entry ``i`` of a rate list of a record; NaN where it has none."""
    try:
        return float(record[key][i])
    except (KeyError, IndexError, TypeError, ValueError):
        return math.nan


def _share_or_nan(value: float | None) -> float:
    return math.nan if value is None else value


def _number_or_none(value: float) -> float | None:
    return float(value) if math.isfinite(value) else None


def _nearest(values: Sequence[float], target: float) -> int:
    return min(range(len(values)), key=lambda k: (abs(values[k] - target), values[k]))


def run_sweep(
    engine: Any,
    request: Mapping[str, Any],
    settings: SweepSettings | None = None,
    progress: Any = None,
) -> dict[str, Any]:
    """Run the sweep of ``request`` on ``engine`` (the loaded ``skarvel_recon``).

    ``progress`` is anything with ``step(text)``, a context manager whose value
    has ``fail()`` (the command line's ``Progress``); steps are the capture,
    each amplitude and the single tests. Raises :class:`SweepError`.

    The whole sweep holds the engine's lock: its runs and the replay of their rows
    draw from the process-wide generators, which are put back as they were after.
    """
    settings = (settings or SweepSettings()).checked()
    # Every run of the sweep asks the same cleaned data: fetched once, answered from there.
    with isolated(engine, seed=settings.seed), answers_shared(engine):
        return _run_sweep(engine, request, settings, progress)


def _run_sweep(
    engine: Any, request: Mapping[str, Any], settings: SweepSettings, progress: Any
) -> dict[str, Any]:
    assert settings.seed is not None
    progress = progress or _NullProgress()
    started = time.monotonic()
    scope = _scope(request, settings)
    captured = _capture(engine, scope, progress)
    grid = _amplitude_grid(settings, captured, scope.swept)
    rates = _run_amplitudes(engine, scope, captured, grid, settings, progress)
    curves = _detected_curves(captured, grid, settings, scope.swept)
    blame = _single_tests(engine, scope, captured, grid, settings, progress)
    return _document(request, scope, captured, grid, rates, curves, blame, settings, started)


@dataclass
class _Scope:
    """The request's points, those swept (positions into ``names``), the request without
    its own faults and data, and the notes gathered as the sweep goes."""

    names: list[str]
    swept: list[int]
    base: dict[str, Any]
    notes: list[str]

    @property
    def n(self) -> int:
        return len(self.names)


def _scope(request: Mapping[str, Any], settings: SweepSettings) -> _Scope:
    if not isinstance(request, Mapping):
        raise SweepError(f"the request must be a mapping, not {type(request).__name__}")
    names = _points(request)
    swept = list(range(len(names)))
    if settings.points is not None:
        unknown = [p for p in settings.points if p not in names]
        if unknown:
            raise SweepError(
                "not points of the request: "
                + ", ".join(unknown)
                + "; choose among "
                + ", ".join(names)
            )
        wanted = set(settings.points)
        swept = [i for i in swept if names[i] in wanted]
    if not swept:
        raise SweepError("no point to sweep: the request's Test_Data.points is empty")
    notes: list[str] = []
    base = {k: v for k, v in request.items() if k not in ("assess", "data")}
    if "data" in request:
        notes.append(
            "the request's data matrix is not used: the sweep tests on the cleaned history"
        )
    return _Scope(list(names), swept, base, notes)


@dataclass
class _Captured:
    """What the engine fetched (model, cleaned data) and what the model says about the
    statistic: its transform, its limit and the guarantees of the theory."""

    inputs: Any
    model: Any
    std_all: np.ndarray
    statistic: str
    limit: Any
    transform: Any
    guarantees: dict[str, Any]


def _capture(engine: Any, scope: _Scope, progress: Any) -> _Captured:
    """The model and the cleaned test data, as the engine reads them; the points that
    cannot be swept (no spread in training) leave ``scope.swept`` with a note."""
    n, swept, names = scope.n, scope.swept, scope.names
    with progress.step("fetching the model and the cleaned test data") as step:
        # The recorder computes nothing, so any fault specification serves.
        probe = dict(scope.base)
        probe["assess"] = [
            {
                "number_fault_variable": 1,
                "low_f": _offsets(n, swept[0], 1.0),
                "high_f": _offsets(n, swept[0], 1.0),
            }
        ]
        try:
            inputs = capture_engine_inputs(engine, probe)
        except SweepError:
            step.fail()
            raise
    model = inputs.model
    try:
        std_all = np.asarray(model["Train_X_std"], dtype=float).ravel()
        n_model = len(model["featValue"])
    except (KeyError, TypeError, ValueError) as exc:
        raise SweepError(f"the model's parameter block cannot be used: {exc!r}") from None
    if n != n_model or std_all.size != n or inputs.data.shape[1] != n:
        raise SweepError(
            f"the request names {n} points but the model has {n_model} variables "
            f"and the data {inputs.data.shape[1]} columns; Test_Data.points must list the "
            "model's points in the model's order"
        )
    unusable = [i for i in swept if not (math.isfinite(std_all[i]) and std_all[i] > 0)]
    for i in unusable:
        scope.notes.append(
            f"{names[i]} is not swept: its training standard deviation is {std_all[i]}"
        )
    scope.swept = [i for i in swept if i not in unusable]
    if not scope.swept:
        raise SweepError("no point to sweep")

    statistic = dt.statistic_of(inputs.test_type)
    limit = _limit(inputs.limit_value)
    try:
        transform = dt.statistic_transform(model, statistic)
        limits = dt.statistic_limits(model, statistic, limit)
        guarantees = {
            name: dt.guaranteed_amplitudes(model, name, value)
            for name, value in limits.items()
            if value is not None and value > 0
        }
    except (KeyError, TypeError, ValueError) as exc:
        raise SweepError(f"the model's parameter block cannot be used: {exc!r}") from None
    return _Captured(inputs, model, std_all, statistic, limit, transform, guarantees)


@dataclass
class _Grid:
    """The amplitudes: ``raw[p][k]`` for swept point p (index into the swept points)
    and amplitude k, in the data's units and in σ of the point."""

    values: list[float]
    raw: list[list[float]]
    unit: str
    in_sigma: list[list[float]]


def _amplitude_grid(settings: SweepSettings, captured: _Captured, swept: list[int]) -> _Grid:
    std_all = captured.std_all
    if settings.amplitudes is not None:
        grid = list(settings.amplitudes)
        raw = [[float(a) for a in grid] for _ in swept]
        unit = "raw"
    else:
        assert settings.sigmas is not None
        grid = list(settings.sigmas)
        raw = [[float(s) * float(std_all[i]) for s in grid] for i in swept]
        unit = "sigma"
    in_sigma = [[a / float(std_all[i]) for a in raw[p]] for p, i in enumerate(swept)]
    return _Grid(grid, raw, unit, in_sigma)


@dataclass
class _Rates:
    """The engine's rates per swept point and amplitude, and the seconds of each run."""

    found: np.ndarray
    far: np.ndarray
    precision: np.ndarray
    seconds: list[float]


def _run_amplitudes(
    engine: Any,
    scope: _Scope,
    captured: _Captured,
    grid: _Grid,
    settings: SweepSettings,
    progress: Any,
) -> _Rates:
    """One ``main`` run per amplitude, one fault specification per swept point."""
    assert settings.seed is not None
    swept, n = scope.swept, scope.n
    runs = len(grid.values)
    rates = _Rates(
        np.zeros((len(swept), runs)), np.zeros((len(swept), runs)), np.zeros((len(swept), runs)), []
    )
    for k, value in enumerate(grid.values):
        label = f"{value:g} σ" if grid.unit == "sigma" else f"{value:g} (raw)"
        run_request = dict(scope.base)
        run_request["assess"] = [
            {
                "number_fault_variable": 1,
                "low_f": _offsets(n, i, grid.raw[p][k]),
                "high_f": _offsets(n, i, grid.raw[p][k]),
            }
            for p, i in enumerate(swept)
        ]
        t0 = time.monotonic()
        with progress.step(f"amplitude {k + 1}/{runs}: {label} on {len(swept)} point(s)") as step:
            try:
                result = _run(
                    engine, "main", run_request, settings.seed, f"skarvel_recon.main at {label}"
                )
            except SweepError:
                step.fail()
                raise
        rates.seconds.append(time.monotonic() - t0)
        for key, target in (
            ("fdr_variable", rates.found),
            ("far_variable", rates.far),
            ("Reconstruction_precision", rates.precision),
        ):
            values = result.get(key)
            if not isinstance(values, list) or len(values) != len(swept):
                raise SweepError(
                    f"skarvel_recon.main answered {key} with {values!r:.200} "
                    f"for {len(swept)} fault specifications"
                )
            target[:, k] = [float(v) for v in values]
    return rates


@dataclass
class _Curves:
    """The detected curves, on the rows the engine drew for each specification."""

    drawn: list[Any]
    detected: np.ndarray
    clean_above: np.ndarray


def _detected_curves(
    captured: _Captured, grid: _Grid, settings: SweepSettings, swept: list[int]
) -> _Curves:
    assert settings.seed is not None
    inputs = captured.inputs
    n_rows = inputs.data.shape[0]
    try:
        drawn = replay_rows(n_rows, inputs.number_sample, inputs.expand, len(swept), settings.seed)
    except (TypeError, ValueError) as exc:
        raise SweepError(f"the test rows cannot be drawn again: {exc}") from None
    detected = np.zeros((len(swept), len(grid.values)))
    clean_above = np.zeros(len(swept))
    for p, i in enumerate(swept):
        rows = dt.standardise(inputs.data[drawn[p]], captured.model)
        offsets = [0.0] + [a / float(captured.std_all[i]) for a in grid.raw[p]]
        shares = dt.detected_shares(captured.transform, rows, i, offsets, captured.limit)
        clean_above[p] = shares[0]
        detected[p] = shares[1:]
    return _Curves(drawn, detected, clean_above)


@dataclass
class _Blame:
    """The single tests, one per swept point: the amplitude each ran at, the isolation
    matrix, each test's false-alarm rate and share of rows with a healthy point named,
    whether the engine drew the rows the host replayed, and their seconds."""

    raw: list[float]
    matrix: np.ndarray
    single_far: np.ndarray
    healthy_blamed: np.ndarray
    rows_same: bool
    seconds: float


def _single_tests(
    engine: Any,
    scope: _Scope,
    captured: _Captured,
    grid: _Grid,
    settings: SweepSettings,
    progress: Any,
) -> _Blame:
    """Who gets blamed: one single test per swept point, at about 4σ."""
    assert settings.seed is not None
    swept, n, names, std_all = scope.swept, scope.n, scope.names, captured.std_all
    blame_raw = []
    for p, i in enumerate(swept):
        if settings.blame_sigma is not None:
            blame_raw.append(settings.blame_sigma * float(std_all[i]))
        else:
            blame_raw.append(grid.raw[p][_nearest(grid.in_sigma[p], BLAME_SIGMA)])
    blame = _Blame(
        blame_raw,
        np.zeros((len(swept), n)),
        np.full(len(swept), math.nan),
        np.full(len(swept), math.nan),
        True,
        0.0,
    )
    inputs = captured.inputs
    first_rows = replay_rows(
        inputs.data.shape[0], inputs.number_sample, inputs.expand, 1, settings.seed
    )[0]
    expected = np.around(inputs.data[first_rows], 3).T
    expected_lists = expected.tolist()
    t0 = time.monotonic()
    with progress.step(f"isolation: {len(swept)} single test(s), one per point") as step:
        for p, i in enumerate(swept):
            try:
                found = single_test(engine, scope.base, inputs, n, i, blame_raw[p], settings.seed)
                found.check_rows(expected, expected_lists)
            except SweepError:
                step.fail()
                raise
            except (KeyError, IndexError, TypeError, ValueError) as exc:
                step.fail()
                raise SweepError(
                    f"skarvel_recon.pca on {names[i]} gave a record without usable "
                    f"error_data, test_data and fdr_variable: {exc}"
                ) from None
            blame.matrix[p] = found.row
            blame.healthy_blamed[p] = _share_or_nan(found.healthy_blamed)
            blame.single_far[p] = found.far
            blame.rows_same = blame.rows_same and found.rows_same
    blame.seconds = time.monotonic() - t0
    if not blame.rows_same:
        scope.notes.append(
            "the single tests drew other rows than the host replayed: the detected curves "
            "are not on the engine's rows (does this engine draw its rows differently?)"
        )
    return blame


@dataclass
class SingleTest:
    """What the isolation matrix takes of one single test's record: the matrix row
    (:func:`skarvel.monitoring.detectability.isolation_row`), the share of rows with a
    healthy point named, the false-alarm rate, and the fault-free test rows, until
    :meth:`check_rows` has compared them with the rows the host replayed."""

    row: np.ndarray
    healthy_blamed: float | None
    far: float
    test_data: Any
    rows_same: bool = True

    def check_rows(self, expected: np.ndarray, as_lists: list[Any]) -> None:
        """Whether the record's test rows are ``expected`` (points × rows, rounded; also
        ``as_lists``, its ``tolist()``); the record's rows are let go. ValueError (or
        TypeError) for rows that are no matrix."""
        test_data, self.test_data = self.test_data, None
        # Equal lists are the same matrix; anything else is read as an array, as it was.
        if test_data == as_lists:
            return
        rows = np.asarray(test_data, dtype=float)
        self.rows_same = rows.shape == expected.shape and bool(np.array_equal(rows, expected))


def single_test(
    engine: Any,
    request: Mapping[str, Any],
    inputs: EngineInputs,
    n: int,
    faulty: int,
    amplitude: float,
    seed: int,
) -> SingleTest:
    """One single test, as ``cleanmain`` on ``request`` with a fixed offset of
    ``amplitude`` on point ``faulty`` alone would run it, seeded with ``seed``: the
    engine's ``pca`` on the model and the cleaned data ``inputs`` holds (those
    ``cleanmain`` would fetch again), reduced at once to what the matrix reads.
    SweepError when pca fails; KeyError, IndexError, TypeError or ValueError for a
    record the matrix cannot read."""
    # cleanmain reads its comma lists into lists of floats: these are those floats.
    offsets = [0.0] * n
    offsets[faulty] = float(amplitude)
    seed_generators(seed)
    try:
        record = engine.pca(
            inputs.model,
            inputs.lock,
            inputs.data_origin,
            inputs.number_sample,
            1,
            list(offsets),
            list(offsets),
            inputs.test_type,
            inputs.limit_value,
            inputs.time_data,
            False,
            inputs.expand,
        )
    except Exception:
        msg = traceback.format_exc()
        single = dict(request)
        single.update(
            number_fault_variable=1,
            low_f=_offsets(n, faulty, amplitude),
            high_f=_offsets(n, faulty, amplitude),
        )
        raise SweepError(
            f"skarvel_recon.pca (the single test on {_points(request)[faulty]}) failed: "
            f"{error_headline(msg)}",
            run=DriverRun([{"CleanOrNot": False, "msg": msg}], None),
            driver="cleanmain",
            request=single,
        ) from None
    errors = np.asarray(record["error_data"], dtype=float)
    read = {"error_data": errors, "fdr_variable": record["fdr_variable"]}
    return SingleTest(
        dt.isolation_row(read, faulty),
        healthy_blamed_share_of(errors, [faulty]),
        _rate_of(record, "far_variable", faulty),
        record["test_data"],
    )


def _point_documents(
    scope: _Scope,
    captured: _Captured,
    grid: _Grid,
    rates: _Rates,
    curves: _Curves,
    blame: _Blame,
    settings: SweepSettings,
) -> list[dict[str, Any]]:
    """One entry per swept point: its curves, its reach, its guarantee and its blame."""
    names, n, matrix = scope.names, scope.n, blame.matrix
    guarantees, statistic = captured.guarantees, captured.statistic
    points_out = []
    for p, i in enumerate(scope.swept):
        std = float(captured.std_all[i])
        own = [(matrix[p, j], names[j]) for j in range(n) if j != i]
        blamed_share, blamed = max(own, key=lambda t: t[0]) if own else (0.0, None)
        axis = grid.raw[p]
        measured = _reach_dict(dt.reach(axis, curves.detected[p], settings.level), std)
        guaranteed = guarantees[statistic][i].as_dict()
        points_out.append(
            {
                "point": names[i],
                "position": i,
                "std": std,
                "amplitude": list(axis),
                "amplitude_sigma": list(grid.in_sigma[p]),
                "detected": curves.detected[p].tolist(),
                "found": rates.found[p].tolist(),
                "false_alarm_rate": rates.far[p].tolist(),
                "reconstruction_precision": rates.precision[p].tolist(),
                "clean_above_limit": float(curves.clean_above[p]),
                # The guarantee holds for rows within the limit; past 1 - level of them
                # above it, the curves describe the data rather than the fault.
                "data_normal": bool(curves.clean_above[p] <= 1.0 - settings.level),
                "min_detectable": measured,
                "min_isolable": _reach_dict(dt.reach(axis, rates.found[p], settings.level), std),
                "guaranteed": guaranteed,
                "short_of_guarantee": _short_of_guarantee(
                    measured, guaranteed, grid.in_sigma[p][-1]
                ),
                "guarantees": {name: g[i].as_dict() for name, g in guarantees.items()},
                "blame": {
                    "raw": blame.raw[p],
                    "sigma": blame.raw[p] / std,
                    "found": float(matrix[p, i]),
                    "most_blamed": blamed if blamed_share > 0 else None,
                    "most_blamed_share": float(blamed_share),
                    "false_alarm_rate": _number_or_none(blame.single_far[p]),
                    "healthy_blamed_rows": _number_or_none(blame.healthy_blamed[p]),
                },
            }
        )
    return points_out


def _document(
    request: Mapping[str, Any],
    scope: _Scope,
    captured: _Captured,
    grid: _Grid,
    rates: _Rates,
    curves: _Curves,
    blame: _Blame,
    settings: SweepSettings,
    started: float,
) -> dict[str, Any]:
    """The sweep's result document."""
    inputs, model, names = captured.inputs, captured.model, scope.names
    points_out = _point_documents(scope, captured, grid, rates, curves, blame, settings)
    faulty_names = [names[i] for i in scope.swept]
    first_count = len(curves.drawn[0]) if curves.drawn else 0
    return {
        "model": {
            "Model_id": request.get("Model_id"),
            "version": request.get("version"),
            "K": model.get("K"),
            "points": scope.n,
        },
        "statistic": captured.statistic,
        "Test_Type": inputs.test_type,
        "Limit_Value": captured.limit,
        "level": settings.level,
        "seed": settings.seed,
        "amplitude_unit": grid.unit,
        "amplitudes": grid.values,
        "blame_sigma": settings.blame_sigma,
        "time": inputs.acquisition.get("time"),
        "BeforeCleanSamNum": inputs.acquisition.get("BeforeCleanSamNum"),
        "AfterCleanSamNum": inputs.acquisition.get("AfterCleanSamNum"),
        "rows": {
            "data": inputs.data.shape[0],
            "per_test": first_count,
            "number_sample": inputs.number_sample,
            "expand": inputs.expand,
            "rows_check": "same rows" if blame.rows_same else "other rows",
        },
        "points": points_out,
        "isolation": {
            "faulty": faulty_names,
            "names": list(names),
            "matrix": blame.matrix.tolist(),
        },
        "confusable_pairs": dt.confusable_pairs(blame.matrix, faulty_names, names, TOP_PAIRS),
        "notes": scope.notes,
        "timing": {
            "seconds": time.monotonic() - started,
            "main_runs": rates.seconds,
            "single_tests": blame.seconds,
        },
    }
