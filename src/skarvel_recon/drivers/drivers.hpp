// The drivers: the assessment `main` and the single test `cleanmain`.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"

namespace skarvel::drivers {

// The bodies, for the request document `info`; they throw pyapi::Error.
py::object main(py::handle info);
py::object cleanmain(py::handle info);

// With a driver's failure pending (its traceback entry added): an ordinary
// failure (the host's Exception class) becomes the error document
// [{"CleanOrNot": False, "msg": traceback.format_exc()}] (a new reference);
// anything else stays pending and nullptr is returned. A failure while
// reporting leaves the driver with the driver's entry at its statement.
PyObject* error_document(const pyapi::Failure& failure) noexcept;

}  // namespace skarvel::drivers
