"""A monitoring model in a notebook: train it from a DataFrame, assess and test it in
this process (the cleaning service's code answers the engine, no HTTP)."""

from __future__ import annotations

import copy
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any

from skarvel import host
from skarvel.api.history import DataSource, InProcessService, format_frame_times, frame_values
from skarvel.api.results import Assessment, SingleTest, Sweep
from skarvel.assessment.checks import after_run
from skarvel.assessment.documents import is_error_document, succeeded
from skarvel.assessment.engine import DriverRun, isolated, load_engine, run_driver
from skarvel.assessment.failures import failure_cause
from skarvel.assessment.request import (
    Problem,
    RequestBuildError,
    build_request,
    build_test_request,
    check_request,
)
from skarvel.assessment.sweep import DEFAULT_LEVEL, DEFAULT_SIGMAS
from skarvel.errors import SkarvelError
from skarvel.stores.models import (
    STORE_ENV,
    ModelStoreError,
    environment_location,
    open_store,
)

__all__ = ["Model", "open_model"]

Periods = Sequence[Sequence[str]]


class _OneModel:
    """A model source holding one record (a model trained here and not stored)."""

    location = "the model in this process"

    def __init__(self, model_id: str, version: str, record: Mapping[str, Any]) -> None:
        self._key = (str(model_id), str(version))
        self._record = record

    def get(self, model_id: Any, version: str) -> dict[str, Any]:
        if (str(model_id), str(version)) != self._key:
            raise LookupError(f"no model {model_id!r} version {version!r}")
        return copy.deepcopy(dict(self._record))


class Model:
    """A PCA monitoring model: its record, and where it is stored (if it is).

    Use `open_model` for a stored one and `Model.fit` to train one.

    Examples
    --------
    >>> model = skarvel.open_model(plant.store, "unit-7", "v-1")
    >>> model.points
    ['FLOW', 'TEMP', 'PRESS', 'LEVEL']
    """

    def __init__(
        self,
        record: Mapping[str, Any],
        model_id: str = "model",
        version: str = "v-1",
        store: str | None = None,
    ) -> None:
        self.record = dict(record)
        self.model_id = str(model_id)
        self.version = str(version)
        self.store = store

    def __repr__(self) -> str:
        where = f" in {self.store}" if self.store else ""
        return f"<Model {self.model_id!r} version {self.version!r}{where}>"

    @property
    def points(self) -> list[str]:
        """The model's points, in its order."""
        return [str(p.get("name")) for p in self.record.get("pointInfo") or []]

    # -- training and storing ------------------------------------------------------

    @classmethod
    def fit(
        cls,
        data: Any,
        *,
        k: int | None = None,
        cpv: float | None = None,
        limits: str = "theory",
        drop_bad: bool = False,
        model_id: str = "model",
        version: str = "v-1",
    ) -> Model:
        """Train a model from normal-operation data, as ``skarvel train`` does.

        Parameters
        ----------
        data : pandas.DataFrame
            One column per point, indexed by time stamp; NaN for a missing value
            (rows with one are left out).
        k : int, optional
            The number of principal components (default: from ``cpv``).
        cpv : float, optional
            The fraction of the variance the components keep (default 0.85).
        limits : {"theory", "empirical"}
            The control limits: the theoretical ones, or the 99 % quantiles of
            the training rows' statistics.
        drop_bad : bool, default False
            Leave out constant, duplicate and collinear points instead of refusing.
        model_id, version : str
            The model's names until it is saved.

        Returns
        -------
        Model

        Raises
        ------
        SkarvelError
            For data that is no DataFrame of numbers, or that the trainer refuses:
            a constant, duplicate or collinear point (named), too few rows.

        Examples
        --------
        >>> train = skarvel.open_history(plant.history).frame(None, *plant_train_period)
        >>> model = skarvel.Model.fit(train, k=2)
        >>> model.record["para"]["Model_info"]["K"]
        2
        """
        import pandas as pd

        from skarvel.assessment.request import record_sampling_interval
        from skarvel.monitoring.train import train_model

        if not isinstance(data, pd.DataFrame):
            raise SkarvelError(f"data must be a pandas DataFrame, not {type(data).__name__}")
        if data.empty:
            raise SkarvelError("the DataFrame holds no rows to train on")
        names, values = frame_values(data)
        times = format_frame_times(data)
        options: dict[str, Any] = {"k": k, "drop_bad": drop_bad, "limits": limits}
        if cpv is not None:
            options["cpv"] = cpv
        try:
            record = train_model(values, names, [(min(times), max(times))], **options)
        except ValueError as exc:
            raise SkarvelError(str(exc)) from None
        record_sampling_interval(record, times)
        return cls(record, model_id, version)

    def save(self, store: str | Path, model_id: str, version: str, replace: bool = False) -> Model:
        """Store the model; it then goes by ``model_id`` and ``version``.

        Parameters
        ----------
        store : str or path-like
            A model store file or a ``postgresql://`` address.
        model_id, version : str
            Its names in the store.
        replace : bool, default False
            Replace a model stored under the same names.

        Returns
        -------
        Model
            This model.

        Raises
        ------
        SkarvelError
            When the store holds the model already (and not ``replace``), or cannot
            be written.

        Examples
        --------
        >>> model = skarvel.open_model(plant.store, "unit-7", "v-1")
        >>> model.save(tmp / "copy.sqlite3", "unit-7", "v-2").version
        'v-2'
        """
        location = str(store)
        try:
            target = open_store(location)
            if not replace and _stored(target, model_id, version):
                raise SkarvelError(
                    f"the model store {location} already holds model {model_id!r} version "
                    f"{version!r}; pass replace=True to replace it, or choose another version"
                )
            target.put(model_id, version, self.record, replace=replace)
        except (ModelStoreError, ValueError) as exc:
            raise SkarvelError(str(exc)) from None
        self.model_id, self.version, self.store = str(model_id), str(version), location
        return self

    # -- running the engine ------------------------------------------------------

    def _source(self) -> Any:
        return _OneModel(self.model_id, self.version, self.record)

    def _request(self, builder: Any, data: DataSource, periods: Any, **options: Any) -> Any:
        if periods is None:
            span = data.span()
            periods = [span] if span is not None else None
        periods = None if periods is None else [tuple(map(str, p)) for p in periods]
        if options.get("amplitudes") is not None:
            options["sigma"] = None
        options["condition"] = options.get("condition") or ""
        data.require(self.points + condition_points(options["condition"]))
        try:
            return builder(self._source(), self.model_id, self.version, periods=periods, **options)
        except (RequestBuildError, LookupError, ValueError) as exc:
            raise SkarvelError(str(exc.args[0]) if exc.args else str(exc)) from None

    @contextmanager
    def _engine(self, data: DataSource, seed: int | None) -> Iterator[Any]:
        """The engine as a run on ``data`` needs it: the model in a store the reference
        siblings read, and the cleaning service's code answering its GET."""
        engine = load_engine(True)
        with tempfile.TemporaryDirectory(prefix="skarvel-models-") as folder:
            location = self.store
            if location is None:
                location = str(Path(folder) / "models.sqlite3")
                open_store(location).put(self.model_id, self.version, self.record)
            environ = {STORE_ENV: environment_location(location)}
            # The reference siblings read the model store of the environment, whichever
            # siblings the process has bound otherwise.
            with isolated(engine, seed=seed, environ=environ, siblings=host.SIBLINGS_DIR):
                engine.requests = InProcessService(data.path)  # type: ignore[attr-defined]
                yield engine

    def _run(self, driver: str, request: Any, data: DataSource, seed: int | None) -> DriverRun:
        with self._engine(data, seed) as engine:
            run = run_driver(engine, driver, request, seed)
        if not succeeded(run.answer):
            answer: Any = run.answer
            msg = str(answer[0].get("msg", "")) if is_error_document(answer) else repr(answer)
            refusal = run.exchange.answer() if run.exchange is not None else None
            if run.exchange is not None and (run.exchange.status or 0) >= 400:
                # The cleaning's own refusal of the request, as the service would answer it.
                text = refusal.get("message") if isinstance(refusal, dict) else None
                raise SkarvelError(f"the cleaning of the test data refused the request: {text}")
            cause = failure_cause(request, run.exchange, None, self.record, driver)
            last = msg.strip().splitlines()[-1] if msg.strip() else "no answer"
            raise SkarvelError(cause or f"skarvel_recon.{driver} failed: {last}")
        return run

    def _warnings(self, request: Any, driver: str) -> list[Problem]:
        problems = check_request(request, self._source(), driver=driver)
        return [p for p in problems if not p.is_error]

    def assess(
        self,
        data: Any,
        *,
        periods: Periods | None = None,
        sigma: float = 4.0,
        amplitudes: Any = None,
        statistic: str = "FAI",
        samples: int = 5000,
        seed: int | None = None,
        dead: bool = True,
        condition: str | None = None,
        limit: float | None = None,
        interval: int | None = None,
        fault_points: Sequence[str] | None = None,
    ) -> Assessment:
        """Assess the model on every point, as ``skarvel assess`` does.

        The request is built as ``skarvel request`` builds it; the cleaning
        service's rules are applied to ``data`` in this process and the engine
        runs on the result, so that the numbers equal the command line's.

        Parameters
        ----------
        data : History or pandas.DataFrame
            The test data: a history store, or raw samples (one column per
            point, indexed by time stamp; a missing cell is no sample).
        periods : list of (start, end), optional
            The test periods (default: the DataFrame's span; for a History, the
            model's training periods).
        sigma : float, default 4.0
            Fault amplitudes in training standard deviations.
        amplitudes : float or list, optional
            Fault amplitudes in the points' units instead of ``sigma``.
        statistic : {"FAI", "SPE", "T2"}
        samples : int, default 5000
            The test rows drawn.
        seed : int, optional
            Seed of the draws, as ``skarvel assess --seed``: a run repeats exactly.
        dead : bool, default True
            Drop grid times at which a point repeats its value.
        condition : str, optional
            Keep only grid times that meet it, e.g. "[FLOW]>90".
        limit : float, optional
            The limit of the statistic (default: the model's stored one).
        interval : int, optional
            The grid step in milliseconds (default: the model's).
        fault_points : list of str, optional
            The points assessed (default: all).

        Returns
        -------
        Assessment

        Raises
        ------
        SkarvelError
            For a request the checks refuse, or a run that fails (its cause).

        Examples
        --------
        >>> a = model.assess(history, periods=[plant_test_period], seed=1)
        >>> a.table.index.tolist()
        ['FLOW', 'TEMP', 'PRESS', 'LEVEL']
        >>> bool((a.table["detection_rate"] >= 0).all())
        True
        """
        with DataSource(data) as source:
            request = self._request(
                build_request,
                source,
                periods,
                statistic=statistic,
                limit=limit,
                sigma=sigma,
                amplitudes=amplitudes,
                fault_points=fault_points,
                samples=samples,
                dead=dead,
                condition=condition,
                interval=interval,
            )
            run = self._run("main", request, source, seed)
        found = after_run(request, self.record, run.exchange.answer() if run.exchange else None)
        return Assessment(
            dict(request),
            _answer(run),
            found,
            self._warnings(request, "main"),
        )

    def test(
        self,
        data: Any,
        point: str,
        *,
        periods: Periods | None = None,
        sigma: float = 4.0,
        amplitudes: Any = None,
        statistic: str = "FAI",
        samples: int = 5000,
        seed: int | None = None,
        dead: bool = True,
        condition: str | None = None,
        limit: float | None = None,
        interval: int | None = None,
    ) -> SingleTest:
        """One fault on ``point``, as ``skarvel test`` runs it, with its report's plots.

        Parameters
        ----------
        data : History or pandas.DataFrame
            The test data, as for `assess`.
        point : str
            The point carrying the fault.
        periods, sigma, amplitudes, statistic, samples, seed, dead, condition, limit, interval
            As for `assess`.

        Returns
        -------
        SingleTest

        Raises
        ------
        SkarvelError
            For an unknown point, a request the checks refuse, or a failed run.

        Examples
        --------
        >>> t = model.test(history, "TEMP", periods=[plant_test_period], seed=1)
        >>> bool(t.table.loc["TEMP", "amplitude"] > 0)
        True
        """
        if point not in self.points:
            raise SkarvelError(
                f"the model has no point {point!r}; its points: {', '.join(self.points)}"
            )
        with DataSource(data) as source:
            request = self._request(
                build_test_request,
                source,
                periods,
                point=point,
                statistic=statistic,
                limit=limit,
                sigma=sigma,
                amplitudes=amplitudes,
                samples=samples,
                dead=dead,
                condition=condition,
                interval=interval,
            )
            run = self._run("cleanmain", request, source, seed)
        found = after_run(request, self.record, run.exchange.answer() if run.exchange else None)
        return SingleTest(
            dict(request),
            _answer(run),
            found,
            self.record,
            point,
        )

    def sweep(
        self,
        data: Any,
        *,
        sigmas: Sequence[float] = DEFAULT_SIGMAS,
        amplitudes: Sequence[float] | None = None,
        level: float = DEFAULT_LEVEL,
        samples: int = 5000,
        seed: int | None = None,
        points: Sequence[str] | None = None,
        periods: Periods | None = None,
        statistic: str = "FAI",
        dead: bool = True,
        condition: str | None = None,
        limit: float | None = None,
        interval: int | None = None,
    ) -> Sweep:
        """Sweep the fault amplitude on every point, as ``skarvel sweep`` does.

        Parameters
        ----------
        data : History or pandas.DataFrame
            The test data, as for `assess`.
        sigmas : list of float
            The amplitudes, in training standard deviations of each point.
        amplitudes : list of float, optional
            The amplitudes in the points' own units instead of ``sigmas``.
        level : float, default 0.9
            The share of faulty rows that makes a fault detectable (isolable).
        samples : int, default 5000
            The test rows of each run.
        seed : int, optional
            Seed of the draws: a sweep repeats exactly.
        points : list of str, optional
            The points swept (default: all).
        periods, statistic, dead, condition, limit, interval
            As for `assess`.

        Returns
        -------
        Sweep

        Raises
        ------
        SkarvelError
            For a request the checks refuse, settings out of range or a failed run.

        Examples
        --------
        >>> s = model.sweep(history, sigmas=[2, 4, 8], samples=300, seed=1,
        ...                 periods=[plant_test_period])
        >>> s.table.columns[:2].tolist()
        ['min_detectable_sigma', 'min_detectable']
        """
        from skarvel.assessment.sweep import SweepError, SweepSettings, run_sweep

        settings = SweepSettings(
            sigmas=None if amplitudes is not None else list(sigmas),
            amplitudes=None if amplitudes is None else list(amplitudes),
            level=level,
            seed=seed,
            points=None if points is None else list(points),
        )
        with DataSource(data) as source:
            request = self._request(
                build_request,
                source,
                periods,
                statistic=statistic,
                limit=limit,
                samples=samples,
                dead=dead,
                condition=condition,
                interval=interval,
            )
            try:
                with self._engine(source, None) as engine:
                    result = run_sweep(engine, request, settings)
            except SweepError as exc:
                cause = None
                if exc.run is not None and exc.driver is not None:
                    sent = exc.request if exc.request is not None else request
                    cause = failure_cause(sent, exc.run.exchange, None, self.record, exc.driver)
                raise SkarvelError(cause or str(exc)) from None
        return Sweep(dict(request), result)


def condition_points(condition: str) -> list[str]:
    """The points a condition reads (none for one that does not parse: the checks say why)."""
    from skarvel.service import constraint as cons

    try:
        return list(cons.point_names(cons.parse(condition)))
    except (cons.ConstraintError, RecursionError):
        return []


def _answer(run: DriverRun) -> dict[str, Any]:
    answer: Any = run.answer  # a result mapping: failures were raised
    return dict(answer)


def _stored(store: Any, model_id: str, version: str) -> bool:
    try:
        store.get(model_id, version)
    except LookupError:
        return False
    return True


def open_model(store: str | Path, model_id: str, version: str) -> Model:
    """A model from a model store.

    Parameters
    ----------
    store : str or path-like
        A model store file or a ``postgresql://`` address.
    model_id, version : str
        The model's names in the store.

    Returns
    -------
    Model

    Raises
    ------
    SkarvelError
        When the store cannot be opened or holds no such model.

    Examples
    --------
    >>> skarvel.open_model(plant.store, "unit-7", "v-1").model_id
    'unit-7'
    """
    location = str(store)
    if "://" not in location and not Path(location).is_file():
        raise SkarvelError(f"no model store at {location!r}; `skarvel train` writes one")
    try:
        record = open_store(location).get(model_id, version)
    except (ModelStoreError, LookupError) as exc:
        raise SkarvelError(
            f"{exc.args[0] if exc.args else exc} (model store: {location})"
        ) from None
    return Model(record, model_id, version, location)
