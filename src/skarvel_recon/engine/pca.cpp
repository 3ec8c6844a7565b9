// The assessment engine pca: preparation, the row loop (in C++ when the
// native recon routines are bound, through Python otherwise: paths.hpp) and
// the result record.
#include "skarvel_recon/engine/pca.hpp"

#include "skarvel_recon/engine/state.hpp"

namespace skarvel::engine {

using pyapi::check;

py::object pca(PyObject* const* args) {
    CallState s(args);
    struct Kept {
        CallState& s;
        ~Kept() { give_buffers(s); }
    } kept{s};
    take_buffers(s);
    prepare(s);
    // Long calls look for Ctrl-C between their stages and within the loops.
    check(PyErr_CheckSignals());
    record_statistics(s);
    s.beta_path.resize(s.rows, s.cols);
    s.plots.reserve(static_cast<std::size_t>(s.rows));
    const Py_ssize_t first = run_rows_native(s);
    if (first < s.rows) run_rows_generic(s, first);
    check(PyErr_CheckSignals());
    return build_record(s);
}

}  // namespace skarvel::engine
