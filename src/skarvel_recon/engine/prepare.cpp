// Preparation of a pca call: the size class, the amplitude bounds, the test
// rows and their time stamps, standardisation, the monitoring matrices, the
// faulty variables and every row's fault offsets (drawn in one call).
#include "skarvel_recon/engine/state.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <algorithm>
#include <cstring>

namespace skarvel::engine {
namespace {

py::object item(PyObject* mapping, const char* key) {
    py::object k = own(PyUnicode_FromString(key));
    return getitem(mapping, k.ptr());
}

// a / b elementwise with numpy's broadcasting of flat arrays; other shapes
// are left to numpy to report.
std::vector<double> divide_flat(PyObject* np, const Doubles& a, const Doubles& b, const char* what) {
    if (a.ndim() <= 1 && b.ndim() <= 1) {
        const std::size_t na = a.values.size();
        const std::size_t nb = b.values.size();
        if (na == nb || na == 1 || nb == 1) {
            // A 0-d or single-entry operand applies to every entry of the other.
            const std::size_t n = (a.ndim() == 0 && b.ndim() == 0) ? 1 : (na == 1 ? nb : na);
            std::vector<double> out(n);
            for (std::size_t i = 0; i < n; ++i)
                out[i] = a.values[na == 1 ? 0 : i] / b.values[nb == 1 ? 0 : i];
            return out;
        }
    }
    fail_like_numpy(np, "true_divide", a.shape, b.shape, what);
}

// `v` over rows × cols as numpy broadcasts it against the data: a single
// value, one per column, or a matrix of one or `rows` rows of one or `cols`
// values. Anything else is left to numpy to report.
core::Broadcast over_rows(PyObject* np, const Doubles& v, Py_ssize_t rows, Py_ssize_t cols, const char* op,
                          const char* what) {
    core::Broadcast b;
    const auto fits = [](Py_ssize_t extent, Py_ssize_t want) { return extent == want || extent == 1; };
    if (v.ndim() == 0) {
        b.values = v.values;
        return b;
    }
    if (v.ndim() == 1 && fits(v.shape[0], cols)) {
        b.values = v.values;
        b.col_stride = v.shape[0] == 1 ? 0 : 1;
        return b;
    }
    if (v.ndim() == 2 && fits(v.shape[0], rows) && fits(v.shape[1], cols) && !v.values.empty()) {
        b.values = v.values;
        b.row_stride = v.shape[0] == 1 ? 0 : v.shape[1];
        b.col_stride = v.shape[1] == 1 ? 0 : 1;
        return b;
    }
    if (rows == 0 && v.ndim() <= 2 && (v.ndim() < 2 || fits(v.shape[0], 0)) && fits(v.shape.back(), cols)) {
        return b;  // nothing to read
    }
    fail_like_numpy(np, op, {rows, cols}, v.shape, what);
}

// numpy's error state "ignore" for the duration of a scope: IEEE results,
// no warnings, as the engine's own arithmetic.
class QuietNumpy {
  public:
    explicit QuietNumpy(PyObject* np) {
        py::object errstate = getattr(np, "errstate");
        py::object kw = own(Py_BuildValue("{s:s}", "all", "ignore"));
        py::object none_args = own(PyTuple_New(0));
        ctx_ = own(PyObject_Call(errstate.ptr(), none_args.ptr(), kw.ptr()));
        own(PyObject_CallMethod(ctx_.ptr(), "__enter__", nullptr));
    }
    QuietNumpy(const QuietNumpy&) = delete;
    QuietNumpy& operator=(const QuietNumpy&) = delete;
    ~QuietNumpy() {
        PyObject* r = PyObject_CallMethod(ctx_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        if (r == nullptr) {
            PyErr_Clear();
        } else {
            Py_DECREF(r);
        }
    }

  private:
    py::object ctx_;
};

py::object numpy_call(PyObject* np, const char* fn, PyObject* a, PyObject* b) {
    py::object f = getattr(np, fn);
    PyObject* args[] = {a, b};
    return call(f.ptr(), args, 2);
}

Py_ssize_t to_row_index(PyObject* value, Py_ssize_t n) {
    const Py_ssize_t i = PyNumber_AsSsize_t(value, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) rethrow();
    if (i < -n || i >= n)
        raise(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", i, n);
    return i < 0 ? i + n : i;
}

// Row indices of the test set, in draw order.
std::vector<Py_ssize_t> draw_rows(CallState& s, Py_ssize_t n_rows) {
    const int expand = PyObject_IsTrue(s.arg(p_expand));
    if (expand < 0) rethrow();
    std::vector<Py_ssize_t> rows;
    if (expand && n_rows <= 999) {
        rows.resize(static_cast<std::size_t>(n_rows));
        for (Py_ssize_t i = 0; i < n_rows; ++i) rows[static_cast<std::size_t>(i)] = i;
        return rows;
    }
    py::object drawn;
    if (expand) {
        py::object random = lookup("random");
        py::object sample = getattr(random.ptr(), "sample");
        py::object range =
            own(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "n", n_rows));
        PyObject* a[] = {range.ptr(), s.arg(p_number_sample)};
        drawn = call(sample.ptr(), a, 2);
    } else {
        py::object choice = getattr(getattr(s.np.ptr(), "random").ptr(), "choice");
        py::object n = own(PyLong_FromSsize_t(n_rows));
        PyObject* a[] = {n.ptr(), s.arg(p_number_sample)};
        drawn = call(choice.ptr(), a, 2);
    }
    std::vector<long long> values;
    if (int_values(drawn.ptr(), values)) {
        // The same range checks and messages as item by item below.
        rows.resize(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const long long v = values[i];
            if (v < -n_rows || v >= n_rows)
                raise(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %zd", v, n_rows);
            rows[i] = static_cast<Py_ssize_t>(v < 0 ? v + n_rows : v);
        }
        return rows;
    }
    const Py_ssize_t m = PyObject_Length(drawn.ptr());
    if (m < 0) rethrow();
    rows.resize(static_cast<std::size_t>(m));
    for (Py_ssize_t i = 0; i < m; ++i) {
        py::object v = own(PySequence_GetItem(drawn.ptr(), i));
        rows[static_cast<std::size_t>(i)] = to_row_index(v.ptr(), n_rows);
    }
    return rows;
}

void take_time_rows(CallState& s, const std::vector<Py_ssize_t>& rows) {
    PyObject* time_data = s.arg(p_time_data);
    if (PyObject_TypeCheck(time_data, ndarray_type())) {
        std::vector<long long> idx(rows.begin(), rows.end());
        py::object key = int_list(idx.data(), static_cast<Py_ssize_t>(idx.size()));
        s.time_array = getitem(time_data, key.ptr());
        return;
    }
    s.time_rows.reserve(rows.size());
    const bool list = PyList_CheckExact(time_data);
    for (Py_ssize_t r : rows) {
        if (list && r < PyList_GET_SIZE(time_data)) {
            // A plain list's own indexing, without an index object.
            s.time_rows.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(time_data, r)));
            continue;
        }
        py::object key = own(PyLong_FromSsize_t(r));
        s.time_rows.push_back(getitem(time_data, key.ptr()));
    }
}

[[noreturn]] void raise_linalg(CallState& s, const char* text) {
    py::object error = getattr(getattr(s.np.ptr(), "linalg").ptr(), "LinAlgError");
    PyErr_SetString(error.ptr(), text);
    rethrow();
}

void build_matrices(CallState& s) {
    Frame& frame = s.frame;
    PyObject* model = s.arg(p_model);
    ENGINE_AT(frame);
    const Doubles feat_value = as_doubles(s.np.ptr(), item(model, "featValue").ptr());
    if (feat_value.ndim() == 0) raise(PyExc_TypeError, "len() of unsized object");
    ENGINE_AT(frame);
    const Doubles feat_vec = as_doubles(s.np.ptr(), item(model, "featVec").ptr());
    ENGINE_AT(frame);
    py::object k_index = own(PyNumber_Index(item(model, "K").ptr()));
    // Out-of-range values clamp, as a slice bound does.
    const Py_ssize_t k = PyNumber_AsSsize_t(k_index.ptr(), nullptr);
    ENGINE_AT(frame);
    const double t2cul = PyFloat_AsDouble(own(PyNumber_Float(item(model, "T2CUL_99").ptr())).ptr());
    ENGINE_AT(frame);
    const double qcul = PyFloat_AsDouble(own(PyNumber_Float(item(model, "QCUL_99").ptr())).ptr());

    ENGINE_AT(frame);
    const Py_ssize_t n = feat_value.shape[0];
    if (feat_vec.ndim() != 2 || feat_vec.shape[0] != n || feat_vec.shape[1] != n) {
        py::object shape = shape_tuple(feat_vec.shape);
        raise(PyExc_ValueError,
              "featVec must be a %zdx%zd matrix of loadings (one row per variable), got shape %R", n, n,
              shape.ptr());
    }
    if (feat_value.ndim() != 1) {
        raise(PyExc_ValueError, "featValue must be a flat list of %zd eigenvalues", n);
    }
    Eigen::Map<const core::Vec> lam(feat_value.values.data(), n);
    Eigen::Map<const core::RowMat> vec(feat_vec.values.data(), n, n);
    switch (core::build_monitoring(lam, vec, k, t2cul, qcul, s.mon)) {
        case core::MonitoringStatus::ok:
            break;
        case core::MonitoringStatus::svd_failed:
            raise_linalg(s, "SVD did not converge");
        case core::MonitoringStatus::t2_not_positive_definite:
        case core::MonitoringStatus::fai_not_positive_definite:
            raise_linalg(s, "Matrix is not positive definite");
        case core::MonitoringStatus::fai_singular:
            raise_linalg(s, "Singular matrix");
    }
    s.n = n;
}

// Offsets of bounds that are no flat lists: numpy indexes and broadcasts
// them; u_obj holds the draws, `drawn` per row.
void noise_through_numpy(CallState& s, const py::object& u_obj, Py_ssize_t drawn) {
    PyObject* np = s.np.ptr();
    const auto m = static_cast<Py_ssize_t>(s.findex.size());
    py::object taken = int_list(s.findex.data(), drawn);
    py::object low = getitem(s.low_array.ptr(), taken.ptr());
    py::object high = getitem(s.high_array.ptr(), taken.ptr());
    py::object noise;
    {
        QuietNumpy quiet(np);
        py::object span = numpy_call(np, "subtract", high.ptr(), low.ptr());
        py::object scaled = numpy_call(np, "multiply", span.ptr(), u_obj.ptr());
        noise = numpy_call(np, "add", low.ptr(), scaled.ptr());
    }
    py::object target = getattr(np, "zeros");
    py::object shape = shape_tuple({s.rows, s.cols});
    PyObject* za[] = {shape.ptr()};
    py::object offsets = call(target.ptr(), za, 1);
    py::object columns = int_list(s.findex.data(), m);
    const Doubles got = as_doubles(np, noise.ptr());
    const Py_ssize_t width = got.ndim() >= 2 ? got.shape[1] : -1;
    py::object key, value;
    if (width == m || width == 1) {
        // Offsets[:, findex] = noise
        py::object all = own(PySlice_New(nullptr, nullptr, nullptr));
        key = own(PyTuple_Pack(2, all.ptr(), columns.ptr()));
        value = noise;
    } else {
        // offsets[0, findex] = noise[0]: numpy reports the mismatch.
        py::object zero = py_int(0);
        key = own(PyTuple_Pack(2, zero.ptr(), columns.ptr()));
        value = getitem(noise.ptr(), zero.ptr());
    }
    if (PyObject_SetItem(offsets.ptr(), key.ptr(), value.ptr()) < 0) rethrow();
    const Doubles result = as_doubles(np, offsets.ptr());
    for (Py_ssize_t r = 0; r < s.rows; ++r) {
        for (Py_ssize_t j = 0; j < s.cols; ++j) s.fault_noise(r, j) = result.values[r * s.cols + j];
    }
}

// Offsets of every row: one draw of all amplitudes of the call, row-major,
// which is the order of one draw per row and faulty variable.
void draw_fault_noise(CallState& s) {
    Frame& frame = s.frame;
    const Py_ssize_t m = static_cast<Py_ssize_t>(s.findex.size());
    s.fault_noise = core::RowMat::Zero(s.rows, s.cols);
    if (s.rows == 0) return;
    ENGINE_AT(frame);
    py::object nfv_obj = own(PyNumber_Index(s.arg(p_number_fault_variable)));
    const Py_ssize_t nfv = PyNumber_AsSsize_t(nfv_obj.ptr(), nullptr);
    ENGINE_AT(frame);
    py::object draw = getattr(getattr(s.np.ptr(), "random").ptr(), "random_sample");
    py::object m_rows = own(PyLong_FromSsize_t(s.rows));
    py::object zero = own(PyLong_FromLong(0));
    py::object shape = own(PyTuple_Pack(2, m_rows.ptr(), nfv > 0 ? nfv_obj.ptr() : zero.ptr()));
    PyObject* a[] = {shape.ptr()};
    py::object u_obj = call(draw.ptr(), a, 1);
    const Doubles u = as_doubles(s.np.ptr(), u_obj.ptr());
    const Py_ssize_t drawn = std::max<Py_ssize_t>(nfv, 0);
    if (u.ndim() != 2 || u.shape[0] != s.rows || u.shape[1] != drawn) {
        raise(PyExc_ValueError, "random_sample returned an array of the wrong shape");
    }
    ENGINE_AT(frame);
    // The draw for j = m finds no faulty variable.
    if (nfv > m) raise(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", m, m);
    if (!s.flat_bounds) {
        noise_through_numpy(s, u_obj, drawn);
        return;
    }
    const auto n_high = static_cast<long long>(s.high.size());
    for (Py_ssize_t j = 0; j < drawn; ++j) {
        const long long v = s.findex[static_cast<std::size_t>(j)];
        if (v >= n_high)
            raise(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %lld", v, n_high);
    }
    bool fits = drawn == m || drawn == 1;
    for (long long v : s.findex) fits = fits && v < s.cols;
    if (!fits) {
        // Let numpy report the offsets that cannot be written into a row.
        py::object target = getattr(s.np.ptr(), "zeros");
        py::object shape_row = shape_tuple({1, s.cols});
        PyObject* za[] = {shape_row.ptr()};
        py::object row = call(target.ptr(), za, 1);
        py::object cols = int_list(s.findex.data(), m);
        py::object key = own(PyTuple_Pack(2, zero.ptr(), cols.ptr()));
        py::object values = shape_tuple({drawn});
        PyObject* zv[] = {values.ptr()};
        py::object noise = call(target.ptr(), zv, 1);
        if (PyObject_SetItem(row.ptr(), key.ptr(), noise.ptr()) < 0) rethrow();
        raise(PyExc_ValueError, "fault amplitudes do not fit the faulty columns");
    }
    for (Py_ssize_t r = 0; r < s.rows; ++r) {
        const double* ur = u.values.data() + r * drawn;
        for (Py_ssize_t k = 0; k < m; ++k) {
            // One amplitude per faulty variable, or one for all of them.
            const Py_ssize_t j = drawn == m ? k : 0;
            const auto v = static_cast<std::size_t>(s.findex[static_cast<std::size_t>(j)]);
            const double noise = s.low[v] + (s.high[v] - s.low[v]) * ur[j];
            s.fault_noise(r, static_cast<Eigen::Index>(s.findex[static_cast<std::size_t>(k)])) = noise;
        }
    }
}

}  // namespace

void prepare(CallState& s) {
    Frame& frame = s.frame;
    PyObject* model = s.arg(p_model);

    ENGINE_AT(frame);
    const Py_ssize_t entries = PyObject_Length(s.arg(p_low_f));
    if (entries < 0) rethrow();
    s.para_length = core::para_length(entries);

    ENGINE_AT(frame);
    s.np = lookup("np");
    PyObject* np = s.np.ptr();
    ENGINE_AT(frame);
    s.mean_obj = item(model, "Train_X_mean");
    ENGINE_AT(frame);
    s.std_obj = item(model, "Train_X_std");
    ENGINE_AT(frame);
    const Doubles mean = as_doubles(np, s.mean_obj.ptr());
    const Doubles std_dev = as_doubles(np, s.std_obj.ptr());
    // Flat bounds are divided here; bounds of other shapes by numpy, whose
    // arithmetic and indexing then decide throughout.
    ENGINE_AT(frame);
    const Doubles low = as_doubles(np, s.arg(p_low_f));
    const auto quiet_divide = [&](const Doubles& a) {
        QuietNumpy quiet(np);
        return numpy_call(np, "true_divide", a.array.ptr(), std_dev.array.ptr());
    };
    // Flat: both at most 1-d, the quotient exactly 1-d.
    const auto flat = [&](const Doubles& a) {
        return a.ndim() <= 1 && std_dev.ndim() <= 1 && (a.ndim() == 1 || std_dev.ndim() == 1);
    };
    if (flat(low)) {
        s.low = divide_flat(np, low, std_dev, "low_f does not broadcast against Train_X_std");
    } else {
        s.low_array = quiet_divide(low);
    }
    ENGINE_AT(frame);
    const Doubles high = as_doubles(np, s.arg(p_high_f));
    s.flat_bounds = flat(low) && flat(high);
    if (s.flat_bounds) {
        s.high = divide_flat(np, high, std_dev, "high_f does not broadcast against Train_X_std");
    } else {
        if (!s.low_array) s.low_array = quiet_divide(low);
        s.high_array = quiet_divide(high);
    }

    ENGINE_AT(frame);
    // Viewed, not copied: only the drawn rows are read, after the draw.
    const py::object data = as_float_array(np, s.arg(p_data));
    F64View view;
    if (!view.acquire(data.ptr())) {
        raise(PyExc_TypeError, "Data_origin must convert to an array of floats, got %.200s",
              Py_TYPE(data.ptr())->tp_name);
    }
    if (view.ndim() != 2) {
        raise(PyExc_ValueError, "Data_origin must be a matrix of samples x points, got %d dimension(s)",
              view.ndim());
    }
    const Py_ssize_t n_rows = view.shape(0);
    s.cols = view.shape(1);
    if (n_rows == 0) raise(PyExc_ValueError, "Data_origin holds no rows to draw from");
    ENGINE_AT(frame);
    const std::vector<Py_ssize_t> rows = draw_rows(s, n_rows);
    ENGINE_AT(frame);
    take_time_rows(s, rows);
    s.rows = static_cast<Py_ssize_t>(rows.size());
    s.data_origin.resize(s.rows, s.cols);
    if (view.c_contiguous() && s.cols > 0) {
        // Whole rows at once; bytes, as the buffer need not be aligned.
        const char* base = reinterpret_cast<const char*>(view.data());
        const auto row_bytes = static_cast<std::size_t>(s.cols) * sizeof(double);
        for (Py_ssize_t r = 0; r < s.rows; ++r) {
            const char* src = base + static_cast<std::size_t>(rows[static_cast<std::size_t>(r)]) * row_bytes;
            std::memcpy(s.data_origin.data() + r * s.cols, src, row_bytes);
        }
    } else {
        for (Py_ssize_t r = 0; r < s.rows; ++r) {
            const Py_ssize_t src = rows[static_cast<std::size_t>(r)];
            for (Py_ssize_t j = 0; j < s.cols; ++j) s.data_origin(r, j) = view.at(src, j);
        }
    }
    view.release();

    ENGINE_AT(frame);
    s.mean =
        over_rows(np, mean, s.rows, s.cols, "subtract", "Train_X_mean does not broadcast against the data");
    s.std_dev = over_rows(np, std_dev, s.rows, s.cols, "true_divide",
                          "Train_X_std does not broadcast against the data");
    s.data.resize(s.rows, s.cols);
    for (Py_ssize_t r = 0; r < s.rows; ++r) {
        for (Py_ssize_t j = 0; j < s.cols; ++j)
            s.data(r, j) = (s.data_origin(r, j) - s.mean(r, j)) / s.std_dev(r, j);
    }

    build_matrices(s);
    ENGINE_AT(frame);
    s.limit_line = own(PyNumber_Float(s.arg(p_limit_value)));
    s.limit = PyFloat_AS_DOUBLE(s.limit_line.ptr());

    if (s.flat_bounds) {
        for (std::size_t i = 0; i < s.low.size(); ++i) {
            if (s.low[i] != 0.0) s.findex.push_back(static_cast<long long>(i));
        }
    } else {
        // Positions in the flattened array, as np.flatnonzero gives them.
        py::object flat = getattr(np, "ravel");
        PyObject* a[] = {s.low_array.ptr()};
        const Doubles values = as_doubles(np, call(flat.ptr(), a, 1).ptr());
        for (std::size_t i = 0; i < values.values.size(); ++i) {
            if (values.values[i] != 0.0) s.findex.push_back(static_cast<long long>(i));
        }
    }
    s.scoring.emplace(s.findex, static_cast<long long>(s.n));
    s.scoring->reserve(static_cast<std::size_t>(s.rows));

    draw_fault_noise(s);

    PyObject* test_type = s.arg(p_test_type);
    if (PyUnicode_Check(test_type)) {
        if (PyUnicode_CompareWithASCIIString(test_type, "FAI") == 0) {
            s.statistic = Statistic::fai;
        } else if (PyUnicode_CompareWithASCIIString(test_type, "SPE") == 0) {
            s.statistic = Statistic::spe;
        }
    }
}

}  // namespace skarvel::engine
