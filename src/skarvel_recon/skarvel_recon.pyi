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
    """The assessment engine: inject faults into drawn test rows and score the diagnosis.

    Parameters
    ----------
    model : dict
        The model parameter block: ``Train_X_mean``, ``Train_X_std``,
        ``featValue``, ``featVec``, ``K``, ``T2CUL_99`` and ``QCUL_99``.
    LockVariable : sequence of int
        0-based positions of the model's locked points, handed to the
        diagnosis routines of the ``recon`` sibling.
    Data_origin : array_like
        The test data, samples x variables, in raw units.
    number_sample : int
        How many test rows to draw (see ``expand``).
    number_fault_variable : int
        How many fault amplitudes are drawn for each test row, each on a
        variable with a non-zero upper amplitude.
    low_f, high_f : sequence of float
        The lower and upper fault amplitude per variable, raw units.
    Test_type : str
        "FAI" (the combined index), "SPE", anything else T2.
    Limit_value : float
        The limit of the statistic under test; a row above it is alarmed.
    time_data : array_like
        The time stamps of ``Data_origin``'s rows, one row each.
    spe_recon : bool
        Accepted for the callers that pass it; the drivers pass False.
    expand : bool, default True
        The sampling mode: true tests every row, in stored order, when the data
        hold fewer than 1000 rows, else ``number_sample`` distinct rows in
        random order; false draws ``number_sample`` rows with replacement.
    sort_data : bool, default False
        Accepted for the callers that pass it.

    Returns
    -------
    dict
        The pca result record: ``fdr_variable``, ``far_variable`` and
        ``Reconstruction_precision`` per variable (rounded to 3 decimals, 0 for
        a variable without a fault), then ``error_data``, ``test_data``,
        ``original_line`` (the statistic of every row), ``time_stamp``,
        ``max_recon``, ``mean`` and ``std``.

    Raises
    ------
    Exception
        Whatever the arguments or the ``recon`` routines raise (TypeError,
        ValueError, IndexError, ...), with a traceback entry
        "skarvel_recon.pca"; MemoryError before anything is drawn when
        ``number_sample`` does not fit in memory.
    """

def isnumber(limits: Sequence[str], /) -> bool:
    """Whether every text of ``limits`` is a whole number, hyphens aside.

    Each item has every "-" removed; what remains must be non-empty and consist
    of digits only (decimal digits of any script). So "-5" and "1-2" pass, while
    "1.5", "+1", "1e3", " 7" and "" fail. An empty sequence passes.

    Parameters
    ----------
    limits : sequence of str
        The texts to test, e.g. one point's range bounds of a request.

    Returns
    -------
    bool

    Raises
    ------
    Exception
        Whatever iterating ``limits`` or reading an item as text raises, with a
        traceback entry "skarvel_recon.isnumber".
    """

def cleanmain(info: Mapping[str, Any], /) -> dict[str, Any] | list[dict[str, Any]]:
    """Run one fault test with the engine's complete result record.

    ``cleanmain`` acquires the test data as ``main`` does, optionally replaces
    them with the request's own ``data``, calls ``pca`` once with the amplitudes
    at the top level of the request and returns its whole record, for plotting
    the test.

    Parameters
    ----------
    info : dict
        The request document of ``main`` without ``assess``; instead, at its top
        level, ``number_fault_variable``, ``low_f`` and ``high_f`` (comma lists
        of amplitudes in raw units, one per model variable), and optionally
        ``data`` (rows of values, one per model variable) to test on instead of
        the cleaning service's answer.

    Returns
    -------
    dict or list
        On success the pca result record (``fdr_variable``, ``far_variable``,
        ``Reconstruction_precision``, ``error_data``, ``test_data``,
        ``original_line``, ``time_stamp``, ``max_recon``, ``mean``, ``std``)
        followed by ``time``, ``BeforeCleanSamNum``, ``AfterCleanSamNum``,
        ``amplitude`` and ``CleanOrNot`` (True). On any ordinary failure the
        error document: ``[{"CleanOrNot": False, "msg": <the formatted
        traceback>}]``.

    Raises
    ------
    BaseException
        Only what is not an ``Exception`` (KeyboardInterrupt, SystemExit): every
        ordinary failure is answered with the error document.
    """

def main(info: Mapping[str, Any], /) -> dict[str, Any] | list[dict[str, Any]]:
    """Assess a PCA monitoring model by fault injection.

    For every fault specification of the request, ``main`` runs the assessment
    engine ``pca`` on the same cleaned test data and keeps, for the variable that
    carries the fault, its amplitude, detection rate, false-alarm rate and
    reconstruction precision.

    Parameters
    ----------
    info : dict
        The request document: ``Model_id`` and ``version`` (the model record is
        read through the sibling modules ``config`` and ``PCA_Test``; version
        "v-test" asks ``PCA_Test``), ``Test_Data`` (``points``, ``time``,
        ``interval``, ``dead``, ``limit``, ``uplow``, ``condition``: what to ask
        the cleaning service at ``config._CLEAN_IP``), ``Test_Type`` ("FAI",
        "SPE", anything else T2), ``Limit_Value``, ``number_sample`` and
        ``assess``, a list of fault specifications, each with
        ``number_fault_variable``, ``low_f`` and ``high_f`` (comma lists of
        amplitudes in raw units, one per model variable). ``skarvel request``
        writes such a document from a stored model.

    Returns
    -------
    dict or list
        On success the assessment result, a dict with the keys ``time``,
        ``BeforeCleanSamNum``, ``AfterCleanSamNum``, ``amplitude``,
        ``CleanOrNot`` (True), ``far_variable``, ``fdr_variable`` and
        ``Reconstruction_precision``; entry k of the four lists belongs to fault
        specification k. On any ordinary failure (a missing key, no model, no
        cleaning service, no data) the error document instead: a list holding
        one dict ``{"CleanOrNot": False, "msg": <the formatted traceback>}``.

    Raises
    ------
    BaseException
        Only what is not an ``Exception`` (KeyboardInterrupt, SystemExit): every
        ordinary failure is answered with the error document.

    Notes
    -----
    Test rows and amplitudes are drawn from the host's ``random`` and
    ``numpy.random`` generators: seed both for a repeatable result. The engine
    uses ``SKARVEL_THREADS`` threads (default: the usable cores); every count
    gives the same numbers.

    Examples
    --------
    >>> import skarvel.host; skarvel.host.activate()  # the reference siblings
    >>> import skarvel_recon
    >>> answer = skarvel_recon.main(request)           # doctest: +SKIP
    >>> answer["fdr_variable"]                          # doctest: +SKIP
    [0.793, 0.803]
    """
