// Reading the request document: key look-ups and the delimited-text encodings
// of its values. Every operation goes through the host's own protocols (item
// access, str.split, float), so a malformed value fails with the host's usual
// exception and text.
#pragma once

#include <optional>

#include "skarvel_recon/module/support.hpp"

namespace skarvel::acquisition {

// Interned text constant (the interpreter keeps one object per text).
py::str text(const char* s);

// mapping[key]; throws py::error_already_set.
py::object get_item(py::handle mapping, const char* key);

// mapping[key], or nothing when (and only when) that look-up raises KeyError.
std::optional<py::object> find_item(py::handle mapping, const char* key);

// container[key] for any key object.
py::object item(py::handle container, py::handle key);

// sequence[index] with a host integer index.
py::object at(py::handle sequence, Py_ssize_t index);

// value[:stop]
py::object head(py::handle value, py::handle stop);

// value.split(sep): items untrimmed, empty items kept.
py::object split(py::handle value, const char* sep);

// A flag is set only by an item equal to the exact text "1".
bool flag_set(py::handle item);

// [float(x) for x in value.split(",")], through the host's float.
py::list number_list(py::handle value);

// len(value) as the host computes it.
Py_ssize_t length(py::handle value);

}  // namespace skarvel::acquisition
