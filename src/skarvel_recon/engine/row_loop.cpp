// The row loop with the recon routines called through Python: per row one
// fresh faulty-row array goes out, everything else the routines receive is
// built once per call, and what comes back is read through the buffer
// protocol where it has the usual form and through numpy otherwise, so that
// the host's own errors surface for anything unusual.
#include "skarvel_recon/engine/state.hpp"
#include "skarvel_recon/engine/threads.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

namespace skarvel::engine {

using namespace pyapi;

namespace {

py::array_t<double> to_numpy(const Eigen::Ref<const core::Mat>& m) {
    py::array_t<double> a = new_matrix(m.rows(), m.cols());
    double* out = a.mutable_data();
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        for (Eigen::Index j = 0; j < m.cols(); ++j) out[i * m.cols() + j] = m(i, j);
    }
    return a;
}

// Keys and constants used for every row.
struct Constants {
    py::object last_row = tuple_of({integer(-1), slice_all()});  // numpy's beta[-1, :]
    py::object zero = integer(0);
    py::object one = integer(1);
    py::object fifty_k = integer(50000);  // Lars' iteration budget
};

// The fault estimate of one row: the Lars path `beta` and a copy of its last
// row.
class Estimate {
  public:
    Estimate(CallState& s, const Constants& c) : s_(s), c_(c) {}

    void reset(py::object beta) {
        beta_ = std::move(beta);
        read();
    }
    const std::vector<double>& row() const noexcept { return row_; }

    // beta[-1, :] = np.transpose(first)
    void assign(py::handle first) {
        if (fast_ && assign_fast(first.ptr())) return;
        const py::object t = call(attr(s_.np, names.transpose), {first});
        set_item(beta_, c_.last_row, t);
        read();
    }

  private:
    void read() {
        fast_ = read_fast();
        if (fast_) return;
        const py::object last = item(beta_, c_.last_row);
        // A fault estimate is real: complex values would otherwise lose their
        // imaginary part in the conversion (with a mere warning).
        if (truth(call(attr(s_.np, names.iscomplexobj), {last}))) {
            raise(PyExc_TypeError, "the Lars path must hold real numbers, not complex ones");
        }
        Doubles d = as_doubles(s_.np, last);
        if (d.ndim() != 1) {
            raise(PyExc_ValueError,
                  "the last row of the Lars path must be a flat row of %zd values, got %d dimension(s)",
                  static_cast<Py_ssize_t>(s_.n), d.ndim());
        }
        row_ = std::move(d.values);
    }

    // The last row of a float64 numpy matrix, read in place.
    bool read_fast() {
        if (!is_exact_ndarray(beta_.ptr())) return false;
        F64View v;
        if (!v.acquire(beta_.ptr()) || v.ndim() != 2 || v.shape(0) == 0) return false;
        const Py_ssize_t last = v.shape(0) - 1;
        row_.resize(static_cast<std::size_t>(v.shape(1)));
        if (v.c_contiguous()) {
            std::memcpy(row_.data(), v.data() + last * v.shape(1), row_.size() * sizeof(double));
        } else {
            for (Py_ssize_t j = 0; j < v.shape(1); ++j) row_[static_cast<std::size_t>(j)] = v.at(last, j);
        }
        return true;
    }

    // A float64 array of the row's length (flat or a column) written straight
    // into a writable float64 beta.
    bool assign_fast(PyObject* first) {
        if (!is_exact_ndarray(first)) return false;
        F64View src;
        if (!src.acquire(first)) return false;
        const auto b = static_cast<Py_ssize_t>(row_.size());
        const bool flat = src.ndim() == 1 && src.shape(0) == b;
        const bool column = src.ndim() == 2 && src.shape(0) == b && src.shape(1) == 1;
        if (!flat && !column) return false;
        F64View dst;
        if (!dst.acquire(beta_.ptr(), true) || dst.ndim() != 2 || dst.shape(0) == 0 || dst.shape(1) != b) {
            return false;
        }
        // Through the row copy first: the source may share memory with beta.
        for (Py_ssize_t j = 0; j < b; ++j)
            row_[static_cast<std::size_t>(j)] = flat ? src.at(j) : src.at(j, 0);
        const Py_ssize_t last = dst.shape(0) - 1;
        for (Py_ssize_t j = 0; j < b; ++j) dst.set(last, j, row_[static_cast<std::size_t>(j)]);
        return true;
    }

    CallState& s_;
    const Constants& c_;
    py::object beta_;
    std::vector<double> row_;
    bool fast_ = false;
};

class RowLoop {
  public:
    explicit RowLoop(CallState& s) : s_(s), est_(s, c_) {}

    void run(Py_ssize_t first) {
        hand_out_matrices();
        mask_.resize(static_cast<std::size_t>(s_.cols));
        for (Py_ssize_t r = first; r < s_.rows; ++r) {
            // Routines defined in C never look for signals themselves: Ctrl-C
            // surfaces here, between two rows.
            check(PyErr_CheckSignals());
            row(r);
        }
    }

  private:
    // The statistic's triple for Lars and, for SPE and FAI, the diagnosis
    // matrices, as numpy arrays built once per call.
    void hand_out_matrices() {
        const core::Monitoring& mon = s_.mon();
        switch (s_.statistic) {
            case Statistic::fai:
                x_ = to_numpy(mon.x_fai), d_ = to_numpy(mon.d_fai), w_ = to_numpy(mon.diag_fai);
                break;
            case Statistic::spe:
                x_ = to_numpy(mon.x_spe), d_ = to_numpy(mon.c), w_ = to_numpy(mon.diag_spe);
                break;
            case Statistic::t2:
                x_ = to_numpy(mon.x_t2), d_ = to_numpy(mon.d_t2), w_ = to_numpy(mon.diag_t2);
                break;
        }
        if (s_.statistic != Statistic::t2) {
            spe_matrix_ = to_numpy(mon.s);
            phi_ = to_numpy(mon.phi);
            select_vec_ = to_numpy(mon.select_vec);
        }
    }

    void row(Py_ssize_t r) {
        const py::array_t<double> y_f = faulty_row(r);
        estimate(y_f);
        const auto candidates = static_cast<long long>(index_.size());
        fast_ = true;
        index_obj_ = py::object();
        switch (route(s_, candidates)) {
            case Route::diagnose_spe:
                diagnose(r, run_diagnosis(y_f, names.recon_r, spe_matrix_, nullptr));
                break;
            case Route::diagnose_fai:
                diagnose(r, run_diagnosis(y_f, names.recon_r_c, phi_, names.kw_rbc));
                break;
            case Route::reconstruct:
                reconstruct(y_f);
                break;
            case Route::keep_estimate:
                break;
        }
        commit(r);
    }

    // The row with its fault offsets, as a fresh array for the routines.
    py::array_t<double> faulty_row(Py_ssize_t r) {
        py::array_t<double> y_f = new_vector(s_.cols);
        double* yp = y_f.mutable_data();
        for (Py_ssize_t j = 0; j < s_.cols; ++j) yp[j] = s_.data(r, j) + s_.fault_noise(r, j);
        return y_f;
    }

    // Lars' estimate and its candidates: the variables with a non-zero
    // estimate among the first n.
    void estimate(const py::array_t<double>& y_f) {
        const py::object res =
            call(lookup(names.Lars), {x_, y_f, d_, w_, c_.fifty_k, s_.limit_line, s_.arg(p_lock)});
        est_.reset(unpack2(res).first);
        const Eigen::Index n = s_.n;
        const auto b = static_cast<Py_ssize_t>(est_.row().size());
        if (b < n) raise(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", b, b);
        beta_end_.assign(est_.row().begin(), est_.row().begin() + n);
        index_.clear();
        for (Eigen::Index i = 0; i < n; ++i) {
            beta_end_[static_cast<std::size_t>(i)] = std::fabs(beta_end_[static_cast<std::size_t>(i)]);
            if (beta_end_[static_cast<std::size_t>(i)] > 0.0) index_.push_back(i);
        }
    }

    // A diagnosis routine on the candidate pairs, with `rbc` as a keyword
    // where `kwnames` says so.
    py::object run_diagnosis(const py::array_t<double>& y_f, PyObject* name,
                             const py::array_t<double>& matrix, PyObject* kwnames) {
        const py::object pairs = make_pairs();
        const py::object fn = lookup(name);
        return call_kw(fn,
                       {y_f, matrix, s_.limit_line, pairs, s_.arg(p_model), Py_True, spe_matrix_,
                        s_.arg(p_lock), select_vec_, Py_None},
                       kwnames);
    }

    // What a diagnosis routine returned: a list keeps Lars' estimate, "plot"
    // hands the row back for plotting, anything else is a new estimate and
    // candidate set.
    void diagnose(Py_ssize_t r, const py::object& out) {
        const py::object first = item(out, c_.zero);
        const py::object second = item(out, c_.one);
        if (PyList_Check(first.ptr())) return;
        if (PyUnicode_Check(second.ptr()) && PyUnicode_CompareWithASCIIString(second.ptr(), "plot") == 0) {
            s_.plots.push_back({r, first, 0});
            return;
        }
        est_.assign(first);
        take_candidates(second);
    }

    // The reconstruction along the few candidates.
    void reconstruct(const py::array_t<double>& y_f) {
        const py::object fn = lookup(names.recon_r_l);
        const py::object idx = int_list(index_.data(), static_cast<Py_ssize_t>(index_.size()));
        const py::handle matrix = s_.statistic == Statistic::spe ? spe_matrix_ : phi_;
        const py::object out = call(fn, {y_f, matrix, idx});
        est_.assign(item(out, c_.zero));
        take_candidates(item(out, c_.one));
    }

    void take_candidates(const py::object& given) {
        fast_ = int_values(given.ptr(), index_);
        if (!fast_) index_obj_ = given;
    }

    // paraState[r, index] = 1; beta_new = beta[-1, :] * paraState[r]; then
    // the row's score.
    void commit(Py_ssize_t r) {
        const auto cols = s_.cols;
        std::fill(mask_.begin(), mask_.end(), 0.0);
        if (fast_) {
            for (long long v : index_) {
                if (v < -cols || v >= cols) {
                    raise(PyExc_IndexError, "index %lld is out of bounds for axis 1 with size %zd", v, cols);
                }
                mask_[static_cast<std::size_t>(v < 0 ? v + cols : v)] = 1.0;
            }
        } else {
            mask_from_numpy(index_obj_);
        }
        const auto& est_row = est_.row();
        if (static_cast<Py_ssize_t>(est_row.size()) != cols) {
            fail_like_numpy(s_.np, names.multiply, {static_cast<Py_ssize_t>(est_row.size())}, {cols},
                            "the fault estimate does not fit a row of the data");
        }
        for (Py_ssize_t j = 0; j < cols; ++j) {
            s_.beta_path(r, j) = est_row[static_cast<std::size_t>(j)] * mask_[static_cast<std::size_t>(j)];
        }
        if (fast_) {
            s_.score().score_row(index_);
        } else {
            score_generic(index_obj_);
        }
    }

    // [(i, |estimate_i|) for i in candidates]
    py::object make_pairs() {
        py::object pairs = new_list(static_cast<Py_ssize_t>(index_.size()));
        for (std::size_t k = 0; k < index_.size(); ++k) {
            const py::object i = integer(index_[k]);
            const py::object v = real(beta_end_[static_cast<std::size_t>(index_[k])]);
            PyList_SET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(k), give(tuple_of({i, v})));
        }
        return pairs;
    }

    // numpy's own fancy assignment for candidate sets of unusual form.
    void mask_from_numpy(const py::object& index) {
        py::array_t<double> state = new_matrix(1, s_.cols);
        std::fill(state.mutable_data(), state.mutable_data() + s_.cols, 0.0);
        set_item(state, tuple_of({c_.zero, index}), c_.one);
        std::copy(state.data(), state.data() + s_.cols, mask_.begin());
    }

    // Scoring by the host's own membership tests, for candidate sets of
    // unusual form.
    void score_generic(const py::object& index) {
        if (!findex_list_)
            findex_list_ = int_list(s_.findex.data(), static_cast<Py_ssize_t>(s_.findex.size()));
        const py::object named = new_list();
        for (py::handle x : iterate(index)) {
            if (check(PySequence_Contains(findex_list_.ptr(), x.ptr())) == 1) append(named, x);
        }
        // The membership tests run the candidates' own __eq__, which may
        // change the list: its live size bounds every read, and each entry is
        // held while it is compared.
        hits_.assign(s_.findex.size(), 0);
        for (std::size_t k = 0; k < s_.findex.size(); ++k) {
            const auto at = static_cast<Py_ssize_t>(k);
            if (at >= PyList_GET_SIZE(findex_list_.ptr())) break;
            const py::object v = borrow(PyList_GET_ITEM(findex_list_.ptr(), at));
            hits_[k] = static_cast<unsigned char>(check(PySequence_Contains(index.ptr(), v.ptr())));
        }
        std::size_t false_alarms = 0;
        for (py::handle x : iterate(index)) {
            if (check(PySequence_Contains(named.ptr(), x.ptr())) == 0) ++false_alarms;
        }
        s_.score().score_row(hits_, false_alarms);
    }

    CallState& s_;
    Constants c_;
    Estimate est_;
    py::array_t<double> x_, d_, w_, spe_matrix_, phi_, select_vec_;
    std::vector<double> beta_end_, mask_;
    // The row's candidate set: read into index_ (fast_) or, in another form,
    // kept as the object a routine returned.
    std::vector<long long> index_;
    bool fast_ = true;
    py::object index_obj_;
    std::vector<unsigned char> hits_;
    py::object findex_list_;
};

}  // namespace

void record_statistics(CallState& s) {
    if (s.statistic == Statistic::t2 || s.rows == 0) return;
    const Eigen::Index n = s.n;
    if (s.cols != n) {
        fail_like_numpy(s.np, names.matmul, {s.rows, s.cols}, {n, n},
                        "test rows do not match the size of the monitoring matrices");
    }
    if (s.record_free) return;
    s.original_line.resize(static_cast<std::size_t>(s.rows));
    // Blocks of rows through one matrix product each (row r of the product is
    // (M·y_r)ᵀ), with a bounded buffer per block; the blocks (the same ones
    // on any number of threads) run side by side without the interpreter
    // lock.
    const bool fai = s.statistic == Statistic::fai;
    const core::Mat& m = fai ? s.mon().phi : s.mon().x_spe;
    constexpr Py_ssize_t block = 512;
    const auto blocks = static_cast<std::size_t>((s.rows + block - 1) / block);
    // One buffer per thread, each thread taking every workers-th block.
    std::vector<core::RowMat> buffers(std::min(blocks, thread_count()));
    for (core::RowMat& t : buffers) t.resize(std::min<Py_ssize_t>(block, s.rows), n);
    std::atomic<bool> failed{false};
    const auto blocks_of = [&](std::size_t w) noexcept {
        try {
            for (std::size_t b = w; b < blocks; b += buffers.size()) {
                const Py_ssize_t r0 = static_cast<Py_ssize_t>(b) * block;
                const Py_ssize_t len = std::min<Py_ssize_t>(block, s.rows - r0);
                auto rows = s.data.middleRows(r0, len);
                auto out = buffers[w].topRows(len);
                out.noalias() = rows * m.transpose();
                for (Py_ssize_t k = 0; k < len; ++k) {
                    s.original_line[static_cast<std::size_t>(r0 + k)] =
                        fai ? rows.row(k).dot(out.row(k)) : out.row(k).squaredNorm();
                }
            }
        } catch (const std::bad_alloc&) {
            failed.store(true);
        }
    };
    {
        const py::gil_scoped_release unlocked;
        if (buffers.size() <= 1) {
            blocks_of(0);
        } else {
            parallel_for(buffers.size(), buffers.size(), blocks_of);
        }
    }
    if (failed.load()) throw std::bad_alloc();
}

void run_rows_generic(CallState& s, Py_ssize_t first) {
    RowLoop(s).run(first);
}

}  // namespace skarvel::engine
