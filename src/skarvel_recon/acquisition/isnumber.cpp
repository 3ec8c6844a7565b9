#include "skarvel_recon/acquisition/isnumber.hpp"

namespace skarvel::acquisition {

int item_is_number(PyObject* item) noexcept {
    // The host's own str.replace and str.isdigit, so that a non-text item
    // fails exactly as it would for a host caller.
    PyObject* stripped = PyObject_CallMethod(item, "replace", "ss", "-", "");
    if (stripped == nullptr) return -1;
    int ok = 0;
    if (!PyUnicode_Check(stripped)) {
        PyObject* r = PyObject_CallMethod(stripped, "isdigit", nullptr);
        if (r == nullptr) {
            Py_DECREF(stripped);
            return -1;
        }
        ok = PyObject_IsTrue(r);
        Py_DECREF(r);
    } else {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(stripped);
        ok = len > 0;
        for (Py_ssize_t i = 0; i < len && ok; ++i) {
            ok = Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(stripped, i));
        }
    }
    Py_DECREF(stripped);
    return ok;
}

PyObject* isnumber(Frame& frame, PyObject* limits) {
    SK_AT(frame);
    PyObject* it = PyObject_GetIter(limits);
    if (it == nullptr) return nullptr;
    PyObject* item;
    int all = 1;
    while (all == 1 && (item = PyIter_Next(it)) != nullptr) {
        SK_AT(frame);
        all = item_is_number(item);
        Py_DECREF(item);
    }
    Py_DECREF(it);
    if (all < 0 || PyErr_Occurred()) return nullptr;
    return new_ref(all ? Py_True : Py_False);
}

}  // namespace skarvel::acquisition
