"""Histories as pandas DataFrames, and the cleaning service answered in this process."""

from __future__ import annotations

import json
import sqlite3
import tempfile
from collections.abc import Sequence
from pathlib import Path
from typing import Any
from urllib.parse import parse_qsl, urlsplit

import numpy as np

from skarvel.errors import SkarvelError
from skarvel.service.settings import Settings
from skarvel.stores.history import (
    HistoryError,
    HistoryStore,
    format_times,
    parse_time,
    shown_address,
    store_address,
)

__all__ = ["History", "open_history"]

# The query parameters the service takes once each.
_PARAMETERS = ("ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount")


class History:
    """A history store (as ``skarvel import`` fills it), read into DataFrames.

    Parameters
    ----------
    path : str or path-like
        The history store's file.

    Raises
    ------
    SkarvelError
        When there is no history store at ``path`` or it cannot be read.

    Examples
    --------
    >>> history = skarvel.open_history(plant.history)
    >>> history.points()
    ['FLOW', 'TEMP', 'PRESS', 'LEVEL']
    """

    def __init__(self, path: str | Path) -> None:
        self.path = store_address(path)  # a file, or a postgresql:// address
        try:
            with HistoryStore.open(self.path):
                pass
        except HistoryError as exc:
            raise SkarvelError(f"{exc}; `skarvel import` writes one from CSV files") from None

    def __repr__(self) -> str:
        return f"History({shown_address(self.path)!r})"

    def points(self) -> list[str]:
        """The names of the store's points.

        Returns
        -------
        list of str
            The points, in the store's order.

        Examples
        --------
        >>> len(skarvel.open_history(plant.history).points())
        4
        """
        with HistoryStore.open(self.path) as store:
            return store.points()

    def frame(
        self,
        points: Sequence[str] | None,
        start: str,
        end: str,
        interval: int | None = None,
        *,
        dead: bool = False,
        condition: str = "",
    ) -> Any:
        """The samples of ``points`` from ``start`` to ``end`` as a DataFrame.

        Parameters
        ----------
        points : list of str or None
            The points, one column each (None: every point of the store).
        start, end : str
            The period, "YYYY-MM-DD HH:MM:SS" each, both included.
        interval : int, optional
            The grid step in milliseconds. Without it the frame holds the raw
            samples (a row per time any of the points has a sample; NaN where a
            point has none, or its sample is no number). With it, the frame holds
            the grid times the cleaning service keeps, each point's latest
            sample at or before each of them, rounded as the service rounds.
        dead : bool, default False
            With ``interval``: drop grid times at which a point repeats its value.
        condition : str, default ""
            With ``interval``: keep only grid times that meet it, e.g. "[FLOW]>90".

        Returns
        -------
        pandas.DataFrame
            One column per point, indexed by time stamp (``datetime64``).

        Raises
        ------
        SkarvelError
            For an unknown point, a malformed period or condition, or a period
            without samples.

        Examples
        --------
        >>> history = skarvel.open_history(plant.history)
        >>> raw = history.frame(["FLOW", "TEMP"], "2021-01-02 00:00:00", "2021-01-02 01:00:00")
        >>> raw.shape
        (13, 2)
        >>> grid = history.frame(None, "2021-01-02 00:00:00", "2021-01-02 23:55:00", 600000)
        >>> len(grid)
        144
        """
        import pandas as pd

        if interval is None:
            if dead or condition:
                raise SkarvelError("dead and condition apply to the grid: give an interval too")
            return self._raw(points, start, end)
        from skarvel.service import data

        try:
            history = data.read_history(
                str(self.path),
                [(start, end)],
                points,
                interval=interval,
                dead=dead,
                condition=condition,
            )
        except ValueError as exc:
            raise SkarvelError(str(exc)) from None
        table = history.table
        index = pd.DatetimeIndex(_stamps([parse_time(t) for t in table.times]), name="time")
        return pd.DataFrame(table.values, index=index, columns=table.names)

    def _raw(self, points: Sequence[str] | None, start: str, end: str) -> Any:
        import pandas as pd

        try:
            a, b = parse_time(start), parse_time(end)
        except ValueError as exc:
            raise SkarvelError(str(exc)) from None
        if b < a:
            raise SkarvelError(f"the period {start},{end} ends before it starts")
        columns = {}
        with HistoryStore.open(self.path) as store:
            names = list(points) if points is not None else store.points()
            unknown = [n for n in names if store.point_id(n) is None]
            if unknown:
                raise SkarvelError(
                    f"the history store {shown_address(self.path)} has no point {', '.join(map(repr, unknown))}"
                )
            for name in names:
                pid = store.point_id(name)
                parts = list(store.chunks(pid, a, b))  # type: ignore[arg-type]
                t = np.concatenate([p[0] for p in parts]) if parts else np.zeros(0, np.int64)
                v = np.concatenate([p[1] for p in parts]) if parts else np.zeros(0)
                columns[name] = pd.Series(v, index=pd.DatetimeIndex(_stamps(t)))
        frame = pd.DataFrame(columns, columns=names)
        frame.index.name = "time"
        return frame


def open_history(store: str | Path) -> History:
    """Open a history store.

    Parameters
    ----------
    store : str or path-like
        The history store's file, as ``skarvel import`` writes it.

    Returns
    -------
    History

    Raises
    ------
    SkarvelError
        When there is no history store there.

    Examples
    --------
    >>> skarvel.open_history(plant.history)  # doctest: +ELLIPSIS
    History('...history.sqlite3')
    """
    return History(store)


def _stamps(millis: Any) -> np.ndarray:
    return np.asarray(millis, dtype=np.int64).astype("datetime64[ms]")


def frame_millis(frame: Any) -> np.ndarray:
    """The time stamps of a DataFrame's index as milliseconds since the epoch."""
    import pandas as pd

    index = frame.index
    if not pd.api.types.is_datetime64_any_dtype(index):
        if pd.api.types.is_numeric_dtype(index) or pd.api.types.is_bool_dtype(index):
            raise SkarvelError(
                "the DataFrame's index must hold time stamps, not numbers "
                "(frame.set_index(pd.to_datetime(frame['time'])), say)"
            )
        try:
            index = pd.DatetimeIndex(pd.to_datetime(index.astype(str)))
        except (TypeError, ValueError) as exc:
            raise SkarvelError(f"the DataFrame's index must hold time stamps: {exc}") from None
    index = pd.DatetimeIndex(index)
    if index.tz is not None:
        raise SkarvelError(
            "the DataFrame's index has a time zone; give local times without one "
            "(frame.tz_localize(None))"
        )
    if index.hasnans:
        raise SkarvelError("the DataFrame's index has missing time stamps")
    return np.asarray(index.values.astype("datetime64[ms]").astype(np.int64))


def frame_values(frame: Any) -> tuple[list[str], np.ndarray]:
    """A DataFrame's column names and its values as floats (NaN missing)."""
    names = [str(c) for c in frame.columns]
    dupes = sorted({n for n in names if names.count(n) > 1})
    if dupes:
        raise SkarvelError(f"the DataFrame has the column {dupes[0]!r} more than once")
    values = np.empty((len(frame), len(names)))
    for j, name in enumerate(names):
        try:
            values[:, j] = np.asarray(frame.iloc[:, j], dtype=float)
        except (TypeError, ValueError):
            raise SkarvelError(
                f"the column {name!r} holds values that are no numbers; convert or drop it"
            ) from None
    return names, values


def format_frame_times(frame: Any) -> list[str]:
    return format_times(frame_millis(frame))


def write_frame(frame: Any, path: Path) -> Path:
    """A DataFrame's cells as the samples of a new history store at ``path``: a
    missing cell is no sample."""
    millis = frame_millis(frame)
    names, values = frame_values(frame)
    with HistoryStore.create(path) as store:
        for j, name in enumerate(names):
            keep = np.isfinite(values[:, j])
            store.write(name, millis[keep].tolist(), values[keep, j].tolist())
    return path


class DataSource:
    """A history store for the cleaning: a History's own, or a DataFrame written into a
    temporary one (removed by ``close``)."""

    def __init__(self, data: Any) -> None:
        self._folder: tempfile.TemporaryDirectory[str] | None = None
        if isinstance(data, History):
            self.path = data.path
            self.frame = None
            return
        import pandas as pd

        if not isinstance(data, pd.DataFrame):
            raise SkarvelError(
                f"data must be a History or a pandas DataFrame, not {type(data).__name__}"
            )
        if data.empty:
            raise SkarvelError("the DataFrame holds no samples")
        self._folder = tempfile.TemporaryDirectory(prefix="skarvel-")
        self.frame = data
        try:
            self.path = write_frame(data, Path(self._folder.name) / "history.sqlite3")
        except BaseException:
            self.close()
            raise

    def require(self, points: Sequence[str]) -> None:
        """Refuse a DataFrame without a column for each of ``points``."""
        if self.frame is None:
            return
        columns = {str(c) for c in self.frame.columns}
        missing = [p for p in points if p not in columns]
        if missing:
            raise SkarvelError(
                f"the DataFrame has no column {', '.join(map(repr, missing))}: the test data "
                "need a column for each point of the model and of the condition"
            )

    def span(self) -> tuple[str, str] | None:
        """The period a DataFrame covers (None for a History)."""
        if self.frame is None:
            return None
        times = format_frame_times(self.frame)
        return min(times), max(times)

    def close(self) -> None:
        if self._folder is not None:
            self._folder.cleanup()
            self._folder = None

    def __enter__(self) -> DataSource:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Response:
    """What the drivers read of an HTTP answer."""

    def __init__(self, status: int, text: str) -> None:
        self.status_code = status
        self.text = text
        self.content = text.encode("utf-8")
        self.headers = {"Content-Type": "application/json; charset=utf-8"}
        self.ok = status < 400

    def json(self) -> Any:
        return json.loads(self.text)


class InProcessService:
    """Stands in for the ``requests`` binding of the engine: a GET is answered by the
    cleaning service's own code on ``path``, in this process."""

    def __init__(self, path: str | Path, settings: Settings | None = None) -> None:
        self.path = path
        self.settings = Settings.from_env() if settings is None else settings

    def get(self, url: Any, *args: Any, params: Any = None, **kwargs: Any) -> Response:
        from skarvel.service.cleaning import RequestError, clean, parse_request

        pairs = parse_qsl(urlsplit(str(url)).query, keep_blank_values=True)
        if params:
            pairs += [(str(k), str(v)) for k, v in dict(params).items()]
        query: dict[str, str] = {}
        try:
            for key, value in pairs:
                if key in query and key in _PARAMETERS:
                    raise RequestError(400, f"query parameter {key} given more than once", key)
                query.setdefault(key, value)
            request = parse_request(query, self.settings)
            with HistoryStore.open(self.path, timeout=self.settings.busy_timeout / 1000) as store:
                answer = clean(store, request, self.settings)
        except RequestError as exc:
            return Response(exc.status, json.dumps(exc.body(), allow_nan=False))
        except (HistoryError, sqlite3.Error) as exc:
            body = {"error": "unavailable", "message": f"the history store cannot be read: {exc}"}
            return Response(503, json.dumps(body))
        return Response(200, b"".join(answer.parts).decode("utf-8"))
