// The query to the cleaning service: item list, period list, cleaning
// constraint, the URL, the exchange and the shaping of the response.
#pragma once

#include <string>
#include <utility>

#include "skarvel_recon/module/support.hpp"

namespace skarvel::acquisition {

// SamplingTimePeriods: the periods of `Test_Data.time` ("start,end;..."), or,
// only when `time` is absent, one period per entry of the record's trainTime.
py::list sampling_periods(Frame& frame, py::handle test_data, py::handle res);

// "=" -> "==", then ">=" -> ">", then "<=" -> "<" (each a host replace-all).
py::object rewrite_condition(Frame& frame, py::handle condition);

// One pass over the points: appends an item mapping per point to `items` and
// a range term per limited point with integer bounds to `constraint`.
// Returns the number of range terms.
Py_ssize_t add_items(Frame& frame, py::handle points, py::handle dead, py::handle limit, py::handle uplower,
                     py::list& items, py::object& constraint);

// Drops the final "and " of the range terms (or starts from "1==1"), appends
// the condition in parentheses and blanks out line feeds.
py::object finish_constraint(Frame& frame, py::object constraint, Py_ssize_t count, py::handle condition);

// UTF-8 bytes of str(value), everything but ASCII letters, digits and -._~
// written as %XX.
std::string percent_encode(py::handle value);

// "http://" + str(config._CLEAN_IP) + the GetCleaningData path and query.
py::object cleaning_url(Frame& frame, py::handle items, py::handle periods, py::handle constraint,
                        py::handle interval);

// One GET through the namespace's `requests`, the body's text through
// `json.loads`. When config has `_CLEAN_TIMEOUT`, it bounds the wait.
py::object exchange(Frame& frame, py::handle url);

// (data, time_data): ClearData as rows of reals, transposed to samples x
// points; TimeData laid out in as many rows as data has.
std::pair<py::object, py::object> shape_response(Frame& frame, py::handle content);

}  // namespace skarvel::acquisition
