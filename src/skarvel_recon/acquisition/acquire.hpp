// The front half shared by both drivers: from the request document to the
// test data, step by step in the order that decides which failure a faulty
// request reports.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"

namespace skarvel::acquisition {

struct Acquired {
    py::object res;        // the model record
    py::object lock;       // positions of the locked points (a list)
    py::object test_data;  // the request's Test_Data
    py::object model;      // res["para"]["Model_info"]
    py::object content;    // the parsed answer of the cleaning service
    py::object data;       // samples x points
    py::object time_data;  // one row per sample
};

// Model lookup, lock list, point and period lists, model parameter block,
// condition and per-point lists, item list and constraint, the exchange
// with the cleaning service and the shaping of its answer.
Acquired acquire(py::handle info);

}  // namespace skarvel::acquisition
