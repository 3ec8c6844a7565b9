#include "skarvel_recon/acquisition/model_store.hpp"

namespace skarvel::acquisition {

using namespace pyapi;

py::object fetch_model(py::handle info) {
    const py::object model_id = item(info, names.Model_id);
    const py::object version = item(info, names.version);
    if (equals(version, names.v_test)) {
        return call_method(lookup(names.PCA_Test), names.get_model_by_ID, {model_id});
    }
    return call_method(lookup(names.config), names.get_model_by_id_and_version, {model_id, version});
}

namespace {

// Whether entry i is locked; nothing when reading or testing it fails with an
// ordinary failure (interruption and exit requests still end the call).
std::optional<bool> entry_locked(py::handle point_info, Py_ssize_t i) {
    try {
        return truth(item(item(point_info, i), names.lock));
    } catch (Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

}  // namespace

py::object lock_list(py::handle point_info) {
    const Py_ssize_t n = length(point_info);
    py::object lock = new_list();
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (entry_locked(point_info, i).value_or(false)) append(lock, integer(i));
    }
    return lock;
}

}  // namespace skarvel::acquisition
