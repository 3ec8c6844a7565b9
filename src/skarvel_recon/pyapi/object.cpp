/*
 * Moves failures between the interpreter's pending exception and C++ exceptions. throw_pending
 * takes the pending one into a thrown Error; restore_failure, called from a catch block, does the
 * reverse. PendingError and Handling save interpreter state on construction and put it back on
 * destruction, so nested ones must end in reverse order. From Python 3.12 the pending state is one
 * exception object, before that a type, value and traceback triple, hence the two branches.
 */
#include "skarvel_recon/pyapi/object.hpp"

#include <new>

namespace skarvel::pyapi {

void throw_pending(const Where& where) {
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    throw Error(where);
}

PendingError::PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &traceback_);
#endif
}

PendingError::~PendingError() {
    PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc_);
#else
    PyErr_Restore(type_, value_, traceback_);
#endif
}

py::object take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Until it is normalised the fetched value may be null or a bare constructor argument, so this
    // must come before the value is used as an instance.
    PyErr_NormalizeException(&type, &value, &traceback);
    const py::object held_type = py::reinterpret_steal<py::object>(type);
    const py::object held_traceback = py::reinterpret_steal<py::object>(traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    return py::reinterpret_steal<py::object>(value);
#endif
}

void set_exception(py::object exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(give(std::move(exc)));
#else
    // The raw pointer stays valid while give() empties exc, because the reference is handed over
    // and not dropped, whichever argument is evaluated first.
    PyObject* value = exc.ptr();
    PyErr_Restore(new_ref(reinterpret_cast<PyObject*>(Py_TYPE(value))), give(std::move(exc)),
                  PyException_GetTraceback(value));
#endif
}

Handling::Handling(const py::object& exc) noexcept {
    PyErr_GetExcInfo(&type_, &value_, &traceback_);
    // Steals the three references.
    PyErr_SetExcInfo(new_ref(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), new_ref(exc.ptr()),
                     PyException_GetTraceback(exc.ptr()));
}

Handling::~Handling() {
    PyErr_SetExcInfo(type_, value_, traceback_);
}

std::optional<Where> restore_failure() noexcept {
    try {
        throw;
    } catch (Error& e) {
        // Error derives from error_already_set, so it must be caught first or its statement would
        // be lost.
        e.restore();
        return e.where();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ failure in skarvel_recon");
    }
    return std::nullopt;
}

}  // namespace skarvel::pyapi
