// The assessment engine.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"

namespace skarvel::engine {

// `args` holds the 13 bound parameters (borrowed), in parameter order, with
// the defaults of `expand` and `sort_data` filled in. Returns the result
// record; throws pyapi::Error.
py::object pca(PyObject* const* args);

}  // namespace skarvel::engine
