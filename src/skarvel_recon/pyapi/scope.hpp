// The namespace a callable runs in and what it resolves there: late binding of
// module-level names, the traceback entry a failing callable adds, and the
// entry-point wrapper that ties them together.
#pragma once

#include "skarvel_recon/pyapi/object.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <utility>

namespace skarvel::pyapi {

// The namespace (the function object's __globals__) of the callable running on
// this thread, for the duration of its call; calls nest.
class CallScope {
  public:
    explicit CallScope(PyObject* globals) noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // The innermost scope's namespace (borrowed), null outside any call.
    static PyObject* globals() noexcept;

  private:
    PyObject* previous_;
};

// Late binding: `name` (an interned str) in the current namespace, then in its
// built-ins, else NameError "name '<name>' is not defined".
py::object lookup(PyObject* name, const Where& where = Where::current());

// `name` in the current namespace's built-ins only (rebinding it in the
// namespace changes nothing), else NameError.
py::object from_builtins(PyObject* name, const Where& where = Where::current());

// What `name` is bound to now, as lookup() resolves it, or null; never raises.
// Borrowed.
PyObject* binding(PyObject* name) noexcept;

// "…/src/skarvel_recon/engine/pca.cpp" -> "skarvel_recon/engine/pca.cpp".
const char* source_name(const char* path) noexcept;

// Adds the traceback entry `name` at `where` (the file under skarvel_recon/
// and its line) to the pending exception; `globals` is the namespace of the
// entry's frame. Building the entry never replaces the failure.
void add_traceback(const char* name, const Where& where, PyObject* globals) noexcept;

// A failing callable: its name and namespace, for its traceback entries.
struct Failure {
    const char* name;
    PyObject* globals;
    // Adds the callable's entry at `where` to the pending exception.
    void record(const Where& where) const noexcept { add_traceback(name, where, globals); }
};

// The entry point of a callable named `name` ("skarvel_recon.pca") running in
// `globals`: runs `body` (returning the result as py::object) in that scope.
// On failure the pending exception gets the callable's traceback entry at the
// statement that raised (`entry` when that is unknown), and
// `on_failure(failure)` decides the outcome: a result (new reference) instead,
// or nullptr to let the pending exception propagate. No C++ exception escapes.
template <class Body, class OnFailure>
PyObject* run_callable(const char* name, PyObject* globals, const Where& entry, Body&& body,
                       OnFailure&& on_failure) noexcept {
    const CallScope scope(globals);
    Where where = entry;
    try {
        py::object result = std::forward<Body>(body)();
        if (result) return give(std::move(result));
        if (PyErr_Occurred() == nullptr)
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (...) {
        where = restore_failure().value_or(entry);
    }
    const Failure failure{name, globals};
    failure.record(where);
    return std::forward<OnFailure>(on_failure)(failure);
}

// The same, letting every failure propagate.
template <class Body>
PyObject* run_callable(const char* name, PyObject* globals, const Where& entry, Body&& body) noexcept {
    return run_callable(name, globals, entry, std::forward<Body>(body),
                        [](const Failure& /*failure*/) -> PyObject* { return nullptr; });
}

}  // namespace skarvel::pyapi
