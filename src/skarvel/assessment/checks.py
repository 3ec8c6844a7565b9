"""Checks after the data arrive: when an assessment's rates mean little.

The checks before a run (``skarvel.assessment.request.check_request``) look at the
request and the model; these look at what the cleaning service answered and
at the model itself, and say, above every table, when the rates rest on too
few samples, on frozen or gappy points, or on a model that does not describe
the test period. They share ``Problem`` (a stable ``code``, the ``point`` it is
about, the ``figures`` it rests on and a message) with the checks before a run.

Codes and thresholds (each figure is in the check's ``figures``):

``few-samples``
    fewer than ``MIN_DISTINCT_SAMPLES`` (100) distinct samples after cleaning.
    A rate from N independent samples is uncertain by about ±1/√N (±0.1 at
    N = 100), and at a 99 % limit fewer than 100 fault-free samples do not hold
    even one expected exceedance; drawing ``number_sample`` rows from fewer
    samples repeats the same few rows, it adds nothing. Also a model trained on
    fewer than 10 rows per point: the trainer's warning, stored with the model,
    is repeated.
``frozen-point``
    a point that hardly moves in the samples the engine tests on, whatever the
    request's dead-zone rule: its longest run of one value covers at least
    ``FROZEN_RUN_SHARE`` (half) of the samples, or at least
    ``FROZEN_REPEAT_SHARE`` (90 %) of the samples repeat the one before (a
    constant point does both), from ``FROZEN_MIN_SAMPLES`` (10) samples on; or
    whose dead-zone rule removed more than ``FROZEN_SHARE`` (half) of the grid
    times (the cleaning report). The rates rest on the few times the point moved.
``status-texts``
    a point without a valid value (missing samples, historian status texts
    such as "Bad") at ``MISSING_SHARE`` (a tenth) of the grid times or more;
    the message names the texts and their counts, the missing samples and the
    grid times without a sample (before the first, or held too long).
``outside-history``
    a test period that lies partly or wholly outside a point's history (before
    its first or after its last sample): those grid times have no sample of
    it and are dropped, never filled in. Any such period counts: however few
    grid times it loses, the period tested is not the period asked for.
``model-misfit``
    more fault-free test samples above ``Limit_Value`` under the request's
    statistic than the model's own training rows give: the training rows'
    exceedance at that limit is stored with the model (for a model without
    it, or another limit, the nominal 1 % of a 99 % limit is the reference).
    It fires when all of these hold: at least ``MISFIT_MIN_ABOVE`` (10) test
    samples above the limit (fewer say too little), a share at least
    ``MISFIT_FACTOR`` (twice) the reference, and a one-sided test that the
    share exceeds the reference by chance below ``MISFIT_SIGNIFICANCE`` (0.1 %):
    Fisher's exact test of the two counts against the training rows, the exact
    binomial test against the nominal share. Samples are taken as independent;
    plant samples are not, hence the strict level and the factor. No misfit is
    looked for when the test periods lie within the training periods: the model
    fits its own training rows by construction. The advice tells a limit that
    even the training rows exceed (train with ``--limits empirical``) from
    points that moved away from training (their mean shift is named).
``no-residual``
    a model that keeps every component (K >= points): SPE is zero and the
    combined index is T² alone, so a fault that only breaks the correlations
    is never seen.
``collinear-points``
    points the model cannot tell apart (``skarvel.monitoring.train.collinear_points``).
``no-cleaning-report``
    (info) the cleaning service sent no ``CleaningReport``, so which rule
    removed samples is not known.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from skarvel.assessment.documents import point_names
from skarvel.assessment.request import Problem, model_points
from skarvel.stores.history import HISTORY_ID_KEY

__all__ = [
    "MIN_DISTINCT_SAMPLES",
    "FROZEN_SHARE",
    "FROZEN_RUN_SHARE",
    "FROZEN_REPEAT_SHARE",
    "FROZEN_MIN_SAMPLES",
    "MISSING_SHARE",
    "MISFIT_SIGNIFICANCE",
    "MISFIT_FACTOR",
    "MISFIT_MIN_ABOVE",
    "NOMINAL_SHARE",
    "Samples",
    "Exceedance",
    "Findings",
    "samples_of",
    "statistic",
    "exceedance",
    "blame_shares",
    "training_reference",
    "binomial_tail",
    "hypergeometric_tail",
    "frozen_runs",
    "model_checks",
    "data_checks",
    "after_run",
    "about",
    "history_checks",
]

MIN_DISTINCT_SAMPLES = 100
FROZEN_SHARE = 0.5
FROZEN_RUN_SHARE = 0.5
FROZEN_REPEAT_SHARE = 0.9
FROZEN_MIN_SAMPLES = 10
MISSING_SHARE = 0.1
MISFIT_SIGNIFICANCE = 0.001
MISFIT_FACTOR = 2.0
MISFIT_MIN_ABOVE = 10
# A point whose test mean lies this many training standard deviations from its
# training mean has moved.
MOVED_STD = 1.0
# The share of fault-free samples above a 99 % control limit when the model fits.
NOMINAL_SHARE = 0.01
NOMINAL_TEXT = f"{100 * NOMINAL_SHARE:g} %"
# Points named as deviating most in a misfit.
_SHOWN_POINTS = 3


def _share(part: float, whole: float) -> float:
    return part / whole if whole else 0.0


def _percent(share: float) -> str:
    return f"{100 * share:.1f} %" if share >= 0.001 or share == 0 else f"{100 * share:.2g} %"


# -- the data the engine tested on ------------------------------------------------


@dataclass
class Samples:
    """The fault-free test samples the engine drew its rows from: samples × points
    in raw units, their time stamps, and the cleaning service's report."""

    values: np.ndarray
    times: list[Any]
    report: Mapping[str, Any] | None
    supplied: bool = False  # the request's own "data" replaced the fetched ones

    @property
    def distinct(self) -> int:
        if self.values.size == 0:
            return 0
        # Equal rows hash alike, so when the rows' hashes are all distinct the
        # rows are: one sort of integers instead of one of whole rows (a tenth
        # of the time). Otherwise (a repeat, or two rows that collide) the rows
        # themselves are compared.
        rows = np.ascontiguousarray(self.values, dtype=np.float64) + 0.0  # -0.0 as 0.0
        weights = np.random.default_rng(7).integers(1, 2**63, size=rows.shape[1], dtype=np.uint64)
        with np.errstate(over="ignore"):
            hashes = (rows.view(np.uint64) * (weights | np.uint64(1))).sum(axis=1)
        hashes.sort()  # (np.unique hashes them again: several times slower)
        if not bool((hashes[1:] == hashes[:-1]).any()):
            return int(rows.shape[0])
        return int(np.unique(self.values, axis=0).shape[0])


def samples_of(request: Mapping[str, Any], answer: Any) -> Samples | None:
    """The samples as the drivers shape the service's answer (``ClearData``
    transposed), or the request's ``data`` where ``cleanmain`` tests on those;
    None when the answer holds no usable data."""
    if not isinstance(answer, Mapping):
        return None
    report = answer.get("CleaningReport")
    report = report if isinstance(report, Mapping) else None
    times = answer.get("TimeData")
    times = list(times) if isinstance(times, list) else []
    rows: Any = request.get("data")
    supplied = rows is not None and "low_f" in request and "assess" not in request
    try:
        if supplied:
            values = np.asarray(rows, dtype=float)
        else:
            series = answer.get("ClearData")
            if not isinstance(series, list) or not series:
                return None
            values = np.asarray(series, dtype=float).T
    except (TypeError, ValueError):
        return None
    if values.ndim != 2:
        return None
    return Samples(values, times, report, supplied)


# -- the statistics, as the engine computes them ----------------------------------


def _block(record: Mapping[str, Any]) -> Mapping[str, Any] | None:
    para = record.get("para")
    info = para.get("Model_info") if isinstance(para, Mapping) else None
    return info if isinstance(info, Mapping) else None


def statistic(info: Mapping[str, Any], values: np.ndarray, test_type: Any) -> np.ndarray:
    """The statistic under test of each raw row, as the engine defines it: "FAI" the
    combined index, "SPE", anything else T² (``skarvel.monitoring.detectability``'s transform of
    the block). ValueError for a block it cannot use or rows of another width."""
    from skarvel.monitoring.detectability import standardise, statistic_of, statistic_transform

    try:
        transform = statistic_transform(info, statistic_of(test_type))
    except (KeyError, TypeError, ValueError) as exc:
        raise ValueError(f"the model block cannot be used: {exc}") from None
    x = np.asarray(values, dtype=float)
    if x.ndim != 2 or x.shape[1] != transform.shape[1]:
        raise ValueError(
            f"the model has {transform.shape[1]} points, the data {x.shape[-1]} columns"
        )
    try:
        rows = standardise(x, info)
    except (KeyError, TypeError, ValueError) as exc:
        raise ValueError(f"the model block cannot be used: {exc}") from None
    with np.errstate(invalid="ignore", over="ignore"):
        z = rows @ transform.T
        return np.einsum("ij,ij->i", z, z)


@dataclass
class Exceedance:
    """The share of fault-free test samples above the limit: the model's own false-alarm
    level on this period."""

    statistic: str
    limit: float
    samples: int
    above: int
    values: np.ndarray = field(repr=False)

    @property
    def share(self) -> float:
        return _share(self.above, self.samples)

    def as_dict(self) -> dict[str, Any]:
        return {
            "statistic": self.statistic,
            "limit": self.limit,
            "samples": self.samples,
            "above": self.above,
            "share": self.share,
            "nominal": NOMINAL_SHARE,
        }

    def text(self) -> str:
        return (
            f"{_percent(self.share)} of {self.samples} samples above the limit "
            f"(nominal {NOMINAL_TEXT} for a 99 % limit)"
        )


def exceedance(
    record: Mapping[str, Any], request: Mapping[str, Any], data: Samples
) -> Exceedance | None:
    """The fault-free exceedance under the request's statistic and ``Limit_Value``."""
    info = _block(record)
    try:
        limit = float(request.get("Limit_Value"))  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None
    if info is None or data.values.shape[0] == 0 or not math.isfinite(limit):
        return None
    test_type = request.get("Test_Type")
    try:
        values = statistic(info, data.values, test_type)
    except ValueError:
        return None
    above = int(np.count_nonzero(values > limit))
    from skarvel.monitoring.detectability import statistic_of

    return Exceedance(statistic_of(test_type), limit, int(values.size), above, values)


def blame_shares(result: Mapping[str, Any]) -> list[float]:
    """Per point, the share of test rows in which its reconstruction differs from its
    fault-free value (the engine's ``error_data`` is not zero): how often the
    diagnosis blamed it."""
    try:
        error = np.asarray(result.get("error_data") or [], dtype=float)
    except (TypeError, ValueError):
        return []
    if error.ndim != 2 or error.shape[1] == 0:
        return []
    return (np.count_nonzero(error != 0, axis=1) / error.shape[1]).tolist()


# -- the checks ------------------------------------------------------------------------


def _check(code: str, message: str, point: str | None = None, **figures: Any) -> Problem:
    return Problem(code, message, None, "warning", point, figures)


def model_checks(record: Mapping[str, Any]) -> list[Problem]:
    """What the model itself says about the rates: no residual subspace, points it
    cannot tell apart."""
    info = _block(record)
    if info is None:
        return []
    try:
        lam = np.asarray(info["featValue"], dtype=float)
        vec = np.asarray(info["featVec"], dtype=float)
        k = int(info["K"])
    except (KeyError, TypeError, ValueError):
        return []
    n = lam.size
    if vec.shape != (n, n) or n == 0:
        return []
    names = model_points(record) or [f"point {i + 1}" for i in range(n)]
    if len(names) != n:
        names = [f"point {i + 1}" for i in range(n)]
    checks = []
    if k >= n:
        checks.append(
            _check(
                "no-residual",
                f"the model keeps all {n} components (K = {k}): it has no residual subspace, "
                "so SPE is zero for every row and the combined index is T² alone; a fault that "
                "only breaks the correlations between points is never seen. Retrain with "
                "fewer components (--cpv or --k)",
                K=k,
                points=n,
            )
        )
    checks += _training_rows_checks(record)
    from skarvel.monitoring.train import collinear_points

    covariance = (vec * np.clip(lam, 0.0, None)) @ vec.T
    for name, why in collinear_points(covariance, names).items():
        checks.append(
            _check(
                "collinear-points",
                f"{name} is {why}: the model cannot tell a fault on it from a fault on "
                "the others, so its rates and theirs mix. Retrain without it "
                "(skarvel train --drop-bad)",
                name,
                reason=why,
            )
        )
    return checks


def _training_rows_checks(record: Mapping[str, Any]) -> list[Problem]:
    """The trainer's warning of too few rows per point, as stored with the model."""
    para = record.get("para")
    stored = para.get("training_warnings") if isinstance(para, Mapping) else None
    out = []
    for warning in stored if isinstance(stored, list) else []:
        if not isinstance(warning, Mapping) or warning.get("code") != "few-samples":
            continue
        figures = warning.get("figures")
        out.append(
            _check(
                "few-samples",
                f"{warning.get('message')} (the trainer's warning, stored with the model)",
                **(dict(figures) if isinstance(figures, Mapping) else {}),
            )
        )
    return out


def data_checks(
    request: Mapping[str, Any],
    data: Samples,
    excess: Exceedance | None,
    info: Mapping[str, Any] | None = None,
    record: Mapping[str, Any] | None = None,
) -> list[Problem]:
    """What the cleaned data say about the rates; ``record`` (the model record) gives
    the training rows' exceedance and periods that model-misfit compares with."""
    checks: list[Problem] = []
    samples = int(data.values.shape[0])
    distinct = data.distinct
    if 0 < distinct < MIN_DISTINCT_SAMPLES:
        ns = request.get("number_sample")
        expand = request.get("expand", True)
        if expand and samples < 1000:
            drawn = f"the engine tests each of the {samples} rows once"
        else:
            how = "without replacement" if expand else "with replacement"
            drawn = f"{ns} test rows are drawn from them {how}"
        where = "in the request's data" if data.supplied else "survived cleaning"
        checks.append(
            _check(
                "few-samples",
                f"only {distinct} distinct samples {where} ({samples} rows) and {drawn}: "
                f"rates from fewer than {MIN_DISTINCT_SAMPLES} samples mean little (a rate "
                f"from N samples is uncertain by about ±1/√N). Widen the period, relax the "
                "condition, or turn off the dead-zone rule of frozen points",
                distinct_samples=distinct,
                samples=samples,
                number_sample=ns,
                minimum=MIN_DISTINCT_SAMPLES,
            )
        )
    report = data.report
    found = [] if report is None else _report_checks(report)
    frozen = [c for c in found if c.code == "frozen-point"]
    flagged = {c.point for c in frozen}
    frozen += [c for c in _value_frozen(request, data) if c.point not in flagged]
    if report is None:
        checks.append(
            Problem(
                "no-cleaning-report",
                "the cleaning service sent no CleaningReport, so it is not known which "
                "points' dead-zone rules or gaps removed samples",
                None,
                "info",
            )
        )
    checks += frozen + [c for c in found if c.code != "frozen-point"]
    if report is not None:
        checks += history_checks(report)
    misfit = _misfit(request, data, excess, info, record)
    if misfit is not None:
        checks.append(misfit)
    return checks


def frozen_runs(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per column of ``values`` (samples in time order): the longest run of one value, and
    the number of samples equal to the one before (a missing value equals nothing)."""
    x = np.asarray(values, dtype=float)
    if x.ndim != 2 or x.shape[0] == 0:
        width = x.shape[1] if x.ndim == 2 else 0
        return np.zeros(width, dtype=int), np.zeros(width, dtype=int)
    same = x[1:] == x[:-1]
    longest = np.empty(x.shape[1], dtype=int)
    for j in range(x.shape[1]):
        # Runs start where a sample differs from the one before; their lengths are
        # the distances between starts.
        starts = np.flatnonzero(np.concatenate(([True], ~same[:, j])))
        longest[j] = np.diff(np.append(starts, x.shape[0])).max()
    return longest, same.sum(axis=0)


def _names(request: Mapping[str, Any], data: Samples, width: int) -> list[str]:
    names = point_names(request)
    if len(names) == width:
        return names
    items = data.report.get("Items") if data.report is not None else None
    if isinstance(items, list) and len(items) == width:
        found = [i.get("ItemName") if isinstance(i, Mapping) else None for i in items]
        if all(isinstance(n, str) for n in found):
            return found  # type: ignore[return-value]  # all texts, checked above
    return [f"point {i + 1}" for i in range(width)]


def _value_frozen(request: Mapping[str, Any], data: Samples) -> list[Problem]:
    """Points whose values in the tested samples hardly move: a long run of one value or
    mostly repeats, whatever the dead-zone rule (which, where it is on, removes them)."""
    samples, width = data.values.shape
    if samples < FROZEN_MIN_SAMPLES:
        return []
    longest, repeats = frozen_runs(data.values)
    names = _names(request, data, width)
    where = "in the request's data" if data.supplied else "the engine tests on"
    out = []
    for j in range(width):
        run_share = _share(int(longest[j]), samples)
        repeat_share = _share(int(repeats[j]), samples - 1)
        if run_share < FROZEN_RUN_SHARE and repeat_share < FROZEN_REPEAT_SHARE:
            continue
        how = (
            f"is constant over all {samples} samples {where}"
            if longest[j] == samples
            else f"repeats its value in {repeats[j]} of the {samples} samples {where} "
            f"({_percent(repeat_share)} of them equal the one before), the longest run "
            f"{longest[j]} samples ({_percent(run_share)})"
        )
        out.append(
            _check(
                "frozen-point",
                f"{names[j]} {how}: the point hardly moves in this period (a frozen sensor, "
                "one sampled more slowly than the grid, or a coarsely quantised value), and "
                "its rates rest on the few times it moved. Check the sensor, or leave the "
                "point out of the model",
                names[j],
                longest_run=int(longest[j]),
                repeats=int(repeats[j]),
                samples=samples,
                run_share=run_share,
                repeat_share=repeat_share,
            )
        )
    return out


def training_reference(
    record: Mapping[str, Any] | None, statistic: str, limit: float
) -> tuple[int, int] | None:
    """(training rows above the limit, training rows) under ``statistic`` as the trainer
    stored them, None when the record has none for this limit."""
    para = record.get("para") if isinstance(record, Mapping) else None
    limits = para.get("limits") if isinstance(para, Mapping) else None
    training = limits.get("training") if isinstance(limits, Mapping) else None
    found = training.get(statistic) if isinstance(training, Mapping) else None
    if not isinstance(found, Mapping) or not isinstance(training, Mapping):
        return None
    rows, above, stored = training.get("rows"), found.get("above"), found.get("limit")
    if not all(isinstance(v, int) and not isinstance(v, bool) for v in (rows, above)):
        return None
    if not isinstance(stored, (int, float)) or not math.isclose(stored, limit, rel_tol=1e-3):
        return None
    if not 0 <= above <= rows or rows == 0:  # type: ignore[operator]
        return None
    return above, rows  # type: ignore[return-value]  # integers, checked above


def _within_training(request: Mapping[str, Any], record: Mapping[str, Any] | None) -> bool:
    """Whether every test period lies within one of the model's training periods (a
    request without periods tests on the training periods)."""
    from skarvel.stores.history import parse_time

    train = record.get("trainTime") if isinstance(record, Mapping) else None
    if not isinstance(train, list) or not train:
        return False
    test_data = request.get("Test_Data")
    if not isinstance(test_data, Mapping):
        return False
    if "time" not in test_data:
        return True
    try:
        spans = [(parse_time(p["st"]), parse_time(p["et"])) for p in train]
        tests = [
            (parse_time(a), parse_time(b))
            for a, b, *_ in (period.split(",") for period in str(test_data["time"]).split(";"))
        ]
    except (KeyError, TypeError, ValueError):
        return False
    return all(any(st <= a and b <= et for st, et in spans) for a, b in tests)


def _log_choose(n: np.ndarray | int, k: np.ndarray) -> np.ndarray:
    lgamma = np.vectorize(math.lgamma, otypes=[float])
    return lgamma(np.asarray(n) + 1.0) - lgamma(k + 1.0) - lgamma(np.asarray(n) - k + 1.0)


def _tail(log_terms: np.ndarray) -> float:
    if log_terms.size == 0:
        return 0.0
    top = float(np.max(log_terms))
    return min(1.0, math.exp(top) * float(np.sum(np.exp(log_terms - top))))


def binomial_tail(above: int, samples: int, share: float) -> float:
    """P(X >= above) for X binomial with ``samples`` trials of probability ``share``."""
    if above <= 0:
        return 1.0
    k = np.arange(above, samples + 1, dtype=float)
    return _tail(_log_choose(samples, k) + k * math.log(share) + (samples - k) * math.log1p(-share))


def hypergeometric_tail(above: int, samples: int, ref_above: int, ref_rows: int) -> float:
    """One-sided Fisher's exact test: P(X >= above) for X the test samples' share of all
    ``above + ref_above`` exceedances among ``samples + ref_rows`` rows, drawn without
    replacement (the two sets have the same exceedance)."""
    if above <= 0:
        return 1.0
    total, hits = samples + ref_rows, above + ref_above
    k = np.arange(above, min(hits, samples) + 1, dtype=float)
    return _tail(
        _log_choose(hits, k)
        + _log_choose(total - hits, samples - k)
        - _log_choose(total, np.array(float(samples)))
    )


def _chance(above: int, samples: int, reference: tuple[int, int] | None) -> float:
    """One-sided p-value of ``above`` of ``samples`` test samples above the limit: Fisher's
    exact test against the training rows' count, or the binomial test against the nominal
    share."""
    if reference is None:
        return binomial_tail(above, samples, NOMINAL_SHARE)
    return hypergeometric_tail(above, samples, *reference)


def _misfit(
    request: Mapping[str, Any],
    data: Samples,
    excess: Exceedance | None,
    info: Mapping[str, Any] | None,
    record: Mapping[str, Any] | None,
) -> Problem | None:
    if excess is None or excess.above < MISFIT_MIN_ABOVE:
        return None
    if record is not None and not data.supplied and _within_training(request, record):
        return None
    reference = training_reference(record, excess.statistic, excess.limit)
    ref_share = NOMINAL_SHARE if reference is None else _share(*reference)
    if excess.share < MISFIT_FACTOR * max(ref_share, NOMINAL_SHARE):
        return None
    chance = _chance(excess.above, excess.samples, reference)
    if not chance < MISFIT_SIGNIFICANCE:
        return None
    moved = _deviating_points(request, data, info)
    if reference is None:
        against = (
            f"(nominal {NOMINAL_TEXT} for a 99 % limit; the model stores no training "
            "exceedance at this limit)"
        )
    else:
        against = f"against {_percent(ref_share)} of its {reference[1]} training rows"
    miscalibrated = reference is not None and ref_share > MISFIT_FACTOR * NOMINAL_SHARE
    if moved:
        advice = (
            "these points moved furthest from training: "
            + ", ".join(f"{n} ({d:.3g} training std)" for n, d in moved)
            + ". Retrain on data like this period, or test a period like the training data"
        )
    elif miscalibrated:
        advice = (
            f"even the training rows exceed it ({_percent(ref_share)}, nominal "
            f"{NOMINAL_TEXT}): the limit does not fit these data; train with --limits empirical"
        )
    elif reference is None:
        advice = (
            "whether the training rows exceed it as well is not known: retrain with "
            "`skarvel train`, which reports and stores the training rows' exceedance "
            "(--limits empirical sets the limit at their quantile)"
        )
    else:
        advice = (
            f"no point's mean moved by {MOVED_STD:g} training std or more: the spread of the "
            "points or the relations between them changed. Retrain on data like this period, "
            "or test a period like the training data"
        )
    odds = "p < 1e-15" if chance < 1e-15 else f"p = {chance:.2g}"
    return _check(
        "model-misfit",
        f"{_percent(excess.share)} of the {excess.samples} fault-free test samples are above "
        f"Limit_Value {excess.limit:g} under {excess.statistic} {against}: more than chance "
        f"gives ({odds}), so the model does not describe this period and the detection and "
        "false-alarm rates describe a model that does not fit it; " + advice,
        share=excess.share,
        nominal=NOMINAL_SHARE,
        above=excess.above,
        samples=excess.samples,
        statistic=excess.statistic,
        limit=excess.limit,
        reference_share=ref_share,
        reference="nominal" if reference is None else "training",
        training_above=None if reference is None else reference[0],
        training_rows=None if reference is None else reference[1],
        p_value=chance,
        significance=MISFIT_SIGNIFICANCE,
        miscalibrated=miscalibrated,
        points=[{"point": n, "mean_deviation_std": d} for n, d in moved],
    )


def _deviating_points(
    request: Mapping[str, Any], data: Samples, info: Mapping[str, Any] | None
) -> list[tuple[str, float]]:
    """The points whose test means lie farthest from their training means, in training
    standard deviations, at least ``MOVED_STD``: the points that moved."""
    if info is None:
        return []
    try:
        mean = np.asarray(info["Train_X_mean"], dtype=float)
        std = np.asarray(info["Train_X_std"], dtype=float)
        with np.errstate(divide="ignore", invalid="ignore"):
            deviation = np.abs(np.nanmean((data.values - mean) / std, axis=0))
    except (KeyError, TypeError, ValueError):
        return []
    names = point_names(request)
    if len(names) != deviation.size:
        names = [f"point {i + 1}" for i in range(deviation.size)]
    order = [
        j for j in np.argsort(-np.nan_to_num(deviation, nan=-1.0)) if deviation[j] >= MOVED_STD
    ]
    return [(names[j], float(deviation[j])) for j in order[:_SHOWN_POINTS]]


def _report_checks(report: Mapping[str, Any]) -> list[Problem]:
    checks: list[Problem] = []
    grid = report.get("GridTimes")
    items = report.get("Items")
    if not isinstance(grid, int) or grid <= 0 or not isinstance(items, list):
        return checks
    seen: set[str] = set()
    frozen, gappy = [], []
    for item in items:
        if not isinstance(item, Mapping) or not isinstance(item.get("ItemName"), str):
            continue
        name = item["ItemName"]
        if name in seen:  # a repeated item has the same counts
            continue
        seen.add(name)
        dead, missing = item.get("DeadZone"), item.get("Missing")
        if isinstance(dead, int) and _share(dead, grid) > FROZEN_SHARE:
            frozen.append(
                _check(
                    "frozen-point",
                    f"{name}: its dead-zone rule removed {dead} of {grid} grid times "
                    f"({_percent(_share(dead, grid))}): the point repeats its value for most of "
                    "the period (a frozen sensor, or one sampled more slowly than the grid), "
                    "and the rates rest on the few times it moved. Check the sensor, or set "
                    "its dead flag to 0",
                    name,
                    dead_zone=dead,
                    grid_times=grid,
                    share=_share(dead, grid),
                )
            )
        if isinstance(missing, int) and _share(missing, grid) >= MISSING_SHARE:
            causes, figures = _missing_causes(item)
            gappy.append(
                _check(
                    "status-texts",
                    f"{name} has no valid value at {missing} of {grid} grid times "
                    f"({_percent(_share(missing, grid))}): "
                    + (
                        causes
                        if causes
                        else 'missing samples or historian status texts such as "Bad" '
                        "removed them from the test data"
                    ),
                    name,
                    missing=missing,
                    grid_times=grid,
                    share=_share(missing, grid),
                    **figures,
                )
            )
    return frozen + gappy


def _missing_causes(item: Mapping[str, Any]) -> tuple[str, dict[str, Any]]:
    """Why a point lacked values, as the cleaning report counts them:
    'historian status texts "Bad" 80, "Inp OutRange" 20, missing samples 15', and
    the figures; empty where the report does not say."""
    texts = item.get("StatusTexts")
    counts = {key: item.get(key) for key in ("Empty", "Absent", "Stale")}
    if not isinstance(texts, Mapping) or not all(isinstance(v, int) for v in counts.values()):
        return "", {}
    texts = {str(k): v for k, v in texts.items() if isinstance(v, int) and v > 0}
    parts = []
    if texts:
        parts.append("historian status texts " + ", ".join(f'"{t}" {n}' for t, n in texts.items()))
    hold = item.get("MaxHold")
    held = f" (a sample holds {_duration(hold)})" if isinstance(hold, int) else ""
    for key, what in (
        ("Empty", "missing samples"),
        ("Absent", "no sample yet in the period"),
        ("Stale", f"last sample too old{held}"),
    ):
        if counts[key]:
            parts.append(f"{what} {counts[key]}")
    figures = {
        "status_texts": texts,
        "empty": counts["Empty"],
        "before_first_sample": counts["Absent"],
        "held_too_long": counts["Stale"],
    }
    return ", ".join(parts), figures


def _duration(millis: int) -> str:
    """'15 min', '2 h', '1.5 d', '40 s', '250 ms'."""
    for unit, size in (("d", 86_400_000), ("h", 3_600_000), ("min", 60_000), ("s", 1000)):
        if millis >= size:
            return f"{millis / size:.3g} {unit}"
    return f"{millis} ms"


def _names_text(names: list[str], shown: int = 5) -> str:
    more = len(names) - shown
    return ", ".join(names[:shown]) + (f" and {more} more points" if more > 0 else "")


def history_checks(report: Mapping[str, Any]) -> list[Problem]:
    """``outside-history``: the points whose history does not cover every test
    period, grouped by the span of their samples."""
    from skarvel.stores.history import parse_time

    periods = report.get("Periods")
    items = report.get("Items")
    if not isinstance(periods, list) or not isinstance(items, list):
        return []
    spans = []
    for period in periods:
        try:
            spans.append(
                (
                    period["StartingTime"],
                    period["TerminalTime"],
                    parse_time(period["StartingTime"]),
                    parse_time(period["TerminalTime"]),
                )
            )
        except (KeyError, TypeError, ValueError):
            return []
    groups: dict[tuple[Any, Any, int], list[Mapping[str, Any]]] = {}
    seen: set[str] = set()
    for item in items:
        if not isinstance(item, Mapping) or "FirstSample" not in item:
            continue
        name = item.get("ItemName")
        if not isinstance(name, str) or name in seen:
            continue
        seen.add(name)
        first, last = item.get("FirstSample"), item.get("LastSample")
        try:
            lo = None if first is None else parse_time(first)
            hi = None if last is None else parse_time(last)
        except (TypeError, ValueError):
            continue
        # A period that ends within the hold bound after the last sample loses nothing:
        # the service still holds that sample there.
        hold = item.get("MaxHold")
        slack = hold if isinstance(hold, int) and not isinstance(hold, bool) and hold > 0 else 0
        if lo is None or hi is None or any(a < lo or b > hi + slack for _, _, a, b in spans):
            groups.setdefault((first, last, slack), []).append(item)
    checks = []
    for (first, last, slack), members in groups.items():
        names = [m["ItemName"] for m in members]
        lost = sum(
            m.get("Absent", 0) + m.get("Stale", 0)
            for m in members
            if isinstance(m.get("Absent", 0), int) and isinstance(m.get("Stale", 0), int)
        )
        who = names[0] if len(names) == 1 else _names_text(names)
        if first is None:
            held = f"the history holds no sample of {who}"
            outside = [(a, b) for a, b, _, _ in spans]
        else:
            lo, hi = parse_time(first), parse_time(last)
            held = f"the history of {who} holds samples from {first} to {last}"
            outside = [(a, b) for a, b, x, y in spans if x < lo or y > hi + slack]
        shown = "; ".join(f"{a} to {b}" for a, b in outside[:3])
        if len(outside) > 3:
            shown += f"; and {len(outside) - 3} more"
        checks.append(
            _check(
                "outside-history",
                f"the test period{'s' if len(outside) > 1 else ''} {shown} "
                f"{'lie' if len(outside) > 1 else 'lies'} partly or wholly outside the "
                f"history: {held}. "
                + (
                    f"{lost} grid times without a sample of it were dropped"
                    if len(names) == 1
                    else "Grid times without their samples were dropped"
                )
                + ", not filled in. Test a period within the history, or import the "
                "missing samples",
                names[0] if len(names) == 1 else None,
                points=names,
                first_sample=first,
                last_sample=last,
                periods=[{"StartingTime": a, "TerminalTime": b} for a, b in outside],
                grid_times_without_sample=lost,
            )
        )
    return checks


@dataclass
class Findings:
    """What the host found after a run: the checks, the fault-free exceedance and the
    cleaning service's report."""

    checks: list[Problem]
    exceedance: Exceedance | None
    data: Samples | None
    # Which history answered (the answer's "History": id and store), and the id
    # of the history the model was trained on (None: not known).
    history: Mapping[str, Any] | None = None
    model_history: str | None = None

    @property
    def cleaning_report(self) -> Mapping[str, Any] | None:
        return None if self.data is None else self.data.report

    def as_json(self) -> dict[str, Any]:
        return {
            "checks": [c.as_dict() for c in self.checks],
            "fault_free_exceedance": None if self.exceedance is None else self.exceedance.as_dict(),
            "cleaning_report": self.cleaning_report,
            "history": self.history_json(),
        }

    def history_json(self) -> dict[str, Any] | None:
        if self.history is None:
            return None
        return {
            "id": self.history.get("id"),
            "store": self.history.get("store"),
            "model_history_id": self.model_history,
            "same_as_model": self.same_history,
        }

    @property
    def same_history(self) -> bool | None:
        """Whether the model was trained on the history that answered (None: not known)."""
        if self.history is None or self.model_history is None:
            return None
        answered = self.history.get("id")
        return None if answered is None else answered == self.model_history

    def history_lines(self) -> list[str]:
        """'history  ID (STORE)', and a note when the model was trained on another."""
        if self.history is None:
            return []
        hid = self.history.get("id")
        store = self.history.get("store")
        lines = [
            f"history  {hid if hid is not None else 'without an id'}"
            + (f" ({store})" if store else "")
        ]
        if self.same_history is False:
            lines.append(
                f"  note: the model was trained on another history ({self.model_history}); "
                "the rates compare this history's data with a model of that one"
            )
        return lines

    def lines(self) -> list[str]:
        """The checks as the terminal shows them above a table."""
        if not self.checks:
            return []
        out = ["checks (where these apply, the rates below mean little):"]
        out += [f"  {c.code}{about(c)}: {c.message}" for c in self.checks]
        return out + [""]


def about(check: Problem) -> str:
    """ " POINT" to put after a check's code, unless its message starts with the point."""
    if check.point and not check.message.startswith(check.point):
        return f" {check.point}"
    return ""


def after_run(
    request: Mapping[str, Any], record: Mapping[str, Any] | None, answer: Any
) -> Findings:
    """The checks after a run, from the request, the model record (None: unknown) and the
    cleaning service's answer as JSON (None: none seen)."""
    data = samples_of(request, answer)
    excess = None
    checks = []
    if record is not None:
        checks += model_checks(record)
        if data is not None:
            excess = exceedance(record, request, data)
    if data is not None:
        info = _block(record) if record is not None else None
        checks = data_checks(request, data, excess, info, record) + checks
    history = answer.get("History") if isinstance(answer, Mapping) else None
    model_history = record.get(HISTORY_ID_KEY) if isinstance(record, Mapping) else None
    return Findings(
        checks,
        excess,
        data,
        history if isinstance(history, Mapping) else None,
        model_history if isinstance(model_history, str) else None,
    )
