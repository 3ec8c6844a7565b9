// The function type of the module's four callables.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"

namespace skarvel::module {

enum class Callable { pca, isnumber, cleanmain, main };

// Creates the function object for `which` with `globals` (the module
// namespace) as its __globals__, the namespace its calls run in. Throws
// pyapi::Error.
py::object make_function(Callable which, PyObject* globals);

}  // namespace skarvel::module
