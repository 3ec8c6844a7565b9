/*
 * Turns Python lists and numpy arrays into C++ vectors, and C++ values back into Python lists,
 * tuples and arrays. Conversions try a direct read of plain lists first and turn to numpy, or
 * return false, when an item is not of the exact type expected. The direct float read is allowed
 * only if the caller's asarray is the very function stored by remember_numpy(), so that call must
 * come first for the shortcut to apply. Array data is reached through the buffer protocol, and
 * each buffer obtained is released again.
 */
#include "skarvel_recon/engine/arrays.hpp"

#include <cstring>

#include "skarvel_recon/pyapi/names.hpp"
#include "skarvel_recon/pyapi/ops.hpp"

namespace skarvel::engine {

using namespace pyapi;

namespace {

// Held for the life of the process, as the module holds numpy.
PyTypeObject* ndarray = nullptr;
PyTypeObject* numpy_generic = nullptr;
PyObject* nonzero = nullptr;
PyObject* asarray_fn = nullptr;

}  // namespace

// Does nothing once the types are stored. All four attributes are fetched and checked before the
// first pointer is assigned, so a failed lookup leaves every pointer null and a later call can try
// again.
void remember_numpy(py::handle numpy) {
    if (ndarray != nullptr) return;
    py::object array_type = attr(numpy, names.ndarray);
    py::object generic_type = attr(numpy, names.generic);
    if (!PyType_Check(array_type.ptr()) || !PyType_Check(generic_type.ptr())) {
        raise(PyExc_ImportError, "numpy.ndarray and numpy.generic must be types");
    }
    py::object nonzero_fn = attr(numpy, names.nonzero);
    py::object asarray = attr(numpy, names.asarray);
    ndarray = reinterpret_cast<PyTypeObject*>(give(std::move(array_type)));
    numpy_generic = reinterpret_cast<PyTypeObject*>(give(std::move(generic_type)));
    nonzero = give(std::move(nonzero_fn));
    asarray_fn = give(std::move(asarray));
}

// Null until remember_numpy() has succeeded; is_exact_ndarray() is then false for every object.
PyTypeObject* ndarray_type() noexcept {
    return ndarray;
}

PyTypeObject* numpy_generic_type() noexcept {
    return numpy_generic;
}

PyObject* numpy_nonzero() noexcept {
    return nonzero;
}

PyObject* numpy_asarray() noexcept {
    return asarray_fn;
}

// Lets go of a buffer held from an earlier call first, so one view can serve several objects.
// After false nothing is held, and an error raised by the exporter has been cleared.
bool F64View::acquire(PyObject* o, bool writable) {
    release();
    if (!PyObject_CheckBuffer(o)) return false;
    // Strides are requested even for contiguous data because at() and set() index through them.
    // With PyBUF_WRITABLE a read-only exporter refuses the request.
    const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(o, &view_, flags) < 0) {
        PyErr_Clear();
        return false;
    }
    // Set before the format is checked, so that release() below really gives the buffer back.
    held_ = true;
    // In the buffer protocol a null format means unsigned bytes.
    const char* f = view_.format ? view_.format : "B";
    // "<d" is compared as "d"; ">d" keeps its prefix and is refused, since its bytes are in the
    // other order.
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    if (view_.itemsize != 8 || std::strcmp(f, "d") != 0) {
        release();
        return false;
    }
    return true;
}

// Can be called repeatedly, as held_ guards the release. It needs the interpreter lock, and so
// does the destructor that calls it.
void F64View::release() {
    if (held_) {
        PyBuffer_Release(&view_);
        held_ = false;
    }
}

// The product of the extents: 3 by 4 gives 12, a zero extent gives 0, and no dimensions at all
// give 1, the single scalar.
Py_ssize_t F64View::size() const noexcept {
    Py_ssize_t n = 1;
    for (int i = 0; i < view_.ndim; ++i) n *= view_.shape[i];
    return n;
}

bool F64View::c_contiguous() const noexcept {
    return PyBuffer_IsContiguous(&view_, 'C') != 0;
}

py::object as_float_array(py::handle np, py::handle value, const Where& where) {
    const py::object asarray = attr(np, names.asarray, where);
    return call_kw(asarray, {value, reinterpret_cast<PyObject*>(&PyFloat_Type)}, names.kw_dtype, where);
}

namespace {

// Appends the items of `list`, a plain list of floats; false for anything else.
bool append_floats(PyObject* list, std::vector<double>& values) {
    // Exact types only: a subclass may present its items differently, which is left to numpy.
    if (!PyList_CheckExact(list)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    const std::size_t at = values.size();
    // Grown before the items are checked, so a false return leaves unfinished entries that the
    // caller must discard.
    values.resize(at + static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(list, i);
        if (!PyFloat_CheckExact(x)) return false;
        values[at + static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(x);
    }
    return true;
}

// np.asarray(value, dtype=float) of a plain list of floats, or of plain lists
// of floats all of one length (a model's loadings), with `asarray` numpy's
// own: those values and that shape; false for anything else (numpy then
// converts it, or reports what it cannot).
bool plain_floats(py::handle asarray, py::handle value, Doubles& out) {
    PyObject* list = value.ptr();
    // If np.asarray is bound to anything else, that function has to be called, since its result
    // may differ.
    if (asarray.ptr() != numpy_asarray() || !PyList_CheckExact(list)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    // The first item decides the form: [[1.0, 2.0], [3.0, 4.0]] gives shape {2, 2} and values 1,
    // 2, 3, 4, while [] takes the other branch and gives shape {0}.
    if (n > 0 && PyList_CheckExact(PyList_GET_ITEM(list, 0))) {
        const Py_ssize_t cols = PyList_GET_SIZE(PyList_GET_ITEM(list, 0));
        out.values.reserve(static_cast<std::size_t>(n * cols));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* row = PyList_GET_ITEM(list, i);
            if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != cols || !append_floats(row, out.values))
                return false;
        }
        out.shape = {n, cols};
    } else {
        if (!append_floats(list, out.values)) return false;
        out.shape.assign(1, n);
    }
    // Keeps a reference to the list, not a copy: doubles_array() converts whatever it holds by
    // then.
    out.source = py::reinterpret_borrow<py::object>(list);
    return true;
}

}  // namespace

// An array made here is not stored in `d`, so each call without one converts the source again.
py::object doubles_array(py::handle np, const Doubles& d, const Where& where) {
    return d.array ? d.array : as_float_array(np, d.source, where);
}

Doubles as_doubles(py::handle np, py::handle value, const Where& where) {
    Doubles out;
    const py::object asarray = attr(np, names.asarray, where);
    if (plain_floats(asarray, value, out)) return out;
    // A refused list may have left entries: [[[1.0]]] leaves one zero. Without this they would be
    // returned with a shape of more than two dimensions, for which nothing is read below.
    out.values.clear();
    out.array = call_kw(asarray, {value, reinterpret_cast<PyObject*>(&PyFloat_Type)}, names.kw_dtype, where);
    F64View view;
    // Possible when np.asarray is not numpy's own and returns something other than float64 data.
    if (!view.acquire(out.array.ptr())) {
        raise({PyExc_TypeError, where}, "expected an array of floats, got %.200s",
              Py_TYPE(out.array.ptr())->tp_name);
    }
    const int nd = view.ndim();
    out.shape.resize(static_cast<std::size_t>(nd));
    for (int i = 0; i < nd; ++i) out.shape[static_cast<std::size_t>(i)] = view.shape(i);
    if (nd > 2) return out;  // never read element-wise: callers report the shape
    out.values.resize(static_cast<std::size_t>(view.size()));
    if (out.values.empty()) return out;
    if (nd == 0) {
        out.values[0] = *view.data();
    } else if (view.c_contiguous()) {
        std::memcpy(out.values.data(), view.data(), out.values.size() * sizeof(double));
    } else if (nd == 1) {
        for (Py_ssize_t i = 0; i < view.shape(0); ++i) out.values[static_cast<std::size_t>(i)] = view.at(i);
    } else {
        // Strided data, such as a transposed array, is put into C order: element (1, 2) of a 2 by
        // 3 array goes to 1 * 3 + 2 = 5.
        const Py_ssize_t cols = view.shape(1);
        for (Py_ssize_t i = 0; i < view.shape(0); ++i) {
            for (Py_ssize_t j = 0; j < cols; ++j)
                out.values[static_cast<std::size_t>(i * cols + j)] = view.at(i, j);
        }
    }
    return out;
}

// PyTuple_SET_ITEM takes over the reference, which is why each new int is given away.
py::object shape_tuple(const std::vector<Py_ssize_t>& shape, const Where& where) {
    py::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())), where);
    for (std::size_t i = 0; i < shape.size(); ++i) {
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i),
                         give(steal(PyLong_FromSsize_t(shape[i]), where)));
    }
    return t;
}

void fail_like_numpy(py::handle np, PyObject* op, const std::vector<Py_ssize_t>& a,
                     const std::vector<Py_ssize_t>& b, const char* fallback, const Where& where) {
    // Zeros and ones: no operation of numpy's on them warns.
    const py::object zeros = attr(np, names.zeros, where);
    const py::object ones = attr(np, names.ones, where);
    const py::object fn = attr(np, op, where);
    const py::object sa = shape_tuple(a, where);
    const py::object sb = shape_tuple(b, where);
    const py::object za = call(zeros, {sa}, where);
    const py::object zb = call(ones, {sb}, where);
    // Expected to throw; its result is dropped, and the next line runs only if numpy accepts the
    // shapes.
    call(fn, {za, zb}, where);
    raise({PyExc_ValueError, where}, "%s", fallback);
}

// The elements are uninitialised, here and in new_matrix(): write each before it is read.
py::array_t<double> new_vector(Py_ssize_t n) {
    return py::array_t<double>(n);
}

py::array_t<double> new_matrix(Py_ssize_t rows, Py_ssize_t cols) {
    return py::array_t<double>({rows, cols});
}

py::object float_list(const double* values, Py_ssize_t n, const Where& where) {
    py::object list = new_list(n, where);
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), i, give(real(values[i], where)));
    return list;
}

py::object int_list(const long long* values, Py_ssize_t n, const Where& where) {
    py::object list = new_list(n, where);
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), i, give(integer(values[i], where)));
    return list;
}

namespace {

// An integer of type T stored at `p`, which need not be aligned.
template <class T>
long long read_integer(const char* p) noexcept {
    T x;
    std::memcpy(&x, p, sizeof x);
    // int8 data included: the sign is meant.
    return static_cast<long long>(x);  // NOLINT(bugprone-signed-char-misuse)
}

}  // namespace

namespace {

// Element `code` (a struct format code of the integer kinds) at `p`.
long long integer_at(const char* p, char code, Py_ssize_t itemsize) noexcept {
    switch (code) {
        case 'b':
            return read_integer<signed char>(p);
        case 'B':
            return read_integer<unsigned char>(p);
        case 'h':
            return read_integer<short>(p);
        case 'H':
            return read_integer<unsigned short>(p);
        case 'i':
            return read_integer<int>(p);
        case 'I':
            return read_integer<unsigned int>(p);
        case 'l':
            // The size of 'l' depends on platform and prefix, 4 or 8 bytes, so the item size
            // decides.
            return itemsize == 8 ? read_integer<long long>(p) : read_integer<int>(p);
        // Only 'q' gets here, given the codes array_ints() lets through.
        default:
            return read_integer<long long>(p);
    }
}

// The ints of a plain list or tuple; false at the first other item.
bool sequence_ints(PyObject* index, std::vector<long long>& out) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(index);
    PyObject** items = PySequence_Fast_ITEMS(index);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Refuses bool too, a subclass of int: [True, 2] returns false.
        if (!PyLong_CheckExact(items[i])) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(items[i], &overflow);
        if (overflow != 0) return false;
        out.push_back(v);
    }
    return true;
}

// The values of a flat numpy array of an integer dtype that fits long long.
bool array_ints(PyObject* index, std::vector<long long>& out) {
    Py_buffer view;
    if (PyObject_GetBuffer(index, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return false;
    }
    bool ok = view.ndim == 1 && view.format != nullptr;
    if (ok) {
        const char* f = view.format;
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        const char code = f[0];
        // Codes 'L' and 'Q' are left out because an unsigned 64-bit value may exceed long long. A
        // remaining '>' prefix fails here as well.
        ok = f[1] == '\0' && std::strchr("bhilqBHI", code) != nullptr && code != '\0';
        if (ok) {
            const auto count = static_cast<std::size_t>(view.shape[0]);
            out.resize(count);
            const char* base = static_cast<const char*>(view.buf);
            if ((code == 'l' || code == 'q') && view.itemsize == 8 && view.strides[0] == 8) {
                // 64-bit integers in a row (numpy's draws): copied at once.
                static_assert(sizeof(long long) == 8);
                if (count > 0) std::memcpy(out.data(), base, count * 8);
            } else {
                // The stride may exceed the item size or be negative: a reversed int64 array has
                // -8, with `base` at its first logical element.
                for (std::size_t i = 0; i < count; ++i) {
                    out[i] =
                        integer_at(base + static_cast<Py_ssize_t>(i) * view.strides[0], code, view.itemsize);
                }
            }
        }
    }
    // Reached on success and refusal alike once the buffer was obtained; the early return above
    // holds none.
    PyBuffer_Release(&view);
    return ok;
}

}  // namespace

// `out` is meaningful only after true: [1, 2.5] returns false with 1 already appended. No Python
// error is left pending by a refusal.
bool int_values(PyObject* index, std::vector<long long>& out) {
    out.clear();
    if (PyList_CheckExact(index) || PyTuple_CheckExact(index)) return sequence_ints(index, out);
    if (!is_exact_ndarray(index) || !PyObject_CheckBuffer(index)) return false;
    return array_ints(index, out);
}

}  // namespace skarvel::engine
