// The assessment engine pca: preparation, the row loop (in C++ when the
// native recon routines are bound, through Python otherwise) and the result
// record.
#include "skarvel_recon/engine/pca.hpp"

#include "skarvel_recon/engine/state.hpp"

namespace skarvel::engine {

PyObject* pca(Frame& frame, PyObject* const* args) {
    CallState s(frame, args);
    prepare(s);
    if (!run_rows_native(s)) run_rows_generic(s);
    return build_record(s);
}

}  // namespace skarvel::engine
