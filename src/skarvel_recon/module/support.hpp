// Shared machinery of the module boundary: the module object, late binding of
// module-level names, traceback entries and the conversion of C++ failures into
// Python exceptions. Every callable body is written against this header.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pybind11/pybind11.h>

#include <exception>
#include <new>

namespace py = pybind11;

namespace skarvel {

// New reference to `o` (Py_NewRef exists only from 3.10 on).
inline PyObject* new_ref(PyObject* o) noexcept {
    Py_INCREF(o);
    return o;
}

// Where a callable is executing; the traceback entry added on the way out of a
// failing callable names `name` ("skarvel_recon.pca", ...) and points at
// `file`:`line`. Bodies advance `line` with SK_AT(frame) before statements that
// can fail, so the entry points at the failing statement.
struct Frame {
    const char* name;
    const char* file;
    int line;
};

#define SK_AT(frame) ((frame).line = __LINE__, (frame).file = ::skarvel::source_name(__FILE__))

// "…/src/skarvel_recon/engine/pca.cpp" -> "skarvel_recon/engine/pca.cpp".
const char* source_name(const char* path) noexcept;

// The module being built or already loaded (borrowed, lives for the process).
PyObject* module_object() noexcept;
// Its namespace (borrowed).
PyObject* module_dict() noexcept;

// Late binding: the module namespace first, then the built-ins, else
// NameError "name '<name>' is not defined". Throws py::error_already_set.
py::object lookup(const char* name);
// Same, returns a new reference or nullptr with the exception set.
PyObject* lookup_raw(const char* name) noexcept;

// Adds one traceback entry (name, file, line) to the pending exception.
void add_traceback(const char* name, const char* file, int line) noexcept;
inline void add_traceback(const Frame& f) noexcept { add_traceback(f.name, f.file, f.line); }

// Converts whatever is in flight (called inside a catch block) into a pending
// Python exception. Never lets a C++ exception escape.
void set_python_error_from_current_exception() noexcept;

// Runs `body` (returning PyObject* new reference, or nullptr with an exception
// set), turning C++ exceptions into Python exceptions. On failure the
// traceback entry of `frame` is added.
template <class F>
PyObject* run_guarded(Frame& frame, F&& body) noexcept {
    PyObject* result = nullptr;
    try {
        result = body();
    } catch (...) {
        set_python_error_from_current_exception();
        result = nullptr;
    }
    if (result == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
        add_traceback(frame);
    }
    return result;
}

}  // namespace skarvel
