/*
 * Turns a request mapping into the model record, lock list and sample arrays. The record is
 * fetched first because the lock list, the model block and, when the request gives no time, the
 * sampling periods come out of it. The request's delimited texts then become per-point lists,
 * which feed one URL and a single exchange.
 */
#include "skarvel_recon/acquisition/acquire.hpp"

#include "skarvel_recon/acquisition/cleaning.hpp"
#include "skarvel_recon/acquisition/model_store.hpp"
#include "skarvel_recon/acquisition/request.hpp"

namespace skarvel::acquisition {

using namespace pyapi;

Acquired acquire(py::handle info) {
    Acquired a;
    a.res = fetch_model(info);
    const py::object point_info = item(a.res, names.pointInfo);
    // Needed only for the URL, but a request without it fails here, before the locks are read.
    const py::object interval = item(item(info, names.Test_Data), names.interval);
    a.lock = lock_list(point_info);

    a.test_data = item(info, names.Test_Data);
    const py::object points = split(item(a.test_data, names.points), names.comma);
    const py::object periods = sampling_periods(a.test_data, a.res);

    a.model = item(item(a.res, names.para), names.Model_info);

    const py::object condition = rewrite_condition(item(info, names.condition));
    const py::object dead = split(item(info, names.dead), names.comma);
    const py::object limit = split(item(info, names.limit), names.comma);
    const py::object uplower = split(item(info, names.uplow), names.semicolon);

    const Items items = make_items(points, dead, limit, uplower);
    const py::object constraint = finish_constraint(items, condition);

    const py::object url = cleaning_url(items.items, periods, constraint, interval);
    a.content = exchange(url);

    auto [data, time_data] = shape_response(a.content);
    a.data = std::move(data);
    a.time_data = std::move(time_data);
    return a;
}

}  // namespace skarvel::acquisition
