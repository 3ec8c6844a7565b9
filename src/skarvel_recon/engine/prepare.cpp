// Preparation of a pca call: the size class, the amplitude bounds, the test
// rows and their time stamps, standardisation, the monitoring matrices, the
// faulty variables and every row's fault offsets (drawn in one call).
#include "skarvel_recon/engine/state.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "core/kernels.hpp"
#include "skarvel_recon/engine/memory.hpp"

namespace skarvel::engine {

using namespace pyapi;

namespace {

void standardise_rows(CallState& s, Py_ssize_t begin, Py_ssize_t end) noexcept;
void fill_noise(CallState& s, Py_ssize_t begin, Py_ssize_t end) noexcept;
void noise_row(const CallState& s, Py_ssize_t r, double* out) noexcept;
void standardise_row(const CallState& s, Py_ssize_t r, const double* origin, double* out) noexcept;

// a / b elementwise with numpy's broadcasting of flat arrays; other shapes
// are left to numpy to report.
std::vector<double> divide_flat(py::handle np, const Doubles& a, const Doubles& b, const char* what) {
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
    fail_like_numpy(np, names.true_divide, a.shape, b.shape, what);
}

// `v` over rows × cols as numpy broadcasts it against the data: a single
// value, one per column, or a matrix of one or `rows` rows of one or `cols`
// values. Anything else is left to numpy to report.
core::Broadcast over_rows(py::handle np, const Doubles& v, Py_ssize_t rows, Py_ssize_t cols, PyObject* op,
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
    explicit QuietNumpy(py::handle np) {
        const py::object kw = new_dict();
        set_item(kw, names.all, names.ignore);
        const py::object no_args = tuple_of({});
        ctx_ = steal(PyObject_Call(attr(np, names.errstate).ptr(), no_args.ptr(), kw.ptr()));
        call_method(ctx_, names.enter);
    }
    QuietNumpy(const QuietNumpy&) = delete;
    QuietNumpy& operator=(const QuietNumpy&) = delete;
    ~QuietNumpy() {
        // Also on the way out of a failure: the state is restored, the failure
        // stays the one reported.
        const PendingError failure;
        py::object ignored = py::reinterpret_steal<py::object>(
            PyObject_CallMethodObjArgs(ctx_.ptr(), names.exit, Py_None, Py_None, Py_None, nullptr));
    }

  private:
    py::object ctx_;
};

py::object numpy_call(py::handle np, PyObject* fn, py::handle a, py::handle b) {
    return call(attr(np, fn), {a, b});
}

py::object quiet_divide(py::handle np, const Doubles& a, const Doubles& by) {
    const QuietNumpy quiet(np);
    return numpy_call(np, names.true_divide, doubles_array(np, a), doubles_array(np, by));
}

// Flat bounds: both at most 1-d, the quotient exactly 1-d.
bool flat(const Doubles& a, const Doubles& by) noexcept {
    return a.ndim() <= 1 && by.ndim() <= 1 && (a.ndim() == 1 || by.ndim() == 1);
}

Py_ssize_t to_row_index(py::handle value, Py_ssize_t n) {
    const Py_ssize_t i = PyNumber_AsSsize_t(value.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred() != nullptr) throw_pending();
    if (i < -n || i >= n)
        raise(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", i, n);
    return i < 0 ? i + n : i;
}

// The drawn row indices, range-checked, in draw order.
std::vector<Py_ssize_t> checked_rows(const py::object& drawn, Py_ssize_t n_rows) {
    std::vector<Py_ssize_t> rows;
    std::vector<long long> values;
    if (int_values(drawn.ptr(), values)) {
        // The same range checks and messages as item by item below.
        rows.resize(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const long long v = values[i];
            if (v < -n_rows || v >= n_rows) {
                raise(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %zd", v, n_rows);
            }
            rows[i] = static_cast<Py_ssize_t>(v < 0 ? v + n_rows : v);
        }
        return rows;
    }
    const Py_ssize_t m = length(drawn);
    rows.resize(static_cast<std::size_t>(m));
    for (Py_ssize_t i = 0; i < m; ++i) {
        const py::object v = steal(PySequence_GetItem(drawn.ptr(), i));
        rows[static_cast<std::size_t>(i)] = to_row_index(v, n_rows);
    }
    return rows;
}

// Row indices of the test set, in draw order: every row in order (expand,
// at most 999 rows), random.sample without replacement (expand), or numpy's
// draw with replacement.
std::vector<Py_ssize_t> draw_rows(CallState& s, Py_ssize_t n_rows, bool expand) {
    if (expand && n_rows <= 999) {
        std::vector<Py_ssize_t> rows(static_cast<std::size_t>(n_rows));
        for (Py_ssize_t i = 0; i < n_rows; ++i) rows[static_cast<std::size_t>(i)] = i;
        return rows;
    }
    py::object drawn;
    if (expand) {
        const py::object sample = attr(lookup(names.random), names.sample);
        const py::object range =
            call(reinterpret_cast<PyObject*>(&PyRange_Type), {steal(PyLong_FromSsize_t(n_rows))});
        drawn = call(sample, {range, s.arg(p_number_sample)});
    } else {
        const py::object choice = attr(attr(s.np, names.random), names.choice);
        const py::object n = steal(PyLong_FromSsize_t(n_rows));
        drawn = call(choice, {n, s.arg(p_number_sample)});
    }
    return checked_rows(drawn, n_rows);
}

// The number of rows the draw will give, when that is known without running
// any code of the caller's (an int, or an integer of a type defined in C):
// for the memory check before the draw.
std::optional<Py_ssize_t> planned_rows(CallState& s, Py_ssize_t n_rows, bool expand) {
    if (expand && n_rows <= 999) return n_rows;
    PyObject* given = s.arg(p_number_sample);
    const bool c_integer =
        PyLong_Check(given) || (PyType_HasFeature(Py_TYPE(given), Py_TPFLAGS_HEAPTYPE) == 0 &&
                                PyIndex_Check(given) && !PyBool_Check(given));
    if (!c_integer) return std::nullopt;
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(given));
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    const Py_ssize_t m = PyNumber_AsSsize_t(index.ptr(), nullptr);
    // Sampling without replacement cannot give more rows than there are: the
    // draw reports that itself.
    if (m <= 0 || (expand && m > n_rows)) return std::nullopt;
    return m;
}

void take_time_rows(CallState& s, const std::vector<Py_ssize_t>& rows) {
    PyObject* time_data = s.arg(p_time_data);
    if (PyObject_TypeCheck(time_data, ndarray_type())) {
        const std::vector<long long> idx(rows.begin(), rows.end());
        s.time_array = item(time_data, int_list(idx.data(), static_cast<Py_ssize_t>(idx.size())));
        return;
    }
    s.time_rows.reserve(rows.size());
    const bool list = PyList_CheckExact(time_data);
    for (Py_ssize_t r : rows) {
        if (list && r < PyList_GET_SIZE(time_data)) {
            // A plain list's own indexing, without an index object.
            s.time_rows.push_back(borrow(PyList_GET_ITEM(time_data, r)));
            continue;
        }
        s.time_rows.push_back(item(time_data, r));
    }
}

// The model's scale: its own objects (returned in the record as given) and
// their values.
struct Scale {
    Doubles mean, std_dev;
};

Scale read_scale(CallState& s) {
    PyObject* model = s.arg(p_model);
    s.mean_obj = item(model, names.Train_X_mean);
    s.std_obj = item(model, names.Train_X_std);
    return {as_doubles(s.np, s.mean_obj), as_doubles(s.np, s.std_obj)};
}

// Amplitude bounds over the standard deviations: flat bounds are divided
// here; bounds of other shapes by numpy, whose arithmetic and indexing then
// decide throughout.
void read_bounds(CallState& s, const Doubles& std_dev) {
    const Doubles low = as_doubles(s.np, s.arg(p_low_f));
    if (flat(low, std_dev)) {
        s.low = divide_flat(s.np, low, std_dev, "low_f does not broadcast against Train_X_std");
    } else {
        s.low_array = quiet_divide(s.np, low, std_dev);
    }
    const Doubles high = as_doubles(s.np, s.arg(p_high_f));
    s.flat_bounds = flat(low, std_dev) && flat(high, std_dev);
    if (s.flat_bounds) {
        s.high = divide_flat(s.np, high, std_dev, "high_f does not broadcast against Train_X_std");
    } else {
        if (!s.low_array) s.low_array = quiet_divide(s.np, low, std_dev);
        s.high_array = quiet_divide(s.np, high, std_dev);
    }
}

// The extents of a float64 matrix view of Data_origin.
std::pair<Py_ssize_t, Py_ssize_t> data_extents(const F64View& view, const py::object& data) {
    if (!view.valid()) {
        raise(PyExc_TypeError, "Data_origin must convert to an array of floats, got %.200s",
              Py_TYPE(data.ptr())->tp_name);
    }
    if (view.ndim() != 2) {
        raise(PyExc_ValueError, "Data_origin must be a matrix of samples x points, got %d dimension(s)",
              view.ndim());
    }
    return {view.shape(0), view.shape(1)};
}

// The drawn raw rows of Data_origin and their time stamps. The data is
// viewed, not copied: only the drawn rows are read, after the draw. The draw
// and the time stamps run the caller's code, which may resize the array, so
// the view is given up for them and taken again, for reading only, once they
// are done.
void draw_test_rows(CallState& s) {
    const py::object data = as_float_array(s.np, s.arg(p_data));
    F64View view;
    view.acquire(data.ptr());
    const auto [n_rows, cols] = data_extents(view, data);
    view.release();
    s.cols = cols;
    if (n_rows == 0) raise(PyExc_ValueError, "Data_origin holds no rows to draw from");
    const bool expand = truth(s.arg(p_expand));
    if (const std::optional<Py_ssize_t> planned = planned_rows(s, n_rows, expand))
        check_memory(*planned, cols);
    const std::vector<Py_ssize_t> rows = draw_rows(s, n_rows, expand);
    check_memory(static_cast<Py_ssize_t>(rows.size()), cols);
    if (!s.record_free) take_time_rows(s, rows);
    view.acquire(data.ptr());
    if (data_extents(view, data) != std::pair{n_rows, cols}) {
        raise(PyExc_RuntimeError,
              "Data_origin changed its shape while the test rows were drawn; pass data that stays as it is "
              "during the call");
    }
    s.rows = static_cast<Py_ssize_t>(rows.size());
    s.drawn_rows = rows;
    s.data_origin.resize(s.rows, s.cols);
    // Deferred only when the array read is the argument itself (held for
    // the call), not a converted copy that ends with this function.
    if (s.defer_rows && data.ptr() == s.arg(p_data) && view.c_contiguous() && s.cols > 0) {
        s.rows_base = view.data();
        s.rows_pending = true;
    } else if (view.c_contiguous() && s.cols > 0) {
        // Whole rows at once; bytes, as the buffer need not be aligned.
        const char* base = reinterpret_cast<const char*>(view.data());
        const auto row_bytes = static_cast<std::size_t>(s.cols) * sizeof(double);
        for (Py_ssize_t r = 0; r < s.rows; ++r) {
            const char* src = base + static_cast<std::size_t>(rows[static_cast<std::size_t>(r)]) * row_bytes;
            std::memcpy(s.data_origin.data() + r * s.cols, src, row_bytes);
        }
    } else if (s.rows >= n_rows && view.stride(0) < view.stride(1)) {
        // Column-major data (the transpose of the answer's series), drawn at
        // least once per row on average: read whole in storage order, then
        // copied row by row, instead of one cache line per drawn value.
        core::RowMat whole(n_rows, s.cols);
        for (Py_ssize_t j = 0; j < s.cols; ++j) {
            for (Py_ssize_t i = 0; i < n_rows; ++i) whole(i, j) = view.at(i, j);
        }
        for (Py_ssize_t r = 0; r < s.rows; ++r)
            s.data_origin.row(r) = whole.row(rows[static_cast<std::size_t>(r)]);
    } else {
        for (Py_ssize_t r = 0; r < s.rows; ++r) {
            const Py_ssize_t src = rows[static_cast<std::size_t>(r)];
            for (Py_ssize_t j = 0; j < s.cols; ++j) s.data_origin(r, j) = view.at(src, j);
        }
    }
}

// (data_origin - mean) / std over the drawn rows.
void standardise(CallState& s, const Scale& scale) {
    s.mean = over_rows(s.np, scale.mean, s.rows, s.cols, names.subtract,
                       "Train_X_mean does not broadcast against the data");
    s.std_dev = over_rows(s.np, scale.std_dev, s.rows, s.cols, names.true_divide,
                          "Train_X_std does not broadcast against the data");
    s.data.resize(s.rows, s.cols);
    s.standardise_pending = true;
    if (!s.defer_numbers) {
        standardise_rows(s, 0, s.rows);
        s.standardise_pending = false;
    }
}

[[noreturn]] void raise_linalg(CallState& s, const char* text, const Where& where = Where::current()) {
    const py::object error = attr(attr(s.np, names.linalg, where), names.LinAlgError, where);
    PyErr_SetString(error.ptr(), text);
    throw_pending(where);
}

// Appends to `key` the number objects of `value` (an exact float or int, or
// exact lists of them, `depth` deep at most) with the list lengths; false for
// anything else, whose conversion could run code or change.
bool number_objects(PyObject* value, int depth, std::vector<std::uintptr_t>& key,
                    std::vector<PyObject*>& objects) {
    if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) {
        key.push_back(reinterpret_cast<std::uintptr_t>(value));
        objects.push_back(value);
        return true;
    }
    if (depth == 0 || !PyList_CheckExact(value)) return false;
    const Py_ssize_t size = PyList_GET_SIZE(value);
    key.push_back(static_cast<std::uintptr_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!number_objects(PyList_GET_ITEM(value, i), depth - 1, key, objects)) return false;
    }
    return true;
}

// Whether `value` walks as number_objects() would list it into key[at...]:
// the same walk, comparing instead of listing (`at` moves past what matched).
// A number is compared by address alone: the cache holds every object of its
// key, so an object at one of those addresses is that very (immutable)
// number, and the walk need not read the objects themselves.
bool same_number_objects(PyObject* value, int depth, const std::vector<std::uintptr_t>& key,
                         std::size_t& at) {
    if (at >= key.size()) return false;
    const std::uintptr_t expected = key[at];
    ++at;
    if (expected == reinterpret_cast<std::uintptr_t>(value)) return true;
    if (depth == 0 || !PyList_CheckExact(value)) return false;
    const Py_ssize_t size = PyList_GET_SIZE(value);
    if (expected != static_cast<std::uintptr_t>(size)) return false;
    // A list of numbers as the key holds it: its items, address for address
    // (the common case: the cached model itself), compared at once.
    const auto usize = static_cast<std::size_t>(size);
    if (depth == 1 && key.size() - at >= usize &&
        std::memcmp(key.data() + at, PySequence_Fast_ITEMS(value), usize * sizeof(PyObject*)) == 0) {
        at += usize;
        return true;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PyList_GET_ITEM(value, i);
        if (at < key.size() && key[at] == reinterpret_cast<std::uintptr_t>(item)) {
            ++at;
            continue;
        }
        if (!same_number_objects(item, depth - 1, key, at)) return false;
    }
    return true;
}

constexpr std::array<int, 5> monitoring_depths = {1, 2, 0, 0, 0};

// The model's five monitoring inputs, looked up (which may run code, for keys
// of other types) and held in `fields`; false when it is no plain dict or one
// is missing. Walking them afterwards runs no code, so the objects they hold
// stay alive while `fields` is held.
bool monitoring_fields(PyObject* model, std::array<py::object, 5>& fields) {
    if (!PyDict_CheckExact(model)) return false;
    const std::array<PyObject*, 5> field_names = {names.featValue, names.featVec, names.K, names.T2CUL_99,
                                                  names.QCUL_99};
    for (std::size_t f = 0; f < fields.size(); ++f) {
        PyObject* value = PyDict_GetItemWithError(model, field_names[f]);
        if (value == nullptr) {
            PyErr_Clear();
            return false;
        }
        fields[f] = borrow(value);
    }
    return true;
}

// The cache key of the model's monitoring inputs; false when they are not all
// plain numbers in plain lists of a plain dict.
bool monitoring_key(const std::array<py::object, 5>& fields, std::vector<std::uintptr_t>& key,
                    std::vector<PyObject*>& objects) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (!number_objects(fields[f].ptr(), monitoring_depths[f], key, objects)) return false;
    }
    return true;
}

// Whether the inputs are those of the cached key, object for object.
bool matches_key(const std::array<py::object, 5>& fields, const std::vector<std::uintptr_t>& key) {
    std::size_t at = 0;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (!same_number_objects(fields[f].ptr(), monitoring_depths[f], key, at)) return false;
    }
    return at == key.size();
}

// The numbers the monitoring matrices are built from.
struct MonitoringValues {
    std::vector<double> feat_value, feat_vec;
    Py_ssize_t k = 0;
    double t2cul = 0.0, qcul = 0.0;

    // Equal bit for bit (a NaN matches the same NaN, 0.0 does not match -0.0).
    bool same_as(const MonitoringValues& o) const noexcept {
        const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
        const auto same = [&](const std::vector<double>& a, const std::vector<double>& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                              [&](double x, double y) { return bits(x) == bits(y); });
        };
        return k == o.k && bits(t2cul) == bits(o.t2cul) && bits(qcul) == bits(o.qcul) &&
               same(feat_value, o.feat_value) && same(feat_vec, o.feat_vec);
    }
};

struct KeptMonitoring {
    std::shared_ptr<const core::Monitoring> mon;
    std::uint64_t generation = 0;
};

// Doubles held by a model's matrices and the numbers they were built from.
std::size_t kept_doubles(const MonitoringValues& values, const core::Monitoring& m) noexcept {
    std::size_t count = values.feat_value.size() + values.feat_vec.size();
    for (const core::Mat* x : {&m.feat_vec, &m.select_vec, &m.c, &m.x_spe, &m.diag_spe, &m.diag_t2, &m.d_t2,
                               &m.x_t2, &m.diag_fai, &m.d_fai, &m.x_fai, &m.s, &m.phi})
        count += static_cast<std::size_t>(x->size());
    return count + static_cast<std::size_t>(m.feat_value.size() + m.ii.size());
}

// The matrices of the models used last in this process, by their numbers:
// building them costs a model of 100 variables about half a millisecond,
// before any row of its first call can run. Bounded (a few models of some
// hundred variables; a larger model's calls are long enough to build their
// own). Generations are unique in the process, so a loop made from one set
// of matrices can tell another's.
class BuiltMonitoring {
  public:
    std::optional<KeptMonitoring> find(const MonitoringValues& values) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (!it->values.same_as(values)) continue;
            // The one found last goes first.
            std::rotate(kept_.begin(), it, it + 1);
            return KeptMonitoring{kept_.front().mon, kept_.front().generation};
        }
        return std::nullopt;
    }

    // Keeps `mon`, built from `values`, when it fits; returns its generation.
    std::uint64_t keep(MonitoringValues values, std::shared_ptr<const core::Monitoring> mon) noexcept {
        const std::size_t bytes = kept_doubles(values, *mon) * sizeof(double);
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t generation = ++generations_;
        if (bytes > bound_bytes) return generation;
        while (!kept_.empty() && (kept_.size() >= bound_models || bytes_ + bytes > bound_bytes)) {
            bytes_ -= kept_.back().bytes;
            kept_.pop_back();
        }
        try {
            kept_.insert(kept_.begin(), Entry{std::move(values), std::move(mon), generation, bytes});
        } catch (const std::bad_alloc&) {
            return generation;  // not kept: the next call builds its own
        }
        bytes_ += bytes;
        return generation;
    }

  private:
    struct Entry {
        MonitoringValues values;
        std::shared_ptr<const core::Monitoring> mon;
        std::uint64_t generation;
        std::size_t bytes;
    };
    static constexpr std::size_t bound_models = 4;  // most recently used first
    static constexpr std::size_t bound_bytes = std::size_t{64} << 20;
    std::mutex mutex_;
    std::vector<Entry> kept_;
    std::size_t bytes_ = 0;
    std::uint64_t generations_ = 0;
};

BuiltMonitoring& built_monitoring() {
    // Never destroyed: it holds no Python object, and calls may still run at exit.
    static BuiltMonitoring* kept = new BuiltMonitoring();
    return *kept;
}

void build_monitoring_of(CallState& s);

void build_matrices(CallState& s) {
    MonitoringCache* cache = s.monitoring_cache;
    std::vector<std::uintptr_t> key;
    std::vector<PyObject*> objects;  // borrowed, alive while `fields` is held and no code runs
    std::array<py::object, 5> fields;
    const bool have_fields = cache != nullptr && monitoring_fields(s.arg(p_model), fields);
    // The cached key's objects are held by the cache, so no address in it
    // can have been reused by another object.
    if (have_fields && cache->valid && matches_key(fields, cache->key)) {
        s.monitoring = cache->mon;
        s.n = s.mon().n;
        s.monitoring_generation = cache->generation;
        return;
    }
    const bool keyed = have_fields && monitoring_key(fields, key, objects);
    // Held before the conversion below runs any code.
    std::vector<py::object> held;
    if (keyed) {
        held.reserve(objects.size());
        for (PyObject* o : objects) held.push_back(borrow(o));
    }
    build_monitoring_of(s);
    if (keyed) {
        cache->key = std::move(key);
        cache->held = std::move(held);
        cache->mon = s.monitoring;
        cache->generation = s.monitoring_generation;
        cache->valid = true;
    }
}

void build_monitoring_of(CallState& s) {
    PyObject* model = s.arg(p_model);
    Doubles feat_value = as_doubles(s.np, item(model, names.featValue));
    if (feat_value.ndim() == 0) raise(PyExc_TypeError, "len() of unsized object");
    Doubles feat_vec = as_doubles(s.np, item(model, names.featVec));
    // Out-of-range values clamp, as a slice bound does.
    const Py_ssize_t k = index_of(item(model, names.K), nullptr);
    const double t2cul = real_of(item(model, names.T2CUL_99));
    const double qcul = real_of(item(model, names.QCUL_99));

    const Py_ssize_t n = feat_value.shape[0];
    if (feat_vec.ndim() != 2 || feat_vec.shape[0] != n || feat_vec.shape[1] != n) {
        const py::object shape = shape_tuple(feat_vec.shape);
        raise(PyExc_ValueError,
              "featVec must be a %zdx%zd matrix of loadings (one row per variable), got shape %R", n, n,
              shape.ptr());
    }
    if (feat_value.ndim() != 1)
        raise(PyExc_ValueError, "featValue must be a flat list of %zd eigenvalues", n);
    // A model read afresh by each main call (new objects, the same numbers)
    // finds the matrices built for its numbers by an earlier call.
    MonitoringValues values{std::move(feat_value.values), std::move(feat_vec.values), k, t2cul, qcul};
    if (std::optional<KeptMonitoring> kept = built_monitoring().find(values)) {
        s.monitoring = std::move(kept->mon);
        s.monitoring_generation = kept->generation;
        s.n = n;
        return;
    }
    const Eigen::Map<const core::Vec> lam(values.feat_value.data(), n);
    const Eigen::Map<const core::RowMat> vec(values.feat_vec.data(), n, n);
    auto built = std::make_shared<core::Monitoring>();
    switch (core::build_monitoring(lam, vec, k, t2cul, qcul, *built)) {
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
    s.monitoring_generation = built_monitoring().keep(std::move(values), built);
    s.monitoring = std::move(built);
    s.n = n;
}

// The faulty variables: the positions of the non-zero lower bounds (in the
// flattened array, as np.flatnonzero gives them, for bounds of other shapes).
void find_faulty(CallState& s) {
    if (s.flat_bounds) {
        for (std::size_t i = 0; i < s.low.size(); ++i) {
            if (s.low[i] != 0.0) s.findex.push_back(static_cast<long long>(i));
        }
        return;
    }
    const Doubles values = as_doubles(s.np, call(attr(s.np, names.ravel), {s.low_array}));
    for (std::size_t i = 0; i < values.values.size(); ++i) {
        if (values.values[i] != 0.0) s.findex.push_back(static_cast<long long>(i));
    }
}

// Offsets of bounds that are no flat lists: numpy indexes and broadcasts
// them; u_obj holds the draws, `drawn` per row.
void noise_through_numpy(CallState& s, const py::object& u_obj, Py_ssize_t drawn) {
    const py::handle np = s.np;
    const auto m = static_cast<Py_ssize_t>(s.findex.size());
    const py::object taken = int_list(s.findex.data(), drawn);
    const py::object low = item(s.low_array, taken);
    const py::object high = item(s.high_array, taken);
    py::object noise;
    {
        const QuietNumpy quiet(np);
        const py::object span = numpy_call(np, names.subtract, high, low);
        const py::object scaled = numpy_call(np, names.multiply, span, u_obj);
        noise = numpy_call(np, names.add, low, scaled);
    }
    const py::object zeros = attr(np, names.zeros);
    const py::object offsets = call(zeros, {shape_tuple({s.rows, s.cols})});
    const py::object columns = int_list(s.findex.data(), m);
    const Doubles got = as_doubles(np, noise);
    const Py_ssize_t width = got.ndim() >= 2 ? got.shape[1] : -1;
    if (width == m || width == 1) {
        // offsets[:, findex] = noise
        set_item(offsets, tuple_of({slice_all(), columns}), noise);
    } else {
        // offsets[0, findex] = noise[0]: numpy reports the mismatch.
        const py::object zero = integer(0);
        set_item(offsets, tuple_of({zero, columns}), item(noise, zero));
    }
    const Doubles result = as_doubles(np, offsets);
    for (Py_ssize_t r = 0; r < s.rows; ++r) {
        for (Py_ssize_t j = 0; j < s.cols; ++j) s.fault_noise(r, j) = result.values[r * s.cols + j];
    }
}

// Lets numpy report flat offsets that cannot be written into a row.
[[noreturn]] void fail_offsets_like_numpy(CallState& s, Py_ssize_t drawn) {
    const py::object zeros = attr(s.np, names.zeros);
    const py::object row = call(zeros, {shape_tuple({1, s.cols})});
    const py::object cols = int_list(s.findex.data(), static_cast<Py_ssize_t>(s.findex.size()));
    const py::object noise = call(zeros, {shape_tuple({drawn})});
    set_item(row, tuple_of({integer(0), cols}), noise);
    raise(PyExc_ValueError, "fault amplitudes do not fit the faulty columns");
}

// Offsets of every row: one draw of all amplitudes of the call, row-major,
// which is the order of one draw per row and faulty variable.
void draw_fault_noise(CallState& s) {
    const auto m = static_cast<Py_ssize_t>(s.findex.size());
    // Every entry is written below (by numpy, or row by row by fill_noise).
    s.fault_noise.resize(s.rows, s.cols);
    if (s.rows == 0) return;
    const py::object nfv_obj = steal(PyNumber_Index(s.arg(p_number_fault_variable)));
    const Py_ssize_t nfv = PyNumber_AsSsize_t(nfv_obj.ptr(), nullptr);
    const py::object draw = attr(attr(s.np, names.random), names.random_sample);
    const py::object per_row = nfv > 0 ? nfv_obj : integer(0);
    const py::object u_obj = call(draw, {tuple_of({steal(PyLong_FromSsize_t(s.rows)), per_row})});
    Doubles u = as_doubles(s.np, u_obj);
    const Py_ssize_t drawn = std::max<Py_ssize_t>(nfv, 0);
    if (u.ndim() != 2 || u.shape[0] != s.rows || u.shape[1] != drawn) {
        raise(PyExc_ValueError, "random_sample returned an array of the wrong shape");
    }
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
    if (!fits) fail_offsets_like_numpy(s, drawn);
    s.noise_draws = std::move(u.values);
    s.noise_drawn = drawn;
    s.noise_pending = true;
    if (!s.defer_numbers) {
        fill_noise(s, 0, s.rows);
        s.noise_pending = false;
        s.noise_draws = std::vector<double>();
    }
}

// "FAI" and "SPE" exactly; anything else tests T².
Statistic read_statistic(PyObject* test_type) noexcept {
    if (PyUnicode_Check(test_type)) {
        if (PyUnicode_CompareWithASCIIString(test_type, "FAI") == 0) return Statistic::fai;
        if (PyUnicode_CompareWithASCIIString(test_type, "SPE") == 0) return Statistic::spe;
    }
    return Statistic::t2;
}

// Row r standardised: out[j] = (origin[j] − mean(r, j)) / std(r, j).
void standardise_row(const CallState& s, Py_ssize_t r, const double* origin, double* out) noexcept {
    if (s.mean.col_stride == 1 && s.std_dev.col_stride == 1) {
        // Per-column (or per-row) vectors.
        core::kernels::standardise(origin, s.mean.values.data() + r * s.mean.row_stride,
                                   s.std_dev.values.data() + r * s.std_dev.row_stride, s.cols, out);
        return;
    }
    for (Py_ssize_t j = 0; j < s.cols; ++j) out[j] = (origin[j] - s.mean(r, j)) / s.std_dev(r, j);
}

void standardise_rows(CallState& s, Py_ssize_t begin, Py_ssize_t end) noexcept {
    for (Py_ssize_t r = begin; r < end; ++r)
        standardise_row(s, r, s.data_origin.data() + r * s.cols, s.data.data() + r * s.cols);
}

// Flat amplitude bounds: row r's offsets, from the draws kept by
// draw_fault_noise, written into the faulty columns of `out` (the others are
// left as they are).
void noise_row(const CallState& s, Py_ssize_t r, double* out) noexcept {
    const auto m = static_cast<Py_ssize_t>(s.findex.size());
    const Py_ssize_t drawn = s.noise_drawn;
    const double* ur = s.noise_draws.data() + r * drawn;
    for (Py_ssize_t k = 0; k < m; ++k) {
        // One amplitude per faulty variable, or one for all of them.
        const Py_ssize_t j = drawn == m ? k : 0;
        const auto v = static_cast<std::size_t>(s.findex[static_cast<std::size_t>(j)]);
        const double noise = s.low[v] + (s.high[v] - s.low[v]) * ur[j];
        out[s.findex[static_cast<std::size_t>(k)]] = noise;
    }
}

void fill_noise(CallState& s, Py_ssize_t begin, Py_ssize_t end) noexcept {
    for (Py_ssize_t r = begin; r < end; ++r) {
        s.fault_noise.row(r).setZero();
        noise_row(s, r, s.fault_noise.data() + r * s.cols);
    }
}

}  // namespace

bool numbers_by_row(const CallState& s) noexcept {
    return s.rows_pending && s.standardise_pending && s.noise_pending;
}

const double* row_numbers(const CallState& s, Py_ssize_t r, double* data, double* noise) noexcept {
    const double* origin = s.rows_base + s.drawn_rows[static_cast<std::size_t>(r)] * s.cols;
    standardise_row(s, r, origin, data);
    noise_row(s, r, noise);
    return origin;
}

void prefetch_row_numbers(const CallState& s, Py_ssize_t r) noexcept {
    const Py_ssize_t drawn = s.drawn_rows[static_cast<std::size_t>(r)];
    const auto bytes = static_cast<std::size_t>(s.cols) * sizeof(double);
    constexpr std::size_t line = 64;
    const auto* origin = reinterpret_cast<const char*>(s.rows_base + drawn * s.cols);
    for (std::size_t at = 0; at < bytes; at += line) __builtin_prefetch(origin + at);
    if (bytes > 0) __builtin_prefetch(origin + bytes - 1);  // the row's last line, when it starts mid-line
}

void prepare_numbers(CallState& s, Py_ssize_t begin, Py_ssize_t end) noexcept {
    if (s.rows_pending) {
        const auto row_bytes = static_cast<std::size_t>(s.cols) * sizeof(double);
        for (Py_ssize_t r = begin; r < end; ++r) {
            const double* src = s.rows_base + s.drawn_rows[static_cast<std::size_t>(r)] * s.cols;
            std::memcpy(s.data_origin.data() + r * s.cols, src, row_bytes);
        }
    }
    if (s.standardise_pending) standardise_rows(s, begin, end);
    if (s.noise_pending) fill_noise(s, begin, end);
}

void prepare_numbers_done(CallState& s) noexcept {
    s.rows_pending = false;
    s.drawn_rows = std::vector<Py_ssize_t>();
    s.standardise_pending = false;
    s.noise_pending = false;
    s.noise_draws = std::vector<double>();
}

void prepare_numbers(CallState& s) noexcept {
    prepare_numbers(s, 0, s.rows);
    prepare_numbers_done(s);
}

void prepare(CallState& s) {
    s.para_length = core::para_length(length(s.arg(p_low_f)));
    s.np = lookup(names.np);
    const Scale scale = read_scale(s);
    read_bounds(s, scale.std_dev);
    draw_test_rows(s);
    check(PyErr_CheckSignals());
    standardise(s, scale);
    build_matrices(s);
    s.limit_line = steal(PyNumber_Float(s.arg(p_limit_value)));
    s.limit = PyFloat_AS_DOUBLE(s.limit_line.ptr());
    find_faulty(s);
    s.scoring.emplace(s.findex, static_cast<long long>(s.n));
    s.score().reserve(static_cast<std::size_t>(s.rows));
    draw_fault_noise(s);
    s.statistic = read_statistic(s.arg(p_test_type));
}

}  // namespace skarvel::engine
