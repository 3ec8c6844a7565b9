// Closing stage of a pca call: the rates, the reconstruction with the rows
// handed back for plotting, and the ten-key result record built straight
// from the C++ buffers.
#include <cstdint>
#include <cstring>

#include "skarvel_recon/engine/state.hpp"

namespace skarvel::engine {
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
    FloatCache(const FloatCache&) = delete;
    FloatCache& operator=(const FloatCache&) = delete;
    ~FloatCache() {
        for (const Slot& slot : slots_) Py_XDECREF(slot.value);
    }

    // New reference to a float equal to `x`, or nullptr with an exception set.
    PyObject* get(double x) {
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        std::size_t i = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 50) & (size - 1);
        for (std::size_t probe = 0; probe < 16; ++probe, i = (i + 1) & (size - 1)) {
            Slot& slot = slots_[i];
            if (slot.value == nullptr) {
                if (used_ * 2 >= size) break;  // keep probing short: stop caching when half full
                PyObject* f = PyFloat_FromDouble(x);
                if (f == nullptr) return nullptr;
                slot.bits = bits;
                slot.value = f;
                ++used_;
                return new_ref(f);
            }
            if (slot.bits == bits) return new_ref(slot.value);
        }
        return PyFloat_FromDouble(x);
    }

  private:
    // Key and object side by side: one cache line per lookup.
    struct Slot {
        std::uint64_t bits = 0;
        PyObject* value = nullptr;
    };
    static constexpr std::size_t size = 1 << 14;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// n lists of M values: column j of `m`, rounded.
py::object rounded_columns(const core::RowMat& m, FloatCache& cache) {
    const Eigen::Index cols = m.cols();
    py::object outer = own(PyList_New(cols));
    std::vector<PyObject**> items(static_cast<std::size_t>(cols));
    for (Eigen::Index j = 0; j < cols; ++j) {
        PyObject* col = PyList_New(m.rows());
        if (col == nullptr) rethrow();
        PyList_SET_ITEM(outer.ptr(), j, col);
        items[static_cast<std::size_t>(j)] = reinterpret_cast<PyListObject*>(col)->ob_item;
    }
    // Row by row, the order the matrix is stored in. A list left partly
    // filled by a failure holds nulls, which its deallocation skips.
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        const double* row = m.data() + r * cols;
        for (Eigen::Index j = 0; j < cols; ++j) {
            PyObject* f = cache.get(core::round3(row[j]));
            if (f == nullptr) rethrow();
            items[static_cast<std::size_t>(j)][r] = f;
        }
    }
    return outer;
}

// A rate list: integer zeros throughout when no variable is faulty, floats
// otherwise (numpy's rounding of a list that mixes ints and floats).
py::object rate_list(const std::vector<double>& values, bool any_faulty) {
    if (any_faulty) return rounded_list(values);
    std::vector<long long> zeros(values.size(), 0);
    return int_list(zeros.data(), static_cast<Py_ssize_t>(zeros.size()));
}

py::object plain_value(PyObject* v) {
    py::object value = py::reinterpret_borrow<py::object>(v);
    if (PyObject_TypeCheck(v, numpy_generic_type())) return call(getattr(v, "item").ptr(), nullptr, 0);
    return value;
}

py::object first_values(CallState& s) {
    if (s.time_array) {
        PyObject* rows = s.time_array.ptr();
        if (PyObject_TypeCheck(rows, ndarray_type())) {
            py::object ndim = getattr(rows, "ndim");
            if (PyLong_Check(ndim.ptr()) && PyLong_AsLong(ndim.ptr()) == 2) {
                py::object all = own(PySlice_New(nullptr, nullptr, nullptr));
                py::object zero = py_int(0);
                py::object key = own(PyTuple_Pack(2, all.ptr(), zero.ptr()));
                py::object column = getitem(rows, key.ptr());
                return call(getattr(column.ptr(), "tolist").ptr(), nullptr, 0);
            }
        }
        py::object list = own(PyList_New(0));
        py::object it = own(PyObject_GetIter(rows));
        py::object zero = py_int(0);
        while (PyObject* row = PyIter_Next(it.ptr())) {
            py::object owned = py::reinterpret_steal<py::object>(row);
            py::object value = plain_value(getitem(row, zero.ptr()).ptr());
            if (PyList_Append(list.ptr(), value.ptr()) < 0) rethrow();
        }
        if (PyErr_Occurred()) rethrow();
        return list;
    }
    py::object list = own(PyList_New(static_cast<Py_ssize_t>(s.time_rows.size())));
    py::object zero = py_int(0);
    for (std::size_t k = 0; k < s.time_rows.size(); ++k) {
        PyObject* row = s.time_rows[k].ptr();
        PyObject* first = nullptr;  // borrowed: item 0 of a plain list or tuple
        if (PyList_CheckExact(row) && PyList_GET_SIZE(row) > 0) first = PyList_GET_ITEM(row, 0);
        if (PyTuple_CheckExact(row) && PyTuple_GET_SIZE(row) > 0) first = PyTuple_GET_ITEM(row, 0);
        py::object value =
            first != nullptr ? plain_value(first) : plain_value(getitem(row, zero.ptr()).ptr());
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), value.release().ptr());
    }
    return list;
}

void set(PyObject* dict, const char* key, const py::object& value) {
    if (PyDict_SetItemString(dict, key, value.ptr()) < 0) rethrow();
}

}  // namespace

PyObject* build_record(CallState& s) {
    Frame& frame = s.frame;
    ENGINE_AT(frame);
    if (s.rows == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    const double far =
        core::host_float_sum(s.scoring->all_far(), compensated_sum) / static_cast<double>(s.rows);
    const core::Rates rates = core::closing_rates(*s.scoring, static_cast<long long>(s.n), s.rows, far);

    // Rows handed back for plotting as objects are written in by numpy's row
    // assignment, so that a row of the wrong form fails as the host's arrays
    // fail.
    ENGINE_AT(frame);
    std::vector<double> converted(s.plots.size() * static_cast<std::size_t>(s.cols));
    std::vector<std::ptrdiff_t> plot_index;
    std::vector<const double*> plot_ptrs;
    for (std::size_t k = 0; k < s.plots.size(); ++k) {
        const CallState::PlotRow& p = s.plots[k];
        plot_index.push_back(p.row);
        if (!p.given) {
            plot_ptrs.push_back(s.plot_values.data() + p.offset);
            continue;
        }
        py::array_t<double> target = new_vector(s.cols);
        if (PyObject_SetItem(target.ptr(), Py_Ellipsis, p.given.ptr()) < 0) rethrow();
        double* out = converted.data() + k * static_cast<std::size_t>(s.cols);
        std::copy(target.data(), target.data() + s.cols, out);
        plot_ptrs.push_back(out);
    }

    core::Reconstruction rec;
    core::reconstruct(s.data, s.fault_noise, s.beta_path, s.data_origin, s.mean, s.std_dev, plot_index,
                      plot_ptrs, rec);

    ENGINE_AT(frame);
    py::object record = own(PyDict_New());
    PyObject* d = record.ptr();
    set(d, "fdr_variable", rate_list(rates.fdr, rates.any_faulty));
    set(d, "far_variable", rate_list(rates.far, rates.any_faulty));
    set(d, "Reconstruction_precision", rounded_list(rec.precision));
    FloatCache cache;
    set(d, "error_data", rounded_columns(rec.real_error, cache));
    set(d, "test_data", rounded_columns(s.data_origin, cache));
    set(d, "original_line",
        float_list(s.original_line.data(), static_cast<Py_ssize_t>(s.original_line.size())));
    ENGINE_AT(frame);
    set(d, "time_stamp", first_values(s));
    py::object pairs = own(PyList_New(s.cols));
    for (Py_ssize_t j = 0; j < s.cols; ++j) {
        py::object hi = py_float(rec.max_recon[static_cast<std::size_t>(j)]);
        py::object lo = py_float(rec.min_recon[static_cast<std::size_t>(j)]);
        PyObject* pair = PyTuple_Pack(2, hi.ptr(), lo.ptr());
        if (pair == nullptr) rethrow();
        PyList_SET_ITEM(pairs.ptr(), j, pair);
    }
    set(d, "max_recon", pairs);
    set(d, "mean", s.mean_obj);
    set(d, "std", s.std_obj);
    return record.release().ptr();
}

}  // namespace skarvel::engine
