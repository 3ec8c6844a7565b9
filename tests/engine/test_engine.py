"""The assessment engine pca: sampling, fault injection, the row loop with its
diagnosis outcomes, scoring and the result record.

The recon routines are replaced by scripted fakes bound in the module
namespace, as a host would rebind them.
"""

import datetime
import math
import random
import traceback

import numpy as np
import pytest

import skarvel_recon
from tests.support.models import axis_model
from tests.support.names import RECORD_KEYS as KEYS


def threshold_lars(X, y, D, W, steps, limit, lock):
    """Names every variable whose faulty value exceeds 3 in magnitude."""
    est = np.where(np.abs(y) > 3.0, y, 0.0)
    return np.vstack([np.zeros_like(est), est]), None


class Recon:
    """Recon routines that record their calls.

    Lars is `lars` (threshold_lars by default); each diagnosis routine answers
    through the callable a test gives for it and must not be called otherwise.
    """

    def __init__(self, lars=threshold_lars, **answers):
        self.lars = lars
        self.answers = answers
        self.calls = []

    def Lars(self, *args):
        self.calls.append(("Lars", args, {}))
        return self.lars(*args)

    def _answer(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        if name not in self.answers:
            raise AssertionError(f"{name} must not be called")
        return self.answers[name](*args, **kwargs)

    def r(self, *args, **kwargs):
        return self._answer("r", args, kwargs)

    def r_c(self, *args, **kwargs):
        return self._answer("r_c", args, kwargs)

    def r_l(self, *args, **kwargs):
        return self._answer("r_l", args, kwargs)

    def install(self, monkeypatch):
        monkeypatch.setattr(skarvel_recon, "Lars", self.Lars)
        monkeypatch.setattr(skarvel_recon, "recon_fault_diagnosis_r", self.r)
        monkeypatch.setattr(skarvel_recon, "recon_fault_diagnosis_r_c", self.r_c)
        monkeypatch.setattr(skarvel_recon, "recon_fault_diagnosis_r_l", self.r_l)
        return self

    def names(self):
        return [c[0] for c in self.calls]

    def lars_rows(self):
        return [c[1][1].copy() for c in self.calls if c[0] == "Lars"]


def scripted_lars(estimates):
    """Lars whose final estimate for the k-th call is estimates[k]."""
    it = iter(estimates)

    def lars(X, y, D, W, steps, limit, lock):
        est = np.asarray(next(it), dtype=float)
        return np.vstack([np.zeros_like(est), est]), None

    return lars


def pca(
    data,
    low_f=None,
    high_f=None,
    *,
    model=None,
    Test_type="T2",
    nfv=0,
    time_data=None,
    number_sample=5,
    expand=True,
    lock=None,
    limit=3.5,
):
    data_arr = np.asarray(data, dtype=float)
    n = data_arr.shape[1] if data_arr.ndim == 2 else 1
    low_f = [0.0] * n if low_f is None else low_f
    high_f = low_f if high_f is None else high_f
    if time_data is None:
        time_data = [[f"t{i}"] for i in range(len(data_arr))]
    return skarvel_recon.pca(
        model or axis_model(n),
        [] if lock is None else lock,
        data,
        number_sample,
        nfv,
        low_f,
        high_f,
        Test_type,
        limit,
        time_data,
        None,
        expand,
    )


def entry_names(excinfo):
    return [e.name for e in traceback.extract_tb(excinfo.value.__traceback__)]


# --------------------------------------------------------------------------
# Test rows


@pytest.mark.parametrize("N", [1, 999])
def test_up_to_999_rows_every_row_is_tested_once_in_stored_order(monkeypatch, N):
    recon = Recon().install(monkeypatch)
    data = np.arange(N * 2, dtype=float).reshape(N, 2) / 7.0
    state = random.getstate()
    record = pca(data, number_sample="not used", expand=True)
    assert record["time_stamp"] == [f"t{i}" for i in range(N)]
    assert record["test_data"] == np.around(data.T, 3).tolist()
    assert random.getstate() == state
    assert len(recon.lars_rows()) == N


def test_from_1000_rows_a_sample_without_replacement_in_draw_order(monkeypatch):
    Recon().install(monkeypatch)
    data = np.zeros((1000, 2))
    times = [[i] for i in range(1000)]
    random.seed(11)
    expected = random.sample(range(1000), 25)
    random.seed(11)
    record = pca(data, time_data=times, number_sample=25, expand=True)
    assert record["time_stamp"] == expected
    assert len(set(expected)) == 25 and expected != sorted(expected)


@pytest.mark.parametrize("expand", [False, 0, None, "", []])
def test_falsy_expand_draws_with_replacement(monkeypatch, expand):
    Recon().install(monkeypatch)
    data = np.arange(8, dtype=float).reshape(4, 2)
    np.random.seed(5)
    expected = np.random.choice(4, 12).tolist()
    np.random.seed(5)
    record = pca(data, time_data=[[i] for i in range(4)], number_sample=12, expand=expand)
    assert record["time_stamp"] == expected
    assert len(set(expected)) < 12  # rows repeat
    assert record["test_data"][1] == [2 * i + 1.0 for i in expected]


DRAWS = [2, -1, 0, -4, 3]


@pytest.mark.parametrize(
    "draws",
    [
        np.array(DRAWS),
        np.array(DRAWS, dtype=np.int32),
        np.array([[d, 9] for d in DRAWS])[:, 0],  # strided view
        np.array(DRAWS, dtype=">i8"),
        DRAWS,
    ],
    ids=["int64", "int32", "strided", "big-endian", "list"],
)
def test_drawn_indices_of_any_form_pick_rows_as_numpy_indexing_does(monkeypatch, draws):
    Recon().install(monkeypatch)
    monkeypatch.setattr(np.random, "choice", lambda n, size: draws)
    data = np.arange(8, dtype=float).reshape(4, 2)
    record = pca(data, time_data=[[i] for i in range(4)], number_sample=5, expand=False)
    assert record["time_stamp"] == [i % 4 for i in DRAWS]
    assert record["test_data"][0] == data[np.array(DRAWS), 0].tolist()


@pytest.mark.parametrize("bad", [4, -5])
@pytest.mark.parametrize("kind", [np.array, list])
def test_drawn_indices_out_of_range(monkeypatch, bad, kind):
    Recon().install(monkeypatch)
    monkeypatch.setattr(np.random, "choice", lambda n, size: kind([0, bad]))
    with pytest.raises(IndexError, match=f"index {bad} is out of bounds for axis 0 with size 4"):
        pca(np.zeros((4, 2)), number_sample=2, expand=False)


@pytest.mark.parametrize("expand", [1, "no", [0]])
def test_truthy_expand_uses_every_row(monkeypatch, expand):
    Recon().install(monkeypatch)
    record = pca(np.zeros((3, 2)), number_sample=1, expand=expand)
    assert record["time_stamp"] == ["t0", "t1", "t2"]


@pytest.mark.parametrize(
    "rows,expand,number_sample,error",
    [
        (1000, True, 1001, ValueError),
        (1000, True, -1, ValueError),
        (1000, True, 2.5, TypeError),
        (5, False, 2.5, TypeError),
        (5, False, -1, ValueError),
    ],
)
def test_number_sample_errors_come_from_the_host_draw(
    monkeypatch, rows, expand, number_sample, error
):
    recon = Recon().install(monkeypatch)
    with pytest.raises(error) as info:
        pca(np.zeros((rows, 2)), number_sample=number_sample, expand=expand)
    assert recon.calls == []
    assert "skarvel_recon.pca" in entry_names(info)


@pytest.mark.parametrize("expand", [True, False])
def test_no_rows_to_draw_from(monkeypatch, expand):
    recon = Recon().install(monkeypatch)
    state = np.random.get_state()[1].copy()
    with pytest.raises(ValueError) as info:
        pca(np.zeros((0, 3)), expand=expand)
    assert str(info.value) == "Data_origin holds no rows to draw from"
    assert (np.random.get_state()[1] == state).all()
    assert recon.calls == []


@pytest.mark.parametrize(
    "time_data,message",
    [
        ([["a"], ["b"]], "list index out of range"),
        ([["a"], [], ["c"]], "list index out of range"),
        ([("a",), (), ("c",)], "tuple index out of range"),
    ],
)
def test_time_data_with_too_few_rows_or_an_empty_row(monkeypatch, time_data, message):
    Recon().install(monkeypatch)
    with pytest.raises(IndexError, match=message):
        pca(np.zeros((3, 2)), time_data=time_data)


def test_no_test_rows_fails_the_closing_division(monkeypatch):
    recon = Recon().install(monkeypatch)
    with pytest.raises(ZeroDivisionError) as info:
        pca(np.zeros((4, 2)), number_sample=0, expand=False, nfv="never read")
    assert str(info.value) == "division by zero"
    assert recon.calls == []
    assert entry_names(info)[-1] == "skarvel_recon.pca"


def test_a_bad_limit_fails_before_the_first_row_even_without_rows(monkeypatch):
    Recon().install(monkeypatch)
    with pytest.raises(ValueError, match="could not convert string to float"):
        pca(np.zeros((4, 2)), number_sample=0, expand=False, limit="abc")


# --------------------------------------------------------------------------
# Faulty variables and offsets


def test_offsets_are_one_vectorised_draw_between_the_standardised_bounds(monkeypatch):
    recon = Recon(lars=scripted_lars([[0.0] * 4] * 6)).install(monkeypatch)
    data = np.arange(24, dtype=float).reshape(6, 4)
    # Variable 0 has a zero lower bound: never faulty whatever its upper bound.
    low, high = [0.0, 2.0, 0.0, 1.0], [5.0, 3.0, 0.0, 1.0]
    np.random.seed(3)
    U = np.random.random_sample((6, 2))
    np.random.seed(3)
    pca(data, low, high, model=axis_model(4, std=2.0), nfv=2)
    offsets = np.zeros((6, 4))
    offsets[:, 1] = 1.0 + (1.5 - 1.0) * U[:, 0]
    offsets[:, 3] = 0.5  # equal bounds: exactly a / std
    np.testing.assert_array_equal(recon.lars_rows(), data / 2.0 + offsets)


def test_one_amplitude_goes_to_every_faulty_column(monkeypatch):
    recon = Recon(lars=scripted_lars([[0.0] * 3] * 4)).install(monkeypatch)
    data = np.zeros((4, 3))
    pca(data, [1.0, 0.0, 10.0], [2.0, 0.0, 20.0], nfv=1)
    offsets = np.array(recon.lars_rows())
    assert (offsets[:, 0] == offsets[:, 2]).all()
    assert ((offsets[:, 0] >= 1.0) & (offsets[:, 0] < 2.0)).all()
    assert (offsets[:, 1] == 0).all()


def test_a_single_bound_applies_to_every_variable(monkeypatch):
    recon = Recon(lars=scripted_lars([[0.0] * 3] * 2)).install(monkeypatch)
    record = pca(np.zeros((2, 3)), [1.5], [1.5], model=axis_model(3, std=3.0), nfv=3)
    np.testing.assert_array_equal(recon.lars_rows(), np.full((2, 3), 0.5))
    assert record["fdr_variable"] == [0.0, 0.0, 0.0]  # faulty, never named


def test_no_faulty_variable_and_no_amplitude_leaves_rows_clean(monkeypatch):
    recon = Recon(lars=scripted_lars([[0.0] * 3] * 2)).install(monkeypatch)
    data = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    pca(data, [0.0, 0.0, 0.0], [9.0, 9.0, 9.0], nfv=0)
    np.testing.assert_array_equal(recon.lars_rows(), data)


@pytest.mark.parametrize(
    "low,nfv,error,message",
    [
        ([1.0, 1.0, 0.0], 3, IndexError, "index 2 is out of bounds for axis 0 with size 2"),
        ([0.0, 0.0, 0.0], 1, IndexError, "index 0 is out of bounds for axis 0 with size 0"),
        (
            [1.0, 1.0, 1.0],
            2,
            ValueError,
            "shape mismatch: value array of shape (2,) could not be broadcast to indexing result of shape (3,)",
        ),
        (
            [1.0, 1.0, 0.0],
            0,
            ValueError,
            "shape mismatch: value array of shape (0,) could not be broadcast to indexing result of shape (2,)",
        ),
        ([1.0, 1.0, 0.0], 1.0, TypeError, None),
        (
            [1.0, 1.0],
            1,
            ValueError,
            "operands could not be broadcast together with shapes (2,) (3,) ",
        ),
    ],
)
def test_amplitude_errors(monkeypatch, low, nfv, error, message):
    recon = Recon().install(monkeypatch)
    with pytest.raises(error) as info:
        pca(np.zeros((2, 3)), low, low, nfv=nfv)
    if message is not None:
        assert str(info.value) == message
    assert recon.calls == []
    assert entry_names(info)[-1] == "skarvel_recon.pca"


# --------------------------------------------------------------------------
# Statistic and fault estimation


@pytest.mark.parametrize(
    "test_type,statistic",
    [
        ("FAI", "FAI"),
        ("SPE", "SPE"),
        ("T2", "T2"),
        ("fai", "T2"),
        ("", "T2"),
        (None, "T2"),
        (3, "T2"),
    ],
)
def test_the_test_type_selects_the_triple_and_the_recorded_statistic(
    monkeypatch, test_type, statistic
):
    recon = Recon(lars=scripted_lars([[0.0] * 3] * 2)).install(monkeypatch)
    data = np.array([[2.0, 1.0, -1.0], [0.5, 0.0, 3.0]])
    model = axis_model(3, K=1, T2CUL_99=4.0, QCUL_99=2.0)
    record = pca(data, model=model, Test_type=test_type)
    X, _, D, W = recon.calls[0][1][:4]
    lam = 1.0 + 1e-5
    P = np.eye(3)[:, :1]
    II = np.array([lam * 4.0, 2.0, 2.0])
    if statistic == "FAI":
        np.testing.assert_allclose(X, np.diag(II**-0.5), rtol=1e-12)
        np.testing.assert_allclose(W, np.diag(1 / II), rtol=1e-12)
        expected = (data**2 / II).sum(axis=1)
    elif statistic == "SPE":
        np.testing.assert_allclose(D, np.eye(3) - P @ P.T)
        np.testing.assert_array_equal(W, np.eye(3))
        expected = (data[:, 1:] ** 2).sum(axis=1)
    else:
        assert X.shape == (1, 3) and D.shape == (3, 1) and W.shape == (1, 1)
        np.testing.assert_allclose(W, [[1 / lam]], rtol=1e-12)
        expected = []
    np.testing.assert_allclose(record["original_line"], expected, rtol=1e-12)
    assert all(type(v) is float for v in record["original_line"])


def test_the_statistic_is_that_of_the_row_without_its_fault(monkeypatch):
    Recon(lars=scripted_lars([[0.0] * 3] * 4)).install(monkeypatch)
    data = np.array([[2.0, 0.0, 0.0], [0.0, 1.0, 2.0]])
    # SPE of a row in the principal subspace is 0, whatever the fault.
    quiet = pca(data, Test_type="SPE")
    loud = pca(data, [0.0, 7.0, 8.0], [0.0, 9.0, 9.0], Test_type="SPE", nfv=2)
    assert quiet["original_line"] == loud["original_line"]
    assert quiet["original_line"][0] == 0.0
    assert quiet["original_line"][1] == pytest.approx(5.0, rel=1e-12)


def test_argument_forms_of_lars(monkeypatch):
    recon = Recon().install(monkeypatch)
    lock = [2]
    pca(np.ones((3, 3)), Test_type="FAI", lock=lock, limit="7")
    calls = [c[1] for c in recon.calls]
    assert len(calls) == 3
    first = calls[0]
    for args in calls:
        X, y, D, W, steps, limit, got_lock = args
        # The matrices are built once per call; each row gets a fresh array.
        assert X is first[0] and D is first[2] and W is first[3]
        assert steps == 50000 and type(steps) is int
        assert limit == 7.0 and type(limit) is float
        assert got_lock is lock
        for a in (X, y, D, W):
            assert type(a) is np.ndarray and a.dtype == np.float64 and a.flags.c_contiguous
        assert y.shape == (3,)
    assert len({id(args[1]) for args in calls}) == 3


@pytest.mark.parametrize(
    "result,error,message",
    [
        (
            lambda: (np.zeros(3), None),
            IndexError,
            "too many indices for array: array is 1-dimensional, but 2 were indexed",
        ),
        (
            lambda: (np.zeros((2, 3)), None, None),
            ValueError,
            "too many values to unpack (expected 2)",
        ),
        (
            lambda: (np.zeros((2, 3)),),
            ValueError,
            "not enough values to unpack (expected 2, got 1)",
        ),
        (lambda: 5, TypeError, "cannot unpack non-iterable int object"),
        (
            lambda: iter([np.zeros((2, 3))]),
            ValueError,
            "not enough values to unpack (expected 2, got 1)",
        ),
        (
            lambda: (np.zeros((2, 2)), None),
            IndexError,
            "index 2 is out of bounds for axis 0 with size 2",
        ),
        (lambda: ([[0.0, 0.0, 0.0]], None), TypeError, None),
        (
            lambda: (np.ones((2, 3), dtype=complex), None),
            TypeError,
            "the Lars path must hold real numbers, not complex ones",
        ),
    ],
)
def test_results_of_lars_that_do_not_have_its_form(monkeypatch, result, error, message):
    Recon(lars=lambda *a: result()).install(monkeypatch)
    with pytest.raises(error) as info:
        pca(np.zeros((2, 3)))
    if message is not None:
        assert str(info.value) == message
    assert entry_names(info)[-1] == "skarvel_recon.pca"


def test_an_error_inside_lars_passes_with_the_traceback_entry(monkeypatch):
    class Boom(Exception):
        pass

    def lars(*args):
        raise Boom("inside")

    Recon(lars=lars).install(monkeypatch)
    with pytest.raises(Boom) as info:
        pca(np.zeros((2, 3)))
    names = entry_names(info)
    assert names.index("skarvel_recon.pca") < names.index("lars")


def test_candidates_are_the_nonzero_absolute_estimates_nan_excluded(monkeypatch):
    answers = {"r_c": lambda *a, **k: ([], None)}
    recon = Recon(lars=scripted_lars([[-0.4, 0.0, 1.2, np.nan]]), **answers).install(monkeypatch)
    record = pca(np.zeros((1, 4)), Test_type="FAI")
    ((_, args, kwargs),) = [c for c in recon.calls if c[0] == "r_c"]
    pairs = args[3]
    assert pairs == [(0, 0.4), (2, 1.2)]
    assert all(type(i) is int and type(v) is float for i, v in pairs)
    assert kwargs == {"rbc": None}
    # beta[-1, :] * paraState[r]: the NaN outside the candidates stays NaN.
    hi, lo = record["max_recon"][0]
    assert (hi, lo) == (-0.4, -0.4)
    assert math.isnan(record["max_recon"][3][0])


# --------------------------------------------------------------------------
# Diagnosis outcomes


# Three variables (para_length 1), a fault of exactly 1 on variable 0, rows
# [4, 5, 0]: Lars names variables 0 and 1 (faulty values 5 and 5), so the
# determinant-tested routine runs.
OUTCOME_DATA = np.array([[4.0, 5.0, 0.0], [4.0, 5.0, 0.0]])
OUTCOME_LOW = [1.0, 0.0, 0.0]


def always(first, second):
    return lambda: lambda *a, **k: (first, second)


def plot_first_row():
    calls = []

    def answer(*args, **kwargs):
        calls.append(args)
        return (np.array([7.0, 8.0, 9.0]), "plot") if len(calls) == 1 else ([], None)

    return answer


@pytest.mark.parametrize(
    "make_answer,beta_rows,named,plots",
    [
        # A plain list: the estimate and candidates of Lars stand.
        (always([9.0], "anything"), [[5, 5, 0]] * 2, [[0, 1]] * 2, {}),
        (always([1, 2, 3], "plot"), [[5, 5, 0]] * 2, [[0, 1]] * 2, {}),
        # "plot": the row goes into the reconstruction, Lars's result stands.
        (plot_first_row, [[5, 5, 0]] * 2, [[0, 1]] * 2, {0: [7.0, 8.0, 9.0]}),
        # A new estimate and candidate set; positions outside the set become 0.
        (always(np.array([5.0, 5.0, 5.0]), [0]), [[5, 0, 0]] * 2, [[0]] * 2, {}),
        (
            always(np.array([[5.0], [0.0], [3.0]]), np.array([0, 2])),
            [[5, 0, 3]] * 2,
            [[0, 2]] * 2,
            {},
        ),
        (always(np.array([5.0, 5.0, 0.0]), ()), [[0, 0, 0]] * 2, [[]] * 2, {}),
        (always(np.array([1.0, 2.0, 3.0]), [0, 1, 2]), [[1, 2, 3]] * 2, [[0, 1, 2]] * 2, {}),
        # Forms read through numpy: a float32 estimate, a tuple of numpy ints.
        (
            always(np.array([1.0, 0.0, 3.0], dtype=np.float32), (np.int64(0), np.int64(2))),
            [[1, 0, 3]] * 2,
            [[0, 2]] * 2,
            {},
        ),
        # A negative position marks the last column but is no faulty variable.
        (always(np.array([0.0, 0.0, 2.0]), [-1]), [[0, 0, 2]] * 2, [[-1]] * 2, {}),
    ],
)
def test_outcomes_of_the_determinant_tested_diagnosis(
    monkeypatch, make_answer, beta_rows, named, plots
):
    recon = Recon(r_c=make_answer()).install(monkeypatch)
    record = pca(OUTCOME_DATA, OUTCOME_LOW, Test_type="FAI", nfv=1)
    assert recon.names() == ["Lars", "r_c"] * 2
    beta = np.array(beta_rows, dtype=float)
    recon_rows = OUTCOME_DATA + [1.0, 0.0, 0.0] - beta
    for r, row in plots.items():
        recon_rows[r] = row
    np.testing.assert_array_equal(record["error_data"], np.around((OUTCOME_DATA - recon_rows).T, 3))
    assert record["max_recon"] == [(float(c.max()), float(c.min())) for c in beta.T]
    hits = [0 in s for s in named]
    false_alarms = [len([x for x in s if x != 0]) for s in named]
    far = round(sum(f / (3 - 1 + 0.0001) for f in false_alarms) / 2, 3)
    assert record["fdr_variable"] == [sum(hits) / 2, 0, 0]
    assert record["far_variable"] == [far, 0, 0]


@pytest.mark.parametrize("test_type,matrix", [("FAI", "phi"), ("SPE", "spe")])
def test_few_candidates_go_to_the_short_routine_whose_set_is_final(monkeypatch, test_type, matrix):
    def r_l(y, M, index):
        return np.zeros((3, 1)), [2]

    recon = Recon(r_l=r_l).install(monkeypatch)
    data = np.array([[4.0, 0.0, 0.0], [0.0, 0.0, 0.0]])
    record = pca(
        data,
        [1.0, 0.0, 0.0],
        Test_type=test_type,
        nfv=1,
        model=axis_model(3, K=1, T2CUL_99=4.0, QCUL_99=2.0),
    )
    # Row 1 (faulty value 1) has no candidate and calls nothing.
    assert recon.names() == ["Lars", "r_l", "Lars"]
    y, M, index = recon.calls[1][1]
    assert index == [0] and type(index) is list and type(index[0]) is int
    assert y is recon.calls[0][1][1]
    II = np.array([(1 + 1e-5) * 4.0, 2.0, 2.0])
    expected = np.diag(1 / II) if matrix == "phi" else np.diag([0.0, 1.0, 1.0])
    np.testing.assert_allclose(M, expected, rtol=1e-12, atol=1e-15)
    # The returned set {2} is final: variable 0 is not detected, 2 is a false alarm.
    assert record["fdr_variable"] == [0.0, 0, 0]
    assert record["far_variable"] == [round(1 / 2.0001 / 2, 3), 0, 0]


@pytest.mark.parametrize(
    "entries,candidates,routine",
    [
        (6, 1, "r_l"),
        (6, 2, "r_c"),
        (7, 2, "r_l"),
        (7, 3, "r_c"),
        (11, 2, "r_l"),
        (11, 3, "r_c"),
        (12, 3, "r_l"),
        (12, 4, "r_c"),
    ],
)
def test_the_size_class_comes_from_the_number_of_amplitudes(
    monkeypatch, entries, candidates, routine
):
    estimate = [1.0] * candidates + [0.0] * (entries - candidates)
    recon = Recon(
        lars=scripted_lars([estimate]),
        r_c=lambda *a, **k: ([], None),
        r_l=lambda y, M, index: (np.zeros(entries), index),
    ).install(monkeypatch)
    pca(np.zeros((1, entries)), Test_type="FAI")
    assert recon.names() == ["Lars", routine]


def test_t2_calls_no_diagnosis_routine(monkeypatch):
    recon = Recon(lars=scripted_lars([[4.0, 0, 0], [4.0, 5.0, 6.0]])).install(monkeypatch)
    record = pca(np.zeros((2, 3)), Test_type="T2")
    assert recon.names() == ["Lars", "Lars"]
    assert record["max_recon"] == [(4.0, 4.0), (5.0, 0.0), (6.0, 0.0)]


@pytest.mark.parametrize("qcul,called", [(1e15, False), (5e14, True)])
def test_determinant_threshold(monkeypatch, qcul, called):
    # featVec = I, K = 1, λ'0 = 1 and T2CUL 1: Φ = diag(1, 1/QCUL) and its
    # determinant is exactly 1e-15 or 2e-15.
    lam0 = 1.0 - 1e-5
    assert lam0 + 1e-5 == 1.0
    model = axis_model(2, K=1, T2CUL_99=1.0, QCUL_99=qcul)
    model["featValue"] = [lam0, 1.0]
    recon = Recon(lars=scripted_lars([[1.0, 1.0]]), r_c=lambda *a, **k: ([], None)).install(
        monkeypatch
    )
    pca(np.zeros((1, 2)), model=model, Test_type="FAI")
    assert ("r_c" in recon.names()) is called


def test_spe_with_a_singular_matrix_skips_the_tested_routine_only(monkeypatch):
    lars = scripted_lars([[1.0, 1.0, 0.0], [1.0, 0.0, 0.0]])
    recon = Recon(lars=lars, r_l=lambda y, S, index: (np.zeros(3), index)).install(monkeypatch)
    pca(np.zeros((2, 3)), Test_type="SPE")  # K = 1 of orthonormal loadings: S is a projection
    assert recon.names() == ["Lars", "Lars", "r_l"]


def test_spe_with_a_regular_matrix_calls_the_tested_routine(monkeypatch):
    recon = Recon(lars=scripted_lars([[1.0, 1.0, 0.0]]), r=lambda *a: ([], None)).install(
        monkeypatch
    )
    model = axis_model(3, K=0)
    lock = [1]
    pca(np.zeros((1, 3)), Test_type="SPE", model=model, lock=lock, limit=2)
    ((_, args, kwargs),) = [c for c in recon.calls if c[0] == "r"]
    y, S, limit, pairs, got_model, flag, S2, got_lock, select_vec, rbc = args
    assert kwargs == {}
    assert y is recon.calls[0][1][1]
    np.testing.assert_array_equal(S, np.eye(3))
    assert S2 is S and got_model is model and got_lock is lock
    assert flag is True and rbc is None and limit == 2.0
    assert pairs == [(0, 1.0), (1, 1.0)]
    assert select_vec.shape == (3, 0)


@pytest.mark.parametrize(
    "answer,error,message",
    [
        (
            lambda *a, **k: (np.zeros(2), "plot"),
            ValueError,
            "could not broadcast input array from shape (2,) into shape (3,)",
        ),
        (
            lambda *a, **k: (np.zeros(3), [3]),
            IndexError,
            "index 3 is out of bounds for axis 1 with size 3",
        ),
        (
            lambda *a, **k: (np.zeros(3), [-4]),
            IndexError,
            "index -4 is out of bounds for axis 1 with size 3",
        ),
        (lambda *a, **k: (np.zeros(3), [1.5]), IndexError, None),
        (lambda *a, **k: (np.zeros(2), [0]), ValueError, None),
        (lambda *a, **k: (np.zeros(3),), IndexError, "tuple index out of range"),
        (lambda *a, **k: None, TypeError, None),
    ],
)
def test_diagnosis_results_that_do_not_fit(monkeypatch, answer, error, message):
    Recon(r_c=answer).install(monkeypatch)
    with pytest.raises(error) as info:
        pca(OUTCOME_DATA, OUTCOME_LOW, Test_type="FAI", nfv=1)
    if message is not None:
        assert str(info.value) == message
    assert entry_names(info)[-1] == "skarvel_recon.pca"


def test_a_new_estimate_into_a_read_only_path_fails_as_numpy_does(monkeypatch):
    def lars(*args):
        return np.broadcast_to(np.array([5.0, 5.0, 0.0]), (2, 3)), None

    Recon(lars=lars, r_c=lambda *a, **k: (np.zeros(3), [0])).install(monkeypatch)
    with pytest.raises(ValueError, match="read-only"):
        pca(OUTCOME_DATA, OUTCOME_LOW, Test_type="FAI", nfv=1)


def test_a_new_estimate_is_written_into_the_path_lars_returned(monkeypatch):
    path = np.array([[0.0, 0.0, 0.0], [5.0, 5.0, 0.0]])
    Recon(
        lars=lambda *a: (path, None), r_c=lambda *a, **k: (np.array([1.0, 2.0, 3.0]), [0, 1])
    ).install(monkeypatch)
    pca(OUTCOME_DATA[:1], OUTCOME_LOW, Test_type="FAI", nfv=1)
    np.testing.assert_array_equal(path, [[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]])


def test_estimate_paths_of_other_forms_go_through_numpy(monkeypatch):
    # A Fortran-ordered float32 path: read through numpy, same results.
    def lars(X, y, D, W, *rest):
        est = np.where(np.abs(y) > 3.0, y, 0.0)
        return np.asfortranarray(np.vstack([np.zeros_like(est), est]).astype(np.float32)), None

    Recon(lars=lars, r_c=lambda *a, **k: (np.array([5.0, 0.0, 0.0]), [0])).install(monkeypatch)
    odd = pca(OUTCOME_DATA, OUTCOME_LOW, Test_type="FAI", nfv=1)
    Recon(r_c=lambda *a, **k: (np.array([5.0, 0.0, 0.0]), [0])).install(monkeypatch)
    plain = pca(OUTCOME_DATA, OUTCOME_LOW, Test_type="FAI", nfv=1)
    assert odd == plain


# --------------------------------------------------------------------------
# Scoring and the record


@pytest.mark.parametrize(
    "n,findex,named,fdr,far",
    [
        # Three rows name {0, 3}, one names {3}: 3 · 1/4.0001 / 4 = 0.18749...
        (5, [3], [[0, 3]] * 3 + [[3]], [0, 0, 0, 1.0, 0], 0.187),
        (5, [3], [[3], [], [3], []], [0, 0, 0, 0.5, 0], 0.0),
        # Every variable faulty: no false alarm whatever is named.
        (3, [0, 1, 2], [[0, 1, 2], [1]], [0.5, 1.0, 0.5], 0.0),
        (9, [4], [[0, 1]] * 2, [0, 0, 0, 0, 0.0, 0, 0, 0, 0], round(2 / 8.0001, 3)),
    ],
)
def test_detection_and_false_alarm_rates(monkeypatch, n, findex, named, fdr, far):
    estimates = [[1.0 if i in s else 0.0 for i in range(n)] for s in named]
    Recon(lars=scripted_lars(estimates)).install(monkeypatch)
    low = [1e-9 if i in findex else 0.0 for i in range(n)]
    record = pca(np.zeros((len(named), n)), low, nfv=len(findex))
    assert record["fdr_variable"] == fdr
    assert record["far_variable"] == [far if i in findex else 0 for i in range(n)]
    assert all(type(v) is float for v in record["fdr_variable"] + record["far_variable"])


def test_record_keys_types_and_the_model_objects(monkeypatch):
    Recon().install(monkeypatch)
    model = axis_model(2)
    model["Train_X_mean"] = (0.0, 0.0)
    model["Train_X_std"] = np.array([1.0, 1.0])
    record = pca([[1.0, 2.0], [3.0, 2.5]], model=model, Test_type="FAI")
    assert list(record) == KEYS
    assert record["mean"] is model["Train_X_mean"]
    assert record["std"] is model["Train_X_std"]
    assert record["test_data"] == [[1.0, 3.0], [2.0, 2.5]]
    assert record["error_data"] == [[0.0, 0.0], [0.0, 0.0]]
    assert record["max_recon"] == [(0.0, 0.0), (0.0, 0.0)]
    assert all(type(p) is tuple for p in record["max_recon"])
    assert record["fdr_variable"] == [0, 0] and type(record["fdr_variable"][0]) is int


@pytest.mark.parametrize("rows", [5, 999])
def test_rounded_series_hold_every_value_whatever_repeats(monkeypatch, rows):
    # Few rows repeat their values across the series; 999 rows of 12 distinct
    # values hold more distinct values than any sharing of float objects keeps.
    Recon().install(monkeypatch)
    rng = np.random.default_rng(7)
    data = rng.normal(size=(rows, 12)) * 50.0
    data[:, 2] = 0.0
    data[:, 3] = -0.0
    record = pca(data.tolist(), model=axis_model(12), Test_type="T2")
    expected = np.around(data.T, 3)
    assert record["test_data"] == expected.tolist()
    assert all(type(v) is float for col in record["test_data"] for v in col)
    # The sign of zero survives next to equal positive zeros.
    assert not any(np.signbit(v) for v in record["test_data"][2])
    assert all(np.signbit(v) for v in record["test_data"][3])


EDGE_VALUES = [
    0.0005, 0.0015, 0.0025, -0.0005, -0.0004, -2.0625, 2.1875, 1e-320, -1e-320,
    2251799813685.2485, 4503599627370.4965, 4503599627370.5, 9007199254740.993,
    1e300, -1e300, 1e306, -1e306,
]  # fmt: skip


def test_rounding_of_edge_values_matches_numpy(monkeypatch):
    # Ties of every parity and sign, values that round to a signed zero, the
    # last magnitudes with a fractional part, and magnitudes whose scaling to
    # thousandths overflows.
    Recon().install(monkeypatch)
    data = np.array(EDGE_VALUES).reshape(-1, 1) * np.ones((1, 2))
    record = pca(data.tolist(), model=axis_model(2), Test_type="T2")
    with np.errstate(over="ignore"):
        expected = np.around(data.T, 3)
    got = np.array(record["test_data"])
    assert got.tolist() == expected.tolist()
    assert (np.signbit(got) == np.signbit(expected)).all()


def test_rounding_ties_to_even_and_unrounded_series(monkeypatch):
    # Lars takes the whole of variables 1 and 2 of row 0 for a fault; their
    # mean absolute errors over the two rows are the ties 2.1875 and 2.0625.
    lars = scripted_lars([[0.0, 4.375, 4.125], [0.0, 0.0, 0.0]])
    Recon(lars=lars, r_c=lambda *a, **k: ([], None)).install(monkeypatch)
    data = [[2.1875, 4.375, 4.125], [2.0625, 0.0, 0.0]]
    record = pca(data, Test_type="FAI", model=axis_model(3, T2CUL_99=3.0, QCUL_99=3.0))
    assert record["test_data"][0] == [2.188, 2.062]
    assert record["Reconstruction_precision"] == [0.0, 2.188, 2.062]
    assert record["error_data"][1] == [4.375, 0.0]  # not rounded away: 4.375 is exact
    assert record["max_recon"][1] == (4.375, 0.0)
    assert record["original_line"][0] == pytest.approx(
        2.1875**2 / (3 * (1 + 1e-5)) + (4.375**2 + 4.125**2) / 3, rel=1e-12
    )
    assert record["original_line"][0] != round(record["original_line"][0], 3)


def test_reconstruction_in_raw_units(monkeypatch):
    # mean 10, std 2: the estimate 1.5 (standardised) of a fault of 2 / 2 = 1
    # leaves a raw error of (1.5 - 1) * 2 = 1.
    Recon(lars=scripted_lars([[0.0, 1.5]] * 2)).install(monkeypatch)
    record = pca(
        [[10.0, 12.0], [11.0, 14.0]], [0.0, 2.0], model=axis_model(2, mean=10.0, std=2.0), nfv=1
    )
    assert record["error_data"] == [[0.0, 0.0], [1.0, 1.0]]
    assert record["Reconstruction_precision"] == [0.0, 1.0]
    assert record["fdr_variable"] == [0, 1.0]


@pytest.mark.parametrize(
    "time_data,expected",
    [
        (
            [["2024-01-01 00:00:00", "x"], ["2024-01-01 00:01:00", "y"]],
            ["2024-01-01 00:00:00", "2024-01-01 00:01:00"],
        ),
        ([(1, "a"), (2, "b")], [1, 2]),
        (np.array([[1.5, 9.0], [2.5, 9.0]]), [1.5, 2.5]),
        (
            np.array([["2024-01-01T00:00:00"], ["2024-01-02T00:00:00"]], dtype="datetime64[s]"),
            [datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 2)],
        ),
        ([np.array([7.0]), np.array([8.0])], [7.0, 8.0]),
        (np.array([["a", 1], ["b", 2]], dtype=object), ["a", "b"]),
    ],
)
def test_time_stamps_keep_their_kind(monkeypatch, time_data, expected):
    Recon().install(monkeypatch)
    record = pca(np.zeros((2, 2)), time_data=time_data)
    assert record["time_stamp"] == expected
    assert [type(v) for v in record["time_stamp"]] == [type(v) for v in expected]


def test_seeded_calls_reproduce_and_other_seeds_differ(monkeypatch):
    Recon(
        r_c=lambda *a, **k: (a[0] * 0.5, [0, 2]),
        r_l=lambda y, M, index: (np.where(np.abs(y) > 4, y, 0), index),
    ).install(monkeypatch)
    rng = np.random.default_rng(0)
    data = rng.normal(size=(1200, 4)) * 3
    times = [[i] for i in range(1200)]

    def run(seed, expand):
        random.seed(seed)
        np.random.seed(seed)
        return pca(
            data,
            [0.5, 0.0, 2.0, 0.0],
            [4.0, 0.0, 3.0, 0.0],
            nfv=2,
            time_data=times,
            number_sample=30,
            expand=expand,
            Test_type="FAI",
        )

    for expand in (True, False):
        assert run(1, expand) == run(1, expand)
        assert run(1, expand)["time_stamp"] != run(2, expand)["time_stamp"]
        assert run(1, expand)["error_data"] != run(2, expand)["error_data"]


def test_late_binding_of_the_recon_names_at_every_row(monkeypatch):
    seen = []

    def second(*args):
        seen.append("second")
        return threshold_lars(*args)

    def first(*args):
        seen.append("first")
        monkeypatch.setattr(skarvel_recon, "Lars", second)
        return threshold_lars(*args)

    monkeypatch.setattr(skarvel_recon, "Lars", first)
    pca(np.zeros((3, 2)))
    assert seen == ["first", "second", "second"]
