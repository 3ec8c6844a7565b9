// Load-time initialisation: version check, module record, registration in
// sys.modules, the imports whose bindings the callables read, and the four
// function objects.
#include "skarvel_recon/module/function.hpp"
#include "skarvel_recon/module/support.hpp"

#include <cstdio>
#include <cstring>

namespace skarvel {
extern PyObject* g_module;
}

namespace {

using skarvel::g_module;

// Warns when the running interpreter's major.minor differs from the one the
// module was built for. Returns -1 when the warning was turned into an error.
int check_version() {
    char compiled[32];
    char running[32];
    std::snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char* rt = Py_GetVersion();
    // The running version's major.minor: the text up to the second ".".
    size_t len = 0;
    int dots = 0;
    while (rt[len] != '\0' && len + 1 < sizeof running) {
        if (rt[len] == '.' && ++dots == 2) break;
        if (rt[len] != '.' && (rt[len] < '0' || rt[len] > '9')) break;
        running[len] = rt[len];
        ++len;
    }
    running[len] = '\0';
    if (std::strcmp(compiled, running) == 0) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", compiled,
                  "skarvel_recon", running);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// import <module> and bind it as <name>.
int import_as(PyObject* dict, const char* module, const char* name) {
    PyObject* mod = PyImport_ImportModuleLevel(module, dict, nullptr, nullptr, 0);
    if (mod == nullptr) return -1;
    int rc = PyDict_SetItemString(dict, name, mod);
    Py_DECREF(mod);
    return rc;
}

// from <module> take each of <names>.
int import_from(PyObject* dict, const char* module, std::initializer_list<const char*> names) {
    PyObject* fromlist = PyList_New(0);
    if (fromlist == nullptr) return -1;
    for (const char* n : names) {
        PyObject* s = PyUnicode_FromString(n);
        if (s == nullptr || PyList_Append(fromlist, s) < 0) {
            Py_XDECREF(s);
            Py_DECREF(fromlist);
            return -1;
        }
        Py_DECREF(s);
    }
    PyObject* mod = PyImport_ImportModuleLevel(module, dict, nullptr, fromlist, 0);
    Py_DECREF(fromlist);
    if (mod == nullptr) return -1;
    for (const char* n : names) {
        PyObject* value = PyObject_GetAttrString(mod, n);
        if (value == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %s", n);
            }
            Py_DECREF(mod);
            return -1;
        }
        int rc = PyDict_SetItemString(dict, n, value);
        Py_DECREF(value);
        if (rc < 0) {
            Py_DECREF(mod);
            return -1;
        }
    }
    Py_DECREF(mod);
    return 0;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "skarvel_recon",
    nullptr,  // no documentation text
    -1,       // no per-module state: single-phase initialisation
    nullptr,  // no method table: the callables are function objects
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* load() {
    int line = __LINE__;
    if (check_version() < 0) return nullptr;
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init skarvel_recon");
        return nullptr;
    }
    g_module = module;
    PyObject* dict = PyModule_GetDict(module);
    bool registered = false;
    auto fail = [&]() -> PyObject* {
        skarvel::add_traceback("init skarvel_recon", skarvel::source_name(__FILE__), line);
        if (registered) {
            // Leave no half-built module behind for a later import to find.
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            if (PyDict_GetItemString(PyImport_GetModuleDict(), "skarvel_recon") == module) {
                PyDict_DelItemString(PyImport_GetModuleDict(), "skarvel_recon");
            }
            PyErr_Clear();
            PyErr_Restore(t, v, tb);
        }
        g_module = nullptr;
        Py_DECREF(module);
        return nullptr;
    };
#define SK_STEP(expr)          \
    do {                       \
        line = __LINE__;       \
        if ((expr) < 0) {      \
            return fail();     \
        }                      \
    } while (0)

    SK_STEP(PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()));

    // Registered before any import runs, so that a sibling importing this
    // module during the load receives this (partly filled) module.
    PyObject* modules = PyImport_GetModuleDict();
    line = __LINE__;
    PyObject* existing = PyDict_GetItemString(modules, "skarvel_recon");
    if (existing == nullptr) {
        SK_STEP(PyDict_SetItemString(modules, "skarvel_recon", module));
        registered = true;
    }

    // Built-ins the callables rely on must exist.
    for (const char* b : {"range", "zip", "sum", "KeyError", "sorted", "enumerate"}) {
        line = __LINE__;
        if (PyDict_GetItemString(PyEval_GetBuiltins(), b) == nullptr) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", b);
            return fail();
        }
    }

    // The imports whose bindings the callables read, in load order.
    SK_STEP(import_as(dict, "numpy", "np"));
    SK_STEP(import_as(dict, "json", "json"));
    SK_STEP(import_as(dict, "traceback", "traceback"));
    SK_STEP(import_as(dict, "requests", "requests"));
    SK_STEP(import_as(dict, "random", "random"));
    SK_STEP(import_as(dict, "PCA_Test", "PCA_Test"));
    SK_STEP(import_as(dict, "config", "config"));
    SK_STEP(import_from(dict, "recon",
                        {"Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l", "recon_fault_diagnosis_r_c"}));

    struct Def {
        skarvel::Callable which;
        const char* name;
    };
    for (Def d : {Def{skarvel::Callable::pca, "pca"}, Def{skarvel::Callable::isnumber, "isnumber"},
                  Def{skarvel::Callable::cleanmain, "cleanmain"}, Def{skarvel::Callable::main, "main"}}) {
        line = __LINE__;
        PyObject* f = skarvel::make_function(d.which);
        if (f == nullptr) return fail();
        int rc = PyDict_SetItemString(dict, d.name, f);
        Py_DECREF(f);
        if (rc < 0) return fail();
    }
#undef SK_STEP
    return module;
}

}  // namespace

PyMODINIT_FUNC PyInit_skarvel_recon(void) {
    // A second initialisation in the same process (after sys.modules was
    // cleared) builds a fresh module.
    return load();
}
