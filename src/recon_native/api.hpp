// The capsule `skarvel._recon_native._api`: lets another extension recognise
// the native recon routines by identity and then call the C++ core
// (core/recon.hpp) directly instead of going through Python per row.
//
// Use from C++:
//     auto* api = static_cast<const ReconNativeApi*>(
//         PyCapsule_Import(recon_native_capsule_name, 0));
//     if (api && api->version >= 1 && looked_up_lars == api->lars) { ...core... }
//
// The four object pointers are strong references held for the life of the
// process, so an identity check against them can never match a recycled
// address. `version` is core::recon::api_version of the build that filled it.
#pragma once

#include <Python.h>

namespace skarvel::recon_native {

inline constexpr const char* recon_native_capsule_name = "skarvel._recon_native._api";

struct ReconNativeApi {
    int version;
    PyObject* lars;       // Lars
    PyObject* recon_r;    // recon_fault_diagnosis_r
    PyObject* recon_r_c;  // recon_fault_diagnosis_r_c
    PyObject* recon_r_l;  // recon_fault_diagnosis_r_l
};

}  // namespace skarvel::recon_native
