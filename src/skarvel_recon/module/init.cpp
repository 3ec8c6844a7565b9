// Load-time initialisation: version check, the interned names, the module
// record, registration in sys.modules, the imports whose bindings the
// callables read, and the four function objects.
#include "skarvel_recon/engine/arrays.hpp"
#include "skarvel_recon/engine/paths.hpp"
#include "skarvel_recon/module/function.hpp"
// Python.h, through the headers above, precedes the standard headers.
#include <array>
#include <cstdio>
#include <cstring>

namespace skarvel::module {
namespace {

using namespace pyapi;

// Warns when the running interpreter's major.minor differs from the one the
// module was built for (an error when warnings are errors).
void check_version() {
    std::array<char, 32> compiled{};
    std::array<char, 32> running{};
    std::snprintf(compiled.data(), compiled.size(), "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char* rt = Py_GetVersion();
    // The running version's major.minor: the text up to the second ".".
    std::size_t len = 0;
    int dots = 0;
    while (rt[len] != '\0' && len + 1 < running.size()) {
        if (rt[len] == '.' && ++dots == 2) break;
        if (rt[len] != '.' && (rt[len] < '0' || rt[len] > '9')) break;
        running[len] = rt[len];
        ++len;
    }
    running[len] = '\0';
    if (std::strcmp(compiled.data(), running.data()) == 0) return;
    std::array<char, 200> message{};
    std::snprintf(message.data(), message.size(),
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiled.data(), "skarvel_recon", running.data());
    check(PyErr_WarnEx(PyExc_RuntimeWarning, message.data(), 1));
}

// import <module> and bind it as <name>; returns the module.
py::object import_as(py::handle dict, const char* module, PyObject* name) {
    py::object mod = steal(PyImport_ImportModuleLevel(module, dict.ptr(), nullptr, nullptr, 0));
    set_item(dict, name, mod);
    return mod;
}

// from <module> import each of <names>.
void import_from(py::handle dict, const char* module, std::initializer_list<PyObject*> names) {
    const py::object fromlist = new_list();
    for (PyObject* n : names) append(fromlist, n);
    const py::object mod = steal(PyImport_ImportModuleLevel(module, dict.ptr(), nullptr, fromlist.ptr(), 0));
    for (PyObject* n : names) {
        const std::optional<py::object> value = find_attr(mod, n);
        if (!value) raise(PyExc_ImportError, "cannot import name %U", n);
        set_item(dict, n, *value);
    }
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "skarvel_recon",
    nullptr,  // no documentation text
    -1,       // no per-module state: single-phase initialisation
    nullptr,  // no method table: the callables are function objects
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module being loaded, and whether it is registered in sys.modules.
struct Loading {
    py::object module;
    bool registered = false;
};

void load(Loading& loading) {
    check_version();
    intern_names();
    loading.module = steal(PyModule_Create(&module_def));
    const py::handle dict = PyModule_GetDict(loading.module.ptr());
    set_item(dict, names.builtins, PyEval_GetBuiltins());

    // Registered before any import runs, so that a sibling importing this
    // module during the load receives this (partly filled) module.
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, "skarvel_recon") == nullptr) {
        check(PyDict_SetItemString(modules, "skarvel_recon", loading.module.ptr()));
        loading.registered = true;
    }

    // Built-ins the callables rely on must exist.
    for (const char* b : {"range", "zip", "sum", "KeyError", "sorted", "enumerate"}) {
        if (PyDict_GetItemString(PyEval_GetBuiltins(), b) == nullptr) {
            raise(PyExc_NameError, "name '%s' is not defined", b);
        }
    }

    // The imports whose bindings the callables read, in load order.
    engine::remember_numpy(import_as(dict, "numpy", names.np));
    import_as(dict, "json", names.json);
    import_as(dict, "traceback", names.traceback);
    import_as(dict, "requests", names.requests);
    import_as(dict, "random", names.random);
    // The siblings, bound once, as `import` gives them now: the module already in
    // sys.modules, else the first sys.path entry holding it (the rule the reference
    // host's skarvel.host.activate() keeps).
    import_as(dict, "PCA_Test", names.PCA_Test);
    import_as(dict, "config", names.config);
    import_from(dict, "recon", {names.Lars, names.recon_r, names.recon_r_l, names.recon_r_c});

    struct Definition {
        Callable which;
        PyObject* name;
    };
    for (const Definition d :
         {Definition{Callable::pca, names.pca}, Definition{Callable::isnumber, names.isnumber},
          Definition{Callable::cleanmain, names.cleanmain}, Definition{Callable::main, names.main}}) {
        const py::object fn = make_function(d.which, dict.ptr());
        if (d.which == Callable::pca) engine::remember_own_pca(fn);
        set_item(dict, d.name, fn);
    }
}

// A sibling module that the import system cannot find is the usual first
// stumble: the exception stays as raised (type, text and name, which callers
// test), with a note on what to do that the traceback shows under it.
constexpr const char* sibling_hint =
    "skarvel_recon imports its sibling modules config, PCA_Test and recon from sys.path: "
    "with the reference host, call skarvel.host.activate() before importing skarvel_recon; "
    "a plant with siblings of its own puts their folder first on sys.path";

void note_missing_sibling(PyObject* exc) noexcept {
    if (exc == nullptr || !PyErr_GivenExceptionMatches(exc, PyExc_ModuleNotFoundError)) return;
    PyObject* name = PyObject_GetAttrString(exc, "name");
    bool sibling = false;
    if (name != nullptr && PyUnicode_Check(name)) {
        for (const char* s : {"config", "PCA_Test", "recon", "skarvel_k"}) {
            if (PyUnicode_CompareWithASCIIString(name, s) == 0) sibling = true;
        }
    }
    Py_XDECREF(name);
    // add_note exists from Python 3.11 on; without it the exception is left as it is.
    PyObject* noted = sibling ? PyObject_CallMethod(exc, "add_note", "s", sibling_hint) : nullptr;
    Py_XDECREF(noted);
    PyErr_Clear();
}

void explain_failure() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
    note_missing_sibling(exc);
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    note_missing_sibling(value);
    PyErr_Restore(type, value, tb);
#endif
}

// The failure of a load, reported with the load's own traceback entry; no
// half-built module is left behind for a later import to find.
void fail(const Loading& loading, const Where& where) noexcept {
    PyObject* dict = loading.module ? PyModule_GetDict(loading.module.ptr()) : nullptr;
    add_traceback("init skarvel_recon", where, dict);
    explain_failure();
    if (loading.registered) {
        const PendingError failure;
        PyObject* modules = PyImport_GetModuleDict();
        if (PyDict_GetItemString(modules, "skarvel_recon") == loading.module.ptr()) {
            PyDict_DelItemString(modules, "skarvel_recon");
        }
    }
}

}  // namespace
}  // namespace skarvel::module

PyMODINIT_FUNC PyInit_skarvel_recon(void) {
    // A second initialisation in the same process (after sys.modules was
    // cleared) builds a fresh module.
    using namespace skarvel;
    module::Loading loading;
    const pyapi::Where start = pyapi::Where::current();
    try {
        module::load(loading);
        return pyapi::give(std::move(loading.module));
    } catch (...) {
        module::fail(loading, pyapi::restore_failure().value_or(start));
        return nullptr;
    }
}
