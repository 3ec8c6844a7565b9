#include "skarvel_recon/acquisition/request.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <charconv>
#include <system_error>

namespace skarvel::acquisition {

using namespace pyapi;

namespace {

// float(x) for the usual item, a plain decimal in ASCII ("4.5", "-0", "1e-3"):
// parsed here, correctly rounded as float() rounds; null for anything else
// (spaces, signs "+", underscores, "inf", other digits, out of range), which
// float() itself reads or rejects.
PyObject* plain_decimal(PyObject* x) {
    if (!PyUnicode_CheckExact(x) || !PyUnicode_IS_ASCII(x)) return nullptr;
    const auto* begin = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(x));
    const char* end = begin + PyUnicode_GET_LENGTH(x);
    for (const char* p = begin; p != end; ++p) {
        const char c = *p;
        const bool digit = c >= '0' && c <= '9';
        if (!digit && c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') return nullptr;
    }
    if (begin == end || *begin == '+') return nullptr;
    double v = 0.0;
    const std::from_chars_result got = std::from_chars(begin, end, v);
    if (got.ec != std::errc() || got.ptr != end) return nullptr;
    return PyFloat_FromDouble(v);
}

}  // namespace

py::object split(py::handle value, PyObject* sep, const Where& where) {
    return call_method(value, names.split, {sep}, where);
}

bool flag_set(py::handle item, const Where& where) {
    return equals(item, names.one, where);
}

py::object number_list(py::handle value, const Where& where) {
    const py::handle host_float(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::object out = new_list(0, where);
    for (py::handle x : iterate(split(value, names.comma, where), where)) {
        PyObject* parsed = plain_decimal(x.ptr());
        append(out, parsed != nullptr ? steal(parsed, where) : call(host_float, {x}, where), where);
    }
    return out;
}

}  // namespace skarvel::acquisition
