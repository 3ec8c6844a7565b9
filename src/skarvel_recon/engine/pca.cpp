#include "skarvel_recon/engine/pca.hpp"

namespace skarvel::engine {

PyObject* pca(Frame& frame, PyObject* const* /*args*/) {
    SK_AT(frame);
    PyErr_SetString(PyExc_NotImplementedError, "row loop not built yet");
    return nullptr;
}

}  // namespace skarvel::engine
