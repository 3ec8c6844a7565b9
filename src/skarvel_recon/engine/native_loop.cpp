// The row loop run entirely in C++ when the recon routines bound in the module
// namespace are the native ones.
#include "skarvel_recon/engine/state.hpp"

namespace skarvel::engine {

bool run_rows_native(CallState&) { return false; }

}  // namespace skarvel::engine
