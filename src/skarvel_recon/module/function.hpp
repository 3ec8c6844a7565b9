// The function type of the module's four callables.
#pragma once

#include "skarvel_recon/module/support.hpp"

namespace skarvel {

enum class Callable { pca, isnumber, cleanmain, main };

// Creates the function object for `which`, bound to the module namespace.
// Returns a new reference or nullptr with an exception set.
PyObject* make_function(Callable which) noexcept;

// Readies the type; 0 on success.
int ready_function_type() noexcept;

}  // namespace skarvel
