"""Fault-injection assessment of PCA process-monitoring models (native engine).

The module imports its sibling modules ``config``, ``PCA_Test`` and ``recon``
from ``sys.path`` when it loads: with the reference host, call
``skarvel.host.activate()`` first.
"""

from collections.abc import Mapping, Sequence
from typing import Any

from numpy.typing import ArrayLike

def pca(
    model: Mapping[str, Any],
    LockVariable: Sequence[int],
    Data_origin: ArrayLike,
    number_sample: int,
    number_fault_variable: int,
    low_f: Sequence[float],
    high_f: Sequence[float],
    Test_type: str,
    Limit_value: float,
    time_data: ArrayLike,
    spe_recon: bool,
    expand: bool = True,
    sort_data: bool = False,
) -> dict[str, Any]:
    """Inject faults into drawn test rows and score the diagnosis.

    Returns the result record: ``fdr_variable``, ``far_variable`` and
    ``Reconstruction_precision`` per variable, then ``error_data``,
    ``test_data``, ``original_line``, ``time_stamp``, ``max_recon``, ``mean``
    and ``std``. ``help(skarvel_recon.pca)`` describes every parameter.
    """

def isnumber(limits: Sequence[str], /) -> bool:
    """Whether every text of ``limits`` is a whole number once its hyphens are removed."""

def cleanmain(info: Mapping[str, Any], /) -> dict[str, Any] | list[dict[str, Any]]:
    """One fault test: the engine's whole result record and five driver keys, or the
    error document ``[{"CleanOrNot": False, "msg": ...}]``."""

def main(info: Mapping[str, Any], /) -> dict[str, Any] | list[dict[str, Any]]:
    """The assessment: per fault specification the amplitude, detection rate,
    false-alarm rate and reconstruction precision of the faulty variable, or the
    error document ``[{"CleanOrNot": False, "msg": ...}]``."""
