"""The reference host's recon sibling: fault estimation and reconstruction-based
diagnosis, implemented natively in ``skarvel._recon_native``.

A plant that provides its own routines puts its own ``recon`` module on the
path instead.
"""

from skarvel._recon_native import (
    Lars,
    recon_fault_diagnosis_r,
    recon_fault_diagnosis_r_c,
    recon_fault_diagnosis_r_l,
)

__all__ = [
    "Lars",
    "recon_fault_diagnosis_r",
    "recon_fault_diagnosis_r_c",
    "recon_fault_diagnosis_r_l",
]
