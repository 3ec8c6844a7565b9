"""The assessment driver's result as rows named by point, as ``skarvel assess`` shows
and prints it."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

from skarvel.assessment.documents import AssessmentResult, faulty_position, point_names

__all__ = ["assessment_rows", "assessment_json"]


def assessment_rows(request: Mapping[str, Any], result: Mapping[str, Any]) -> list[dict[str, Any]]:
    """One row per fault specification: the point whose rates it reports and its numbers."""
    names = point_names(request)
    specs = request.get("assess")
    specs = specs if isinstance(specs, list) else []
    series = {
        key: list(result.get(key) or [])
        for key in ("amplitude", "fdr_variable", "far_variable", "Reconstruction_precision")
    }
    count = max((len(s) for s in series.values()), default=0)
    rows = []
    for k in range(count):
        pos = (
            faulty_position(specs[k].get("high_f"))
            if k < len(specs) and isinstance(specs[k], Mapping)
            else None
        )
        name = names[pos] if pos is not None and pos < len(names) else f"#{k}"
        rows.append(
            {
                "point": name,
                "position": pos,
                "amplitude": _at(series["amplitude"], k),
                "detection_rate": _at(series["fdr_variable"], k),
                "false_alarm_rate": _at(series["far_variable"], k),
                "reconstruction_precision": _at(series["Reconstruction_precision"], k),
            }
        )
    return rows


def _at(values: Sequence[Any], k: int) -> Any:
    return values[k] if k < len(values) else None


def assessment_json(request: Mapping[str, Any], result: AssessmentResult) -> dict[str, Any]:
    """The driver's result, its keys unchanged, with the rows named by point."""
    return {**result, "rows": assessment_rows(request, result)}
