#include "skarvel_recon/acquisition/request.hpp"

namespace skarvel::acquisition {

using namespace pyapi;

py::object split(py::handle value, PyObject* sep, const Where& where) {
    return call_method(value, names.split, {sep}, where);
}

bool flag_set(py::handle item, const Where& where) {
    return equals(item, names.one, where);
}

py::object number_list(py::handle value, const Where& where) {
    const py::handle host_float(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::object out = new_list(0, where);
    for (py::handle x : iterate(split(value, names.comma, where), where))
        append(out, call(host_float, {x}, where), where);
    return out;
}

}  // namespace skarvel::acquisition
