// The assessment engine.
#pragma once

#include "skarvel_recon/module/support.hpp"

namespace skarvel::engine {

// `args` holds the 13 bound parameters (borrowed), in parameter order, with
// the defaults of `expand` and `sort_data` filled in. Returns the result record
// (new reference) or nullptr with an exception set; may throw
// py::error_already_set. Advance `frame.line` with SK_AT(frame).
PyObject* pca(Frame& frame, PyObject* const* args);

}  // namespace skarvel::engine
