/*
 * Turns raw CPython and numpy calls into C++ ones: a failed call becomes a thrown
 * py::error_already_set, and new references end up owned by py::object. Numeric input passes
 * through numpy's asarray, is viewed by F64View and copied into the vectors of Doubles; results go
 * back as tuples, lists or new arrays. F64View::acquire and int_values are the exceptions to
 * throwing: they answer false for a form they don't handle, so the caller can try another way. The
 * numpy types and the keyword tuple are built once, on first use, and kept in function-local
 * statics. Callers must hold the GIL.
 */
#include "skarvel_recon/engine/py_helpers.hpp"

#include <cstring>

#if PY_VERSION_HEX < 0x03090000
// Python 3.8 has the vectorcall entry point only under its underscore name.
#define PyObject_Vectorcall _PyObject_Vectorcall
#endif

namespace skarvel::engine {

void raise(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // This leaves the exception pending in the interpreter; rethrow() then moves it into the C++
    // exception. va_end has to come first because rethrow() does not return.
    PyErr_FormatV(type, format, args);
    va_end(args);
    rethrow();
}

py::object lookup_name(PyObject* key) {
    PyObject* dict = module_dict();
    if (dict == nullptr) raise(PyExc_SystemError, "skarvel_recon is not initialised");
    PyObject* value = PyDict_GetItemWithError(dict, key);
    // A null result means either a missing key or a failed lookup, and only the error indicator
    // tells them apart. The built-ins are tried for a missing key alone.
    if (value == nullptr && !PyErr_Occurred()) {
        PyObject* builtins = PyDict_GetItemString(dict, "__builtins__");
        // `__builtins__` may be bound to the module or directly to its dict, so both forms are
        // reduced to a dict.
        if (builtins != nullptr && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
        if (builtins != nullptr && PyDict_Check(builtins)) value = PyDict_GetItemWithError(builtins, key);
        if (value == nullptr && !PyErr_Occurred()) raise(PyExc_NameError, "name '%U' is not defined", key);
    }
    // Null here means that a lookup itself failed, for instance in hashing or comparing the key,
    // and its error is still pending.
    if (value == nullptr) rethrow();
    // The dict lookups give borrowed references, so the result takes one of its own.
    return py::reinterpret_borrow<py::object>(value);
}

py::object call(PyObject* callable, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    // `nargs` counts the keyword values too, while vectorcall wants the positional count alone.
    // as_float_array passes 2 values and 1 name, so positional is 1. `nargs` must not be below the
    // number of names, as the subtraction is unsigned.
    const std::size_t positional =
        nargs - (kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    return own(PyObject_Vectorcall(callable, args, positional, kwnames));
}

std::pair<py::object, py::object> unpack2(PyObject* obj) {
    // Exact types only: a subclass may define its own `__iter__`, which has to be honoured through
    // the iterator path below.
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        if (n == 2) {
            PyObject** items = PySequence_Fast_ITEMS(obj);
            return {py::reinterpret_borrow<py::object>(items[0]),
                    py::reinterpret_borrow<py::object>(items[1])};
        }
        if (n < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr) {
        // The message is replaced only when the type offers no way to iterate. A TypeError raised
        // inside an object's own `__iter__` passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr &&
            !PySequence_Check(obj)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        rethrow();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object values[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(iter.ptr());
        // PyIter_Next returns null both at the end and on an error, so the indicator is checked
        // first. An iterator that yields one item fails at i = 1, which is also the count
        // reported.
        if (v == nullptr) {
            if (PyErr_Occurred()) rethrow();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
        values[i] = py::reinterpret_steal<py::object>(v);
    }
    // A third item has to be requested to notice a surplus, so an iterator that is too long loses
    // that item as well.
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) rethrow();
    return {std::move(values[0]), std::move(values[1])};
}

namespace {

// Returns a new reference to the attribute; the module reference is dropped once the attribute is
// held.
PyObject* numpy_attr(const char* name) {
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) rethrow();
    PyObject* attr = PyObject_GetAttrString(numpy, name);
    Py_DECREF(numpy);
    if (attr == nullptr) rethrow();
    return attr;  // kept for the life of the process
}

}  // namespace

PyTypeObject* ndarray_type() {
    // If the import throws, the static stays uninitialised and the next call tries again.
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(numpy_attr("ndarray"));
    return type;
}

PyTypeObject* numpy_generic_type() {
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(numpy_attr("generic"));
    return type;
}

bool F64View::acquire(PyObject* o, bool writable) {
    // Dropping an earlier view first lets one F64View be reused for several objects.
    release();
    if (!PyObject_CheckBuffer(o)) return false;
    // Asking for strides admits transposed and sliced arrays; asking for the format makes the
    // exporter state its element type, which is checked below.
    const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(o, &view_, flags) < 0) {
        // A refusal is reported by the return value alone, so no Python error may stay pending.
        PyErr_Clear();
        return false;
    }
    // Set before the element type is checked, so that release() on the mismatch path really gives
    // the buffer back.
    held_ = true;
    // In the buffer protocol a null format stands for unsigned bytes, which then fails the test
    // for doubles.
    const char* f = view_.format ? view_.format : "B";
    // These prefixes are accepted as host byte order, so "<d" and "d" both match, while ">d" keeps
    // its prefix and is refused.
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    if (view_.itemsize != 8 || std::strcmp(f, "d") != 0) {
        release();
        return false;
    }
    return true;
}

void F64View::release() {
    // The flag makes repeated calls harmless: acquire(), its mismatch path and the destructor can
    // each call this without releasing a buffer twice.
    if (held_) {
        PyBuffer_Release(&view_);
        held_ = false;
    }
}

Py_ssize_t F64View::size() const noexcept {
    // Starting from 1 gives a zero-dimensional array its single element; an extent of 0, as in (3,
    // 0), makes the product 0.
    Py_ssize_t n = 1;
    for (int i = 0; i < view_.ndim; ++i) n *= view_.shape[i];
    return n;
}

bool F64View::c_contiguous() const noexcept {
    return PyBuffer_IsContiguous(&view_, 'C') != 0;
}

double F64View::at(Py_ssize_t i) const noexcept {
    // Strides are in bytes and may be negative: with stride -8, element 2 lies 16 bytes before
    // `buf`. Indices are not checked against the shape.
    const char* p = static_cast<const char*>(view_.buf) + i * view_.strides[0];
    double v;
    // Copied bytewise because a strided buffer need not be aligned for double.
    std::memcpy(&v, p, sizeof v);
    return v;
}

double F64View::at(Py_ssize_t i, Py_ssize_t j) const noexcept {
    const char* p = static_cast<const char*>(view_.buf) + i * view_.strides[0] + j * view_.strides[1];
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Const because it changes the exporter's memory, not the view. The view must have been acquired
// with `writable` set.
void F64View::set(Py_ssize_t i, Py_ssize_t j, double v) const noexcept {
    char* p = static_cast<char*>(view_.buf) + i * view_.strides[0] + j * view_.strides[1];
    std::memcpy(p, &v, sizeof v);
}

py::object as_float_array(PyObject* np, PyObject* value) {
    py::object asarray = getattr(np, "asarray");
    static PyObject* dtype_kw = PyUnicode_InternFromString("dtype");
    static PyObject* kwnames = dtype_kw ? PyTuple_Pack(1, dtype_kw) : nullptr;
    if (kwnames == nullptr) rethrow();
    // Keyword values follow the positional ones in the order of `kwnames`, so the float type is
    // matched to `dtype`.
    PyObject* args[] = {value, reinterpret_cast<PyObject*>(&PyFloat_Type)};
    return call(asarray.ptr(), args, 2, kwnames);
}

Doubles as_doubles(PyObject* np, PyObject* value) {
    Doubles out;
    out.array = as_float_array(np, value);
    // The view lasts only for this call; `values` is a copy and does not depend on the array's
    // buffer afterwards.
    F64View view;
    if (!view.acquire(out.array.ptr())) {
        raise(PyExc_TypeError, "expected an array of floats, got %.200s", Py_TYPE(out.array.ptr())->tp_name);
    }
    const int nd = view.ndim();
    out.shape.resize(static_cast<std::size_t>(nd));
    for (int i = 0; i < nd; ++i) out.shape[static_cast<std::size_t>(i)] = view.shape(i);
    if (nd > 2) return out;  // never read element-wise: callers report the shape
    out.values.resize(static_cast<std::size_t>(view.size()));
    // An array with a zero extent keeps its shape but has no element to read.
    if (out.values.empty()) return out;
    // Zero dimensions mean no strides to index with, so the one value is read directly.
    if (nd == 0) {
        out.values[0] = *view.data();
    } else if (view.c_contiguous()) {
        std::memcpy(out.values.data(), view.data(), out.values.size() * sizeof(double));
    } else if (nd == 1) {
        for (Py_ssize_t i = 0; i < view.shape(0); ++i) out.values[static_cast<std::size_t>(i)] = view.at(i);
    } else {
        // Sliced or transposed matrices are gathered into C order: in a 2 by 3 matrix, element (1,
        // 2) goes to 1 * 3 + 2 = 5.
        const Py_ssize_t cols = view.shape(1);
        for (Py_ssize_t i = 0; i < view.shape(0); ++i) {
            for (Py_ssize_t j = 0; j < cols; ++j)
                out.values[static_cast<std::size_t>(i * cols + j)] = view.at(i, j);
        }
    }
    return out;
}

py::object shape_tuple(const std::vector<Py_ssize_t>& shape) {
    py::object t = own(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    for (std::size_t i = 0; i < shape.size(); ++i) {
        PyObject* v = PyLong_FromSsize_t(shape[i]);
        if (v == nullptr) rethrow();
        // The tuple takes over the reference to `v`. If a later extent fails, `t` frees the partly
        // filled tuple, whose empty slots are null.
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), v);
    }
    return t;
}

void fail_like_numpy(PyObject* np, const char* op, const std::vector<Py_ssize_t>& a,
                     const std::vector<Py_ssize_t>& b, const char* fallback) {
    // Zeros and ones: no operation of numpy's on them warns.
    py::object zeros = getattr(np, "zeros");
    py::object ones = getattr(np, "ones");
    py::object fn = getattr(np, op);
    py::object sa = shape_tuple(a);
    py::object sb = shape_tuple(b);
    PyObject* za_args[] = {sa.ptr()};
    py::object za = call(zeros.ptr(), za_args, 1);
    PyObject* zb_args[] = {sb.ptr()};
    py::object zb = call(ones.ptr(), zb_args, 1);
    PyObject* operands[] = {za.ptr(), zb.ptr()};
    // Expected to throw numpy's own error for these shapes; any result is discarded.
    call(fn.ptr(), operands, 2);
    // The fallback goes in as an argument, so a percent sign in it is not read as a format code.
    raise(PyExc_ValueError, "%s", fallback);
}

// The elements are uninitialised, here and in new_matrix, so the caller must write them before
// handing the array on.
py::array_t<double> new_vector(Py_ssize_t n) {
    return py::array_t<double>(n);
}

py::array_t<double> new_matrix(Py_ssize_t rows, Py_ssize_t cols) {
    return py::array_t<double>({rows, cols});
}

py::object float_list(const double* values, Py_ssize_t n) {
    py::object list = own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* f = PyFloat_FromDouble(values[i]);
        if (f == nullptr) rethrow();
        // The list takes over the new float, filling a slot that PyList_New left null.
        PyList_SET_ITEM(list.ptr(), i, f);
    }
    return list;
}

py::object int_list(const long long* values, Py_ssize_t n) {
    py::object list = own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyLong_FromLongLong(values[i]);
        if (v == nullptr) rethrow();
        PyList_SET_ITEM(list.ptr(), i, v);
    }
    return list;
}

// On false, `out` may hold the values read before the refusal, so callers must ignore it.
bool int_values(PyObject* index, std::vector<long long>& out) {
    out.clear();
    if (PyList_CheckExact(index) || PyTuple_CheckExact(index)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(index);
        PyObject** items = PySequence_Fast_ITEMS(index);
        for (Py_ssize_t i = 0; i < n; ++i) {
            // The exact check turns away bool, a subclass of int, along with numpy scalars.
            if (!PyLong_CheckExact(items[i])) return false;
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(items[i], &overflow);
            // A value such as 2**63 sets the flag instead of raising, so no error is left pending.
            if (overflow != 0) return false;
            out.push_back(v);
        }
        return true;
    }
    if (!is_exact_ndarray(index) || !PyObject_CheckBuffer(index)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(index, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return false;
    }
    // From here on failures only clear `ok`, so control still reaches the release at the end.
    bool ok = view.ndim == 1 && view.format != nullptr;
    if (ok) {
        const char* f = view.format;
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        const char code = f[0];
        // One type code must remain after the prefix. 'L' and 'Q' are left out, since eight
        // unsigned bytes can exceed long long. strchr also finds the terminating null, hence the
        // separate test of `code`.
        ok = f[1] == '\0' && std::strchr("bhilqBHI", code) != nullptr && code != '\0';
        for (Py_ssize_t i = 0; ok && i < view.shape[0]; ++i) {
            const char* p = static_cast<const char*>(view.buf) + i * view.strides[0];
            long long v = 0;
            switch (code) {
                case 'b':
                    v = *reinterpret_cast<const signed char*>(p);
                    break;
                case 'B':
                    v = *reinterpret_cast<const unsigned char*>(p);
                    break;
                case 'h': {
                    short x;
                    std::memcpy(&x, p, sizeof x);
                    v = x;
                    break;
                }
                case 'H': {
                    unsigned short x;
                    std::memcpy(&x, p, sizeof x);
                    v = x;
                    break;
                }
                case 'i': {
                    int x;
                    std::memcpy(&x, p, sizeof x);
                    v = x;
                    break;
                }
                case 'I': {
                    unsigned int x;
                    std::memcpy(&x, p, sizeof x);
                    v = x;
                    break;
                }
                case 'l': {
                    // The width of 'l' depends on the platform, 8 bytes on 64-bit Linux and 4 on
                    // Windows, so the item size decides.
                    if (view.itemsize == 8) {
                        long long x;
                        std::memcpy(&x, p, sizeof x);
                        v = x;
                    } else {
                        int x;
                        std::memcpy(&x, p, sizeof x);
                        v = x;
                    }
                    break;
                }
                // Only 'q' arrives here, as the other accepted codes have their own cases.
                default: {
                    long long x;
                    std::memcpy(&x, p, sizeof x);
                    v = x;
                    break;
                }
            }
            out.push_back(v);
        }
    }
    PyBuffer_Release(&view);
    return ok;
}

}  // namespace skarvel::engine
