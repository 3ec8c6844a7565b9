// The integer test applied to range bounds.
#pragma once

#include "skarvel_recon/module/support.hpp"

namespace skarvel::acquisition {

// True when every item of the sequence `limits`, with all "-" removed, is a
// non-empty run of digits (the host's str.isdigit). Returns a new reference to
// True/False or nullptr with an exception set.
PyObject* isnumber(Frame& frame, PyObject* limits);

// The same test on one item; -1 with an exception set for a non-text item.
int item_is_number(PyObject* item) noexcept;

}  // namespace skarvel::acquisition
