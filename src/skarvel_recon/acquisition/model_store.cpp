#include "skarvel_recon/acquisition/model_store.hpp"

#include "skarvel_recon/acquisition/request.hpp"

namespace skarvel::acquisition {

py::object fetch_model(Frame& frame, py::handle info) {
    SK_AT(frame);
    py::object model_id = get_item(info, "Model_id");
    SK_AT(frame);
    py::object version = get_item(info, "version");
    SK_AT(frame);
    py::str test_version = text("v-test");
    const int is_test = PyObject_RichCompareBool(version.ptr(), test_version.ptr(), Py_EQ);
    if (is_test < 0) throw py::error_already_set();
    if (is_test == 1) {
        SK_AT(frame);
        return lookup("PCA_Test").attr("get_model_by_ID")(model_id);
    }
    SK_AT(frame);
    return lookup("config").attr("get_model_by_id_and_version")(model_id, version);
}

namespace {

// 1 when entry i is locked, 0 when not, -1 with an exception set.
int entry_locked(py::handle point_info, Py_ssize_t i) noexcept {
    py::object index = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(i));
    if (!index) return -1;
    py::object entry = py::reinterpret_steal<py::object>(PyObject_GetItem(point_info.ptr(), index.ptr()));
    if (!entry) return -1;
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString("lock"));
    if (!key) return -1;
    py::object flag = py::reinterpret_steal<py::object>(PyObject_GetItem(entry.ptr(), key.ptr()));
    if (!flag) return -1;
    return PyObject_IsTrue(flag.ptr());
}

}  // namespace

py::list lock_list(Frame& frame, py::handle point_info) {
    SK_AT(frame);
    const Py_ssize_t n = length(point_info);
    py::list lock;
    for (Py_ssize_t i = 0; i < n; ++i) {
        SK_AT(frame);
        const int set = entry_locked(point_info, i);
        if (set < 0) {
            // An unreadable entry counts as unlocked; interruption and exit
            // requests are not ordinary failures and still end the call.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        if (set == 1) lock.append(py::int_(i));
    }
    return lock;
}

}  // namespace skarvel::acquisition
