#include "skarvel_recon/drivers/drivers.hpp"

namespace skarvel::drivers {

PyObject* main(Frame& frame, PyObject* /*info*/) {
    SK_AT(frame);
    PyErr_SetString(PyExc_NotImplementedError, "main not built yet");
    return nullptr;
}

PyObject* cleanmain(Frame& frame, PyObject* /*info*/) {
    SK_AT(frame);
    PyErr_SetString(PyExc_NotImplementedError, "cleanmain not built yet");
    return nullptr;
}

}  // namespace skarvel::drivers
