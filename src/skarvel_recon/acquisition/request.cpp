#include "skarvel_recon/acquisition/request.hpp"

namespace skarvel::acquisition {

py::str text(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

py::object get_item(py::handle mapping, const char* key) {
    py::str k = text(key);
    PyObject* v = PyObject_GetItem(mapping.ptr(), k.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

std::optional<py::object> find_item(py::handle mapping, const char* key) {
    py::str k = text(key);
    PyObject* v = PyObject_GetItem(mapping.ptr(), k.ptr());
    if (v == nullptr) {
        // Only the absence of this very key selects the default; anything
        // else the look-up raises is a failure of the request.
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

py::object item(py::handle container, py::handle key) {
    PyObject* v = PyObject_GetItem(container.ptr(), key.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object at(py::handle sequence, Py_ssize_t index) {
    py::int_ i(index);
    PyObject* v = PyObject_GetItem(sequence.ptr(), i.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object head(py::handle value, py::handle stop) {
    py::object s = py::reinterpret_steal<py::object>(PySlice_New(nullptr, stop.ptr(), nullptr));
    if (!s) throw py::error_already_set();
    PyObject* v = PyObject_GetItem(value.ptr(), s.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object split(py::handle value, const char* sep) {
    return value.attr("split")(text(sep));
}

bool flag_set(py::handle item) {
    py::str one = text("1");
    const int eq = PyObject_RichCompareBool(item.ptr(), one.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

py::list number_list(py::handle value) {
    py::object items = split(value, ",");
    py::handle host_float(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::list out;
    for (py::handle item : items) out.append(host_float(item));
    return out;
}

Py_ssize_t length(py::handle value) {
    const Py_ssize_t n = PyObject_Size(value.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

}  // namespace skarvel::acquisition
