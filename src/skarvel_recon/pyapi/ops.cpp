/*
 * Wraps the interpreter's object protocol so that callers get owned references and see a Python
 * failure as a thrown Error. Object results mostly pass through steal() and status codes through
 * check(), along with the caller's statement, so the error points there and not here. The look-ups
 * that accept absence clear only the one matching exception. Calls share a single vectorcall
 * helper, and Iterate reads a null from the iterator as either the end of the loop or a failure.
 */
#include "skarvel_recon/pyapi/ops.hpp"

#include <array>

#if PY_VERSION_HEX < 0x03090000
// Before Python 3.9 this function exists only under its underscore name.
#define PyObject_Vectorcall _PyObject_Vectorcall
#endif

namespace skarvel::pyapi {

py::object item(py::handle container, py::handle key, const Where& where) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()), where);
}

py::object item(py::handle container, Py_ssize_t index, const Where& where) {
    const py::object key = steal(PyLong_FromSsize_t(index), where);
    return steal(PyObject_GetItem(container.ptr(), key.ptr()), where);
}

std::optional<py::object> find_item(py::handle mapping, py::handle key, const Where& where) {
    PyObject* value = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (value == nullptr) {
        // Testing the type first leaves other failures pending, such as a TypeError for an
        // unhashable key, for throw_pending to pick up.
        if (PyErr_ExceptionMatches(PyExc_KeyError) == 0) throw_pending(where);
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(value);
}

void set_item(py::handle container, py::handle key, py::handle value, const Where& where) {
    check(PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()), where);
}

py::object head(py::handle value, py::handle stop, const Where& where) {
    const py::object slice = steal(PySlice_New(nullptr, stop.ptr(), nullptr), where);
    return steal(PyObject_GetItem(value.ptr(), slice.ptr()), where);
}

py::object attr(py::handle o, PyObject* name, const Where& where) {
    return steal(PyObject_GetAttr(o.ptr(), name), where);
}

std::optional<py::object> find_attr(py::handle o, PyObject* name, const Where& where) {
    PyObject* value = PyObject_GetAttr(o.ptr(), name);
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) throw_pending(where);
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(value);
}

namespace {

constexpr std::size_t max_args = 16;

py::object vectorcall(py::handle fn, Args args, PyObject* kwnames, const Where& where) {
    std::array<PyObject*, max_args> stack{};
    if (args.size() > stack.size()) raise({PyExc_SystemError, where}, "too many arguments for one call");
    std::size_t n = 0;
    // The array holds borrowed pointers, so the caller's arguments must stay alive until the call
    // returns.
    for (py::handle a : args) stack[n++] = a.ptr();
    const std::size_t named = kwnames != nullptr ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    // Keyword values sit last in the array and are left out of the positional count: three
    // arguments with one name in kwnames give 3 - 1 = 2.
    return steal(PyObject_Vectorcall(fn.ptr(), stack.data(), n - named, kwnames), where);
}

}  // namespace

py::object call(py::handle fn, Args args, const Where& where) {
    return vectorcall(fn, args, nullptr, where);
}

py::object call_kw(py::handle fn, Args args, PyObject* kwnames, const Where& where) {
    return vectorcall(fn, args, kwnames, where);
}

py::object call_method(py::handle o, PyObject* name, Args args, const Where& where) {
    const py::object method = attr(o, name, where);
    return vectorcall(method, args, nullptr, where);
}

Py_ssize_t length(py::handle o, const Where& where) {
    const Py_ssize_t n = PyObject_Size(o.ptr());
    // check() takes an int, so the Py_ssize_t is tested here to avoid narrowing it.
    if (n < 0) throw_pending(where);
    return n;
}

bool truth(py::handle o, const Where& where) {
    return check(PyObject_IsTrue(o.ptr()), where) == 1;
}

bool equals(py::handle a, py::handle b, const Where& where) {
    // This comparison treats identical objects as equal without calling __eq__, so a NaN object
    // equals itself here, unlike with the == operator.
    return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ), where) == 1;
}

py::object add(py::handle a, py::handle b, const Where& where) {
    return steal(PyNumber_Add(a.ptr(), b.ptr()), where);
}

py::object str_of(py::handle o, const Where& where) {
    return steal(PyObject_Str(o.ptr()), where);
}

py::object repr_of(py::handle o, const Where& where) {
    return steal(PyObject_Repr(o.ptr()), where);
}

py::object text(std::string_view utf8, const Where& where) {
    return steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())), where);
}

py::object integer(long long v, const Where& where) {
    return steal(PyLong_FromLongLong(v), where);
}

py::object real(double v, const Where& where) {
    return steal(PyFloat_FromDouble(v), where);
}

py::object tuple_of(Args items, const Where& where) {
    py::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())), where);
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each borrowed item needs a new one first.
    for (py::handle x : items) PyTuple_SET_ITEM(t.ptr(), i++, new_ref(x.ptr()));
    return t;
}

py::object new_dict(const Where& where) {
    return steal(PyDict_New(), where);
}

py::object new_list(Py_ssize_t size, const Where& where) {
    return steal(PyList_New(size), where);
}

py::object slice_all(const Where& where) {
    return steal(PySlice_New(nullptr, nullptr, nullptr), where);
}

void append(py::handle list, py::handle value, const Where& where) {
    check(PyList_Append(list.ptr(), value.ptr()), where);
}

Py_ssize_t index_of(py::handle o, PyObject* overflow, const Where& where) {
    const py::object index = steal(PyNumber_Index(o.ptr()), where);
    const Py_ssize_t v = PyNumber_AsSsize_t(index.ptr(), overflow);
    // -1 is also a valid result, so only a pending exception marks it as a failure.
    if (v == -1 && PyErr_Occurred() != nullptr) throw_pending(where);
    return v;
}

double real_of(py::handle o, const Where& where) {
    const py::object f = steal(PyNumber_Float(o.ptr()), where);
    return PyFloat_AS_DOUBLE(f.ptr());
}

std::pair<py::object, py::object> unpack2(py::handle o, const Where& where) {
    PyObject* obj = o.ptr();
    // Only exact tuples and lists are read directly; a subclass may define its own __iter__, so it
    // takes the general path below.
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        if (n == 2) {
            PyObject** items = PySequence_Fast_ITEMS(obj);
            return {borrow(items[0]), borrow(items[1])};
        }
        if (n < 2) raise({PyExc_ValueError, where}, "not enough values to unpack (expected 2, got %zd)", n);
        raise({PyExc_ValueError, where}, "too many values to unpack (expected 2)");
    }
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr) {
        // The message is replaced only when the type offers neither iteration nor the sequence
        // protocol. A TypeError raised inside an object's own __iter__ keeps its text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) != 0 && Py_TYPE(obj)->tp_iter == nullptr &&
            PySequence_Check(obj) == 0) {
            PyErr_Clear();
            raise({PyExc_TypeError, where}, "cannot unpack non-iterable %.200s object",
                  Py_TYPE(obj)->tp_name);
        }
        throw_pending(where);
    }
    const py::object iter = py::reinterpret_steal<py::object>(it);
    py::object values[2];
    for (int i = 0; i < 2; ++i) {
        values[i] = py::reinterpret_steal<py::object>(PyIter_Next(iter.ptr()));
        // PyIter_Next returns null both at the end and on failure, told apart by the pending
        // exception. On exhaustion i is the number of values already taken, so a one-item iterator
        // reports "got 1".
        if (!values[i]) {
            if (PyErr_Occurred() != nullptr) throw_pending(where);
            raise({PyExc_ValueError, where}, "not enough values to unpack (expected 2, got %d)", i);
        }
    }
    // A third value has to be requested to learn whether there are too many, so an endless
    // iterator fails here after three steps.
    const py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(iter.ptr()));
    if (extra) raise({PyExc_ValueError, where}, "too many values to unpack (expected 2)");
    if (PyErr_Occurred() != nullptr) throw_pending(where);
    return {std::move(values[0]), std::move(values[1])};
}

Iterate::Iterate(py::handle iterable, const Where& where)
    : iterator_(steal(PyObject_GetIter(iterable.ptr()), where)), where_(where) {}

void Iterate::iterator::advance() {
    current_ = py::reinterpret_steal<py::object>(PyIter_Next(owner_->iterator_.ptr()));
    // At a normal end current_ stays empty, which makes it equal to the default-constructed end
    // iterator and stops the loop. The iterator reads its owner here, so the Iterate must outlive
    // it.
    if (!current_ && PyErr_Occurred() != nullptr) throw_pending(owner_->where_);
}

}  // namespace skarvel::pyapi
