/*
 * Tracks which namespace the running callable uses, resolves names in it and adds traceback
 * entries. CallScope swaps a per-thread pointer and restores the previous one, so scopes must end
 * in reverse order of creation. The pointer is borrowed, and the namespace must outlive the scope.
 * lookup and binding try that namespace and then its built-ins, while from_builtins goes straight
 * to the latter.
 */
#include "skarvel_recon/pyapi/scope.hpp"

#include <cstring>

#include "skarvel_recon/pyapi/names.hpp"

namespace skarvel::pyapi {
namespace {

thread_local PyObject* current_globals = nullptr;

// The built-in namespace of `globals` as a dict (borrowed), or null.
PyObject* builtins_of(PyObject* globals) noexcept {
    PyObject* builtins = PyDict_GetItem(globals, names.builtins);
    // The entry may be a module or a dict; a module is replaced by its dict, and anything else
    // counts as no built-ins.
    if (builtins != nullptr && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    return builtins != nullptr && PyDict_Check(builtins) ? builtins : nullptr;
}

PyObject* scope_globals(const Where& where) {
    PyObject* globals = current_globals;
    if (globals == nullptr) raise({PyExc_SystemError, where}, "skarvel_recon is not initialised");
    return globals;
}

}  // namespace

CallScope::CallScope(PyObject* globals) noexcept : previous_(current_globals) {
    current_globals = globals;
}

CallScope::~CallScope() {
    current_globals = previous_;
}

PyObject* CallScope::globals() noexcept {
    return current_globals;
}

py::object lookup(PyObject* name, const Where& where) {
    PyObject* globals = scope_globals(where);
    // This variant reports a failing key comparison instead of hiding it, so only a name that is
    // really absent goes on to the built-ins.
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value != nullptr) return borrow(value);
    if (PyErr_Occurred() != nullptr) throw_pending(where);
    // Held through the look-up, which may run a key's own __eq__.
    const py::object builtins = py::reinterpret_borrow<py::object>(builtins_of(globals));
    if (builtins) value = PyDict_GetItemWithError(builtins.ptr(), name);
    if (value != nullptr) return borrow(value);
    if (PyErr_Occurred() != nullptr) throw_pending(where);
    raise({PyExc_NameError, where}, "name '%U' is not defined", name);
}

py::object from_builtins(PyObject* name, const Where& where) {
    const py::object builtins = py::reinterpret_borrow<py::object>(builtins_of(scope_globals(where)));
    PyObject* value = builtins ? PyDict_GetItem(builtins.ptr(), name) : nullptr;
    if (value == nullptr) raise({PyExc_NameError, where}, "name '%U' is not defined", name);
    return borrow(value);
}

PyObject* binding(PyObject* name) noexcept {
    PyObject* globals = current_globals;
    if (globals == nullptr) return nullptr;
    // PyDict_GetItem suppresses errors, so a failed look-up reads as an unbound name.
    PyObject* value = PyDict_GetItem(globals, name);
    if (value != nullptr) return value;
    PyObject* builtins = builtins_of(globals);
    return builtins != nullptr ? PyDict_GetItem(builtins, name) : nullptr;
}

const char* source_name(const char* path) noexcept {
    const char* best = path;
    for (const char* p = path; *p != '\0'; ++p) {
        // p[14] is the character after the separator and the 13 matched letters. It must be a
        // separator too, so a folder named skarvel_recon_x is passed over. The last match wins:
        // /a/skarvel_recon/b/skarvel_recon/c.cpp gives skarvel_recon/c.cpp, and a path without a
        // match is returned whole.
        if ((*p == '/' || *p == '\\') && std::strncmp(p + 1, "skarvel_recon", 13) == 0 &&
            (p[14] == '/' || p[14] == '\\')) {
            best = p + 1;
        }
    }
    return best;
}

void add_traceback(const char* name, const Where& where, PyObject* globals) noexcept {
    // Declared outside the block to outlive PendingError: the failure must be pending again before
    // PyTraceBack_Here adds the frame to it.
    py::object frame;
    {
        const PendingError failure;
        const auto line = static_cast<int>(where.line());
        const py::object code = py::reinterpret_steal<py::object>(
            reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_name(where.file_name()), name, line)));
        if (code && globals != nullptr) {
            frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_New(
                PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), globals, nullptr)));
        }
    }
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
}

}  // namespace skarvel::pyapi
