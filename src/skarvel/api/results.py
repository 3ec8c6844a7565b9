"""What an assessment and a single fault test answer, for a notebook."""

from __future__ import annotations

import base64
import html
import io
import json
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from skarvel.assessment.checks import Findings
from skarvel.assessment.documents import jsonable
from skarvel.assessment.request import Problem
from skarvel.assessment.rows import assessment_json, assessment_rows

__all__ = ["Assessment", "SingleTest", "Sweep"]

_COLUMNS = {
    "position": "position",
    "amplitude": "amplitude",
    "detection_rate": "detection_rate",
    "false_alarm_rate": "false_alarm_rate",
    "reconstruction_precision": "precision",
}


def _table(request: Any, result: Any) -> Any:
    import pandas as pd

    rows = assessment_rows(request, result)
    frame = pd.DataFrame(
        [{_COLUMNS[k]: row[k] for k in _COLUMNS} for row in rows],
        index=pd.Index([row["point"] for row in rows], name="point"),
        columns=list(_COLUMNS.values()),
    )
    return frame


@dataclass
class Assessment:
    """An assessment's result: one row per fault specification.

    Attributes
    ----------
    request : dict
        The request document the assessment driver ran.
    result : dict
        The driver's result, its keys unchanged.
    findings : Findings
        The checks after the run, on the cleaned data and the model.
    warnings : list of Problem
        The request checks' warnings.

    Examples
    --------
    >>> a = model.assess(history, periods=[plant_test_period], seed=1)
    >>> list(a.table.columns)
    ['position', 'amplitude', 'detection_rate', 'false_alarm_rate', 'precision']
    """

    request: dict[str, Any]
    result: dict[str, Any]
    findings: Findings
    warnings: list[Problem] = field(default_factory=list)

    @property
    def table(self) -> Any:
        """The numbers per point, a DataFrame indexed by point name.

        Returns
        -------
        pandas.DataFrame
            Columns ``position``, ``amplitude``, ``detection_rate``,
            ``false_alarm_rate`` and ``precision`` (the reconstruction precision).

        Examples
        --------
        >>> a = model.assess(history, periods=[plant_test_period], seed=1)
        >>> bool(a.table.loc["TEMP", "amplitude"] == a.result["amplitude"][1])
        True
        """
        return _table(self.request, self.result)

    @property
    def checks(self) -> list[Problem]:
        """The checks after the run, where the rates mean little.

        Returns
        -------
        list of Problem
            Each with ``code``, ``point``, ``message`` and ``figures``.

        Examples
        --------
        >>> a = model.assess(history, periods=[plant_test_period], seed=1)
        >>> [c.code for c in a.checks]
        []
        """
        return list(self.findings.checks)

    def to_dict(self) -> dict[str, Any]:
        """The result as ``skarvel assess --json`` prints it, as Python values.

        Returns
        -------
        dict

        Examples
        --------
        >>> a = model.assess(history, periods=[plant_test_period], seed=1)
        >>> [row["point"] for row in a.to_dict()["rows"]]
        ['FLOW', 'TEMP', 'PRESS', 'LEVEL']
        """
        result: Any = self.result
        value = {
            **assessment_json(self.request, result),
            "warnings": [p.as_dict() for p in self.warnings],
            **self.findings.as_json(),
        }
        out: dict[str, Any] = jsonable(value)
        return out

    def to_json(self) -> str:
        """The result as the text ``skarvel assess --json`` prints.

        Returns
        -------
        str
            JSON: the driver's result, the rows named by point, the warnings, the
            checks, the fault-free exceedance, the cleaning report and the history.

        Examples
        --------
        >>> import json
        >>> a = model.assess(history, periods=[plant_test_period], seed=1)
        >>> sorted(json.loads(a.to_json()))[:3]
        ['AfterCleanSamNum', 'BeforeCleanSamNum', 'CleanOrNot']
        """
        return json.dumps(self.to_dict(), indent=2, allow_nan=False)

    def __repr__(self) -> str:
        return f"<Assessment of {len(self.result.get('amplitude') or [])} fault specification(s)>"

    def _repr_html_(self) -> str:
        return str(self.table.to_html())


def _png(fig: Any) -> str:
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=100)
    import matplotlib.pyplot as plt

    plt.close(fig)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


@dataclass
class SingleTest:
    """A single fault test: one fault on one point, and the test rows it ran on.

    The plots are those of ``skarvel test``'s report.

    Examples
    --------
    >>> t = model.test(history, "FLOW", periods=[plant_test_period], seed=1)
    >>> t.point
    'FLOW'
    """

    request: dict[str, Any]
    result: dict[str, Any]
    findings: Findings
    record: dict[str, Any] | None
    point: str

    def _parts(self) -> tuple[Any, Any, Any]:
        from skarvel.reports import single

        info = single.report_input_from_request(
            self.request, record=self.record, found=self.findings
        )
        return single, info, single.report_data(self.result, info)

    @staticmethod
    def _axes(ax: Any, width: float, height: float) -> Any:
        if ax is not None:
            return ax
        import matplotlib.pyplot as plt

        fig = plt.figure(figsize=(width, height), layout="constrained")
        return fig.add_subplot()

    @property
    def table(self) -> Any:
        """The rates per point.

        Returns
        -------
        pandas.DataFrame
            Indexed by point name: ``amplitude``, ``detection_rate``,
            ``false_alarm_rate`` and ``precision``.

        Examples
        --------
        >>> t = model.test(history, "FLOW", periods=[plant_test_period], seed=1)
        >>> float(t.table.loc["TEMP", "amplitude"])
        0.0
        """
        import pandas as pd

        _, _, d = self._parts()
        return pd.DataFrame(
            {
                "amplitude": d.amplitude,
                "detection_rate": d.fdr or [None] * d.n,
                "false_alarm_rate": d.far or [None] * d.n,
                "precision": d.precision or [None] * d.n,
            },
            index=pd.Index(d.names, name="point"),
        )

    def plot_statistic(self, ax: Any = None) -> Any:
        """The statistic of the faulty test rows against the limit.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Where to draw (default: a new figure).

        Returns
        -------
        matplotlib.axes.Axes

        Examples
        --------
        >>> t = model.test(history, "FLOW", periods=[plant_test_period], seed=1)
        >>> t.plot_statistic().get_ylabel()
        'combined index (FAI)'
        """
        single, info, d = self._parts()
        ax = self._axes(ax, 6.0, 4.2)
        single.draw_faulty_statistic(ax, d, info, single.faulty_statistic(self.result, info))
        return ax

    def plot_clean_statistic(self, ax: Any = None) -> Any:
        """The statistic of the fault-free test rows against the limit.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Where to draw (default: a new figure).

        Returns
        -------
        matplotlib.axes.Axes

        Examples
        --------
        >>> t = model.test(history, "FLOW", periods=[plant_test_period], seed=1)
        >>> t.plot_clean_statistic().has_data()
        True
        """
        single, info, d = self._parts()
        ax = self._axes(ax, 6.0, 4.2)
        single.draw_clean_statistic(ax, d, info, single.faulty_statistic(self.result, info))
        return ax

    def plot_point(self, ax: Any = None) -> Any:
        """The faulty point: fault-free, with the fault and as reconstructed.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Where to draw (default: a new figure).

        Returns
        -------
        matplotlib.axes.Axes

        Examples
        --------
        >>> t = model.test(history, "FLOW", periods=[plant_test_period], seed=1)
        >>> t.plot_point().get_ylabel()
        'FLOW'
        """
        single, _, d = self._parts()
        ax = self._axes(ax, 9.0, 3.3)
        single.draw_point(ax, d, d.names.index(self.point))
        single.time_axis(ax, d)
        return ax

    def plot_errors(self, ax: Any = None) -> Any:
        """The reconstruction error of every point, in training standard deviations.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Where to draw (default: a new figure).

        Returns
        -------
        matplotlib.axes.Axes

        Examples
        --------
        >>> t = model.test(history, "FLOW", periods=[plant_test_period], seed=1)
        >>> t.plot_errors().get_ylabel()
        'point'
        """
        single, _, d = self._parts()
        ax = self._axes(ax, 9.0, max(3.0, 0.28 * d.n + 1.4))
        single.draw_errors(ax, d)
        return ax

    def to_html(self, path: str | Path) -> Path:
        """Write the report of ``skarvel test`` as one HTML file (plots embedded).

        Parameters
        ----------
        path : str or path-like
            The file to write.

        Returns
        -------
        pathlib.Path
            ``path``.

        Examples
        --------
        >>> t = model.test(history, "FLOW", periods=[plant_test_period], seed=1)
        >>> t.to_html(tmp / "test.html").read_text().count("data:image/png")
        3
        """
        single, info, _ = self._parts()
        target = Path(path)
        with tempfile.TemporaryDirectory(prefix="skarvel-report-") as folder:
            report = single.write_report(self.result, folder, info)
            shutil.copyfile(report.html, target)
        return target

    def _repr_html_(self) -> str:
        parts = [f"<h4>single fault test on {html.escape(self.point)}</h4>"]
        for draw, alt in (
            (self.plot_statistic, "statistic of the faulty test rows"),
            (self.plot_point, "the faulty point"),
            (self.plot_errors, "reconstruction error per point"),
        ):
            ax = draw()
            data = _png(ax.figure)
            parts.append(f'<img alt="{alt}" src="data:image/png;base64,{data}">')
        parts.append(str(self.table.to_html()))
        return "\n".join(parts)

    def __repr__(self) -> str:
        return f"<SingleTest on {self.point!r}>"


@dataclass
class Sweep:
    """A detectability sweep: per point, the share of faulty rows detected and found
    at each amplitude, the minimum detectable and isolable faults and the guarantee.

    The plots are those of ``skarvel sweep``'s report.

    Examples
    --------
    >>> s = model.sweep(history, sigmas=[2, 4, 8], samples=300, seed=1,
    ...                 periods=[plant_test_period])
    >>> s.table.index.name
    'point'
    """

    request: dict[str, Any]
    result: dict[str, Any]

    @property
    def table(self) -> Any:
        """A row per swept point, worst first.

        Returns
        -------
        pandas.DataFrame
            Indexed by point name: the minimum detectable and isolable faults (in
            training standard deviations and in the point's units; NaN where the
            level is not reached within the sweep), the guaranteed amplitude and
            the single test's most blamed point and false-alarm rate.

        Examples
        --------
        >>> s = model.sweep(history, sigmas=[2, 4, 8], samples=300, seed=1,
        ...                 periods=[plant_test_period])
        >>> sorted(s.table.index)
        ['FLOW', 'LEVEL', 'PRESS', 'TEMP']
        """
        import pandas as pd

        from skarvel.reports.sweep import worst_first

        def value(entry: Any, key: str) -> Any:
            got = entry.get(key) if entry.get("reached", entry.get("detectable")) else None
            return float("nan") if got is None else got

        rows = []
        for p in worst_first(self.result):
            blame = p["blame"]
            rows.append(
                {
                    "min_detectable_sigma": value(p["min_detectable"], "sigma"),
                    "min_detectable": value(p["min_detectable"], "raw"),
                    "min_isolable_sigma": value(p["min_isolable"], "sigma"),
                    "min_isolable": value(p["min_isolable"], "raw"),
                    "guaranteed_sigma": value(p["guaranteed"], "sigma"),
                    "guaranteed": value(p["guaranteed"], "raw"),
                    "most_blamed": blame["most_blamed"],
                    "false_alarm_rate": blame.get("false_alarm_rate"),
                }
            )
        index = pd.Index([p["point"] for p in worst_first(self.result)], name="point")
        return pd.DataFrame(rows, index=index)

    def plot_curves(self) -> Any:
        """The detected and found shares against the amplitude, a panel per point.

        Returns
        -------
        matplotlib.figure.Figure

        Examples
        --------
        >>> s = model.sweep(history, sigmas=[2, 4, 8], samples=300, seed=1,
        ...                 periods=[plant_test_period])
        >>> len(s.plot_curves().axes) >= 4
        True
        """
        from skarvel.reports.sweep import curves_figure

        return curves_figure(self.result)

    def plot_minimum(self, ax: Any = None) -> Any:
        """The minimum detectable and isolable fault of every point, against the
        guarantee.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Where to draw (default: a new figure).

        Returns
        -------
        matplotlib.axes.Axes

        Examples
        --------
        >>> s = model.sweep(history, sigmas=[2, 4, 8], samples=300, seed=1,
        ...                 periods=[plant_test_period])
        >>> s.plot_minimum().has_data()
        True
        """
        from skarvel.reports.sweep import draw_minimum

        n = len(self.result["points"])
        return draw_minimum(SingleTest._axes(ax, 9.0, max(3.0, 0.3 * n + 1.6)), self.result)

    def plot_isolation(self, ax: Any = None) -> Any:
        """The share of test rows in which each point was named, per faulty point.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Where to draw (default: a new figure).

        Returns
        -------
        matplotlib.axes.Axes

        Examples
        --------
        >>> s = model.sweep(history, sigmas=[2, 4, 8], samples=300, seed=1,
        ...                 periods=[plant_test_period])
        >>> len(s.plot_isolation().images)
        1
        """
        from skarvel.reports.sweep import draw_isolation, isolation_size

        return draw_isolation(SingleTest._axes(ax, *isolation_size(self.result)), self.result)

    def to_html(self, path: str | Path) -> Path:
        """Write the report of ``skarvel sweep`` as one HTML file (plots embedded).

        Parameters
        ----------
        path : str or path-like
            The file to write.

        Returns
        -------
        pathlib.Path
            ``path``.

        Examples
        --------
        >>> s = model.sweep(history, sigmas=[2, 4, 8], samples=300, seed=1,
        ...                 periods=[plant_test_period])
        >>> s.to_html(tmp / "sweep.html").read_text().count("data:image/png")
        3
        """
        from skarvel.reports.sweep import write_sweep_report

        target = Path(path)
        with tempfile.TemporaryDirectory(prefix="skarvel-sweep-") as folder:
            shutil.copyfile(write_sweep_report(self.result, folder).html, target)
        return target

    def _repr_html_(self) -> str:
        parts = [
            f'<img alt="detected and found against the amplitude" '
            f'src="data:image/png;base64,{_png(self.plot_curves())}">',
            f'<img alt="minimum detectable fault" '
            f'src="data:image/png;base64,{_png(self.plot_minimum().figure)}">',
            str(self.table.to_html()),
        ]
        return "\n".join(parts)

    def __repr__(self) -> str:
        return f"<Sweep of {len(self.result['points'])} point(s)>"
