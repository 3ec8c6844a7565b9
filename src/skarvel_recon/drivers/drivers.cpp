#include "skarvel_recon/drivers/drivers.hpp"

#include "skarvel_recon/acquisition/acquire.hpp"
#include "skarvel_recon/acquisition/request.hpp"
#include "skarvel_recon/engine/batch.hpp"
#include "skarvel_recon/engine/paths.hpp"
#include "skarvel_recon/engine/threads.hpp"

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

// The first non-zero upper amplitude's position, as np.nonzero gives it.
py::object first_nonzero(py::handle high_f) {
    const py::object nonzero = call(attr(lookup(names.np), names.nonzero), {high_f});
    return item(item(nonzero, 0), 0);
}

Kept keep_first_faulty(py::handle result, py::handle high_f) {
    const py::object t_index = first_nonzero(high_f);
    Kept k;
    k.far = item(item(result, names.far_variable), t_index);
    k.fdr = item(item(result, names.fdr_variable), t_index);
    k.recon = item(item(result, names.Reconstruction_precision), t_index);
    k.amplitude = item(high_f, t_index);
    return k;
}

// The entry list[index] reads of a list of `size` entries, or the error that
// reading raises.
std::size_t list_position(py::handle index, std::size_t size) {
    if (!PyIndex_Check(index.ptr())) {
        raise(PyExc_TypeError, "list indices must be integers or slices, not %.200s",
              Py_TYPE(index.ptr())->tp_name);
    }
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred() != nullptr) throw_pending();
    const auto n = static_cast<Py_ssize_t>(size);
    if (i < 0) i += n;
    if (i < 0 || i >= n) raise(PyExc_IndexError, "list index out of range");
    return static_cast<std::size_t>(i);
}

// The same three numbers of a call the batch ran, from the values its
// record's lists would hold (at the point the batch found, when it did).
Kept keep_first_faulty(const engine::KeptValues& kept, py::handle high_f) {
    const py::object t_index = kept.point >= 0 ? integer(kept.point) : first_nonzero(high_f);
    const auto rate = [&](const std::vector<double>& values) {
        const std::size_t t = list_position(t_index, values.size());
        return kept.any_faulty ? real(values[t]) : integer(0);
    };
    Kept k;
    k.far = rate(kept.far);
    k.fdr = rate(kept.fdr);
    k.recon = real(kept.precision[list_position(t_index, kept.precision.size())]);
    k.amplitude = item(high_f, t_index);
    return k;
}

// What a pca call raised, with pca's own traceback entry, as the call would
// have left it; the pending error stays set.
template <class Body>
bool as_pca(Body&& body) {
    return run_callable("skarvel_recon.pca", CallScope::globals(), Where::current(), [&] {
               body();
               return borrow(Py_None);
           }) != nullptr;
}

struct Lists {
    py::object far = new_list();
    py::object fdr = new_list();
    py::object amplitude = new_list();
    py::object recon = new_list();

    void keep(py::handle result, py::handle high_f) { add(keep_first_faulty(result, high_f)); }
    void keep(const engine::KeptValues& kept, py::handle high_f) { add(keep_first_faulty(kept, high_f)); }

  private:
    void add(const Kept& k) {
        append(far, k.far);
        append(fdr, k.fdr);
        append(recon, k.recon);
        append(amplitude, k.amplitude);
    }
};

}  // namespace

py::object main(py::handle info) {
    const Acquired a = acquisition::acquire(info);

    const py::object test_type = item(info, names.Test_Type);
    const py::object limit_value = item(info, names.Limit_Value);
    const py::object number_sample = item(info, names.number_sample);
    const py::object expand = request_expand(info);
    const py::handle spe_recon = Py_False;

    Lists lists;
    const py::object assess = item(info, names.assess);
    const py::object pca = lookup(names.pca);
    if (engine::main_path(pca) == engine::MainPath::record_free_batch) {
        // The module's own pca with the native routines: the same calls, each
        // kept to the lists read here, their row loops run side by side.
        engine::Batch batch(engine::thread_count());
        // The answer's series are columns; every specification draws whole
        // rows, copied from one row-major copy made here.
        const py::object rows_data = call(attr(lookup(names.np), names.ascontiguousarray), {a.data});
        std::vector<py::object> highs;
        std::size_t closed = 0;
        const auto finish_one = [&] {
            engine::KeptValues kept;
            if (!as_pca([&] { kept = batch.finish_next(); })) throw_pending();
            lists.keep(kept, highs[closed++]);
        };
        // A plain list's length tells which specification is the last (a
        // hint for splitting its rows: the results are the same either way).
        const Py_ssize_t known = PyList_CheckExact(assess.ptr()) ? PyList_GET_SIZE(assess.ptr()) : -1;
        Py_ssize_t at = 0;
        for (py::handle ass : iterate(assess)) {
            const bool last = ++at == known;
            const py::object number_fault_variable = item(ass, names.number_fault_variable);
            const py::object low_f = acquisition::number_list(item(ass, names.low_f));
            const py::object high_f = acquisition::number_list(item(ass, names.high_f));
            const std::array<PyObject*, 13> args = {a.model.ptr(),
                                                    a.lock.ptr(),
                                                    rows_data.ptr(),
                                                    number_sample.ptr(),
                                                    number_fault_variable.ptr(),
                                                    low_f.ptr(),
                                                    high_f.ptr(),
                                                    test_type.ptr(),
                                                    limit_value.ptr(),
                                                    a.time_data.ptr(),
                                                    spe_recon.ptr(),
                                                    expand.ptr(),
                                                    Py_False};
            if (!as_pca([&] { batch.add(args, last); })) {
                // The calls before this one come first, as they would have.
                py::object failure = take_exception();
                while (batch.pending() > 0) finish_one();
                set_exception(std::move(failure));
                throw_pending();
            }
            highs.push_back(high_f);
            while (batch.full()) finish_one();
        }
        while (batch.pending() > 0) finish_one();
    } else {
        for (py::handle ass : iterate(assess)) {
            const py::object number_fault_variable = item(ass, names.number_fault_variable);
            const py::object low_f = acquisition::number_list(item(ass, names.low_f));
            const py::object high_f = acquisition::number_list(item(ass, names.high_f));
            const py::object result_temp =
                call(lookup(names.pca), {a.model, a.lock, a.data, number_sample, number_fault_variable, low_f,
                                         high_f, test_type, limit_value, a.time_data, spe_recon, expand});
            lists.keep(result_temp, high_f);
        }
    }

    const py::object result = new_dict();
    set_item(result, names.time, result_time(a, &main_start_key_def));
    copy_counts(result, a);
    set_item(result, names.amplitude, lists.amplitude);
    set_item(result, names.CleanOrNot, Py_True);
    set_item(result, names.far_variable, lists.far);
    set_item(result, names.fdr_variable, lists.fdr);
    set_item(result, names.Reconstruction_precision, lists.recon);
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
