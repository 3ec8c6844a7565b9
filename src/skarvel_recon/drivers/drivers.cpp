#include "skarvel_recon/drivers/drivers.hpp"

#include "skarvel_recon/acquisition/acquire.hpp"
#include "skarvel_recon/acquisition/request.hpp"

namespace skarvel::drivers {

using namespace pyapi;
using acquisition::Acquired;

namespace {

// The sort keys of the result time: entry["st"], each failing with its own
// traceback entry.
PyObject* main_start_key(PyObject* /*self*/, PyObject* entry) {
    return run_callable("skarvel_recon.main.lambda1", CallScope::globals(), Where::current(),
                        [&] { return item(entry, names.st); });
}

PyObject* cleanmain_start_key(PyObject* /*self*/, PyObject* entry) {
    return run_callable("skarvel_recon.cleanmain.lambda", CallScope::globals(), Where::current(),
                        [&] { return item(entry, names.st); });
}

PyMethodDef main_start_key_def = {"<lambda>", main_start_key, METH_O, nullptr};
PyMethodDef cleanmain_start_key_def = {"<lambda>", cleanmain_start_key, METH_O, nullptr};

// The start of the test data: Test_Data.time up to its first ",", or, only
// when `time` is absent, the smallest `st` of the record's training periods
// (through the built-in sorted: rebinding `sorted` in the module changes
// nothing).
py::object result_time(const Acquired& a, PyMethodDef* key_def) {
    if (const std::optional<py::object> time = find_item(a.test_data, names.time)) {
        const py::object comma = call_method(*time, names.index, {names.comma});
        return head(*time, comma);
    }
    const py::object train = item(a.res, names.trainTime);
    const py::object key = steal(PyCFunction_NewEx(key_def, nullptr, nullptr));
    const py::object ordered = call_kw(from_builtins(names.sorted), {train, key}, names.kw_key);
    return item(item(ordered, 0), names.st);
}

py::object request_expand(py::handle info) {
    return find_item(info, names.expand).value_or(borrow(Py_True));
}

void copy_counts(py::handle result, const Acquired& a) {
    set_item(result, names.BeforeCleanSamNum, item(a.content, names.BeforeCleanSamNum));
    set_item(result, names.AfterCleanSamNum, item(a.content, names.AfterCleanSamNum));
}

// The three numbers main keeps of one fault specification's record: its
// entries at the first non-zero amplitude (NaN counts as non-zero; none is an
// index failure).
struct Kept {
    py::object far, fdr, recon, amplitude;
};

Kept keep_first_faulty(py::handle result, py::handle high_f) {
    const py::object nonzero = call(attr(lookup(names.np), names.nonzero), {high_f});
    const py::object t_index = item(item(nonzero, 0), 0);
    Kept k;
    k.far = item(item(result, names.far_variable), t_index);
    k.fdr = item(item(result, names.fdr_variable), t_index);
    k.recon = item(item(result, names.Reconstruction_precision), t_index);
    k.amplitude = item(high_f, t_index);
    return k;
}

}  // namespace

py::object main(py::handle info) {
    const Acquired a = acquisition::acquire(info);

    const py::object test_type = item(info, names.Test_Type);
    const py::object limit_value = item(info, names.Limit_Value);
    const py::object number_sample = item(info, names.number_sample);
    const py::object expand = request_expand(info);
    const py::handle spe_recon = Py_False;

    const py::object far = new_list();
    const py::object fdr = new_list();
    const py::object amplitude = new_list();
    const py::object recon = new_list();
    for (py::handle ass : iterate(item(info, names.assess))) {
        const py::object number_fault_variable = item(ass, names.number_fault_variable);
        const py::object low_f = acquisition::number_list(item(ass, names.low_f));
        const py::object high_f = acquisition::number_list(item(ass, names.high_f));
        const py::object result_temp =
            call(lookup(names.pca), {a.model, a.lock, a.data, number_sample, number_fault_variable, low_f,
                                     high_f, test_type, limit_value, a.time_data, spe_recon, expand});
        const Kept k = keep_first_faulty(result_temp, high_f);
        append(far, k.far);
        append(fdr, k.fdr);
        append(recon, k.recon);
        append(amplitude, k.amplitude);
    }

    const py::object result = new_dict();
    set_item(result, names.time, result_time(a, &main_start_key_def));
    copy_counts(result, a);
    set_item(result, names.amplitude, amplitude);
    set_item(result, names.CleanOrNot, Py_True);
    set_item(result, names.far_variable, far);
    set_item(result, names.fdr_variable, fdr);
    set_item(result, names.Reconstruction_precision, recon);
    return result;
}

py::object cleanmain(py::handle info) {
    Acquired a = acquisition::acquire(info);

    // np.array is looked up before the request's `data`, absent or not.
    const py::object array = attr(lookup(names.np), names.array);
    if (const std::optional<py::object> supplied = find_item(info, names.data)) {
        a.data = call_kw(array, {*supplied, reinterpret_cast<PyObject*>(&PyFloat_Type)}, names.kw_dtype);
    }

    const py::object number_sample = item(info, names.number_sample);
    const py::object number_fault_variable = item(info, names.number_fault_variable);
    const py::object low_f = acquisition::number_list(item(info, names.low_f));
    const py::object high_f = acquisition::number_list(item(info, names.high_f));
    const py::object test_type = item(info, names.Test_Type);
    const py::object limit_value = item(info, names.Limit_Value);
    const py::object expand = request_expand(info);
    const py::handle spe_recon = Py_False;

    py::object result =
        call(lookup(names.pca), {a.model, a.lock, a.data, number_sample, number_fault_variable, low_f, high_f,
                                 test_type, limit_value, a.time_data, spe_recon, expand});

    const py::object time = result_time(a, &cleanmain_start_key_def);
    set_item(result, names.time, time);
    copy_counts(result, a);
    set_item(result, names.amplitude, high_f);
    set_item(result, names.CleanOrNot, Py_True);
    return result;
}

PyObject* error_document(const Failure& failure) noexcept {
    if (PyErr_ExceptionMatches(PyExc_Exception) == 0) return nullptr;
    const py::object handled = take_exception();
    if (!handled) {
        PyErr_SetString(PyExc_SystemError, "failure without an exception value");
        return nullptr;
    }
    // Formatted while the failure is the handled exception, so the report is
    // the host's standard one including the driver's own entry.
    const Handling handling(handled);
    Where reporting = Where::current();
    try {
        const py::object msg = call_method(lookup(names.traceback), names.format_exc);
        const py::object entry = new_dict();
        set_item(entry, names.CleanOrNot, Py_False);
        set_item(entry, names.msg, msg);
        py::object doc = new_list();
        append(doc, entry);
        return give(std::move(doc));
    } catch (...) {
        reporting = restore_failure().value_or(reporting);
    }
    // A failure while reporting leaves the driver, chained to the failure
    // being handled as a host except clause would chain it.
    py::object raised = take_exception();
    if (raised) {
        const py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(raised.ptr()));
        if (!context && raised.ptr() != handled.ptr())
            PyException_SetContext(raised.ptr(), new_ref(handled.ptr()));
        set_exception(std::move(raised));
        failure.record(reporting);
    }
    return nullptr;
}

}  // namespace skarvel::drivers
