#include "skarvel_recon/acquisition/cleaning.hpp"

#include "skarvel_recon/acquisition/request.hpp"

namespace skarvel::acquisition {

namespace {

py::object period(py::handle start, py::handle end) {
    py::dict p;
    p[text("StartingTime")] = start;
    p[text("TerminalTime")] = end;
    return p;
}

py::object replace(py::handle value, const char* old, const char* by) {
    return value.attr("replace")(text(old), text(by));
}

}  // namespace

py::list sampling_periods(Frame& frame, py::handle test_data, py::handle res) {
    SK_AT(frame);
    std::optional<py::object> time = find_item(test_data, "time");
    py::list periods;
    if (time) {
        SK_AT(frame);
        for (py::handle entry : split(*time, ";")) {
            SK_AT(frame);
            py::object parts = split(entry, ",");
            SK_AT(frame);
            py::object start = at(parts, 0);
            SK_AT(frame);
            py::object end = at(parts, 1);
            periods.append(period(start, end));
        }
        return periods;
    }
    SK_AT(frame);
    for (py::handle train : get_item(res, "trainTime")) {
        SK_AT(frame);
        py::object start = get_item(train, "st");
        SK_AT(frame);
        py::object end = get_item(train, "et");
        periods.append(period(start, end));
    }
    return periods;
}

py::object rewrite_condition(Frame& frame, py::handle condition) {
    SK_AT(frame);
    py::object c = replace(condition, "=", "==");
    SK_AT(frame);
    c = replace(c, ">=", ">");
    SK_AT(frame);
    return replace(c, "<=", "<");
}

Py_ssize_t add_items(Frame& frame, py::handle points, py::handle dead, py::handle limit, py::handle uplower,
                     py::list& items, py::object& constraint) {
    SK_AT(frame);
    const Py_ssize_t n = length(points);
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        SK_AT(frame);
        py::dict item;
        item[text("ItemName")] = at(points, i);
        SK_AT(frame);
        item[text("ClearDeadZone")] = text(flag_set(at(dead, i)) ? "true" : "false");
        SK_AT(frame);
        if (flag_set(at(limit, i))) {
            SK_AT(frame);
            py::object limits = split(at(uplower, i), ",");
            SK_AT(frame);
            py::object passes = lookup("isnumber")(limits);
            SK_AT(frame);
            const int holds = PyObject_IsTrue(passes.ptr());
            if (holds < 0) throw py::error_already_set();
            if (holds == 1) {
                ++count;
                SK_AT(frame);
                py::object name = at(points, i);
                py::object term = text("[") + name + text("]>") + at(limits, 0) + text(" and ") + text("[") +
                                  name + text("]<") + at(limits, 1) + text(" and ");
                SK_AT(frame);
                constraint = constraint + term;
            }
        }
        SK_AT(frame);
        items.append(item);
    }
    return count;
}

py::object finish_constraint(Frame& frame, py::object constraint, Py_ssize_t count, py::handle condition) {
    SK_AT(frame);
    if (count != 0) {
        constraint = head(constraint, py::int_(-4));
    } else {
        constraint = text("1==1");
    }
    SK_AT(frame);
    constraint = constraint + text(" and (") + py::reinterpret_borrow<py::object>(condition) + text(")");
    SK_AT(frame);
    return replace(constraint, "\n", " ");
}

std::string percent_encode(py::handle value) {
    py::str as_text = py::reinterpret_steal<py::str>(PyObject_Str(value.ptr()));
    if (!as_text) throw py::error_already_set();
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(as_text.ptr(), &size);
    if (bytes == nullptr) throw py::error_already_set();
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(static_cast<size_t>(size) * 3);
    for (Py_ssize_t k = 0; k < size; ++k) {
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

py::object cleaning_url(Frame& frame, py::handle items, py::handle periods, py::handle constraint,
                        py::handle interval) {
    SK_AT(frame);
    py::object address = lookup("config").attr("_CLEAN_IP");
    SK_AT(frame);
    py::str host = py::reinterpret_steal<py::str>(PyObject_Str(address.ptr()));
    if (!host) throw py::error_already_set();
    SK_AT(frame);
    py::object items_text = py::reinterpret_steal<py::object>(PyObject_Repr(items.ptr()));
    if (!items_text) throw py::error_already_set();
    py::object periods_text = py::reinterpret_steal<py::object>(PyObject_Repr(periods.ptr()));
    if (!periods_text) throw py::error_already_set();
    SK_AT(frame);
    std::string query = "/orywebapi/orytime/GetCleaningData?ItemsInfo=" + percent_encode(items_text) +
                        "&SamplingTimePeriods=" + percent_encode(periods_text) +
                        "&Constraint=" + percent_encode(constraint) +
                        "&SamplingPeriod=" + percent_encode(interval) + "&DCount=6";
    py::str tail(query);
    return text("http://") + host + tail;
}

py::object exchange(Frame& frame, py::handle url) {
    SK_AT(frame);
    py::object get = lookup("requests").attr("get");
    SK_AT(frame);
    py::object config = lookup("config");
    py::str timeout_name = text("_CLEAN_TIMEOUT");
    PyObject* timeout = PyObject_GetAttr(config.ptr(), timeout_name.ptr());
    py::object response;
    if (timeout == nullptr) {
        // No bound configured: the client's own behaviour.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        SK_AT(frame);
        response = get(url);
    } else {
        py::object bound = py::reinterpret_steal<py::object>(timeout);
        SK_AT(frame);
        response = get(url, py::arg("timeout") = bound);
    }
    SK_AT(frame);
    py::object loads = lookup("json").attr("loads");
    SK_AT(frame);
    py::object body = response.attr("text");
    SK_AT(frame);
    return loads(body);
}

std::pair<py::object, py::object> shape_response(Frame& frame, py::handle content) {
    py::handle host_float(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::handle host_object(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    SK_AT(frame);
    py::object array = lookup("np").attr("array");
    SK_AT(frame);
    py::object series = get_item(content, "ClearData");
    SK_AT(frame);
    py::object data = array(series, py::arg("dtype") = host_float).attr("T");
    SK_AT(frame);
    py::object stamps_array = lookup("np").attr("array");
    SK_AT(frame);
    py::object stamps = get_item(content, "TimeData");
    SK_AT(frame);
    py::object rows = at(data.attr("shape"), 0);
    SK_AT(frame);
    py::object time_data =
        stamps_array(stamps, py::arg("dtype") = host_object).attr("reshape")(rows, py::int_(-1));
    return {std::move(data), std::move(time_data)};
}

}  // namespace skarvel::acquisition
