/*
 * Resolves module-level names at run time and turns C++ failures into pending Python exceptions
 * with traceback entries. Lookups and traceback entries share the module pointer through
 * module_dict: while it is null, lookup_raw reports a SystemError and add_traceback leaves the
 * exception without an entry. On the failure path the exception must be set before the entry is
 * added, because the entry is attached to whatever is pending. All of it works on Python objects
 * and so needs the interpreter lock.
 */
#include "skarvel_recon/module/support.hpp"

#include <cstring>

namespace skarvel {

// Not counted as a reference by the accessors below: they hand it out borrowed.
PyObject* g_module = nullptr;  // set by the init function

PyObject* module_object() noexcept { return g_module; }

PyObject* module_dict() noexcept { return g_module ? PyModule_GetDict(g_module) : nullptr; }

// Scans the whole path and keeps the last match, so an outer directory of the same name does not
// win: "/skarvel_recon/src/skarvel_recon/engine/pca.cpp" gives "skarvel_recon/engine/pca.cpp". The
// result points into `path`, so it lives as long as `path`; without a match the whole path is
// returned.
const char* source_name(const char* path) noexcept {
    const char* best = path;
    for (const char* p = path; *p; ++p) {
        // The name has 13 characters starting at p + 1, so p[14] is the character right after it.
        // Requiring a separator there rejects longer names such as "skarvel_recon_old", and &&
        // reads it only once the 13 characters have matched.
        if ((*p == '/' || *p == '\\') && std::strncmp(p + 1, "skarvel_recon", 13) == 0 &&
            (p[14] == '/' || p[14] == '\\')) {
            best = p + 1;
        }
    }
    return best;
}

PyObject* lookup_raw(const char* name) noexcept {
    PyObject* dict = module_dict();
    if (dict == nullptr) {
        PyErr_SetString(PyExc_SystemError, "skarvel_recon is not initialised");
        return nullptr;
    }
    PyObject* key = PyUnicode_InternFromString(name);
    if (key == nullptr) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict, key);
    // The built-ins are consulted only for a name that is truly absent; an error raised by the
    // first look-up is passed on as it is.
    if (value == nullptr && !PyErr_Occurred()) {
        PyObject* builtins = PyDict_GetItemString(dict, "__builtins__");
        if (builtins != nullptr) {
            // CPython stores either the builtins module or its dict under this key, so both forms
            // are handled.
            if (PyDict_Check(builtins)) {
                value = PyDict_GetItemWithError(builtins, key);
            } else if (PyModule_Check(builtins)) {
                value = PyDict_GetItemWithError(PyModule_GetDict(builtins), key);
            }
        }
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        }
    }
    Py_DECREF(key);
    // The look-ups return borrowed references; this makes the result the caller's own. A null
    // result, with its exception set, passes through unchanged.
    Py_XINCREF(value);
    return value;
}

py::object lookup(const char* name) {
    PyObject* value = lookup_raw(name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// Attaches a synthetic frame to the pending exception: an empty code object carries the name, file
// and line, and the traceback machinery reads them from there.
void add_traceback(const char* name, const char* file, int line) noexcept {
    PyObject *type, *value, *tb;
    // The exception is set aside because creating code and frame objects must not run with one
    // pending.
    PyErr_Fetch(&type, &value, &tb);
    PyObject* globals = module_dict();
    PyCodeObject* code = PyCode_NewEmpty(file, name, line);
    PyFrameObject* frame = nullptr;
    if (code != nullptr && globals != nullptr) {
        frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    // Building the entry must not replace the failure being reported.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    // Must follow the restore, since PyTraceBack_Here extends the traceback of the pending
    // exception. If no frame could be made, the exception simply goes on without this entry.
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

// The bare rethrow requires an exception being handled; outside a catch block it would terminate
// the process. The specific handlers stand before std::exception because they are derived from it
// and would otherwise all turn into RuntimeError.
void set_python_error_from_current_exception() noexcept {
    try {
        throw;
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
}

}  // namespace skarvel
