// Preparation of a pca call: the size class, the amplitude bounds, the test
// rows and their time stamps, standardisation, the monitoring matrices, the
// faulty variables and every row's fault offsets (drawn in one call).
#include "skarvel_recon/engine/state.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <algorithm>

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

// A per-column vector of `cols` values from a flat array of one or `cols`
// entries; anything else is left to numpy to report against the data.
std::vector<double> per_column(PyObject* np, const Doubles& v, Py_ssize_t rows, Py_ssize_t cols,
                               const char* op, const char* what) {
    if (v.ndim() <= 1) {
        const auto n = static_cast<Py_ssize_t>(v.values.size());
        if (n == cols) return v.values;
        if (n == 1) return std::vector<double>(static_cast<std::size_t>(cols), v.values[0]);
    }
    fail_like_numpy(np, op, {rows, cols}, v.shape, what);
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
    for (Py_ssize_t r : rows) {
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
    ENGINE_AT(frame);
    s.low =
        divide_flat(np, as_doubles(np, s.arg(p_low_f)), std_dev, "low_f must be a flat list of amplitudes");
    ENGINE_AT(frame);
    s.high =
        divide_flat(np, as_doubles(np, s.arg(p_high_f)), std_dev, "high_f must be a flat list of amplitudes");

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
    for (Py_ssize_t r = 0; r < s.rows; ++r) {
        const Py_ssize_t src = rows[static_cast<std::size_t>(r)];
        for (Py_ssize_t j = 0; j < s.cols; ++j) s.data_origin(r, j) = view.at(src, j);
    }
    view.release();

    ENGINE_AT(frame);
    s.mean =
        per_column(np, mean, s.rows, s.cols, "subtract", "Train_X_mean must hold one value per data column");
    s.std_dev = per_column(np, std_dev, s.rows, s.cols, "true_divide",
                           "Train_X_std must hold one value per data column");
    s.data.resize(s.rows, s.cols);
    for (Py_ssize_t r = 0; r < s.rows; ++r) {
        for (Py_ssize_t j = 0; j < s.cols; ++j) {
            const auto c = static_cast<std::size_t>(j);
            s.data(r, j) = (s.data_origin(r, j) - s.mean[c]) / s.std_dev[c];
        }
    }

    build_matrices(s);
    ENGINE_AT(frame);
    s.limit_line = own(PyNumber_Float(s.arg(p_limit_value)));
    s.limit = PyFloat_AS_DOUBLE(s.limit_line.ptr());

    for (std::size_t i = 0; i < s.low.size(); ++i) {
        if (s.low[i] != 0.0) s.findex.push_back(static_cast<long long>(i));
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
