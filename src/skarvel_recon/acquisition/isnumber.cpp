#include "skarvel_recon/acquisition/isnumber.hpp"

namespace skarvel::acquisition {

using namespace pyapi;

namespace {

// The test on one item, through the host's own str.replace and str.isdigit,
// so that a non-text item fails exactly as it would for a host caller.
bool item_is_number(py::handle item, const Where& where = Where::current()) {
    const py::object stripped = call_method(item, names.replace, {names.dash, names.empty}, where);
    if (!PyUnicode_Check(stripped.ptr()))
        return truth(call_method(stripped, names.isdigit, {}, where), where);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(stripped.ptr());
    bool digits = len > 0;
    for (Py_ssize_t i = 0; i < len && digits; ++i)
        digits = Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(stripped.ptr(), i)) != 0;
    return digits;
}

}  // namespace

py::object isnumber(py::handle limits) {
    for (py::handle item : iterate(limits)) {
        if (!item_is_number(item)) return borrow(Py_False);
    }
    return borrow(Py_True);
}

}  // namespace skarvel::acquisition
