// The bottom floor of the module: owned references, Python failures as C++
// exceptions that remember the statement that raised them, and the guards
// around the interpreter's pending and handled exceptions. Everything above
// holds py::object and throws Error; only the primitives here count
// references by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
// Python.h precedes every standard header.
#include <pybind11/pybind11.h>

#include <optional>
#include <source_location>
#include <utility>

namespace py = pybind11;

namespace skarvel::pyapi {

// A statement of the module's sources: the traceback entry of a failing
// callable points at the one that raised.
using Where = std::source_location;

// A Python exception on its way out of C++ code, with the statement that
// raised it. Holds the exception as pybind11 does, so nothing is pending in the
// interpreter while the stack unwinds.
class Error : public py::error_already_set {
  public:
    // Takes the pending exception.
    explicit Error(const Where& where) : where_(where) {}
    const Where& where() const noexcept { return where_; }

  private:
    Where where_;
};

// Throws the pending exception as raised at `where` (a SystemError when none
// is pending).
[[noreturn]] void throw_pending(const Where& where = Where::current());

// Returns `rc` unless it reports a failure (negative) of a C API call.
inline int check(int rc, const Where& where = Where::current()) {
    if (rc < 0) throw_pending(where);
    return rc;
}

// An exception type and the statement raising it: `raise(PyExc_ValueError,
// "...", ...)` records the caller's line through this conversion.
struct Raise {
    Raise(PyObject* exc_type, const Where& at = Where::current()) noexcept : type(exc_type), where(at) {}
    PyObject* type;
    Where where;
};

// Raises `r.type` with a message in the codes of PyUnicode_FromFormat.
template <class... Args>
[[noreturn]] void raise(Raise r, const char* format, Args... args) {
    PyErr_Format(r.type, format, args...);
    throw_pending(r.where);
}

// ---------------------------------------------------------------------------
// Ownership primitives: the only hand-kept reference counts of the module.

// A new reference to `o` (Py_NewRef exists only from 3.10 on).
inline PyObject* new_ref(PyObject* o) noexcept {
    Py_INCREF(o);
    return o;
}

// Shares a borrowed reference.
inline py::object borrow(PyObject* o) noexcept {
    return py::reinterpret_borrow<py::object>(o);
}

// Owns the new reference a C API call returned; null means it failed.
inline py::object steal(PyObject* o, const Where& where = Where::current()) {
    if (o == nullptr) throw_pending(where);
    return py::reinterpret_steal<py::object>(o);
}

// Hands an owned reference over to a C API slot that steals it.
inline PyObject* give(py::object o) noexcept {
    return o.release().ptr();
}

// An owned reference field of a C object: set to a new reference to `value`
// (nullptr for none), dropping the one it held.
inline void set_slot(PyObject*& slot, PyObject* value) noexcept {
    const py::object old = py::reinterpret_steal<py::object>(slot);
    slot = value != nullptr ? new_ref(value) : nullptr;
}

// ---------------------------------------------------------------------------
// The interpreter's exception state.

// Sets the pending exception aside for a scope and puts it back at the end,
// dropping whatever was raised meanwhile: for work (building a traceback entry,
// cleaning up after a failed load) that must not replace the failure being
// reported.
class PendingError {
  public:
    PendingError() noexcept;
    ~PendingError();
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

  private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

// The pending exception as an instance carrying its traceback, leaving none
// pending (null when none was).
py::object take_exception() noexcept;

// Makes `exc` (an exception instance) the pending exception.
void set_exception(py::object exc) noexcept;

// Makes `exc` the exception being handled (sys.exc_info()) for a scope, as an
// except clause does, and restores the previous one at the end.
class Handling {
  public:
    explicit Handling(const py::object& exc) noexcept;
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Inside a catch block: makes the C++ exception in flight the pending Python
// exception and returns the statement that raised it, when known. Never lets a
// C++ exception escape.
std::optional<Where> restore_failure() noexcept;

}  // namespace skarvel::pyapi
