// The query to the cleaning service: item list, period list, cleaning
// constraint, the URL, the exchange and the shaping of the response.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <string>
#include <utility>

namespace skarvel::acquisition {

// SamplingTimePeriods: the periods of `Test_Data.time` ("start,end;..."), or,
// only when `time` is absent, one period per entry of the record's trainTime.
py::object sampling_periods(py::handle test_data, py::handle res);

// "=" -> "==", then ">=" -> ">", then "<=" -> "<" (each a host replace-all).
py::object rewrite_condition(py::handle condition);

// The item list and the range terms of the constraint.
struct Items {
    py::object items;       // one item mapping per point
    py::object constraint;  // the range terms, each ending in " and "
    Py_ssize_t terms = 0;   // how many
};

// One pass over the points: an item mapping per point and a range term per
// limited point with integer bounds.
Items make_items(py::handle points, py::handle dead, py::handle limit, py::handle uplower);

// Drops the final "and " of the range terms (or starts from "1==1"), appends
// the condition in parentheses and blanks out line feeds.
py::object finish_constraint(const Items& items, py::handle condition);

// UTF-8 bytes of str(value), everything but ASCII letters, digits and -._~
// written as %XX.
std::string percent_encode(py::handle value);

// "http://" + str(config._CLEAN_IP) + the GetCleaningData path and query.
py::object cleaning_url(py::handle items, py::handle periods, py::handle constraint, py::handle interval);

// One GET through the namespace's `requests`, the body's text through
// `json.loads`. When config has `_CLEAN_TIMEOUT`, it bounds the wait.
py::object exchange(py::handle url);

// (data, time_data): ClearData as rows of reals, transposed to samples x
// points; TimeData laid out in as many rows as data has.
std::pair<py::object, py::object> shape_response(py::handle content);

}  // namespace skarvel::acquisition
