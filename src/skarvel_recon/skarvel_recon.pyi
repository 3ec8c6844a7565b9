from collections.abc import Sequence
from typing import Any

def pca(
    model: dict[str, Any],
    LockVariable: Sequence[int],
    Data_origin: Any,
    number_sample: int,
    number_fault_variable: int,
    low_f: Sequence[float],
    high_f: Sequence[float],
    Test_type: Any,
    Limit_value: Any,
    time_data: Any,
    spe_recon: Any,
    expand: Any = True,
    sort_data: Any = False,
) -> dict[str, Any]: ...
def isnumber(limits: Sequence[str], /) -> bool: ...
def cleanmain(info: dict[str, Any], /) -> dict[str, Any] | list[dict[str, Any]]: ...
def main(info: dict[str, Any], /) -> dict[str, Any] | list[dict[str, Any]]: ...
