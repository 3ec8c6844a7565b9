// skarvel._recon_native: the recon routines (fault estimation by least angle
// regression, reconstruction-based diagnosis) over the C++ core, plus the
// capsule through which the engine recognises them and calls the core.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/recon.hpp"
#include "recon_native/api.hpp"
#include "recon_native/args.hpp"

namespace py = pybind11;
namespace rc = skarvel::core::recon;
using namespace skarvel::recon_native;

namespace {

// Per-thread buffers, sized on first use for n and reused by every later call.
// Only the core's work (with no Python code running) touches them: what the
// arguments convert to lives in each call's own locals, as converting one may
// run Python code that calls the routine again.
struct Buffers {
    rc::LarsWorkspace lars;
    // whole_path keeps its default of true here, because lars() below hands every breakpoint row
    // of the path to Python.
    rc::LarsResult lars_result;
    rc::Mat gram;
    // The X that `gram` was computed from: the engine passes the same X for
    // every row, and comparing it costs O(k·n) against O(k·n²) for XᵀX.
    std::vector<double> gram_of;
    // −1 marks `gram` as unusable. A row count k is never negative, so the first call on a thread
    // can't match and has to compute XᵀX.
    py::ssize_t gram_rows = -1;
    rc::DiagnosisWorkspace diagnosis;
    rc::DiagnosisResult diagnosis_result;
    rc::Vec estimate;
};

Buffers& buffers() {
    // One instance per thread, because the routines release the interpreter lock while they work:
    // two threads can be inside the core at once, and each must write to its own workspace and
    // result.
    thread_local Buffers b;
    return b;
}

using MapVec = Eigen::Map<const rc::Vec>;
// A C-ordered n×n numpy matrix read in column order is its transpose; the
// diagnosis uses the symmetric part only, which is the same for both.
using MapMat = Eigen::Map<const rc::Mat>;

// Converts the arguments into locals, reuses or rebuilds the thread's XᵀX, runs the core without
// the interpreter lock, then copies the path and entry order into new Python objects.
py::tuple lars(py::object X, py::object y, py::object D, py::object W, py::object max_iter, py::object limit,
               py::object lock) {
    // y comes first since its length fixes n, which the checks of X, D and lock depend on.
    const CArray ya = detached(row_vector(y, "y"));
    const py::ssize_t n = ya.size();
    const CArray xa = detached(matrix(X, "X", -1, n));
    // The column count of D gives the size W must have: D of 5×3 needs W of 3×3. Neither array is
    // kept beyond its checks, so unlike X and y they need no detached copy. A value that is not
    // finite in either one still raises.
    const CArray da = matrix(D, "D", n, -1);
    matrix(W, "W", da.shape(1), da.shape(1));
    // Integers beyond long long saturate, so a huge positive count acts as LLONG_MAX, while a huge
    // negative one becomes LLONG_MIN and is rejected on the next line.
    const long long iters = integer(max_iter, "max_iter");
    if (iters < 0) throw py::value_error("max_iter must not be negative, got " + std::to_string(iters));
    // An infinite limit is accepted and NaN is not. With +infinity J(y) ≤ limit holds at once, and
    // the path is the single zero row.
    const double lim = real_number(limit, "limit");
    std::vector<unsigned char> locked;
    lock_mask(lock, n, locked);
    Buffers& b = buffers();

    // Declared outside the block so that a failure becomes a Python exception only after the
    // interpreter lock is held again.
    rc::Status st;
    {
        py::gil_scoped_release nogil;
        const py::ssize_t k = xa.shape(0);
        const auto count = static_cast<std::size_t>(k * n);
        // The byte comparison can only err towards recomputing, as with 0.0 against −0.0. The row
        // count matters because a 2×6 and a 3×4 X both hold 12 values. The check on n matters for
        // k = 0, where the count is 0 for every n. Testing count first keeps memcmp away from the
        // possibly null data of empty arrays.
        const bool same =
            b.gram_rows == k && b.gram.rows() == n && b.gram_of.size() == count &&
            (count == 0 || std::memcmp(b.gram_of.data(), xa.data(), count * sizeof(double)) == 0);
        st = rc::Status::ok;
        if (!same) {
            // Invalidate before `gram` is overwritten. If the product overflows or the copy below
            // runs out of memory, gram_of may still describe the former X, and a later call with
            // that X would otherwise take the wrong matrix as a match.
            b.gram_rows = -1;
            st = rc::gram_row_major(xa.data(), k, n, b.gram);
            if (st == rc::Status::ok) {
                b.gram_of.assign(xa.data(), xa.data() + count);
                // Set last: only now do `gram` and `gram_of` belong together.
                b.gram_rows = k;
            }
        }
        if (st == rc::Status::ok)
            st = rc::lars(b.gram, MapVec(ya.data(), n), iters, lim, locked, b.lars, b.lars_result);
    }
    // Tested ahead of check_status() so that the message can name X as the cause.
    if (st == rc::Status::overflow) throw py::value_error("X holds values so large that XᵀX overflows");
    check_status(st);

    const rc::LarsResult& r = b.lars_result;
    py::array_t<double> path({static_cast<py::ssize_t>(r.rows), n});
    // `path` is stored row by row and may have spare rows at its end, so the used part is one
    // leading block: 3 rows of n = 4 are the first 12 doubles.
    std::memcpy(path.mutable_data(), r.path.data(), sizeof(double) * static_cast<std::size_t>(r.rows * n));
    py::list order;
    for (const int i : r.entry_order) order.append(i);
    return py::make_tuple(std::move(path), std::move(order));
}

py::tuple reconstruct_along(py::object y, py::object M, py::object index) {
    const CArray ya = detached(row_vector(y, "y"));
    const py::ssize_t n = ya.size();
    const CArray ma = detached(matrix(M, "M", n, n));
    std::vector<int> along;
    // Order and duplicates are kept for the returned list: [2, 0, 2] comes back as [2, 0, 2],
    // although variable 2 counts once in the estimate.
    index_list(index, n, along);
    Buffers& b = buffers();
    rc::Status st;
    {
        py::gil_scoped_release nogil;
        st = rc::reconstruct_along(MapMat(ma.data(), n, n), MapVec(ya.data(), n), along, b.diagnosis,
                                   b.estimate);
    }
    check_status(st);
    py::array_t<double> est({n, static_cast<py::ssize_t>(1)});
    std::memcpy(est.mutable_data(), b.estimate.data(), sizeof(double) * static_cast<std::size_t>(n));
    py::list set;
    for (const int i : along) set.append(i);
    return py::make_tuple(std::move(est), std::move(set));
}

// Shared body of both diagnosis entries. `m_name` is what the caller's signature calls the index
// matrix, so that error messages name the right argument; `S` is checked but takes no part in the
// result.
py::tuple diagnose(py::object y, py::object M, const char* m_name, py::object limit, py::object pairs,
                   py::object model, py::object exhaustive, py::object S, py::object lock,
                   py::object select_vec, py::object rbc) {
    const CArray ya = detached(row_vector(y, "y"));
    const py::ssize_t n = ya.size();
    const CArray ma = detached(matrix(M, m_name, n, n));
    const double lim = real_number(limit, "limit");
    std::vector<int> candidates;
    std::vector<double> magnitudes;
    candidate_pairs(pairs, n, candidates, magnitudes);
    const CArray mean = detached(model_vector(model, "Train_X_mean", n));
    const CArray sd = detached(model_vector(model, "Train_X_std", n));
    // Any object with a truth value is accepted. A negative result means its conversion raised,
    // and that exception is passed on.
    const int truth = PyObject_IsTrue(exhaustive.ptr());
    if (truth < 0) throw py::error_already_set();
    matrix(S, "S", n, n);
    std::vector<unsigned char> locked;
    lock_mask(lock, n, locked);
    matrix(select_vec, "selectVec", n, -1);
    // Optional: a default-constructed array_t is a real (empty) array, not "none".
    std::optional<CArray> rbc_a;
    if (!rbc.is_none()) rbc_a.emplace(row_vector(rbc, "rbc", n));

    // The problem holds only spans into the locals above, which must therefore outlive the core
    // call. subset_bound stays at its default.
    rc::DiagnosisProblem p;
    p.limit = lim;
    p.candidates = candidates;
    p.magnitudes = magnitudes;
    p.locked = locked;
    if (rbc_a) p.rbc = std::span<const double>(rbc_a->data(), static_cast<std::size_t>(n));
    p.exhaustive = truth != 0;
    // The span carries the array's real size, 1 or n; a single value is applied to all variables.
    p.mean = std::span<const double>(mean.data(), static_cast<std::size_t>(mean.size()));
    p.std_dev = std::span<const double>(sd.data(), static_cast<std::size_t>(sd.size()));
    Buffers& b = buffers();
    rc::Status st;
    {
        py::gil_scoped_release nogil;
        st = rc::diagnose(MapMat(ma.data(), n, n), MapVec(ya.data(), n), p, b.diagnosis, b.diagnosis_result);
    }
    check_status(st);

    const rc::DiagnosisResult& r = b.diagnosis_result;
    // Callers tell the outcomes apart by the second item: a string for "no fault" and "plot", an
    // index array when a subset was found.
    switch (r.outcome) {
        case rc::Outcome::no_change:
            return py::make_tuple(py::list(), "no fault");
        case rc::Outcome::plot: {
            py::array_t<double> row(n);
            std::memcpy(row.mutable_data(), r.raw_row.data(), sizeof(double) * static_cast<std::size_t>(n));
            return py::make_tuple(std::move(row), "plot");
        }
        case rc::Outcome::found:
            break;
    }
    py::array_t<double> est({n, static_cast<py::ssize_t>(1)});
    std::memcpy(est.mutable_data(), r.estimate.data(), sizeof(double) * static_cast<std::size_t>(n));
    py::array_t<std::int64_t> subset(static_cast<py::ssize_t>(r.subset.size()));
    auto* out = subset.mutable_data();
    // Copied one by one because the core's positions are int and the array holds int64.
    for (std::size_t k = 0; k < r.subset.size(); ++k) out[k] = r.subset[k];
    return py::make_tuple(std::move(est), std::move(subset));
}

constexpr const char* lars_doc =
    "Returns (path, entry_order).\n\n"
    "Sparse sensor-fault estimate by least angle regression (lasso variant) of X·y on the\n"
    "unit-normalised columns X·e_i of the unlocked variables. The path starts at f = 0 and\n"
    "stops at the first point where J(y - f) = |X(y - f)|² <= limit; without reaching it, after\n"
    "max_iter steps or at the least-squares solution. path: float64 array with one row per\n"
    "breakpoint (row 0 zeros, last row the estimate f). entry_order: the active variables at\n"
    "the end, in order of entry. D and W are checked for shape only.";

constexpr const char* r_l_doc =
    "Returns (estimate, index).\n\n"
    "Reconstruction along the candidate set Ξ: estimate = Ξ·f with f = (ΞᵀMΞ)⁺ΞᵀMy, an n×1\n"
    "float64 array; the candidate set is returned as a list of ints.";

constexpr const char* r_doc =
    "Reconstruction-based diagnosis over the candidate pairs (index, |estimate|) on the index\n"
    "J(z) = zᵀMz.\n\n"
    "J(y) <= limit: ([], 'no fault'). Otherwise the smallest subset of the unlocked candidates\n"
    "whose reconstruction brings J to the limit or below (lowest J among subsets of one size;\n"
    "exhaustive while `exhaustive` holds and a size has fewer than 5000 subsets, then greedy by\n"
    "the largest reconstruction-based contribution), candidates ordered by rbc when given,\n"
    "else by |estimate|: (Ξ·f as an n×1 array, Ξ as an ascending int64 array). If even every\n"
    "candidate does not reach the limit: (the row reconstructed along all of them in raw units,\n"
    "(y - Ξ·f)·Train_X_std + Train_X_mean, 'plot').";

}  // namespace

PYBIND11_MODULE(_recon_native, m) {
    m.doc() = "Native fault estimation and reconstruction-based diagnosis.";
    m.def("Lars", &lars, lars_doc, py::arg("X"), py::arg("y"), py::arg("D"), py::arg("W"),
          py::arg("max_iter"), py::arg("limit"), py::arg("lock"));
    m.def(
        "recon_fault_diagnosis_r",
        [](py::object y, py::object S, py::object limit, py::object pairs, py::object model,
           py::object exhaustive, py::object S2, py::object lock, py::object selectVec, py::object rbc) {
            // In this entry `S` is the index matrix and `S2` the argument that is only checked; in
            // the entry below `Phi` is the index matrix and `S` is only checked.
            return diagnose(y, S, "S", limit, pairs, model, exhaustive, S2, lock, selectVec, rbc);
        },
        r_doc, py::arg("y"), py::arg("S"), py::arg("limit"), py::arg("pairs"), py::arg("model"),
        py::arg("exhaustive"), py::arg("S2"), py::arg("lock"), py::arg("selectVec"),
        py::arg("rbc") = py::none());
    m.def(
        "recon_fault_diagnosis_r_c",
        [](py::object y, py::object Phi, py::object limit, py::object pairs, py::object model,
           py::object exhaustive, py::object S, py::object lock, py::object selectVec, py::object rbc) {
            return diagnose(y, Phi, "Phi", limit, pairs, model, exhaustive, S, lock, selectVec, rbc);
        },
        r_doc, py::arg("y"), py::arg("Phi"), py::arg("limit"), py::arg("pairs"), py::arg("model"),
        py::arg("exhaustive"), py::arg("S"), py::arg("lock"), py::arg("selectVec"),
        py::arg("rbc") = py::none());
    m.def("recon_fault_diagnosis_r_l", &reconstruct_along, r_l_doc, py::arg("y"), py::arg("M"),
          py::arg("index"));
    // diagnose() leaves the bound at this same constant, so the attribute shows the value in
    // effect.
    m.attr("SUBSET_BOUND") = rc::default_subset_bound;
    m.attr("MAX_VARIABLES") = max_variables;

    // Strong references: the capsule's pointers stay valid (and unique) even if
    // the module attributes are rebound or deleted.
    static ReconNativeApi api{};
    // Filled after the m.def() calls, since the function objects are read back from the module's
    // attributes. The struct is static because the capsule stores its address, not a copy.
    api.version = rc::api_version;
    // release() gives up the handle without dropping its reference, which is what keeps the object
    // alive for good.
    api.lars = py::object(m.attr("Lars")).release().ptr();
    api.recon_r = py::object(m.attr("recon_fault_diagnosis_r")).release().ptr();
    api.recon_r_c = py::object(m.attr("recon_fault_diagnosis_r_c")).release().ptr();
    api.recon_r_l = py::object(m.attr("recon_fault_diagnosis_r_l")).release().ptr();
    // PyCapsule_Import compares this name with the one it is asked for, so both sides must use the
    // shared constant.
    m.attr("_api") = py::capsule(&api, recon_native_capsule_name);
}
