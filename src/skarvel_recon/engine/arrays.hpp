// Numbers between Python objects and the engine's C++ buffers: float64 data
// read (and written) in place through the buffer protocol, numpy conversions
// done by the host's numpy, integer indices read without an object per value,
// and lists built straight from C++ values.
#pragma once

#include "skarvel_recon/pyapi/object.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

namespace skarvel::engine {

using pyapi::Where;

// numpy's own types, from the numpy the process imported at load (not from
// whatever `np` is bound to): used to recognise arrays and numpy scalars.
// Set once by remember_numpy() while the module loads.
void remember_numpy(py::handle numpy);
PyTypeObject* ndarray_type() noexcept;
PyTypeObject* numpy_generic_type() noexcept;
// numpy.nonzero and numpy.asarray as they were at load.
PyObject* numpy_nonzero() noexcept;
PyObject* numpy_asarray() noexcept;
inline bool is_exact_ndarray(PyObject* o) noexcept {
    return Py_TYPE(o) == ndarray_type();
}

// A view of float64 data exported through the buffer protocol, strided;
// invalid when the object exports no float64 buffer.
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
    Py_ssize_t stride(int i) const noexcept { return view_.strides[i]; }
    Py_ssize_t size() const noexcept;
    bool c_contiguous() const noexcept;
    double* data() const noexcept { return static_cast<double*>(view_.buf); }
    // Element at the given indices (ndim of them).
    double at(Py_ssize_t i) const noexcept {
        double v;
        std::memcpy(&v, static_cast<const char*>(view_.buf) + i * view_.strides[0], sizeof v);
        return v;
    }
    double at(Py_ssize_t i, Py_ssize_t j) const noexcept {
        double v;
        std::memcpy(&v, static_cast<const char*>(view_.buf) + i * view_.strides[0] + j * view_.strides[1],
                    sizeof v);
        return v;
    }
    void set(Py_ssize_t i, Py_ssize_t j, double v) const noexcept {
        std::memcpy(static_cast<char*>(view_.buf) + i * view_.strides[0] + j * view_.strides[1], &v,
                    sizeof v);
    }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// A numpy float64 array converted from any value: np.asarray(value, dtype=float),
// with its shape and its values in C order.
struct Doubles {
    py::object array;   // np.asarray(value, dtype=float), or null: see source
    py::object source;  // the value, when its array was not needed to read it
    std::vector<Py_ssize_t> shape;
    std::vector<double> values;
    int ndim() const noexcept { return static_cast<int>(shape.size()); }
};
// A plain list of floats is read without its array when np.asarray is
// numpy's own (the values and shape it would give).
Doubles as_doubles(py::handle np, py::handle value, const Where& where = Where::current());
// np.asarray(value, dtype=float) only, for reading through an F64View.
py::object as_float_array(py::handle np, py::handle value, const Where& where = Where::current());
// The array of `d`, made now if as_doubles() did without it.
py::object doubles_array(py::handle np, const Doubles& d, const Where& where = Where::current());

// Integer values in the forms routines and draws usually give them (a plain
// list or tuple of ints, a flat integer array), read without an object per
// value; false for anything else (or a value beyond long long), which the
// caller then reads item by item.
bool int_values(PyObject* index, std::vector<long long>& out);

// Python tuple of the given extents.
py::object shape_tuple(const std::vector<Py_ssize_t>& shape, const Where& where = Where::current());

// Runs numpy's `op` (an attribute of `np`) on zero-filled arrays of the two
// shapes, so that the host's numpy raises its own error for them; raises
// ValueError(fallback) should numpy accept them.
[[noreturn]] void fail_like_numpy(py::handle np, PyObject* op, const std::vector<Py_ssize_t>& a,
                                  const std::vector<Py_ssize_t>& b, const char* fallback,
                                  const Where& where = Where::current());

// New C-contiguous float64 numpy arrays.
py::array_t<double> new_vector(Py_ssize_t n);
py::array_t<double> new_matrix(Py_ssize_t rows, Py_ssize_t cols);

// Python list of floats / ints from a buffer.
py::object float_list(const double* values, Py_ssize_t n, const Where& where = Where::current());
py::object int_list(const long long* values, Py_ssize_t n, const Where& where = Where::current());

}  // namespace skarvel::engine
