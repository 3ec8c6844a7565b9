// The drivers: the assessment `main` and the single test `cleanmain`.
#pragma once

#include "skarvel_recon/module/support.hpp"

namespace skarvel::drivers {

// `info` is the request document (borrowed). Return the result (new
// reference) or nullptr with an exception set; may throw
// py::error_already_set. Advance `frame.line` with SK_AT(frame).
PyObject* main(Frame& frame, PyObject* info);
PyObject* cleanmain(Frame& frame, PyObject* info);

}  // namespace skarvel::drivers
