// Small helpers of the engine at the Python boundary: raising, calling,
// unpacking, and moving float64 data between numpy arrays and C++ buffers.
#pragma once

#include "skarvel_recon/module/support.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <pybind11/numpy.h>

#include <cstdarg>
#include <vector>

// SK_AT with the source file's name worked out once per statement.
#define ENGINE_AT(frame)                                                  \
    ((frame).line = __LINE__, (frame).file = [] {                         \
        static const char* const file = ::skarvel::source_name(__FILE__); \
        return file;                                                      \
    }())

namespace skarvel::engine {

// Sets `type` with a printf-style message (PyUnicode_FromFormat codes) and
// throws it on as py::error_already_set.
[[noreturn]] void raise(PyObject* type, const char* format, ...);

// Throws the pending Python exception.
[[noreturn]] inline void rethrow() {
    throw py::error_already_set();
}

// Owns a new reference, throwing when it is null (a Python call failed).
inline py::object own(PyObject* o) {
    if (o == nullptr) rethrow();
    return py::reinterpret_steal<py::object>(o);
}

// Late binding as skarvel::lookup, for a name given as an interned str: the
// module namespace, then the built-ins, else NameError.
py::object lookup_name(PyObject* key);

// Positional call, optionally with keyword names for the trailing arguments.
py::object call(PyObject* callable, PyObject* const* args, std::size_t nargs, PyObject* kwnames = nullptr);

inline py::object getitem(PyObject* o, PyObject* key) {
    return own(PyObject_GetItem(o, key));
}
inline py::object getattr(PyObject* o, const char* name) {
    return own(PyObject_GetAttrString(o, name));
}
inline py::object py_int(long long v) {
    return own(PyLong_FromLongLong(v));
}
inline py::object py_float(double v) {
    return own(PyFloat_FromDouble(v));
}

// `a, b = obj` with the host's unpacking rules and messages.
std::pair<py::object, py::object> unpack2(PyObject* obj);

// numpy's own types, from the numpy the process imported (not from whatever
// `np` is bound to): used to recognise arrays and numpy scalars.
PyTypeObject* ndarray_type();
PyTypeObject* numpy_generic_type();
inline bool is_exact_ndarray(PyObject* o) {
    return Py_TYPE(o) == ndarray_type();
}

// A read-only view of float64 data exported through the buffer protocol,
// strided; empty when the object exports no float64 buffer.
class F64View {
  public:
    F64View() = default;
    F64View(const F64View&) = delete;
    F64View& operator=(const F64View&) = delete;
    ~F64View() { release(); }
    // Tries to view `o`; with `writable` the buffer must accept writes.
    bool acquire(PyObject* o, bool writable = false);
    void release();
    bool valid() const noexcept { return held_; }
    int ndim() const noexcept { return view_.ndim; }
    Py_ssize_t shape(int i) const noexcept { return view_.shape[i]; }
    Py_ssize_t size() const noexcept;
    bool c_contiguous() const noexcept;
    double* data() const noexcept { return static_cast<double*>(view_.buf); }
    // Element at the given indices (ndim of them).
    double at(Py_ssize_t i) const noexcept;
    double at(Py_ssize_t i, Py_ssize_t j) const noexcept;
    void set(Py_ssize_t i, Py_ssize_t j, double v) const noexcept;

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// A numpy float64 array converted from any value: np.asarray(value, dtype=float),
// with its shape and its values in C order.
struct Doubles {
    py::object array;
    std::vector<Py_ssize_t> shape;
    std::vector<double> values;
    int ndim() const noexcept { return static_cast<int>(shape.size()); }
};
Doubles as_doubles(PyObject* np, PyObject* value);
// np.asarray(value, dtype=float) only, for reading through an F64View.
py::object as_float_array(PyObject* np, PyObject* value);

// Integer values in the forms routines and draws usually give them (a plain
// list or tuple of ints, a flat integer array), read without an object per
// value; false for anything else (or a value beyond long long), which the
// caller then reads item by item.
bool int_values(PyObject* index, std::vector<long long>& out);

// Python tuple of the given extents.
py::object shape_tuple(const std::vector<Py_ssize_t>& shape);

// Runs numpy's `op` (an attribute of `np`) on zero-filled arrays of the two
// shapes, so that the host's numpy raises its own error for them; raises
// ValueError(fallback) should numpy accept them.
[[noreturn]] void fail_like_numpy(PyObject* np, const char* op, const std::vector<Py_ssize_t>& a,
                                  const std::vector<Py_ssize_t>& b, const char* fallback);

// New C-contiguous float64 numpy arrays.
py::array_t<double> new_vector(Py_ssize_t n);
py::array_t<double> new_matrix(Py_ssize_t rows, Py_ssize_t cols);

// Python list of floats / ints from a buffer.
py::object float_list(const double* values, Py_ssize_t n);
py::object int_list(const long long* values, Py_ssize_t n);

}  // namespace skarvel::engine
