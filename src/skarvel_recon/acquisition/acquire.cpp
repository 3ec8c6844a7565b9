#include "skarvel_recon/acquisition/acquire.hpp"

#include "skarvel_recon/acquisition/cleaning.hpp"
#include "skarvel_recon/acquisition/model_store.hpp"
#include "skarvel_recon/acquisition/request.hpp"

namespace skarvel::acquisition {

Acquired acquire(Frame& frame, py::handle info) {
    Acquired a;
    py::list items;

    a.res = fetch_model(frame, info);
    SK_AT(frame);
    py::object point_info = get_item(a.res, "pointInfo");
    SK_AT(frame);
    py::object interval = get_item(get_item(info, "Test_Data"), "interval");
    a.lock = lock_list(frame, point_info);

    SK_AT(frame);
    a.test_data = get_item(info, "Test_Data");
    SK_AT(frame);
    py::object points = split(get_item(a.test_data, "points"), ",");
    py::list periods = sampling_periods(frame, a.test_data, a.res);

    SK_AT(frame);
    a.model = get_item(get_item(a.res, "para"), "Model_info");

    SK_AT(frame);
    py::object condition = rewrite_condition(frame, get_item(info, "condition"));
    SK_AT(frame);
    py::object dead = split(get_item(info, "dead"), ",");
    SK_AT(frame);
    py::object limit = split(get_item(info, "limit"), ",");
    SK_AT(frame);
    py::object uplower = split(get_item(info, "uplow"), ";");

    py::object constraint = text("");
    const Py_ssize_t count = add_items(frame, points, dead, limit, uplower, items, constraint);
    constraint = finish_constraint(frame, constraint, count, condition);

    py::object url = cleaning_url(frame, items, periods, constraint, interval);
    a.content = exchange(frame, url);

    auto [data, time_data] = shape_response(frame, a.content);
    a.data = std::move(data);
    a.time_data = std::move(time_data);
    return a;
}

}  // namespace skarvel::acquisition
