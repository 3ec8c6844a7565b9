// The integer test applied to range bounds.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"

namespace skarvel::acquisition {

// True when every item of the sequence `limits`, with all "-" removed, is a
// non-empty run of digits (the host's str.isdigit); returns True or False.
py::object isnumber(py::handle limits);

}  // namespace skarvel::acquisition
