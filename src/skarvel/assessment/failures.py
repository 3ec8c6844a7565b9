"""The cause of a failed driver call, in one line an engineer can act on.

The drivers report every failure as a traceback whose last line is what
failed deep inside ("KeyError: 'ClearData'", "ValueError: cannot reshape
array of size 0 ..."). Ordinary mistakes behind those lines can be told from
the request, the model and the exchange with the cleaning service:
``failure_cause`` names them, and returns None when it cannot tell.
"""

from __future__ import annotations

import json
import re
from collections.abc import Iterator, Mapping
from typing import Any

from skarvel.assessment.documents import flags, point_names
from skarvel.assessment.engine import Exchange

__all__ = [
    "failure_cause",
    "failure_details",
    "service_refusal",
    "connection_failure",
    "cut_short",
]

# How the HTTP clients word an answer shorter than its Content-Length.
_INCOMPLETE = re.compile(r"IncompleteRead\((\d+) bytes read, (\d+) more expected\)")


def _causes(error: BaseException) -> Iterator[Any]:
    """The error, what it wraps (its cause, context and arguments), depth first."""
    seen: set[int] = set()
    stack: list[Any] = [error]
    while stack and len(seen) < 50:
        item = stack.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        yield item
        if isinstance(item, BaseException):
            stack.extend(a for a in item.args if isinstance(a, BaseException))
            stack.extend(e for e in (item.__cause__, item.__context__) if e is not None)


def _incomplete_read(error: BaseException) -> tuple[int, int] | None:
    """(bytes read, bytes announced) of an answer the client found shorter than
    its Content-Length, or None."""
    for item in _causes(error):
        partial, expected = getattr(item, "partial", None), getattr(item, "expected", None)
        if isinstance(partial, (bytes, bytearray)):
            partial = len(partial)
        if isinstance(partial, int) and isinstance(expected, int):
            return partial, partial + expected
        m = _INCOMPLETE.search(str(item))
        if m:
            read, more = int(m.group(1)), int(m.group(2))
            return read, read + more
    return None


def unended_json(text: str | None) -> bool:
    """JSON that starts as JSON but does not end: an answer whose end was lost."""
    if text is None or text.lstrip()[:1] not in ("{", "["):
        return False
    try:
        json.loads(text)
    except (ValueError, RecursionError):
        return True
    return False


def cut_short(exchange: Exchange | None, address: str | None) -> str | None:
    """The cleaning service's answer ended before its end: fewer bytes than its
    Content-Length, or JSON that does not end."""
    if exchange is None:
        return None
    where = address or "the configured address"
    after = (
        f" (from {where}); the connection broke or the service stopped in mid-answer: "
        "a passing fault, run again"
    )
    if exchange.error is not None:
        sizes = _incomplete_read(exchange.error)
        if sizes is None:
            return None
        return f"the cleaning service's answer was cut short after {sizes[0]} of {sizes[1]} bytes{after}"
    status = exchange.status
    text = exchange.text()
    if status is None or status >= 400 or not unended_json(text):
        return None
    got = len(getattr(exchange.response, "content", b"") or b"")
    headers = getattr(exchange.response, "headers", None) or {}
    announced = str(headers.get("Content-Length", "")).strip()
    if announced.isdigit() and int(announced) != got:
        return (
            f"the cleaning service's answer was cut short after {got} of {announced} bytes{after}"
        )
    return (
        f"the cleaning service's answer was cut short after {got} bytes: its JSON does not "
        f"end{after}"
    )


def connection_failure(exchange: Exchange | None, address: str | None) -> str | None:
    """The HTTP client found no service, or the service did not answer in time."""
    error = exchange.error if exchange is not None else None
    if error is None:
        return None
    short = cut_short(exchange, address)
    if short:
        return short
    where = address or "the configured address"
    kind = type(error).__name__
    text = str(error)
    if "Timeout" in kind or "timed out" in text:
        return (
            f"the cleaning service at {where} did not answer in time ({kind}); "
            "is it busy, or the request very large? SKARVEL_CLEAN_TIMEOUT sets the wait"
        )
    if "Connection" in kind or isinstance(error, OSError):
        reason = "connection refused" if "refused" in text.lower() else "cannot connect"
        return (
            f"no cleaning service answers at {where} ({reason}); start one with "
            "`skarvel serve --history HISTORY.sqlite3` or pass --clean-ip"
        )
    return f"the request to the cleaning service at {where} failed: {kind}: {_short(text)}"


def _condition_fault(request: Mapping[str, Any] | None) -> Any:
    """The request's condition and the problem the service finds in it, or None."""
    from skarvel.assessment.request import condition_problem

    condition = request.get("condition") if isinstance(request, Mapping) else None
    if not isinstance(condition, str):
        return None
    return condition_problem(condition)


def _interval_hint(request: Mapping[str, Any] | None) -> str:
    """For a request too large for the service: an interval that reads like seconds."""
    test_data = request.get("Test_Data") if isinstance(request, Mapping) else None
    interval = test_data.get("interval") if isinstance(test_data, Mapping) else None
    if isinstance(interval, bool) or not isinstance(interval, (int, float)):
        return ""
    if not 0 < interval < 1000:
        return ""
    return (
        f"; Test_Data.interval is in milliseconds: {interval:g} ms (for {interval:g} s "
        f"write {interval * 1000:g})"
    )


def service_refusal(
    exchange: Exchange | None, address: str | None, request: Mapping[str, Any] | None = None
) -> str | None:
    """The cleaning service answered with an error status: its own message and status.

    With the request: a refused constraint whose fault lies in the request's condition
    is named by its place in the condition (the service sees the whole constraint the
    drivers built around it), and a request too large for the service says so when its
    interval reads like seconds."""
    if exchange is None or exchange.error is not None:
        return None
    status = exchange.status
    answer = exchange.answer()
    if status is not None and status < 400 and isinstance(answer, dict) and "ClearData" in answer:
        return None
    where = address or "the configured address"
    if isinstance(answer, dict) and isinstance(answer.get("message"), str):
        parameter = answer.get("parameter")
        about = f" in {parameter}" if isinstance(parameter, str) else ""
        shown = f"{status} " if status is not None else ""
        refused = (
            f"the cleaning service at {where} refused the request ({shown}{answer.get('error')}"
        )
        if parameter == "Constraint":
            problem = _condition_fault(request)
            if problem is not None:
                return f"{refused} in condition): {problem.message}"
        hint = _interval_hint(request) if status == 413 else ""
        return f"{refused}{about}): {answer['message']}{hint}"
    if status is not None and status >= 400:
        return f"the cleaning service at {where} answered {status}: {_short(exchange.text() or '')}"
    if isinstance(answer, dict):
        return (
            f"the answer of {where} has no ClearData, so it is not a cleaning service's answer; "
            "is --clean-ip the right address?"
        )
    if status is not None:
        return (
            f"the answer of {where} is not JSON ({_short(exchange.text() or '')}); "
            "is --clean-ip the address of a cleaning service?"
        )
    return None


def _short(text: str, limit: int = 200) -> str:
    line = " ".join(text.split())
    return line if len(line) <= limit else line[: limit - 3] + "..."


def _report_parts(answer: Mapping[str, Any]) -> tuple[list[Any], list[Any]]:
    report = answer.get("CleaningReport")
    if not isinstance(report, Mapping):
        return [], []
    items, periods = report.get("Items"), report.get("Periods")
    return (
        [i for i in items if isinstance(i, Mapping)] if isinstance(items, list) else [],
        [p for p in periods if isinstance(p, Mapping)] if isinstance(periods, list) else [],
    )


def _history_span(items: list[Any]) -> str:
    firsts = [i["FirstSample"] for i in items if isinstance(i.get("FirstSample"), str)]
    lasts = [i["LastSample"] for i in items if isinstance(i.get("LastSample"), str)]
    if not firsts or not lasts:
        return "the history holds no samples of them"
    return f"the history holds samples from {min(firsts)} to {max(lasts)}"


def _no_samples(answer: Mapping[str, Any]) -> str | None:
    """No point of the request has a sample in any of its periods (a period in
    the future, or before the history starts)."""
    items, periods = _report_parts(answer)
    if not periods or not all(p.get("PointsWithSamples") == 0 for p in periods):
        return None
    between = " or ".join(
        f"between {p.get('StartingTime')} and {p.get('TerminalTime')}" for p in periods[:3]
    )
    if len(periods) > 3:
        between += f" (and {len(periods) - 3} more periods)"
    return (
        f"no samples of the model's points {between}: {_history_span(items)}; "
        "choose a test period (Test_Data.time) within it"
    )


def _without_samples(answer: Mapping[str, Any]) -> str | None:
    """The points that had no sample at any grid time (none yet, or their last
    one too old): each of them alone empties the data."""
    report = answer.get("CleaningReport")
    grid = report.get("GridTimes") if isinstance(report, Mapping) else None
    items, _ = _report_parts(answer)
    if not isinstance(grid, int) or grid <= 0:
        return None
    lacking = [
        i
        for i in items
        if isinstance(i.get("Absent"), int)
        and isinstance(i.get("Stale"), int)
        and i["Absent"] + i["Stale"] >= grid
    ]
    names = list(dict.fromkeys(str(i.get("ItemName")) for i in lacking))
    if not names:
        return None
    shown = ", ".join(names[:5]) + (f" and {len(names) - 5} more" if len(names) > 5 else "")
    spans = "; ".join(
        f"{i.get('ItemName')} from {i.get('FirstSample')} to {i.get('LastSample')}"
        if i.get("FirstSample")
        else f"{i.get('ItemName')} none"
        for i in lacking[:3]
    )
    return f"no sample in the periods of {shown} (samples in the history: {spans})"


def _empty_cleaning(request: Mapping[str, Any], answer: Mapping[str, Any]) -> str | None:
    after = answer.get("AfterCleanSamNum")
    series = answer.get("ClearData")
    empty = after == 0 or (
        isinstance(series, list) and series and all(isinstance(s, list) and not s for s in series)
    )
    if not empty:
        return None
    before = answer.get("BeforeCleanSamNum")
    names = point_names(request)
    removers = []
    lacking = _without_samples(answer)
    if lacking:
        removers.append(lacking)
    condition = request.get("condition")
    if isinstance(condition, str) and condition.strip():
        removers.append(f"the condition {condition.strip()!r}")
    limit, uplow = request.get("limit"), request.get("uplow")
    if isinstance(limit, str) and isinstance(uplow, str):
        entries = uplow.split(";")
        ranged = [
            f"{names[i] if i < len(names) else i + 1} ({entries[i]})"
            for i, on in enumerate(flags(limit)[: len(names)])
            if on and i < len(entries)
        ]
        if ranged:
            removers.append("the range bounds (limit, uplow) of " + ", ".join(ranged[:5]))
    dead = request.get("dead")
    if isinstance(dead, str):
        count = sum(flags(dead)[: len(names)])
        if count:
            removers.append(f"dead-zone clearing (dead) on {count} point(s)")
    removers.append("any point without a valid value at a grid time")
    hint = "" if before else "; the periods hold no grid time: check Test_Data.time"
    return (
        f"no samples left after cleaning ({before} before, 0 after); samples are removed by "
        + ", ".join(removers)
        + hint
    )


# Problems of the checks before a run that make the drivers or the engine fail (others,
# such as an unknown Test_Type, do not; they would only mislead as a cause).
FAILING_CODES = (
    "key-missing",
    "key-type",
    "points-count",
    "list-length",
    "range-bounds",
    "time-format",
    "interval",
    "number-sample",
    "fault-spec",
    "fault-length",
    "data-shape",
)


def _request_fault(
    request: Mapping[str, Any], record: Mapping[str, Any] | None, driver: str
) -> str | None:
    from skarvel.assessment.request import check_request

    for problem in check_request(request, None, driver=driver, record=record):
        if problem.is_error and problem.code in FAILING_CODES:
            return problem.message
    return None


def failure_cause(
    request: Mapping[str, Any],
    exchange: Exchange | None,
    address: str | None,
    record: Mapping[str, Any] | None = None,
    driver: str = "main",
) -> str | None:
    """One line naming the ordinary mistake behind a failed driver call, or None.

    In this order: the cleaning service could not be reached, or refused the
    request (its own message); the history holds no sample of the points in
    the periods; it kept no sample; the request does not fit the
    model (points, list lengths, periods, amplitudes), as the checks before a
    run would have said.
    """
    for cause in (
        cut_short(exchange, address),
        connection_failure(exchange, address),
        service_refusal(exchange, address, request),
    ):
        if cause:
            return cause
    if exchange is not None:
        answer = exchange.answer()
        if isinstance(answer, Mapping):
            cause = _no_samples(answer) or _empty_cleaning(request, answer)
            if cause:
                return cause
    return _request_fault(request, record, driver)


def sent_constraint(exchange: Exchange | None) -> str | None:
    """The constraint the drivers sent, read back from the URL of the exchange."""
    if exchange is None:
        return None
    from urllib.parse import parse_qs, urlsplit

    values = parse_qs(urlsplit(exchange.url).query, keep_blank_values=True).get("Constraint")
    return values[0] if values else None


def failure_details(request: Mapping[str, Any], exchange: Exchange | None) -> list[str]:
    """Lines under the cause that show where a refused constraint fails: the condition
    with a caret, or (when the fault is elsewhere) the whole constraint the drivers sent."""
    from skarvel.service.constraint import caret_lines

    if exchange is None or exchange.error is not None:
        return []
    answer = exchange.answer()
    if not isinstance(answer, dict) or answer.get("parameter") != "Constraint":
        return []
    problem = _condition_fault(request)
    if problem is not None:
        return caret_lines(problem.figures["condition"], problem.figures["position"])
    position = answer.get("position")
    constraint = sent_constraint(exchange)
    if isinstance(position, int) and not isinstance(position, bool) and constraint is not None:
        return ["in the constraint the drivers built from uplow and the condition:"] + [
            "  " + line for line in caret_lines(constraint, position)
        ]
    return []
