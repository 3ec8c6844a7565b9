// A small function type of our own: calls bind their arguments with the texts a
// host expects of a compiled function and dispatch to the C++ bodies; the
// attributes below make inspect.signature and friends work as on a Python
// function.
#include "skarvel_recon/module/function.hpp"

#include <array>

#include "skarvel_recon/acquisition/isnumber.hpp"
#include "skarvel_recon/drivers/drivers.hpp"
#include "skarvel_recon/engine/pca.hpp"
#include "skarvel_recon/module/docs.hpp"

namespace skarvel::module {

using namespace pyapi;

namespace {

// The binding table of pca: its parameters in order, the first 11 required.
constexpr std::array<const char*, 13> pca_params = {
    "model",     "LockVariable", "Data_origin", "number_sample", "number_fault_variable",
    "low_f",     "high_f",       "Test_type",   "Limit_value",   "time_data",
    "spe_recon", "expand",       "sort_data"};
constexpr auto pca_nparams = static_cast<Py_ssize_t>(pca_params.size());
// Indexes 0 to 10 are required, 11 and 12 optional. The split is repeated in the literal slots 11
// and 12 that bind_pca fills and in the defaults tuple of make_function, so a change to the
// parameter table has to reach all three.
constexpr Py_ssize_t pca_nrequired = 11;
// The definition of pca: binding failures point here.
const Where pca_defined = Where::current();

// The header comes first, which is what lets as_function cast between PyObject* and this struct.
// The nine pointers after `which` are owned references: a new one must also be added to
// function_traverse and function_clear, or cycles through it go unseen and its reference leaks.
struct FunctionObject {
    // Chooses the body and the name used in argument errors. Since it is separate from `name`,
    // assigning __name__ from Python changes neither.
    PyObject_HEAD Callable which;
    PyObject* name;      // str
    PyObject* qualname;  // str
    // A str when created, but set_module accepts any object and turns a deletion into None.
    PyObject* module;    // str
    PyObject* defaults;  // tuple or None
    // None for each of the four callables, as none has keyword-only parameters; there is no
    // setter.
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* doc;
    PyObject* code;
    PyObject* globals;
};

FunctionObject* as_function(PyObject* self) noexcept {
    return reinterpret_cast<FunctionObject*>(self);
}

// The switch has no default label, so a compiler can warn when a new enumerator is not handled;
// the "?" is reached only by a value outside the enum.
const char* callable_name(Callable which) noexcept {
    switch (which) {
        case Callable::pca:
            return "pca";
        case Callable::isnumber:
            return "isnumber";
        case Callable::cleanmain:
            return "cleanmain";
        case Callable::main:
            return "main";
    }
    return "?";
}

const char* callable_doc(Callable which) noexcept {
    switch (which) {
        case Callable::pca:
            return docs::pca;
        case Callable::isnumber:
            return docs::isnumber;
        case Callable::cleanmain:
            return docs::cleanmain;
        case Callable::main:
            return docs::main;
    }
    return "";
}

// Names the one parameter of the three single-argument callables, for introspection only. pca
// takes its names from pca_params and does not come through here.
const char* callable_param(Callable which) noexcept {
    return which == Callable::isnumber ? "limits" : "info";
}

// Both bounds in use, 11 and 13, are plural, so the "s" is fixed. With three positional arguments
// and no keywords the text reads "pca() takes at least 11 positional arguments (3 given)".
[[noreturn]] void too_few_or_many(const char* bound, Py_ssize_t expected, Py_ssize_t given) {
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", "pca", bound,
          expected, "s", given);
}

using Bound = std::array<py::object, pca_params.size()>;

// The keyword arguments of pca into `values` from position `npos` on: the
// required parameters first, so that a missing one is reported before a stray
// keyword. Each value is held as soon as it is found: a later look-up may run
// a key's own __eq__, which can take entries out of the dict.
void bind_keywords(PyObject* kwargs, Py_ssize_t npos, Bound& values) {
    for (Py_ssize_t i = npos; i < pca_nparams; ++i) {
        const py::object key = text(pca_params[static_cast<std::size_t>(i)]);
        PyObject* v = PyDict_GetItemWithError(kwargs, key.ptr());
        // A null result means either an absent key or a failed look-up; only the pending exception
        // tells them apart, so it is checked before the key is treated as missing.
        if (v == nullptr && PyErr_Occurred() != nullptr) throw_pending();
        // The count reported is the index of the first gap, whether the earlier values came by
        // position or keyword. Five keywords covering indexes 0 to 4 without low_f give "(5
        // given)", even if later parameters were passed too.
        if (v == nullptr && i < pca_nrequired) too_few_or_many("at least", pca_nrequired, i);
        if (v != nullptr) values[static_cast<std::size_t>(i)] = borrow(v);
    }
    // Nothing below runs Python code, so the borrowed keys stay valid.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value) != 0) {
        if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "%.200s() keywords must be strings", "pca");
        bool found = false;
        // The search starts at npos, so a name already filled by position does not count as found
        // and falls through to the duplicate check. With 11 positional arguments and model=x,
        // indexes 11 and 12 do not match, then index 0 does, and the error is "multiple values".
        for (Py_ssize_t i = npos; i < pca_nparams && !found; ++i) {
            found = PyUnicode_CompareWithASCIIString(key, pca_params[static_cast<std::size_t>(i)]) == 0;
        }
        if (found) continue;
        for (Py_ssize_t i = 0; i < npos; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, pca_params[static_cast<std::size_t>(i)]) == 0) {
                raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "pca", key);
            }
        }
        raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "pca", key);
    }
}

// pca's 13 parameters, bound positionally or by keyword, defaults filled in,
// each held for the duration of the call.
Bound bind_pca(PyObject* args, PyObject* kwargs) {
    // An empty slot in `values` means "not given", which is different from an explicit None: None
    // is kept as passed, and only an empty slot receives a default.
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    Bound values;
    if (npos > pca_nparams) too_few_or_many("at most", pca_nparams, npos);
    for (Py_ssize_t i = 0; i < npos; ++i)
        values[static_cast<std::size_t>(i)] = borrow(PyTuple_GET_ITEM(args, i));
    // An empty keyword dict counts as none, so the positional count alone decides there. With
    // keywords present, bind_keywords does the check for missing parameters instead.
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        bind_keywords(kwargs, npos, values);
    } else if (npos < pca_nrequired) {
        too_few_or_many("at least", pca_nrequired, npos);
    }
    // These must agree with the (True, False) tuple in make_function. That tuple is only what
    // introspection shows; the values a call really uses are set here.
    if (!values[11]) values[11] = borrow(Py_True);
    if (!values[12]) values[12] = borrow(Py_False);
    return values;
}

PyObject* call_pca(FunctionObject* f, PyObject* args, PyObject* kwargs) {
    // Declared outside the try block because the raw pointers passed to engine::pca borrow from
    // it: it has to outlive the call.
    Bound held;
    try {
        held = bind_pca(args, kwargs);
    } catch (...) {
        // The C++ exception must not cross into the interpreter, so it is handled here and the
        // call returns null. The traceback entry then points at pca's definition, since the body
        // has not been entered yet.
        restore_failure();
        add_traceback("skarvel_recon.pca", pca_defined, f->globals);
        return nullptr;
    }
    std::array<PyObject*, pca_params.size()> values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = held[i].ptr();
    return run_callable("skarvel_recon.pca", f->globals, Where::current(),
                        [&] { return engine::pca(values.data()); });
}

PyObject* call_single(FunctionObject* f, PyObject* args, PyObject* kwargs) {
    const char* name = callable_name(f->which);
    // Only a non-empty dict is refused. This matches the positional-only parameter that make_code
    // records for these callables.
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return nullptr;
    }
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    if (npos != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name, npos);
        return nullptr;
    }
    const py::object arg = borrow(PyTuple_GET_ITEM(args, 0));
    switch (f->which) {
        case Callable::isnumber:
            return run_callable("skarvel_recon.isnumber", f->globals, Where::current(),
                                [&] { return acquisition::isnumber(arg); });
        case Callable::cleanmain:
            return run_callable(
                "skarvel_recon.cleanmain", f->globals, Where::current(),
                [&] { return drivers::cleanmain(arg); }, drivers::error_document);
        case Callable::main:
            return run_callable(
                "skarvel_recon.main", f->globals, Where::current(), [&] { return drivers::main(arg); },
                drivers::error_document);
        // function_call sends pca to call_pca, so this case only leads to the SystemError below,
        // which ensures that a null return comes with an exception set.
        case Callable::pca:
            break;
    }
    PyErr_SetString(PyExc_SystemError, "bad callable");
    return nullptr;
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionObject* f = as_function(self);
    if (f->which == Callable::pca) return call_pca(f, args, kwargs);
    return call_single(f, args, kwargs);
}

// Collector support is needed because of a real cycle: the module namespace holds the function,
// and the function holds that namespace as `globals`. The type is visited as well, since an
// instance of a heap type owns a reference to it.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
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

// Runs from the collector to break a cycle and again from function_dealloc. Slots are left null,
// which Py_VISIT skips.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    for (PyObject** slot : {&f->name, &f->qualname, &f->module, &f->defaults, &f->kwdefaults, &f->annotations,
                            &f->doc, &f->code, &f->globals}) {
        set_slot(*slot, nullptr);
    }
    return 0;
}

void function_dealloc(PyObject* self) {
    // The instance's reference to its heap type, given up last.
    const py::object type = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    // Untracked before any field is released, so that a collection set off by those releases does
    // not traverse a half-cleared object.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

// Looked up on a class, a function binds to the instance as Python's own do;
// this also makes help() and inspect treat the callables as routines.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    // A null `obj` means the look-up was made on the class itself, which gives back the plain
    // function, as a new reference because the caller owns the result.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    // %U needs a str, which set_qualname guarantees by refusing other values.
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Writable text attributes behave as on Python functions.
int set_text(PyObject*& slot, PyObject* value, const char* attr) {
    // A null value is how Python signals `del f.__name__`; it is refused with the same TypeError
    // as a non-string.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
        return -1;
    }
    set_slot(slot, value);
    return 0;
}

int set_any(PyObject*& slot, PyObject* value) {
    set_slot(slot, value != nullptr ? value : Py_None);
    return 0;
}

// The member pointer is a template argument, so each field gets its own plain function that fits
// the getter signature without using the closure.
template <PyObject* FunctionObject::* field>
PyObject* get_field(PyObject* self, void* /*closure*/) {
    return new_ref(as_function(self)->*field);
}

int set_name(PyObject* self, PyObject* v, void* /*closure*/) {
    return set_text(as_function(self)->name, v, "__name__");
}
int set_qualname(PyObject* self, PyObject* v, void* /*closure*/) {
    return set_text(as_function(self)->qualname, v, "__qualname__");
}
int set_module(PyObject* self, PyObject* v, void* /*closure*/) {
    return set_any(as_function(self)->module, v);
}
int set_doc(PyObject* self, PyObject* v, void* /*closure*/) {
    return set_any(as_function(self)->doc, v);
}

// An entry with a null setter is read-only from Python. The table must outlive the type, whose
// descriptors point into it, hence its static storage.
PyGetSetDef function_getset[] = {
    {"__name__", get_field<&FunctionObject::name>, set_name, nullptr, nullptr},
    {"__qualname__", get_field<&FunctionObject::qualname>, set_qualname, nullptr, nullptr},
    {"__module__", get_field<&FunctionObject::module>, set_module, nullptr, nullptr},
    {"__defaults__", get_field<&FunctionObject::defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_field<&FunctionObject::kwdefaults>, nullptr, nullptr, nullptr},
    {"__annotations__", get_field<&FunctionObject::annotations>, nullptr, nullptr, nullptr},
    {"__doc__", get_field<&FunctionObject::doc>, set_doc, nullptr, nullptr},
    {"__code__", get_field<&FunctionObject::code>, nullptr, nullptr, nullptr},
    {"__globals__", get_field<&FunctionObject::globals>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type, made once per process (held for its life).
PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_call, reinterpret_cast<void*>(function_call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_getset, function_getset},
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed. Py_TPFLAGS_HAVE_GC requires the
    // traverse slot and allocation through the PyObject_GC_ functions, as make_function and
    // function_dealloc do.
    static PyType_Spec spec = {
        "skarvel_recon.function",
        static_cast<int>(sizeof(FunctionObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        slots,
    };
    type = reinterpret_cast<PyTypeObject*>(give(steal(PyType_FromSpec(&spec))));
    return type;
}

// A code object that carries the parameter record, so that introspection sees
// the parameters: an empty code object with its argument counts and names
// replaced.
py::object make_code(Callable which) {
    const int line = which == Callable::pca ? static_cast<int>(pca_defined.line()) : 1;
    const py::object empty = steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(source_name(pca_defined.file_name()), callable_name(which), line)));
    const py::object kw = new_dict();
    if (which == Callable::pca) {
        const py::object varnames = new_list();
        for (const char* p : pca_params) append(varnames, text(p));
        // inspect takes the first co_argcount names as parameters and matches __defaults__ to the
        // last of them: 13 names and 2 defaults leave 11 required, then expand=True and
        // sort_data=False. The counts and the names must therefore change together.
        set_item(kw, text("co_argcount"), integer(pca_nparams));
        set_item(kw, text("co_nlocals"), integer(pca_nparams));
        set_item(kw, text("co_varnames"), steal(PyList_AsTuple(varnames.ptr())));
    } else {
        set_item(kw, text("co_argcount"), integer(1));
        // co_argcount includes the positional-only parameters, so both counts are 1 and the
        // signature shows as (info, /), or (limits, /) for isnumber.
        set_item(kw, text("co_posonlyargcount"), integer(1));
        set_item(kw, text("co_nlocals"), integer(1));
        set_item(kw, text("co_varnames"), tuple_of({text(callable_param(which))}));
    }
    const py::object no_args = tuple_of({});
    return steal(PyObject_Call(attr(empty, names.replace).ptr(), no_args.ptr(), kw.ptr()));
}

}  // namespace

py::object make_function(Callable which, PyObject* globals) {
    PyTypeObject* type = function_type();
    py::object code = make_code(which);
    py::object name = text(callable_name(which));
    py::object qualname = text(callable_name(which));
    py::object module = text("skarvel_recon");
    // None, rather than an empty tuple, is what a Python function without defaults has too.
    py::object defaults = which == Callable::pca ? tuple_of({Py_True, Py_False}) : borrow(Py_None);
    py::object annotations = new_dict();
    auto* f = PyObject_GC_New(FunctionObject, type);
    py::object self = steal(reinterpret_cast<PyObject*>(f));
    f->which = which;
    f->name = give(std::move(name));
    f->qualname = give(std::move(qualname));
    f->module = give(std::move(module));
    f->defaults = give(std::move(defaults));
    f->kwdefaults = new_ref(Py_None);
    f->annotations = give(std::move(annotations));
    f->doc = give(text(callable_doc(which)));
    f->code = give(std::move(code));
    f->globals = new_ref(globals);
    // Tracking comes last because the collector may traverse the object from here on, and
    // function_traverse reads every field.
    PyObject_GC_Track(f);
    return self;
}

}  // namespace skarvel::module
