// The object protocol as the module uses it: item, attribute and call
// helpers that return owned references and, when Python raises, throw Error
// at the caller's statement. Every operation is the host's own (PyObject_GetItem,
// str.split through a method call, ...), so a malformed value fails with the
// host's usual exception and text.
#pragma once

#include "skarvel_recon/pyapi/object.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace skarvel::pyapi {

using Args = std::initializer_list<py::handle>;

// container[key]
py::object item(py::handle container, py::handle key, const Where& where = Where::current());
// container[index] with a host integer index.
py::object item(py::handle container, Py_ssize_t index, const Where& where = Where::current());
// mapping[key], or nothing when (and only when) that look-up raises KeyError:
// anything else it raises is a failure.
std::optional<py::object> find_item(py::handle mapping, py::handle key,
                                    const Where& where = Where::current());
// container[key] = value
void set_item(py::handle container, py::handle key, py::handle value, const Where& where = Where::current());
// value[:stop]
py::object head(py::handle value, py::handle stop, const Where& where = Where::current());

// o.name
py::object attr(py::handle o, PyObject* name, const Where& where = Where::current());
// o.name, or nothing when (and only when) that raises AttributeError.
std::optional<py::object> find_attr(py::handle o, PyObject* name, const Where& where = Where::current());

// fn(*args)
py::object call(py::handle fn, Args args = {}, const Where& where = Where::current());
// fn(*positional, **named): the trailing arguments are passed by the keyword
// names of the tuple `kwnames` (see names.kw_*).
py::object call_kw(py::handle fn, Args args, PyObject* kwnames, const Where& where = Where::current());
// o.name(*args)
py::object call_method(py::handle o, PyObject* name, Args args = {}, const Where& where = Where::current());

// len(o), bool(o), a == b, a + b, str(o), repr(o)
Py_ssize_t length(py::handle o, const Where& where = Where::current());
bool truth(py::handle o, const Where& where = Where::current());
bool equals(py::handle a, py::handle b, const Where& where = Where::current());
py::object add(py::handle a, py::handle b, const Where& where = Where::current());
py::object str_of(py::handle o, const Where& where = Where::current());
py::object repr_of(py::handle o, const Where& where = Where::current());

// New objects: a str from UTF-8, an int, a float, a tuple of the given items,
// an empty dict, a list of `size` empty slots (each to be filled once with
// PyList_SET_ITEM) and slice(None).
py::object text(std::string_view utf8, const Where& where = Where::current());
py::object integer(long long v, const Where& where = Where::current());
py::object real(double v, const Where& where = Where::current());
py::object tuple_of(Args items, const Where& where = Where::current());
py::object new_dict(const Where& where = Where::current());
py::object new_list(Py_ssize_t size = 0, const Where& where = Where::current());
py::object slice_all(const Where& where = Where::current());
// list.append(value) on a list.
void append(py::handle list, py::handle value, const Where& where = Where::current());

// operator.index(o) as a Py_ssize_t; values beyond it raise `overflow` (an
// exception type), or clamp when it is null, as a slice bound does.
Py_ssize_t index_of(py::handle o, PyObject* overflow, const Where& where = Where::current());
// float(o)
double real_of(py::handle o, const Where& where = Where::current());

// `a, b = o` with the host's unpacking rules and messages.
std::pair<py::object, py::object> unpack2(py::handle o, const Where& where = Where::current());

// `for (py::handle x : iterate(o))`: the host's iteration of `o`; a failure
// to iterate or to take the next value raises at the statement of the loop.
class Iterate {
  public:
    class iterator {
      public:
        iterator() = default;
        explicit iterator(const Iterate* owner) : owner_(owner) { advance(); }
        py::handle operator*() const noexcept { return current_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator==(const iterator& other) const noexcept {
            return current_.ptr() == other.current_.ptr();
        }

      private:
        void advance();
        const Iterate* owner_ = nullptr;
        py::object current_;
    };

    Iterate(py::handle iterable, const Where& where);
    iterator begin() const { return iterator(this); }
    iterator end() const noexcept { return {}; }

  private:
    py::object iterator_;
    Where where_;
};

inline Iterate iterate(py::handle iterable, const Where& where = Where::current()) {
    return Iterate(iterable, where);
}

}  // namespace skarvel::pyapi
