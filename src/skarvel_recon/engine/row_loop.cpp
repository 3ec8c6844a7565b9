// The row loop with the recon routines called through Python: per row one
// fresh faulty-row array goes out, everything else the routines receive is
// built once per call, and what comes back is read through the buffer
// protocol where it has the usual form and through numpy otherwise, so that
// the host's own errors surface for anything unusual.
#include "skarvel_recon/engine/state.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <algorithm>
#include <cmath>
#include <cstring>

namespace skarvel::engine {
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
    py::object last_row;                             // (-1, slice(None)), numpy's beta[-1, :]
    py::object zero, one;                            // 0 and 1
    py::object fifty_k;                              // Lars' iteration budget
    py::object rbc_kw;                               // ("rbc",)
    py::object lars, recon_r, recon_r_c, recon_r_l;  // names looked up at each use
    Constants() {
        lars = own(PyUnicode_InternFromString("Lars"));
        recon_r = own(PyUnicode_InternFromString("recon_fault_diagnosis_r"));
        recon_r_c = own(PyUnicode_InternFromString("recon_fault_diagnosis_r_c"));
        recon_r_l = own(PyUnicode_InternFromString("recon_fault_diagnosis_r_l"));
        py::object minus_one = py_int(-1);
        py::object all = own(PySlice_New(nullptr, nullptr, nullptr));
        last_row = own(PyTuple_Pack(2, minus_one.ptr(), all.ptr()));
        zero = py_int(0);
        one = py_int(1);
        fifty_k = py_int(50000);
        rbc_kw = own(Py_BuildValue("(s)", "rbc"));
    }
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
    void assign(PyObject* first) {
        if (fast_ && assign_fast(first)) return;
        py::object transpose = getattr(s_.np.ptr(), "transpose");
        PyObject* a[] = {first};
        py::object t = call(transpose.ptr(), a, 1);
        if (PyObject_SetItem(beta_.ptr(), c_.last_row.ptr(), t.ptr()) < 0) rethrow();
        read();
    }

  private:
    void read() {
        fast_ = false;
        if (is_exact_ndarray(beta_.ptr())) {
            F64View v;
            if (v.acquire(beta_.ptr()) && v.ndim() == 2 && v.shape(0) > 0) {
                const Py_ssize_t last = v.shape(0) - 1;
                row_.resize(static_cast<std::size_t>(v.shape(1)));
                if (v.c_contiguous()) {
                    std::memcpy(row_.data(), v.data() + last * v.shape(1), row_.size() * sizeof(double));
                } else {
                    for (Py_ssize_t j = 0; j < v.shape(1); ++j)
                        row_[static_cast<std::size_t>(j)] = v.at(last, j);
                }
                fast_ = true;
                return;
            }
        }
        py::object last = getitem(beta_.ptr(), c_.last_row.ptr());
        // A fault estimate is real: complex values would otherwise lose their
        // imaginary part in the conversion (with a mere warning).
        py::object is_complex = getattr(s_.np.ptr(), "iscomplexobj");
        PyObject* a[] = {last.ptr()};
        const int complex_row = PyObject_IsTrue(call(is_complex.ptr(), a, 1).ptr());
        if (complex_row < 0) rethrow();
        if (complex_row) raise(PyExc_TypeError, "the Lars path must hold real numbers, not complex ones");
        Doubles d = as_doubles(s_.np.ptr(), last.ptr());
        if (d.ndim() != 1) {
            raise(PyExc_ValueError,
                  "the last row of the Lars path must be a flat row of %zd values, got %d dimension(s)",
                  static_cast<Py_ssize_t>(s_.n), d.ndim());
        }
        row_ = std::move(d.values);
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
        Frame& frame = s_.frame;
        const core::Monitoring& mon = s_.mon;
        ENGINE_AT(frame);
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
        mask_.resize(static_cast<std::size_t>(s_.cols));
        for (Py_ssize_t r = first; r < s_.rows; ++r) row(r);
    }

  private:
    void row(Py_ssize_t r) {
        Frame& frame = s_.frame;
        const auto cols = s_.cols;
        const Eigen::Index n = s_.n;

        ENGINE_AT(frame);
        py::array_t<double> y_f = new_vector(cols);
        double* yp = y_f.mutable_data();
        for (Py_ssize_t j = 0; j < cols; ++j) yp[j] = s_.data(r, j) + s_.fault_noise(r, j);

        ENGINE_AT(frame);
        py::object lars = lookup_name(c_.lars.ptr());
        PyObject* la[] = {x_.ptr(),         y_f.ptr(),           d_.ptr(),      w_.ptr(),
                          c_.fifty_k.ptr(), s_.limit_line.ptr(), s_.arg(p_lock)};
        py::object res = call(lars.ptr(), la, 7);
        ENGINE_AT(frame);
        est_.reset(unpack2(res.ptr()).first);

        ENGINE_AT(frame);
        const auto b = static_cast<Py_ssize_t>(est_.row().size());
        if (b < n) raise(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", b, b);
        beta_end_.assign(est_.row().begin(), est_.row().begin() + n);
        index_.clear();
        for (Eigen::Index i = 0; i < n; ++i) {
            beta_end_[static_cast<std::size_t>(i)] = std::fabs(beta_end_[static_cast<std::size_t>(i)]);
            if (beta_end_[static_cast<std::size_t>(i)] > 0.0) index_.push_back(i);
        }
        const auto c = static_cast<long long>(index_.size());
        py::object index_obj;  // a candidate set handed back in another form
        bool fast = true;

        if (c > s_.para_length) {
            py::object out;
            if (s_.statistic == Statistic::spe && s_.mon.det_s > 1e-15) {
                ENGINE_AT(frame);
                py::object pairs = make_pairs();
                py::object fn = lookup_name(c_.recon_r.ptr());
                PyObject* a[] = {
                    y_f.ptr(), spe_matrix_.ptr(), s_.limit_line.ptr(), pairs.ptr(),       s_.arg(p_model),
                    Py_True,   spe_matrix_.ptr(), s_.arg(p_lock),      select_vec_.ptr(), Py_None};
                out = call(fn.ptr(), a, 10);
            } else if (s_.statistic == Statistic::fai && s_.mon.det_phi > 1e-15) {
                ENGINE_AT(frame);
                py::object pairs = make_pairs();
                py::object fn = lookup_name(c_.recon_r_c.ptr());
                PyObject* a[] = {y_f.ptr(),         phi_.ptr(), s_.limit_line.ptr(), pairs.ptr(),
                                 s_.arg(p_model),   Py_True,    spe_matrix_.ptr(),   s_.arg(p_lock),
                                 select_vec_.ptr(), Py_None};
                out = call(fn.ptr(), a, 10, c_.rbc_kw.ptr());
            }
            if (out) {
                ENGINE_AT(frame);
                py::object first = getitem(out.ptr(), c_.zero.ptr());
                py::object second = getitem(out.ptr(), c_.one.ptr());
                if (PyList_Check(first.ptr())) {
                    // The routine keeps the estimate of Lars.
                } else if (PyUnicode_Check(second.ptr()) &&
                           PyUnicode_CompareWithASCIIString(second.ptr(), "plot") == 0) {
                    s_.plots.push_back({r, first, 0});
                } else {
                    ENGINE_AT(frame);
                    est_.assign(first.ptr());
                    fast = int_values(second.ptr(), index_);
                    if (!fast) index_obj = second;
                }
            }
        } else if (c >= 1 && s_.statistic != Statistic::t2) {
            ENGINE_AT(frame);
            py::object fn = lookup_name(c_.recon_r_l.ptr());
            py::object idx = int_list(index_.data(), static_cast<Py_ssize_t>(index_.size()));
            PyObject* matrix = s_.statistic == Statistic::spe ? spe_matrix_.ptr() : phi_.ptr();
            PyObject* a[] = {y_f.ptr(), matrix, idx.ptr()};
            py::object out = call(fn.ptr(), a, 3);
            ENGINE_AT(frame);
            py::object first = getitem(out.ptr(), c_.zero.ptr());
            est_.assign(first.ptr());
            py::object second = getitem(out.ptr(), c_.one.ptr());
            fast = int_values(second.ptr(), index_);
            if (!fast) index_obj = second;
        }

        // paraState[r, index] = 1; beta_new = beta[-1, :] * paraState[r]
        ENGINE_AT(frame);
        std::fill(mask_.begin(), mask_.end(), 0.0);
        if (fast) {
            for (long long v : index_) {
                if (v < -cols || v >= cols) {
                    raise(PyExc_IndexError, "index %lld is out of bounds for axis 1 with size %zd", v, cols);
                }
                mask_[static_cast<std::size_t>(v < 0 ? v + cols : v)] = 1.0;
            }
        } else {
            mask_from_numpy(index_obj.ptr());
        }
        const auto& est_row = est_.row();
        if (static_cast<Py_ssize_t>(est_row.size()) != cols) {
            fail_like_numpy(s_.np.ptr(), "multiply", {static_cast<Py_ssize_t>(est_row.size())}, {cols},
                            "the fault estimate does not fit a row of the data");
        }
        for (Py_ssize_t j = 0; j < cols; ++j) {
            s_.beta_path(r, j) = est_row[static_cast<std::size_t>(j)] * mask_[static_cast<std::size_t>(j)];
        }

        ENGINE_AT(frame);
        if (fast) {
            s_.scoring->score_row(index_);
        } else {
            score_generic(index_obj.ptr());
        }
    }

    py::object make_pairs() {
        py::object pairs = own(PyList_New(static_cast<Py_ssize_t>(index_.size())));
        for (std::size_t k = 0; k < index_.size(); ++k) {
            py::object i = py_int(index_[k]);
            py::object v = py_float(beta_end_[static_cast<std::size_t>(index_[k])]);
            PyObject* pair = PyTuple_Pack(2, i.ptr(), v.ptr());
            if (pair == nullptr) rethrow();
            PyList_SET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(k), pair);
        }
        return pairs;
    }

    // numpy's own fancy assignment for candidate sets of unusual form.
    void mask_from_numpy(PyObject* index) {
        py::array_t<double> state = new_matrix(1, s_.cols);
        std::fill(state.mutable_data(), state.mutable_data() + s_.cols, 0.0);
        py::object key = own(PyTuple_Pack(2, c_.zero.ptr(), index));
        if (PyObject_SetItem(state.ptr(), key.ptr(), c_.one.ptr()) < 0) rethrow();
        std::copy(state.data(), state.data() + s_.cols, mask_.begin());
    }

    // Scoring by the host's own membership tests, for candidate sets of
    // unusual form.
    void score_generic(PyObject* index) {
        if (!findex_list_)
            findex_list_ = int_list(s_.findex.data(), static_cast<Py_ssize_t>(s_.findex.size()));
        PyObject* findex = findex_list_.ptr();
        py::object d = own(PyList_New(0));
        {
            py::object it = own(PyObject_GetIter(index));
            while (PyObject* x = PyIter_Next(it.ptr())) {
                py::object item = py::reinterpret_steal<py::object>(x);
                const int in = PySequence_Contains(findex, x);
                if (in < 0) rethrow();
                if (in && PyList_Append(d.ptr(), x) < 0) rethrow();
            }
            if (PyErr_Occurred()) rethrow();
        }
        hits_.assign(s_.findex.size(), 0);
        for (std::size_t k = 0; k < s_.findex.size(); ++k) {
            PyObject* v = PyList_GET_ITEM(findex, static_cast<Py_ssize_t>(k));
            const int in = PySequence_Contains(index, v);
            if (in < 0) rethrow();
            hits_[k] = static_cast<unsigned char>(in);
        }
        std::size_t false_alarms = 0;
        {
            py::object it = own(PyObject_GetIter(index));
            while (PyObject* x = PyIter_Next(it.ptr())) {
                py::object item = py::reinterpret_steal<py::object>(x);
                const int in = PySequence_Contains(d.ptr(), x);
                if (in < 0) rethrow();
                if (!in) ++false_alarms;
            }
            if (PyErr_Occurred()) rethrow();
        }
        s_.scoring->score_row(hits_, false_alarms);
    }

    CallState& s_;
    Constants c_;
    Estimate est_;
    py::array_t<double> x_, d_, w_, spe_matrix_, phi_, select_vec_;
    std::vector<double> beta_end_, mask_;
    std::vector<long long> index_;
    std::vector<unsigned char> hits_;
    py::object findex_list_;
};

}  // namespace

void record_statistics(CallState& s) {
    if (s.statistic == Statistic::t2 || s.rows == 0) return;
    ENGINE_AT(s.frame);
    const Eigen::Index n = s.n;
    if (s.cols != n) {
        fail_like_numpy(s.np.ptr(), "matmul", {s.rows, s.cols}, {n, n},
                        "test rows do not match the size of the monitoring matrices");
    }
    s.original_line.resize(static_cast<std::size_t>(s.rows));
    // Blocks of rows through one matrix product each (row r of the product is
    // (M·y_r)ᵀ), with a bounded buffer.
    const bool fai = s.statistic == Statistic::fai;
    const core::Mat& m = fai ? s.mon.phi : s.mon.x_spe;
    constexpr Py_ssize_t block = 512;
    core::RowMat t(std::min<Py_ssize_t>(block, s.rows), n);
    for (Py_ssize_t r0 = 0; r0 < s.rows; r0 += block) {
        const Py_ssize_t len = std::min<Py_ssize_t>(block, s.rows - r0);
        auto rows = s.data.middleRows(r0, len);
        auto out = t.topRows(len);
        out.noalias() = rows * m.transpose();
        for (Py_ssize_t k = 0; k < len; ++k) {
            s.original_line[static_cast<std::size_t>(r0 + k)] =
                fai ? rows.row(k).dot(out.row(k)) : out.row(k).squaredNorm();
        }
    }
}

void run_rows_generic(CallState& s, Py_ssize_t first) {
    RowLoop(s).run(first);
}

}  // namespace skarvel::engine
