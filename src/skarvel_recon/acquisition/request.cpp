#include "skarvel_recon/acquisition/request.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

namespace skarvel::acquisition {

using namespace pyapi;

namespace {

// float(x) for the usual item, a plain decimal in ASCII ("4.5", "-0", "1e-3"):
// parsed here, correctly rounded as float() rounds; false for anything else
// (spaces, signs "+", underscores, "inf", other digits, out of range), which
// float() itself reads or rejects.
bool plain_decimal(const char* begin, const char* end, double& v) {
    for (const char* p = begin; p != end; ++p) {
        const char c = *p;
        const bool digit = c >= '0' && c <= '9';
        if (!digit && c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') return false;
    }
    if (begin == end || *begin == '+') return false;
    const std::from_chars_result got = std::from_chars(begin, end, v);
    return got.ec == std::errc() && got.ptr == end;
}

PyObject* plain_decimal(PyObject* x) {
    if (!PyUnicode_CheckExact(x) || !PyUnicode_IS_ASCII(x)) return nullptr;
    const auto* begin = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(x));
    double v = 0.0;
    if (!plain_decimal(begin, begin + PyUnicode_GET_LENGTH(x), v)) return nullptr;
    return PyFloat_FromDouble(v);
}

// The list of the usual text, plain decimals in ASCII between commas, read in
// place (what splitting it and reading each item gives); nothing when any
// item needs float() itself.
std::optional<py::object> plain_number_list(py::handle value, const Where& where) {
    PyObject* text = value.ptr();
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
    const char* end = p + PyUnicode_GET_LENGTH(text);
    std::vector<double> values;
    for (;;) {
        const char* comma = std::find(p, end, ',');
        double v = 0.0;
        if (!plain_decimal(p, comma, v)) return std::nullopt;
        values.push_back(v);
        if (comma == end) break;
        p = comma + 1;
    }
    py::object out = new_list(static_cast<Py_ssize_t>(values.size()), where);
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), give(real(values[i], where)));
    return out;
}

}  // namespace

py::object split(py::handle value, PyObject* sep, const Where& where) {
    return call_method(value, names.split, {sep}, where);
}

bool flag_set(py::handle item, const Where& where) {
    return equals(item, names.one, where);
}

py::object number_list(py::handle value, const Where& where) {
    if (std::optional<py::object> plain = plain_number_list(value, where)) return std::move(*plain);
    const py::handle host_float(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::object out = new_list(0, where);
    for (py::handle x : iterate(split(value, names.comma, where), where)) {
        PyObject* parsed = plain_decimal(x.ptr());
        append(out, parsed != nullptr ? steal(parsed, where) : call(host_float, {x}, where), where);
    }
    return out;
}

}  // namespace skarvel::acquisition
