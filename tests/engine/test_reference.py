"""The numpy reference engine of tests/support checked on hand-worked cases.

It serves as the oracle for the native engine, so its own results are checked
here against values worked out by hand, not against the native module.
"""

import random

import numpy as np
import pytest

from tests.support import reference_pca
from tests.support.models import axis_model
from tests.support.names import RECORD_KEYS


class Recon:
    """Recon routines that record their calls.

    Lars names every variable whose faulty value exceeds 3 in magnitude, with the
    value itself as the estimate. The diagnosis routines answer with what a test
    puts in ``answers``; a routine without an answer must not be called.
    """

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers

    def Lars(self, X, y, D, W, steps, limit, lock):
        self.calls.append(("Lars", (X, y.copy(), D, W, steps, limit, lock), {}))
        est = np.where(np.abs(y) > 3.0, y, 0.0)
        return np.vstack([np.zeros_like(est), est]), None

    def _answer(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        if name not in self.answers:
            raise AssertionError(f"{name} must not be called")
        return self.answers[name](*args, **kwargs)

    def r(self, *args, **kwargs):
        return self._answer("recon_fault_diagnosis_r", args, kwargs)

    def r_c(self, *args, **kwargs):
        return self._answer("recon_fault_diagnosis_r_c", args, kwargs)

    def r_l(self, *args, **kwargs):
        return self._answer("recon_fault_diagnosis_r_l", args, kwargs)

    def ns(self):
        return {
            "np": np,
            "random": random,
            "Lars": self.Lars,
            "recon_fault_diagnosis_r": self.r,
            "recon_fault_diagnosis_r_c": self.r_c,
            "recon_fault_diagnosis_r_l": self.r_l,
        }

    def names(self):
        return [c[0] for c in self.calls]


def run(
    data,
    low_f,
    high_f,
    *,
    model=None,
    Test_type="T2",
    nfv=1,
    recon=None,
    time_data=None,
    number_sample=5,
    expand=True,
    lock=None,
    limit=3.5,
):
    data = np.asarray(data, dtype=float)
    model = model or axis_model(data.shape[1], K=2)
    recon = recon or Recon()
    if time_data is None:
        time_data = [[f"t{i}"] for i in range(len(data))]
    record = reference_pca.pca(
        model,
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
        ns=recon.ns(),
    )
    return record, recon


def test_false_alarm_fraction_keeps_the_small_offset_in_the_divisor():
    # n = 5, fault on variable 3; rows 0-2 also name fault-free variable 0.
    # Each such row scores 1 / (5 - 1 + 0.0001); without the 0.0001 the mean
    # would be 3/16 = 0.1875 and round to 0.188.
    data = [[4.0, 0, 0, 0, 0]] * 3 + [[0.0] * 5]
    amp = [0, 0, 0, 5.0, 0]
    record, recon = run(data, amp, amp)

    far = np.around(3 * (1 / 4.0001) / 4, 3)
    assert far == 0.187
    assert list(record) == RECORD_KEYS
    assert record["fdr_variable"] == [0.0, 0.0, 0.0, 1.0, 0.0]
    assert all(type(x) is float for x in record["fdr_variable"])
    assert record["far_variable"] == [0.0, 0.0, 0.0, far, 0.0]
    # The estimate removes the fault on 3 exactly and wrongly "repairs" variable 0.
    assert record["Reconstruction_precision"] == [3.0, 0.0, 0.0, 0.0, 0.0]
    assert record["error_data"][0] == [4.0, 4.0, 4.0, 0.0]
    assert record["max_recon"] == [(4.0, 0.0), (0.0, 0.0), (0.0, 0.0), (5.0, 5.0), (0.0, 0.0)]
    # A T² test records no statistic and calls no diagnosis routine.
    assert record["original_line"] == []
    assert recon.names() == ["Lars"] * 4


def test_recon_argument_forms():
    # One candidate (variable 1) is within para_length 1: the short routine runs.
    lock = [2]
    recon = Recon(recon_fault_diagnosis_r_l=lambda y, S, index: (np.zeros((5, 1)), [1]))
    run(
        [[1.0, 0, 0, 0, 0]] * 2,
        [0, 4.0, 0, 0, 0],
        [0, 4.0, 0, 0, 0],
        Test_type="SPE",
        lock=lock,
        limit=7,
        recon=recon,
    )

    assert recon.names() == ["Lars", "recon_fault_diagnosis_r_l"] * 2
    P = np.eye(5)[:, :2]
    C = np.eye(5) - P @ P.T
    for name, args, _ in recon.calls:
        if name == "Lars":
            X, y, D, W, steps, limit, got_lock = args
            assert steps == 50000 and type(steps) is int
            assert limit == 7.0 and type(limit) is float
            assert got_lock is lock
            np.testing.assert_array_equal(X, C.T)
            np.testing.assert_array_equal(D, C)
            np.testing.assert_array_equal(W, np.eye(5))
            arrays = (X, y, D, W)
        else:
            y, S, index = args
            assert index == [1] and type(index) is list
            np.testing.assert_array_equal(S, C @ C.T)
            arrays = (y, S)
        np.testing.assert_array_equal(y, [1.0, 4.0, 0, 0, 0])
        assert y.shape == (5,)
        for a in arrays:
            assert a.dtype == np.float64 and a.flags.c_contiguous


def test_rounding_ties_go_to_even_and_zeros_stay_integers():
    # No variable is faulty. Lars takes 4.375 and 4.125 of row 0 for a fault, so
    # their reconstruction errors are those values and their means over the two
    # rows are the ties 2.1875 and 2.0625.
    data = [[2.1875, 4.375, 4.125, 0, 0], [2.0625, 0, 0, 0, 0]]
    record, _ = run(data, [0] * 5, [0] * 5, Test_type="SPE", nfv=0)

    assert record["fdr_variable"] == [0] * 5
    assert record["far_variable"] == [0] * 5
    assert all(type(x) is int for x in record["fdr_variable"] + record["far_variable"])
    assert record["test_data"][0] == [2.188, 2.062]
    assert record["Reconstruction_precision"] == [0.0, 2.188, 2.062, 0.0, 0.0]
    assert record["error_data"][1] == [4.375, 0.0]
    # SPE of the clean rows, unrounded: squares of the entries past K = 2.
    assert record["original_line"] == [4.125**2, 0.0]
    assert all(type(x) is float for x in record["original_line"])


def test_999_rows_with_expand_are_all_tested_in_stored_order():
    N = 999
    data = np.zeros((N, 3))
    data[:, 0] = np.arange(N)
    random.seed(5)
    np.random.seed(5)
    before = random.getstate(), np.random.get_state()
    record, _ = run(
        data,
        [0] * 3,
        [0] * 3,
        nfv=0,
        number_sample=5,
        time_data=[[f"t{i}", "other"] for i in range(N)],
    )

    assert record["test_data"][0] == list(range(N))
    assert record["time_stamp"] == [f"t{i}" for i in range(N)]
    after = random.getstate(), np.random.get_state()
    assert after[0] == before[0]
    assert all(np.array_equal(a, b) for a, b in zip(after[1], before[1]))


@pytest.mark.parametrize("expand, N, k", [(True, 1000, 7), (False, 50, 80)])
def test_drawn_rows_follow_the_host_generators(expand, N, k):
    data = np.zeros((N, 3))
    data[:, 0] = np.arange(N)
    time_data = np.array([[f"t{i}", "x"] for i in range(N)])

    random.seed(11)
    np.random.seed(11)
    expected = random.sample(range(N), k) if expand else np.random.choice(N, k).tolist()

    random.seed(11)
    np.random.seed(11)
    record, recon = run(
        data, [0] * 3, [0] * 3, nfv=0, number_sample=k, expand=expand, time_data=time_data
    )

    assert record["test_data"][0] == expected
    assert record["time_stamp"] == [f"t{i}" for i in expected]
    assert all(type(t) is str for t in record["time_stamp"])
    assert len(recon.calls) == k


def test_amplitudes_one_draw_after_the_rows_first_bounds_for_every_faulty_column():
    # Faulty variables 1 and 3 (raw bounds /std 2 -> [1, 3] and [4, 5]); one
    # amplitude per row, drawn from variable 1's bounds, goes to both columns.
    N, k = 20, 6
    rng = np.random.default_rng(0)
    data = rng.normal(size=(N, 5))
    random.seed(3)
    np.random.seed(3)
    rows = np.random.choice(N, k)
    U = np.random.random_sample((k, 1))

    np.random.seed(3)
    _, recon = run(
        data,
        [0, 2.0, 0, 8.0, 0],
        [0, 6.0, 0, 10.0, 0],
        number_sample=k,
        expand=False,
        model=axis_model(5, K=2, std=2.0),
    )

    ys = np.array([args[1] for name, args, _ in recon.calls if name == "Lars"])
    expected = data[rows] / 2.0
    expected[:, [1, 3]] += 1.0 + (3.0 - 1.0) * U
    np.testing.assert_allclose(ys, expected, rtol=0, atol=1e-12)


def test_combined_index_statistic_of_clean_row():
    # Axis-aligned model: FAI = sum_{i<K} y_i^2 / ((1+1e-5) T2CUL) + sum_{i>=K} y_i^2 / QCUL.
    y = [1.0, 2.0, 3.0, 0.5, 0.0]
    record, _ = run([y], [0] * 5, [0] * 5, Test_type="FAI", nfv=0)
    t2, q = 10.0, 5.0
    expected = (1 + 4) / ((1 + 1e-5) * t2) + (9 + 0.25) / q
    assert record["original_line"] == [pytest.approx(expected, rel=1e-14)]


ESTIMATE = np.array([0.0, 0.0, 0.0, 3.5, 0.0])


@pytest.mark.parametrize(
    "answer, fdr3, far, error_row",
    [
        # A plain list: Lars's candidates {0, 3} and estimate [5, 0, 0, 5, 0] stand.
        (([], "anything"), 1.0, 1 / 4.0001, [5.0, 0, 0, 2.0, 0]),
        # "plot": the candidates stand, the returned raw row replaces the reconstruction.
        ((np.array([9.0, 8, 7, 6, 5]), "plot"), 1.0, 1 / 4.0001, [5.0 - 9, -8, -7, 2.0 - 6, -5]),
        # A new estimate (as a column) and candidate set {3}.
        ((ESTIMATE.reshape(5, 1), [3]), 1.0, 0.0, [0.0, 0, 0, 2.0 - (5.0 - 3.5), 0]),
        # A new candidate set without the faulty variable: its estimate is masked out.
        ((ESTIMATE, np.array([1])), 0.0, 1 / 4.0001, [0.0, 0, 0, 2.0 - 5.0, 0]),
    ],
)
def test_diagnosis_outcomes_with_many_candidates(answer, fdr3, far, error_row):
    # Row [5, 0, 0, 2, 0] with a fault of 3 on variable 3: Lars names 0 and 3,
    # more than para_length 1, so the combined-index routine decides.
    recon = Recon(recon_fault_diagnosis_r_c=lambda *a, **k: answer)
    record, recon = run(
        [[5.0, 0, 0, 2.0, 0]], [0, 0, 0, 3.0, 0], [0, 0, 0, 3.0, 0], Test_type="FAI", recon=recon
    )

    assert recon.names() == ["Lars", "recon_fault_diagnosis_r_c"]
    _, args, kwargs = recon.calls[1]
    assert kwargs == {"rbc": None}
    assert args[3] == [(0, 5.0), (3, 5.0)]
    assert [type(x) for pair in args[3] for x in pair] == [int, float, int, float]
    assert args[5] is True
    assert record["fdr_variable"][3] == fdr3
    assert record["far_variable"][3] == np.around(far, 3)
    assert record["error_data"] == [[v] for v in error_row]


def test_singular_spe_matrix_skips_the_long_diagnosis():
    # K >= 1 makes S a projection, det(S) = 0: two candidates keep Lars's result.
    record, recon = run([[5.0, 0, 0, 0, 0]], [0, 0, 0, 4.0, 0], [0, 0, 0, 4.0, 0], Test_type="SPE")
    assert recon.names() == ["Lars"]
    assert record["fdr_variable"][3] == 1.0


@pytest.mark.parametrize(
    "change, error, text",
    [
        ({"data": np.zeros((0, 5))}, ValueError, "Data_origin holds no rows to draw from"),
        ({"nfv": 2}, IndexError, "index 1 is out of bounds for axis 0 with size 1"),
        (
            {"nfv": 2, "low": [0, 1.0, 1.0, 1.0, 0]},
            ValueError,
            "shape mismatch: value array of shape (2,) could not be broadcast to indexing result of shape (3,)",
        ),
        ({"number_sample": 0, "expand": False}, ZeroDivisionError, "division by zero"),
        ({"model": {"K": "2"}}, TypeError, None),
        ({"model": {"QCUL_99": 0.0}}, np.linalg.LinAlgError, "Singular matrix"),
        ({"model": {"T2CUL_99": -1.0}}, np.linalg.LinAlgError, "Matrix is not positive definite"),
        ({"low": [1.0, 2.0]}, ValueError, None),
    ],
)
def test_failures(change, error, text):
    model = axis_model(5, K=2)
    model.update(change.get("model", {}))
    data = change.get("data", np.ones((3, 5)))
    low = change.get("low", [0, 0, 0, 1.0, 0])
    np.random.seed(0)
    state = np.random.get_state()
    with pytest.raises(error) as info:
        run(
            data,
            low,
            low,
            model=model,
            nfv=change.get("nfv", 1),
            number_sample=change.get("number_sample", 5),
            expand=change.get("expand", True),
        )
    if text is not None:
        assert str(info.value) == text
    if "data" in change:  # nothing drawn before the empty data is found
        assert all(np.array_equal(a, b) for a, b in zip(np.random.get_state(), state))


def test_default_namespace_is_looked_up_at_call_time(monkeypatch):
    recon = Recon()
    monkeypatch.setitem(reference_pca.NS, "Lars", recon.Lars)
    data = np.zeros((2, 3))
    reference_pca.pca(
        axis_model(3, K=2), [], data, 5, 0, [0] * 3, [0] * 3, "T2", 1.0, [[1], [2]], None
    )
    assert recon.names() == ["Lars", "Lars"]
    monkeypatch.delitem(reference_pca.NS, "Lars")
    with pytest.raises(NameError, match="name 'Lars' is not defined"):
        reference_pca.pca(
            axis_model(3, K=2), [], data, 5, 0, [0] * 3, [0] * 3, "T2", 1.0, [[1], [2]], None
        )
