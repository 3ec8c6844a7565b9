// Closing stage of a pca call: the rates, the reconstruction with the rows
// handed back for plotting, and the ten-key result record built straight
// from the C++ buffers.
#include "skarvel_recon/engine/state.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace skarvel::engine {

using namespace pyapi;

namespace {

// Host sums of floats compensate from 3.12 on.
constexpr bool compensated_sum = PY_VERSION_HEX >= 0x030C0000;

py::object rounded_list(const std::vector<double>& values) {
    std::vector<double> r(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) r[i] = core::round3(values[i]);
    return float_list(r.data(), static_cast<Py_ssize_t>(r.size()));
}

// Float objects shared between equal values of one record. Values rounded to
// three decimals repeat a lot (rows drawn with replacement, small errors), so
// most list entries become a reference to an existing float instead of a new
// allocation. Keys are bit patterns: -0.0, 0.0 and NaNs stay distinct.
class FloatCache {
  public:
    FloatCache() : slots_(size) {}

    // A float equal to `x`.
    py::object get(double x) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        std::size_t i = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 50) & (size - 1);
        for (std::size_t probe = 0; probe < 16; ++probe, i = (i + 1) & (size - 1)) {
            Slot& slot = slots_[i];
            if (!slot.value) {
                if (used_ * 2 >= size) break;  // keep probing short: stop caching when half full
                slot.bits = bits;
                slot.value = real(x);
                ++used_;
                return slot.value;
            }
            if (slot.bits == bits) return slot.value;
        }
        return real(x);
    }

  private:
    // Key and object side by side: one cache line per lookup.
    struct Slot {
        std::uint64_t bits = 0;
        py::object value;
    };
    static constexpr std::size_t size = 1 << 14;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// n lists of M values: column j of `m`, rounded. With `sources` given, rows
// r and r' of `m` with sources[r] == sources[r'] are copies of one row (the
// same values), so the later one takes the earlier one's floats.
py::object rounded_columns(const core::RowMat& m, FloatCache& cache,
                           const std::vector<Py_ssize_t>* sources = nullptr) {
    const Eigen::Index cols = m.cols();
    py::object outer = new_list(cols);
    std::vector<PyObject*> columns(static_cast<std::size_t>(cols));
    for (Eigen::Index j = 0; j < cols; ++j) {
        py::object column = new_list(m.rows());
        columns[static_cast<std::size_t>(j)] = column.ptr();
        PyList_SET_ITEM(outer.ptr(), j, give(std::move(column)));
    }
    if (sources != nullptr && static_cast<Eigen::Index>(sources->size()) != m.rows()) sources = nullptr;
    std::vector<Py_ssize_t> first_row;
    if (sources != nullptr && !sources->empty()) {
        first_row.assign(static_cast<std::size_t>(*std::max_element(sources->begin(), sources->end()) + 1),
                         -1);
    }
    // Row by row, the order the matrix is stored in. A list left partly
    // filled by a failure holds nulls, which its deallocation skips.
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        if (r % 4096 == 0) check(PyErr_CheckSignals());
        if (!first_row.empty()) {
            Py_ssize_t& first = first_row[static_cast<std::size_t>((*sources)[static_cast<std::size_t>(r)])];
            if (first >= 0) {
                for (Eigen::Index j = 0; j < cols; ++j) {
                    PyObject* column = columns[static_cast<std::size_t>(j)];
                    PyObject* value = PyList_GET_ITEM(column, first);
                    Py_INCREF(value);
                    PyList_SET_ITEM(column, r, value);
                }
                continue;
            }
            first = r;
        }
        const double* row = m.data() + r * cols;
        for (Eigen::Index j = 0; j < cols; ++j) {
            PyList_SET_ITEM(columns[static_cast<std::size_t>(j)], r, give(cache.get(core::round3(row[j]))));
        }
    }
    return outer;
}

// A rate list: integer zeros throughout when no variable is faulty, floats
// otherwise (numpy's rounding of a list that mixes ints and floats).
py::object rate_list(const std::vector<double>& values, bool any_faulty) {
    if (any_faulty) return rounded_list(values);
    const std::vector<long long> zeros(values.size(), 0);
    return int_list(zeros.data(), static_cast<Py_ssize_t>(zeros.size()));
}

// A numpy scalar as the plain value its item() gives; anything else as it is.
py::object plain_value(py::handle v) {
    if (PyObject_TypeCheck(v.ptr(), numpy_generic_type())) return call_method(v, names.item);
    return borrow(v.ptr());
}

// The first entry of each drawn time-stamp row, from an indexed numpy array.
py::object first_values_of_array(const py::object& rows) {
    if (PyObject_TypeCheck(rows.ptr(), ndarray_type())) {
        const py::object ndim = attr(rows, names.ndim);
        if (PyLong_Check(ndim.ptr()) && PyLong_AsLong(ndim.ptr()) == 2) {
            const py::object column = item(rows, tuple_of({slice_all(), integer(0)}));
            return call_method(column, names.tolist);
        }
    }
    py::object list = new_list();
    const py::object zero = integer(0);
    for (py::handle row : iterate(rows)) append(list, plain_value(item(row, zero)));
    return list;
}

// The first entry of each drawn time-stamp row.
py::object first_values(CallState& s) {
    if (s.time_array) return first_values_of_array(s.time_array);
    py::object list = new_list(static_cast<Py_ssize_t>(s.time_rows.size()));
    const py::object zero = integer(0);
    for (std::size_t k = 0; k < s.time_rows.size(); ++k) {
        PyObject* row = s.time_rows[k].ptr();
        // Item 0 of a plain list or tuple, held: plain_value may run its code.
        py::object first;
        if (PyList_CheckExact(row) && PyList_GET_SIZE(row) > 0) first = borrow(PyList_GET_ITEM(row, 0));
        if (PyTuple_CheckExact(row) && PyTuple_GET_SIZE(row) > 0) first = borrow(PyTuple_GET_ITEM(row, 0));
        py::object value = first ? plain_value(first) : plain_value(item(row, zero));
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), give(std::move(value)));
    }
    return list;
}

// Rows handed back for plotting: those in C++ form as they are, objects a
// routine returned written in by numpy's row assignment, so that a row of the
// wrong form fails as the host's arrays fail. `converted` keeps the latter.
void plot_rows(CallState& s, std::vector<double>& converted, std::vector<std::ptrdiff_t>& index,
               std::vector<const double*>& rows) {
    converted.resize(s.plots.size() * static_cast<std::size_t>(s.cols));
    for (std::size_t k = 0; k < s.plots.size(); ++k) {
        const CallState::PlotRow& p = s.plots[k];
        index.push_back(p.row);
        if (!p.given) {
            rows.push_back(s.plot_values.data() + p.offset);
            continue;
        }
        py::array_t<double> target = new_vector(s.cols);
        set_item(target, Py_Ellipsis, p.given);
        double* out = converted.data() + k * static_cast<std::size_t>(s.cols);
        std::copy(target.data(), target.data() + s.cols, out);
        rows.push_back(out);
    }
}

// [(max, min)] of the fault estimate per column.
py::object recon_range(const core::Reconstruction& rec, Py_ssize_t cols) {
    py::object pairs = new_list(cols);
    for (Py_ssize_t j = 0; j < cols; ++j) {
        const py::object hi = real(rec.max_recon[static_cast<std::size_t>(j)]);
        const py::object lo = real(rec.min_recon[static_cast<std::size_t>(j)]);
        PyList_SET_ITEM(pairs.ptr(), j, give(tuple_of({hi, lo})));
    }
    return pairs;
}

}  // namespace

py::object build_record(CallState& s) {
    if (s.rows == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    const double far =
        core::host_float_sum(s.score().all_far(), compensated_sum) / static_cast<double>(s.rows);
    const core::Rates rates = core::closing_rates(s.score(), static_cast<long long>(s.n), s.rows, far);

    std::vector<double> converted;
    std::vector<std::ptrdiff_t> plot_index;
    std::vector<const double*> plot_ptrs;
    plot_rows(s, converted, plot_index, plot_ptrs);
    core::Reconstruction rec;
    core::reconstruct(s.data, s.fault_noise, s.beta_path, s.data_origin, s.mean, s.std_dev, plot_index,
                      plot_ptrs, rec);

    py::object record = new_dict();
    set_item(record, names.fdr_variable, rate_list(rates.fdr, rates.any_faulty));
    set_item(record, names.far_variable, rate_list(rates.far, rates.any_faulty));
    set_item(record, names.Reconstruction_precision, rounded_list(rec.precision));
    FloatCache cache;
    set_item(record, names.error_data, rounded_columns(rec.real_error, cache));
    set_item(record, names.test_data, rounded_columns(s.data_origin, cache, &s.drawn_rows));
    set_item(record, names.original_line,
             float_list(s.original_line.data(), static_cast<Py_ssize_t>(s.original_line.size())));
    set_item(record, names.time_stamp, first_values(s));
    set_item(record, names.max_recon, recon_range(rec, s.cols));
    set_item(record, names.mean_key, s.mean_obj);
    set_item(record, names.std_key, s.std_obj);
    return record;
}

void precompute_precision(CallState& s) {
    // Plot rows of the native loop only: no object a routine returned.
    std::vector<std::ptrdiff_t> plot_index;
    std::vector<const double*> plot_ptrs;
    for (const CallState::PlotRow& p : s.plots) {
        plot_index.push_back(p.row);
        plot_ptrs.push_back(s.plot_values.data() + p.offset);
    }
    s.precision = core::reconstruction_precision(s.data, s.fault_noise, s.beta_path, s.data_origin, s.mean,
                                                 s.std_dev, plot_index, plot_ptrs, s.error_rows, s.error_sums,
                                                 s.summed_rows, s.precision_point);
    s.far_sum = core::host_float_sum(s.score().all_far(), compensated_sum);
}

KeptValues kept_values(CallState& s) {
    if (s.rows == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    const double far_sum =
        s.far_sum ? *s.far_sum : core::host_float_sum(s.score().all_far(), compensated_sum);
    const double far = far_sum / static_cast<double>(s.rows);
    core::Rates rates = core::closing_rates(s.score(), static_cast<long long>(s.n), s.rows, far);

    if (!s.precision) {
        std::vector<double> converted;
        std::vector<std::ptrdiff_t> plot_index;
        std::vector<const double*> plot_ptrs;
        plot_rows(s, converted, plot_index, plot_ptrs);
        s.precision = core::reconstruction_precision(s.data, s.fault_noise, s.beta_path, s.data_origin,
                                                     s.mean, s.std_dev, plot_index, plot_ptrs, s.error_rows,
                                                     s.error_sums, s.summed_rows, s.precision_point);
    }
    KeptValues kept;
    kept.point = s.precision_point;
    kept.any_faulty = rates.any_faulty;
    kept.fdr = std::move(rates.fdr);
    kept.far = std::move(rates.far);
    kept.precision = std::move(*s.precision);
    for (std::vector<double>* values : {&kept.fdr, &kept.far, &kept.precision}) {
        for (double& x : *values) x = core::round3(x);
    }
    return kept;
}

}  // namespace skarvel::engine
