from typing import Any, Dict, List, Sequence, Union

def pca(
    model: Dict[str, Any],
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
) -> Dict[str, Any]: ...
def isnumber(limits: Sequence[str], /) -> bool: ...
def cleanmain(info: Dict[str, Any], /) -> Union[Dict[str, Any], List[Dict[str, Any]]]: ...
def main(info: Dict[str, Any], /) -> Union[Dict[str, Any], List[Dict[str, Any]]]: ...
