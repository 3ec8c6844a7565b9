/*
 * Fills one process-wide table of interned strings and keyword tuples, which the rest of the
 * program reads through a const reference. intern_names must run, with the interpreter lock held,
 * before a member is used, as they are all null until then.
 */
#include "skarvel_recon/pyapi/names.hpp"

namespace skarvel::pyapi {
namespace {

// The writable table, visible in this file only; its references are kept and not released.
Names interned;

PyObject* intern(const char* text) {
    return give(steal(PyUnicode_InternFromString(text)));
}

// Builds a tuple of one name; the tuple takes its own reference, so the local one can be dropped.
PyObject* keywords(const char* text) {
    const py::object name = steal(PyUnicode_InternFromString(text));
    return give(steal(PyTuple_Pack(1, name.ptr())));
}

}  // namespace

// A reference, not a copy, so it shows the filled table once intern_names has assigned it.
const Names& names = interned;

void intern_names() {
    // A single member can stand for the whole table because the table is assigned in one step at
    // the end.
    if (interned.kw_rbc != nullptr) return;
    // Built in a local first: if creating one text throws, `interned` stays entirely null and a
    // later call starts over, instead of finding a partly filled table.
    Names built;
// Each list entry becomes one assignment, for example X(mean_key, "mean") gives built.mean_key =
// intern("mean").
#define SKARVEL_PYAPI_NAME_INTERN(member, text) built.member = intern(text);
    SKARVEL_PYAPI_NAMES(SKARVEL_PYAPI_NAME_INTERN)
#undef SKARVEL_PYAPI_NAME_INTERN
    built.kw_dtype = keywords("dtype");
    built.kw_timeout = keywords("timeout");
    built.kw_key = keywords("key");
    built.kw_rbc = keywords("rbc");
    interned = built;
}

}  // namespace skarvel::pyapi
