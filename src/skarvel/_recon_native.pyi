from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

SUBSET_BOUND: int
MAX_VARIABLES: int
_api: object

def Lars(
    X: ArrayLike,
    y: ArrayLike,
    D: ArrayLike,
    W: ArrayLike,
    max_iter: int,
    limit: float,
    lock: Iterable[int],
) -> tuple[NDArray[np.float64], list[int]]: ...
def recon_fault_diagnosis_r(
    y: ArrayLike,
    S: ArrayLike,
    limit: float,
    pairs: Iterable[Sequence[float]],
    model: Mapping[str, Any],
    exhaustive: object,
    S2: ArrayLike,
    lock: Iterable[int],
    selectVec: ArrayLike,
    rbc: ArrayLike | None = None,
) -> tuple[Any, Any]: ...
def recon_fault_diagnosis_r_c(
    y: ArrayLike,
    Phi: ArrayLike,
    limit: float,
    pairs: Iterable[Sequence[float]],
    model: Mapping[str, Any],
    exhaustive: object,
    S: ArrayLike,
    lock: Iterable[int],
    selectVec: ArrayLike,
    rbc: ArrayLike | None = None,
) -> tuple[Any, Any]: ...
def recon_fault_diagnosis_r_l(
    y: ArrayLike, M: ArrayLike, index: Iterable[int]
) -> tuple[NDArray[np.float64], list[int]]: ...
