/*
 * Builds one GET query for the cleaning service from per-point lists and turns the answer into
 * arrays. Periods and condition are prepared first; make_items then yields the item mappings
 * together with range terms, which finish_constraint closes before cleaning_url encodes the whole.
 * exchange sends that URL, and shape_response takes the parsed answer. Nothing is kept between
 * calls: values travel as arguments and results, while config, requests, json, np and isnumber are
 * looked up at each use.
 */
#include "skarvel_recon/acquisition/cleaning.hpp"

#include "skarvel_recon/acquisition/request.hpp"
// Python.h, through the headers above, precedes the standard headers.
#include <cstring>
#include <optional>

namespace skarvel::acquisition {

using namespace pyapi;

namespace {

py::object period(py::handle start, py::handle end) {
    py::object p = new_dict();
    set_item(p, names.StartingTime, start);
    set_item(p, names.TerminalTime, end);
    return p;
}

py::object replace(py::handle value, PyObject* old, PyObject* by, const Where& where = Where::current()) {
    return call_method(value, names.replace, {old, by}, where);
}

// The range term of one limited point: "[name]>low and [name]<high and ",
// joined left to right as the host's + joins texts.
py::object range_term(py::handle name, py::handle limits) {
    // Both bounds are fetched before any text is joined, so a single bound such as "5" fails here
    // on index 1. For name T1 and bounds 10 and 50 the result is "[T1]>10 and [T1]<50 and ".
    const py::object low = item(limits, 0);
    const py::object high = item(limits, 1);
    py::object term = borrow(names.open_bracket);
    for (py::handle part : Args{name, names.above, low, names.and_text, names.open_bracket, name, names.below,
                                high, names.and_text}) {
        term = add(term, part);
    }
    return term;
}

// numpy's own array constructor module (numpy 2, else numpy 1), when numpy is
// loaded; null otherwise. A numpy.array rebound by a caller is not its array.
py::object multiarray() {
    for (const char* name : {"numpy._core.multiarray", "numpy.core.multiarray"}) {
        const py::object text_name = steal(PyUnicode_FromString(name));
        py::object module = py::reinterpret_steal<py::object>(PyImport_GetModule(text_name.ptr()));
        // PyImport_GetModule only consults the loaded modules and imports nothing. Null without a
        // pending error means not loaded, so the next name is tried; null with one is a real
        // failure.
        if (module) return module;
        if (PyErr_Occurred() != nullptr) throw_pending();
    }
    return {};
}

// np.array(series, dtype=float) for the usual answer, a list of equally long
// lists of floats, when `array` is numpy's own: the values copied into the
// array numpy.empty((rows, cols)) gives, which is the array numpy would make;
// nothing when the answer is anything else (numpy converts it, and reports
// what it cannot). Reading the lists runs no code.
std::optional<py::object> float_rows(py::handle array, py::handle series) {
    if (!PyList_CheckExact(series.ptr()) || PyList_GET_SIZE(series.ptr()) == 0) return std::nullopt;
    PyObject* first = PyList_GET_ITEM(series.ptr(), 0);
    if (!PyList_CheckExact(first) || PyList_GET_SIZE(first) == 0) return std::nullopt;
    const py::object module = multiarray();
    if (!module) return std::nullopt;
    const py::object own_array = steal(PyObject_GetAttrString(module.ptr(), "array"));
    if (own_array.ptr() != array.ptr()) return std::nullopt;
    const py::object empty = steal(PyObject_GetAttrString(module.ptr(), "empty"));
    const Py_ssize_t rows = PyList_GET_SIZE(series.ptr());
    const Py_ssize_t cols = PyList_GET_SIZE(first);
    py::object out = call(empty, {tuple_of({integer(rows), integer(cols)})});
    Py_buffer view;
    if (PyObject_GetBuffer(out.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        // A refused buffer is no failure of the request: the error is cleared so that the caller's
        // fallback starts without a pending exception.
        PyErr_Clear();
        return std::nullopt;
    }
    // The flat writes below need native doubles in one unbroken block; 2 rows of 3 must measure
    // exactly 48 bytes.
    bool ok = view.itemsize == 8 && view.format != nullptr && std::strcmp(view.format, "d") == 0 &&
              view.len == rows * cols * 8;
    auto* values = static_cast<double*>(view.buf);
    // The lists are read as they are now (making the array may have run a
    // collection, and with it code).
    ok = ok && PyList_CheckExact(series.ptr()) && PyList_GET_SIZE(series.ptr()) == rows;
    for (Py_ssize_t r = 0; ok && r < rows; ++r) {
        PyObject* row = PyList_GET_ITEM(series.ptr(), r);
        // A row of another length ends the copy before any cell of it is read, which keeps the
        // column index in range.
        ok = PyList_CheckExact(row) && PyList_GET_SIZE(row) == cols;
        for (Py_ssize_t c = 0; ok && c < cols; ++c) {
            PyObject* x = PyList_GET_ITEM(row, c);
            // One int or None among the cells is enough to give up; the partly filled array is
            // dropped and numpy converts the whole series instead. With 3 columns, row 1, column 2
            // lands at index 5.
            ok = PyFloat_CheckExact(x);
            if (ok) values[r * cols + c] = PyFloat_AS_DOUBLE(x);
        }
    }
    PyBuffer_Release(&view);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace

py::object sampling_periods(py::handle test_data, py::handle res) {
    py::object periods = new_list();
    // A time that is present but malformed does not fall back to trainTime. "a,b;c,d" gives two
    // periods, while a trailing ";" leaves an empty entry that fails on its missing end.
    if (const std::optional<py::object> time = find_item(test_data, names.time)) {
        for (py::handle entry : iterate(split(*time, names.semicolon))) {
            const py::object parts = split(entry, names.comma);
            const py::object start = item(parts, 0);
            const py::object end = item(parts, 1);
            append(periods, period(start, end));
        }
        return periods;
    }
    for (py::handle train : iterate(item(res, names.trainTime))) {
        const py::object start = item(train, names.st);
        const py::object end = item(train, names.et);
        append(periods, period(start, end));
    }
    return periods;
}

// The order matters. "x>=5" first becomes "x>==5", and the next step shortens its ">=" to ">",
// giving "x>=5" again, while "x=5" ends as "x==5". Doubling the equals signs last would turn
// "x>=5" into the strict "x>5".
py::object rewrite_condition(py::handle condition) {
    const py::object equal = replace(condition, names.eq, names.eq_eq);
    const py::object greater = replace(equal, names.ge, names.gt);
    return replace(greater, names.le, names.lt);
}

Items make_items(py::handle points, py::handle dead, py::handle limit, py::handle uplower) {
    Items out{new_list(), borrow(names.empty), 0};
    const Py_ssize_t n = length(points);
    // The number of points sets the length of the pass. dead and limit must reach that far or the
    // lookup fails, and surplus entries are ignored; uplower is read only at points whose limit
    // flag is set.
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object entry = new_dict();
        set_item(entry, names.ItemName, item(points, i));
        set_item(entry, names.ClearDeadZone, flag_set(item(dead, i)) ? names.true_text : names.false_text);
        if (flag_set(item(limit, i))) {
            const py::object limits = split(item(uplower, i), names.comma);
            // Bounds that fail this test add no term, yet the point stays in the item list:
            // "1.5,3" is skipped because of its dot, and "-5,10" passes.
            if (truth(call(lookup(names.isnumber), {limits}))) {
                ++out.terms;
                out.constraint = add(out.constraint, range_term(item(points, i), limits));
            }
        }
        append(out.items, entry);
    }
    return out;
}

py::object finish_constraint(const Items& items, py::handle condition) {
    // Cutting four characters removes "and " but leaves the space before it, so "[T1]<50 and "
    // ends as "[T1]<50 ".
    const py::object terms = items.terms != 0 ? head(items.constraint, integer(-4)) : borrow(names.always);
    py::object constraint = add(add(add(terms, names.and_open), condition), names.close_paren);
    // Done last, so that line feeds from point names are replaced as well as those from the
    // condition.
    return replace(constraint, names.newline, names.space);
}

std::string percent_encode(py::handle value) {
    // Must outlive the loop, because the UTF-8 bytes read below belong to this text object. Text
    // that has no UTF-8 form, such as a lone surrogate, raises instead.
    const py::object as_text = str_of(value);
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(as_text.ptr(), &size);
    if (bytes == nullptr) throw_pending();
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(static_cast<size_t>(size) * 3);
    for (Py_ssize_t k = 0; k < size; ++k) {
        // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15 rather than negative
        // ones. A space becomes %20, and "é", two bytes in UTF-8, becomes %C3%A9.
        const auto c = static_cast<unsigned char>(bytes[k]);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

py::object cleaning_url(py::handle items, py::handle periods, py::handle constraint, py::handle interval) {
    const py::object address = attr(lookup(names.config), names.CLEAN_IP);
    const py::object host = str_of(address);
    // The lists are sent as their Python repr, not as JSON, so the order in which make_items and
    // period set their keys is visible in the query.
    const py::object items_text = repr_of(items);
    const py::object periods_text = repr_of(periods);
    const std::string query = "/orywebapi/orytime/GetCleaningData?ItemsInfo=" + percent_encode(items_text) +
                              "&SamplingTimePeriods=" + percent_encode(periods_text) +
                              "&Constraint=" + percent_encode(constraint) +
                              "&SamplingPeriod=" + percent_encode(interval) + "&DCount=6";
    return add(add(names.http, host), text(query));
}

py::object exchange(py::handle url) {
    const py::object get = attr(lookup(names.requests), names.get);
    const py::object config = lookup(names.config);
    // No bound configured: the client's own behaviour.
    const std::optional<py::object> timeout = find_attr(config, names.CLEAN_TIMEOUT);
    const py::object response = timeout ? call_kw(get, {url, *timeout}, names.kw_timeout) : call(get, {url});
    const py::object loads = attr(lookup(names.json), names.loads);
    const py::object body = attr(response, names.text);
    return call(loads, {body});
}

std::pair<py::object, py::object> shape_response(py::handle content) {
    const py::handle host_float(reinterpret_cast<PyObject*>(&PyFloat_Type));
    const py::handle host_object(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    const py::object array = attr(lookup(names.np), names.array);
    const py::object series = item(content, names.ClearData);
    std::optional<py::object> rows_of_series = float_rows(array, series);
    // Reached for whatever float_rows declined, so mixed numbers are converted here and rows of
    // unequal length raise numpy's own error.
    if (!rows_of_series) rows_of_series = call_kw(array, {series, host_float}, names.kw_dtype);
    py::object data = attr(*rows_of_series, names.T);
    const py::object stamps_array = attr(lookup(names.np), names.array);
    const py::object stamps = item(content, names.TimeData);
    // Taken after the transpose, so this is the sample count: 2 points with 3 samples each give
    // data of shape 3 x 2 and rows of 3.
    const py::object rows = item(attr(data, names.shape), 0);
    // The object type keeps the stamps as the answer gave them. Three stamps for 3 rows become 3 x
    // 1, and a count that does not divide evenly by rows makes reshape fail.
    py::object time_data = call_method(call_kw(stamps_array, {stamps, host_object}, names.kw_dtype),
                                       names.reshape, {rows, integer(-1)});
    return {std::move(data), std::move(time_data)};
}

}  // namespace skarvel::acquisition
