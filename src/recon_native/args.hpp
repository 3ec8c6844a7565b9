// Conversion and checking of the Python arguments of the native recon
// routines. Header-only on pybind11 handles so that another extension calling
// the core directly can reject bad arguments with the same messages.
// Every failure is a Python exception (py::type_error / py::value_error, or
// the error_already_set of a failing host operation).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/recon.hpp"

namespace skarvel::recon_native {

namespace py = pybind11;

// Matrices are n×n; this keeps a wrong argument from asking for gigabytes.
inline constexpr Eigen::Index max_variables = 4096;

using CArray = py::array_t<double, py::array::c_style>;

inline std::string type_name(py::handle obj) {
    return Py_TYPE(obj.ptr())->tp_name;
}

inline const py::module_& numpy_module() {
    static py::module_* np = new py::module_(py::module_::import("numpy"));  // lives as long as the process
    return *np;
}

// The argument as a C-contiguous float64 array (no copy when it already is
// one). Real (bool, integer, float) data only.
inline CArray real_array(py::handle obj, const char* name) {
    if (CArray::check_(obj)) return py::reinterpret_borrow<CArray>(obj);
    if (obj.is_none() || PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyDict_Check(obj.ptr())) {
        throw py::type_error(std::string(name) + " must be an array of real numbers, not " + type_name(obj));
    }
    py::object arr;
    try {
        arr = numpy_module().attr("asarray")(obj);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and the like pass as they are.
        if (!e.matches(PyExc_Exception)) throw;
        py::raise_from(e, PyExc_ValueError, (std::string(name) + " is not a numeric array").c_str());
        throw py::error_already_set();
    }
    const std::string kind = py::str(arr.attr("dtype").attr("kind"));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") {
        throw py::type_error(std::string(name) + " must hold real numbers, not dtype " +
                             std::string(py::str(arr.attr("dtype"))));
    }
    return py::reinterpret_steal<CArray>(
        numpy_module().attr("ascontiguousarray")(arr, py::arg("dtype") = "float64").release());
}

// `a` as an array no other code can reach: itself when it is a fresh array
// of the conversion (owning its data, held only here), else a copy. For the
// arrays whose data is read after later arguments have run the caller's code
// (__array__, __index__, iteration, ...), which could resize an array the
// caller holds, or another thread could while the lock is released.
inline CArray detached(CArray a) {
    if (a.owndata() && Py_REFCNT(a.ptr()) == 1) return a;
    CArray copy(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
    if (a.size() > 0)
        std::memcpy(copy.mutable_data(), a.data(), sizeof(double) * static_cast<std::size_t>(a.size()));
    return copy;
}

inline void require_finite(const double* p, py::ssize_t count, const char* name) {
    for (py::ssize_t i = 0; i < count; ++i) {
        if (!std::isfinite(p[i])) {
            throw py::value_error(std::string(name) + " holds a value that is not finite (NaN or infinity)");
        }
    }
}

// A row of values: 1-D, or 2-D with a single row or column. `n` < 0 takes the
// length from the argument.
inline CArray row_vector(py::handle obj, const char* name, py::ssize_t n = -1) {
    CArray a = real_array(obj, name);
    const bool ok_dims = a.ndim() == 1 || (a.ndim() == 2 && (a.shape(0) == 1 || a.shape(1) == 1));
    if (!ok_dims) {
        throw py::value_error(std::string(name) + " must be a one-dimensional row of values, got " +
                              std::to_string(a.ndim()) + " dimensions");
    }
    if (n >= 0 && a.size() != n) {
        throw py::value_error(std::string(name) + " has " + std::to_string(a.size()) + " values, expected " +
                              std::to_string(n));
    }
    if (n < 0) {
        if (a.size() == 0) throw py::value_error(std::string(name) + " is empty");
        if (a.size() > max_variables) {
            throw py::value_error(std::string(name) + " has " + std::to_string(a.size()) +
                                  " values, more than the " + std::to_string(max_variables) + " supported");
        }
    }
    require_finite(a.data(), a.size(), name);
    return a;
}

// A 2-D matrix of rows×cols; a negative count accepts any size.
inline CArray matrix(py::handle obj, const char* name, py::ssize_t rows, py::ssize_t cols) {
    CArray a = real_array(obj, name);
    if (a.ndim() != 2) {
        throw py::value_error(std::string(name) + " must be a two-dimensional matrix, got " +
                              std::to_string(a.ndim()) + " dimensions");
    }
    if ((rows >= 0 && a.shape(0) != rows) || (cols >= 0 && a.shape(1) != cols)) {
        const auto dim = [](py::ssize_t v) { return v >= 0 ? std::to_string(v) : std::string("any"); };
        const std::string want = dim(rows) + "×" + dim(cols);
        throw py::value_error(std::string(name) + " has shape " + std::to_string(a.shape(0)) + "×" +
                              std::to_string(a.shape(1)) + ", expected " + want);
    }
    require_finite(a.data(), a.size(), name);
    return a;
}

// Throws the pending exception when it is no Exception (KeyboardInterrupt,
// SystemExit): those pass as they are where other failures get a message of
// ours.
inline void pass_on_interrupts() {
    if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_Exception) == 0) {
        throw py::error_already_set();
    }
}

inline double real_number(py::handle obj, const char* name, bool allow_infinite = true) {
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) {
        throw py::type_error(std::string(name) + " must be a real number, not " + type_name(obj));
    }
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        pass_on_interrupts();
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be a real number, not " + type_name(obj));
    }
    if (std::isnan(v) || (!allow_infinite && std::isinf(v))) {
        throw py::value_error(std::string(name) + " must be a " +
                              (allow_infinite ? "number" : "finite number") + ", got " +
                              std::string(py::str(py::float_(v))));
    }
    return v;
}

// An integer (operator.index semantics); values beyond long long saturate.
inline long long integer(py::handle obj, const char* name) {
    const auto idx = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!idx) {
        pass_on_interrupts();
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an integer, not " + type_name(obj));
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

inline int position(py::handle obj, const char* what, Eigen::Index n) {
    const long long v = integer(obj, what);
    if (v < 0 || v >= n) {
        throw py::value_error(std::string(what) + " " + std::string(py::str(obj)) + " is outside 0.." +
                              std::to_string(n - 1));
    }
    return static_cast<int>(v);
}

inline py::iterator iterate(py::handle obj, const char* name, const char* expected) {
    if (obj.is_none() || PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyDict_Check(obj.ptr())) {
        throw py::type_error(std::string(name) + " must be " + expected + ", not " + type_name(obj));
    }
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (it == nullptr) {
        pass_on_interrupts();
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be " + expected + ", not " + type_name(obj));
    }
    return py::reinterpret_steal<py::iterator>(it);
}

// Lock list -> n-byte mask.
inline void lock_mask(py::handle lock, Eigen::Index n, std::vector<unsigned char>& mask) {
    mask.assign(static_cast<std::size_t>(n), 0);
    for (py::handle item : iterate(lock, "lock", "a sequence of variable positions")) {
        mask[static_cast<std::size_t>(position(item, "lock entry", n))] = 1;
    }
}

// Candidate set -> positions (order kept, duplicates kept).
inline void index_list(py::handle index, Eigen::Index n, std::vector<int>& out) {
    out.clear();
    for (py::handle item : iterate(index, "index", "a sequence of variable positions")) {
        out.push_back(position(item, "index entry", n));
    }
}

// Candidate pairs (index, |estimate|) -> positions and magnitudes.
inline void candidate_pairs(py::handle pairs, Eigen::Index n, std::vector<int>& idx,
                            std::vector<double>& mag) {
    idx.clear();
    mag.clear();
    for (py::handle item : iterate(pairs, "pairs", "a sequence of (index, estimate) pairs")) {
        if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr())) {
            throw py::type_error("pairs entries must be (index, estimate) pairs, not " + type_name(item));
        }
        const py::ssize_t len = PySequence_Size(item.ptr());
        if (len < 0) throw py::error_already_set();
        if (len != 2) {
            throw py::value_error("pairs entries must be (index, estimate) pairs, got one of length " +
                                  std::to_string(len));
        }
        const py::object first = py::reinterpret_steal<py::object>(PySequence_GetItem(item.ptr(), 0));
        if (!first) throw py::error_already_set();
        const py::object second = py::reinterpret_steal<py::object>(PySequence_GetItem(item.ptr(), 1));
        if (!second) throw py::error_already_set();
        idx.push_back(position(first, "pairs index", n));
        mag.push_back(real_number(second, "pairs estimate", false));
    }
}

// A model parameter entry (Train_X_mean, Train_X_std): n values or one.
inline CArray model_vector(py::handle model, const char* key, py::ssize_t n) {
    if (model.is_none())
        throw py::type_error("model must be a mapping with Train_X_mean and Train_X_std, not None");
    PyObject* v = PyObject_GetItem(model.ptr(), py::str(key).ptr());
    if (v == nullptr) {
        py::error_already_set e;
        // A mapping without the key: KeyError('Train_X_mean'); KeyboardInterrupt
        // and the like pass as they are.
        if (e.matches(PyExc_KeyError) || !e.matches(PyExc_Exception)) throw e;
        py::raise_from(
            e, PyExc_TypeError,
            ("model must be a mapping holding Train_X_mean and Train_X_std, not " + type_name(model))
                .c_str());
        throw py::error_already_set();
    }
    const py::object value = py::reinterpret_steal<py::object>(v);
    const std::string name = std::string("model['") + key + "']";
    CArray a = real_array(value, name.c_str());
    if (a.ndim() > 1 || (a.size() != n && a.size() != 1)) {
        throw py::value_error(name + " must hold " + std::to_string(n) + " values (or one), got " +
                              std::to_string(a.size()) + " in " + std::to_string(a.ndim()) + " dimensions");
    }
    require_finite(a.data(), a.size(), name.c_str());
    return a;
}

inline void check_status(core::recon::Status s) {
    if (s != core::recon::Status::ok) throw py::value_error(core::recon::describe(s));
}

}  // namespace skarvel::recon_native
