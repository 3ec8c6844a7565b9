#include "skarvel_recon/drivers/drivers.hpp"

#include <optional>

#include "skarvel_recon/acquisition/acquire.hpp"
#include "skarvel_recon/acquisition/request.hpp"

namespace skarvel::drivers {

namespace {

using acquisition::Acquired;
using acquisition::at;
using acquisition::find_item;
using acquisition::get_item;
using acquisition::item;
using acquisition::text;

// A built-in of the module's built-in namespace (not the module namespace:
// rebinding `sorted` in the module does not change the drivers).
py::object builtin(const char* name) {
    PyObject* dict = module_dict();
    PyObject* builtins = dict != nullptr ? PyDict_GetItemString(dict, "__builtins__") : nullptr;
    if (builtins != nullptr && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    PyObject* value =
        builtins != nullptr && PyDict_Check(builtins) ? PyDict_GetItemString(builtins, name) : nullptr;
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// The sort keys of the result time: entry["st"], each failing with its own
// traceback entry.
PyObject* main_start_key(PyObject*, PyObject* entry) {
    Frame f{"skarvel_recon.main.lambda1", source_name(__FILE__), __LINE__};
    return run_guarded(f, [&] {
        SK_AT(f);
        return PyObject_GetItem(entry, text("st").ptr());
    });
}

PyObject* cleanmain_start_key(PyObject*, PyObject* entry) {
    Frame f{"skarvel_recon.cleanmain.lambda", source_name(__FILE__), __LINE__};
    return run_guarded(f, [&] {
        SK_AT(f);
        return PyObject_GetItem(entry, text("st").ptr());
    });
}

PyMethodDef main_start_key_def = {"<lambda>", main_start_key, METH_O, nullptr};
PyMethodDef cleanmain_start_key_def = {"<lambda>", cleanmain_start_key, METH_O, nullptr};

// The start of the test data: Test_Data.time up to its first ",", or, only
// when `time` is absent, the smallest `st` of the record's training periods.
py::object result_time(Frame& frame, const Acquired& a, PyMethodDef* key_def) {
    SK_AT(frame);
    std::optional<py::object> time = find_item(a.test_data, "time");
    if (time) {
        SK_AT(frame);
        py::object comma = time->attr("index")(text(","));
        SK_AT(frame);
        return acquisition::head(*time, comma);
    }
    SK_AT(frame);
    py::object train = get_item(a.res, "trainTime");
    py::object key = py::reinterpret_steal<py::object>(PyCFunction_NewEx(key_def, nullptr, nullptr));
    if (!key) throw py::error_already_set();
    SK_AT(frame);
    py::object ordered = builtin("sorted")(train, py::arg("key") = key);
    SK_AT(frame);
    return get_item(at(ordered, 0), "st");
}

py::object request_expand(Frame& frame, py::handle info) {
    SK_AT(frame);
    std::optional<py::object> expand = find_item(info, "expand");
    return expand ? *expand : py::reinterpret_borrow<py::object>(Py_True);
}

void copy_counts(Frame& frame, py::handle result, const Acquired& a) {
    SK_AT(frame);
    result[text("BeforeCleanSamNum")] = get_item(a.content, "BeforeCleanSamNum");
    SK_AT(frame);
    result[text("AfterCleanSamNum")] = get_item(a.content, "AfterCleanSamNum");
}

py::object main_steps(Frame& frame, py::handle info) {
    Acquired a = acquisition::acquire(frame, info);

    SK_AT(frame);
    py::object test_type = get_item(info, "Test_Type");
    SK_AT(frame);
    py::object limit_value = get_item(info, "Limit_Value");
    SK_AT(frame);
    py::object number_sample = get_item(info, "number_sample");
    py::object expand = request_expand(frame, info);
    py::handle spe_recon = Py_False;

    py::list far, fdr, amplitude, recon;
    py::dict result;
    SK_AT(frame);
    for (py::handle ass : get_item(info, "assess")) {
        SK_AT(frame);
        py::object number_fault_variable = get_item(ass, "number_fault_variable");
        SK_AT(frame);
        py::list low_f = acquisition::number_list(get_item(ass, "low_f"));
        SK_AT(frame);
        py::list high_f = acquisition::number_list(get_item(ass, "high_f"));
        SK_AT(frame);
        py::object result_temp =
            lookup("pca")(a.model, a.lock, a.data, number_sample, number_fault_variable, low_f, high_f,
                          test_type, limit_value, a.time_data, spe_recon, expand);
        // First non-zero entry (NaN counts as non-zero); none is an index
        // failure.
        SK_AT(frame);
        py::object nonzero = lookup("np").attr("nonzero")(high_f);
        SK_AT(frame);
        py::object t_index = at(at(nonzero, 0), 0);
        SK_AT(frame);
        far.append(item(get_item(result_temp, "far_variable"), t_index));
        SK_AT(frame);
        fdr.append(item(get_item(result_temp, "fdr_variable"), t_index));
        SK_AT(frame);
        recon.append(item(get_item(result_temp, "Reconstruction_precision"), t_index));
        SK_AT(frame);
        amplitude.append(item(high_f, t_index));
    }

    result[text("time")] = result_time(frame, a, &main_start_key_def);
    copy_counts(frame, result, a);
    SK_AT(frame);
    result[text("amplitude")] = amplitude;
    result[text("CleanOrNot")] = py::handle(Py_True);
    result[text("far_variable")] = far;
    result[text("fdr_variable")] = fdr;
    result[text("Reconstruction_precision")] = recon;
    return result;
}

py::object cleanmain_steps(Frame& frame, py::handle info) {
    Acquired a = acquisition::acquire(frame, info);

    // np.array is looked up before the request's `data`, absent or not.
    SK_AT(frame);
    py::object array = lookup("np").attr("array");
    SK_AT(frame);
    std::optional<py::object> supplied = find_item(info, "data");
    if (supplied) {
        SK_AT(frame);
        py::handle host_float(reinterpret_cast<PyObject*>(&PyFloat_Type));
        a.data = array(*supplied, py::arg("dtype") = host_float);
    }

    SK_AT(frame);
    py::object number_sample = get_item(info, "number_sample");
    SK_AT(frame);
    py::object number_fault_variable = get_item(info, "number_fault_variable");
    SK_AT(frame);
    py::list low_f = acquisition::number_list(get_item(info, "low_f"));
    SK_AT(frame);
    py::list high_f = acquisition::number_list(get_item(info, "high_f"));
    SK_AT(frame);
    py::object test_type = get_item(info, "Test_Type");
    SK_AT(frame);
    py::object limit_value = get_item(info, "Limit_Value");
    py::object expand = request_expand(frame, info);
    py::handle spe_recon = Py_False;

    SK_AT(frame);
    py::object result = lookup("pca")(a.model, a.lock, a.data, number_sample, number_fault_variable, low_f,
                                      high_f, test_type, limit_value, a.time_data, spe_recon, expand);

    py::object time = result_time(frame, a, &cleanmain_start_key_def);
    SK_AT(frame);
    result[text("time")] = time;
    copy_counts(frame, result, a);
    SK_AT(frame);
    result[text("amplitude")] = high_f;
    SK_AT(frame);
    result[text("CleanOrNot")] = py::handle(Py_True);
    return result;
}

// The pending exception as a normalised instance carrying its traceback (new
// reference), leaving none pending. PyErr_Fetch and friends are deprecated
// from 3.12 on.
PyObject* take_pending() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Makes `value` (stolen) the pending exception again.
void raise_pending(PyObject* value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value);
#else
    PyErr_Restore(new_ref(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

// With a failure pending: an ordinary failure (the host's Exception class)
// becomes [{"CleanOrNot": False, "msg": traceback.format_exc()}], formatted
// while the failure is the handled exception, so the report is the host's
// standard one including the driver's own entry. Anything else stays pending.
PyObject* error_document(Frame& frame) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    add_traceback(frame);
    py::object handled = py::reinterpret_steal<py::object>(take_pending());
    if (!handled) {
        PyErr_SetString(PyExc_SystemError, "failure without an exception value");
        return nullptr;
    }

    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
    // Steals the three references.
    PyErr_SetExcInfo(new_ref(reinterpret_cast<PyObject*>(Py_TYPE(handled.ptr()))), new_ref(handled.ptr()),
                     PyException_GetTraceback(handled.ptr()));

    PyObject* doc = nullptr;
    try {
        SK_AT(frame);
        py::object msg = lookup("traceback").attr("format_exc")();
        SK_AT(frame);
        py::dict entry;
        entry[text("CleanOrNot")] = py::handle(Py_False);
        entry[text("msg")] = msg;
        py::list out;
        out.append(entry);
        doc = out.release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
    }
    if (doc == nullptr) {
        // A failure while reporting leaves the driver, chained to the failure
        // being handled as a host except clause would chain it.
        PyObject* failure = take_pending();
        if (failure != nullptr) {
            PyObject* context = PyException_GetContext(failure);
            if (context == nullptr && failure != handled.ptr()) {
                PyException_SetContext(failure, new_ref(handled.ptr()));
            }
            Py_XDECREF(context);
            raise_pending(failure);
        }
    }
    PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
    return doc;
}

template <class Steps>
PyObject* run_driver(Frame& frame, py::handle info, Steps steps) noexcept {
    PyObject* result = nullptr;
    try {
        result = steps(frame, info).release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        result = nullptr;
    }
    if (result != nullptr) return result;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return error_document(frame);
}

}  // namespace

PyObject* main(Frame& frame, PyObject* info) {
    return run_driver(frame, info, main_steps);
}

PyObject* cleanmain(Frame& frame, PyObject* info) {
    return run_driver(frame, info, cleanmain_steps);
}

}  // namespace skarvel::drivers
