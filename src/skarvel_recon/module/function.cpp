// A small function type of our own: calls bind their arguments with the texts a
// host expects of a compiled function and dispatch to the C++ bodies; the
// attributes below make inspect.signature and friends work as on a Python
// function.
#include "skarvel_recon/module/function.hpp"

#include "skarvel_recon/acquisition/isnumber.hpp"
#include "skarvel_recon/drivers/drivers.hpp"
#include "skarvel_recon/engine/pca.hpp"


namespace skarvel {
namespace {

constexpr const char* pca_params[] = {"model",          "LockVariable", "Data_origin", "number_sample",
                                      "number_fault_variable", "low_f", "high_f",  "Test_type",
                                      "Limit_value",    "time_data",    "spe_recon", "expand",
                                      "sort_data"};
constexpr Py_ssize_t pca_nparams = 13;
constexpr Py_ssize_t pca_nrequired = 11;
// The line of the definition of pca: binding failures point here.
constexpr int pca_def_line = __LINE__;

struct FunctionObject {
    PyObject_HEAD
    Callable which;
    PyObject* name;      // str
    PyObject* qualname;  // str
    PyObject* module;    // str
    PyObject* defaults;  // tuple or None
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* doc;
    PyObject* code;
    PyObject* globals;
};

const char* callable_name(Callable which) {
    switch (which) {
        case Callable::pca: return "pca";
        case Callable::isnumber: return "isnumber";
        case Callable::cleanmain: return "cleanmain";
        case Callable::main: return "main";
    }
    return "?";
}

const char* callable_param(Callable which) {
    switch (which) {
        case Callable::isnumber: return "limits";
        default: return "info";
    }
}

// pca: positional or keyword binding of the 13 parameters.
PyObject* call_pca(PyObject* args, PyObject* kwargs) {
    Frame frame{"skarvel_recon.pca", source_name(__FILE__), pca_def_line};
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    PyObject* values[pca_nparams] = {};
    const bool have_kw = kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0;

    auto fail = [&]() -> PyObject* {
        add_traceback(frame);
        return nullptr;
    };
    if (npos > pca_nparams) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     "pca", "at most", pca_nparams, "s", npos);
        return fail();
    }
    for (Py_ssize_t i = 0; i < npos; ++i) values[i] = PyTuple_GET_ITEM(args, i);
    if (!have_kw) {
        if (npos < pca_nrequired) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                         "pca", "at least", pca_nrequired, "s", npos);
            return fail();
        }
    } else {
        // Required parameters first, so that a missing one is reported before
        // a stray keyword.
        for (Py_ssize_t i = npos; i < pca_nparams; ++i) {
            PyObject* v = PyDict_GetItemString(kwargs, pca_params[i]);
            if (v == nullptr && i < pca_nrequired) {
                PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                             "pca", "at least", pca_nrequired, "s", i);
                return fail();
            }
            values[i] = v;
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "pca");
                return fail();
            }
            bool found = false;
            for (Py_ssize_t i = npos; i < pca_nparams && !found; ++i) {
                found = PyUnicode_CompareWithASCIIString(key, pca_params[i]) == 0;
            }
            if (found) continue;
            for (Py_ssize_t i = 0; i < npos; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, pca_params[i]) == 0) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "pca",
                                 key);
                    return fail();
                }
            }
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "pca", key);
            return fail();
        }
    }
    if (values[11] == nullptr) values[11] = Py_True;
    if (values[12] == nullptr) values[12] = Py_False;
    // Hold the arguments for the duration of the call.
    for (auto* v : values) Py_INCREF(v);
    Frame body{"skarvel_recon.pca", source_name(__FILE__), __LINE__};
    PyObject* result = run_guarded(body, [&] { return engine::pca(body, values); });
    for (auto* v : values) Py_DECREF(v);
    return result;
}

PyObject* call_single(Callable which, PyObject* args, PyObject* kwargs) {
    const char* name = callable_name(which);
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return nullptr;
    }
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    if (npos != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name, npos);
        return nullptr;
    }
    PyObject* arg = PyTuple_GET_ITEM(args, 0);
    Py_INCREF(arg);
    PyObject* result = nullptr;
    switch (which) {
        case Callable::isnumber: {
            Frame f{"skarvel_recon.isnumber", source_name(__FILE__), __LINE__};
            result = run_guarded(f, [&] { return acquisition::isnumber(f, arg); });
            break;
        }
        case Callable::cleanmain: {
            Frame f{"skarvel_recon.cleanmain", source_name(__FILE__), __LINE__};
            result = run_guarded(f, [&] { return drivers::cleanmain(f, arg); });
            break;
        }
        case Callable::main: {
            Frame f{"skarvel_recon.main", source_name(__FILE__), __LINE__};
            result = run_guarded(f, [&] { return drivers::main(f, arg); });
            break;
        }
        default: PyErr_SetString(PyExc_SystemError, "bad callable"); break;
    }
    Py_DECREF(arg);
    return result;
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->which == Callable::pca) return call_pca(args, kwargs);
    return call_single(f->which, args, kwargs);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->doc);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->code);
    Py_CLEAR(f->globals);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    function_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Writable text attributes behave as on Python functions.
int set_text(PyObject** slot, PyObject* value, const char* attr) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

int set_any(PyObject** slot, PyObject* value) {
    if (value == nullptr) value = Py_None;
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

#define SK_GETTER(field)                                                 \
    PyObject* get_##field(PyObject* self, void*) {                       \
        PyObject* v = reinterpret_cast<FunctionObject*>(self)->field;    \
        Py_INCREF(v);                                                    \
        return v;                                                        \
    }
SK_GETTER(name)
SK_GETTER(qualname)
SK_GETTER(module)
SK_GETTER(defaults)
SK_GETTER(kwdefaults)
SK_GETTER(annotations)
SK_GETTER(doc)
SK_GETTER(code)
SK_GETTER(globals)
#undef SK_GETTER

int set_name(PyObject* self, PyObject* v, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->name, v, "__name__");
}
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, v, "__qualname__");
}
int set_module(PyObject* self, PyObject* v, void*) {
    return set_any(&reinterpret_cast<FunctionObject*>(self)->module, v);
}
int set_doc(PyObject* self, PyObject* v, void*) {
    return set_any(&reinterpret_cast<FunctionObject*>(self)->doc, v);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* function_type = nullptr;

// A code object that carries the parameter record, so that introspection sees
// the parameters: an empty code object with its argument counts and names
// replaced.
PyObject* make_code(Callable which) {
    const char* name = callable_name(which);
    PyCodeObject* empty = PyCode_NewEmpty(source_name(__FILE__), name, which == Callable::pca ? pca_def_line : 1);
    if (empty == nullptr) return nullptr;
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
    py::dict kw;
    if (which == Callable::pca) {
        py::tuple names(pca_nparams);
        for (Py_ssize_t i = 0; i < pca_nparams; ++i) names[i] = py::str(pca_params[i]);
        kw["co_argcount"] = pca_nparams;
        kw["co_nlocals"] = pca_nparams;
        kw["co_varnames"] = names;
    } else {
        kw["co_argcount"] = 1;
        kw["co_posonlyargcount"] = 1;
        kw["co_nlocals"] = 1;
        kw["co_varnames"] = py::make_tuple(py::str(callable_param(which)));
    }
    return code.attr("replace")(**kw).release().ptr();
}

}  // namespace

int ready_function_type() noexcept {
    if (function_type != nullptr) return 0;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_call, reinterpret_cast<void*>(function_call)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_getset, function_getset},
        {Py_tp_doc, const_cast<char*>("function of the skarvel_recon module")},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "skarvel_recon.function",
        static_cast<int>(sizeof(FunctionObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        slots,
    };
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) return -1;
    function_type = reinterpret_cast<PyTypeObject*>(type);
    return 0;
}

PyObject* make_function(Callable which) noexcept {
    try {
        if (ready_function_type() < 0) return nullptr;
        py::object code = py::reinterpret_steal<py::object>(make_code(which));
        if (!code) return nullptr;
        auto* f = PyObject_GC_New(FunctionObject, function_type);
        if (f == nullptr) return nullptr;
        f->which = which;
        f->name = PyUnicode_FromString(callable_name(which));
        f->qualname = PyUnicode_FromString(callable_name(which));
        f->module = PyUnicode_FromString("skarvel_recon");
        f->defaults = which == Callable::pca ? PyTuple_Pack(2, Py_True, Py_False) : new_ref(Py_None);
        f->kwdefaults = new_ref(Py_None);
        f->annotations = PyDict_New();
        f->doc = new_ref(Py_None);
        f->code = code.release().ptr();
        f->globals = new_ref(module_dict());
        PyObject_GC_Track(f);
        PyObject* self = reinterpret_cast<PyObject*>(f);
        if (!f->name || !f->qualname || !f->module || !f->defaults || !f->annotations) {
            Py_DECREF(self);
            return nullptr;
        }
        return self;
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace skarvel
