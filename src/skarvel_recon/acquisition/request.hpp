// Reading the delimited-text encodings of the request document's values.
// Every operation goes through the host's own protocols (str.split, float,
// ==), so a malformed value fails with the host's usual exception and text.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"

namespace skarvel::acquisition {

using pyapi::Where;

// value.split(sep): items untrimmed, empty items kept.
py::object split(py::handle value, PyObject* sep, const Where& where = Where::current());

// A flag is set only by an item equal to the exact text "1".
bool flag_set(py::handle item, const Where& where = Where::current());

// [float(x) for x in value.split(",")], through the host's float.
py::object number_list(py::handle value, const Where& where = Where::current());

}  // namespace skarvel::acquisition
