/*
 * Registers four placeholder routines that raise TypeError whatever positional arguments they get,
 * then publishes their addresses and the core's API version in a capsule. The routines must be
 * defined before the capsule is filled, because the pointers are read back from the module's
 * attributes.
 */
#include <pybind11/pybind11.h>

#include "core/recon.hpp"
#include "recon_native/api.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_recon_native, m) {
    m.def("Lars", [](py::args) { throw py::type_error("not built yet"); });
    m.def("recon_fault_diagnosis_r", [](py::args) { throw py::type_error("not built yet"); });
    m.def("recon_fault_diagnosis_r_c", [](py::args) { throw py::type_error("not built yet"); });
    m.def("recon_fault_diagnosis_r_l", [](py::args) { throw py::type_error("not built yet"); });
    // Static because the capsule stores just this address, which is read after module
    // initialisation has returned.
    static skarvel::recon_native::ReconNativeApi api{};
    api.version = skarvel::core::recon::api_version;
    api.lars = py::object(m.attr("Lars")).release().ptr();
    api.recon_r = py::object(m.attr("recon_fault_diagnosis_r")).release().ptr();
    api.recon_r_c = py::object(m.attr("recon_fault_diagnosis_r_c")).release().ptr();
    api.recon_r_l = py::object(m.attr("recon_fault_diagnosis_r_l")).release().ptr();
    m.attr("_api") = py::capsule(&api, skarvel::recon_native::recon_native_capsule_name);
}
