// The choice of the engine's paths; the rule is written in paths.hpp.
#include "skarvel_recon/engine/paths.hpp"

#include "core/recon.hpp"
#include "recon_native/api.hpp"

namespace skarvel::engine {

using namespace pyapi;

namespace {

namespace rn = recon_native;

py::object& own_pca() {
    // Held for the life of the process; a module loaded afresh replaces it.
    static py::object* held = new py::object();
    return *held;
}

// The routines of skarvel._recon_native, once that module is imported and
// its capsule is of this build's routine version; null before.
const rn::ReconNativeApi* native_api() {
    static const rn::ReconNativeApi* cached = nullptr;
    if (cached != nullptr) return cached;
    // Only an already imported module can have provided the bound routines.
    const py::object name = text("skarvel._recon_native");
    const py::object module = py::reinterpret_steal<py::object>(PyImport_GetModule(name.ptr()));
    if (!module) {
        if (PyErr_Occurred() != nullptr) throw_pending();
        return nullptr;
    }
    const py::object capsule =
        py::reinterpret_steal<py::object>(PyObject_GetAttrString(module.ptr(), "_api"));
    if (!capsule) {
        PyErr_Clear();
        return nullptr;
    }
    const char* cname = rn::recon_native_capsule_name;
    if (PyCapsule_IsValid(capsule.ptr(), cname) != 0) {
        const auto* api = static_cast<const rn::ReconNativeApi*>(PyCapsule_GetPointer(capsule.ptr(), cname));
        // The routines' objects are held for the life of the process, so
        // the pointer may be kept.
        if (api != nullptr && api->version == core::recon::api_version) cached = api;
    }
    return cached;
}

}  // namespace

bool still_bound(const rn::ReconNativeApi& api) noexcept {
    return binding(names.Lars) == api.lars && binding(names.recon_r) == api.recon_r &&
           binding(names.recon_r_c) == api.recon_r_c && binding(names.recon_r_l) == api.recon_r_l;
}

const rn::ReconNativeApi* bound_native_routines() {
    const rn::ReconNativeApi* api = native_api();
    return api != nullptr && still_bound(*api) ? api : nullptr;
}

MainPath main_path(py::handle pca) {
    if (!own_pca() || pca.ptr() != own_pca().ptr() || bound_native_routines() == nullptr)
        return MainPath::per_call;
    const py::object name = text("numpy");
    const py::object numpy = py::reinterpret_steal<py::object>(PyImport_GetModule(name.ptr()));
    if (!numpy) {
        if (PyErr_Occurred() != nullptr) throw_pending();
        return MainPath::per_call;
    }
    return binding(names.np) == numpy.ptr() ? MainPath::record_free_batch : MainPath::per_call;
}

void remember_own_pca(py::handle pca) {
    own_pca() = borrow(pca.ptr());
}

}  // namespace skarvel::engine
