// main's assessments of its fault specifications, when it would call the
// module's own pca with the native recon routines bound: the same calls,
// kept to the three lists main reads of each record. They are prepared one
// after another with the interpreter lock, which makes every
// host random draw in the order sequential pca calls make them; their native
// row loops then run at once on the engine's threads, without the lock; each
// closes with the rates and the reconstruction precision its record would
// hold. Results do not depend on the thread count.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace skarvel::engine {

// Remembers the module's own pca (made while the module loads).
void remember_own_pca(py::handle pca);

// Whether a call of `fn` may go through a Batch: `fn` is the module's own
// pca, the recon names are bound to the native routines and np to the numpy
// module the process imported.
bool batch_applies(py::handle fn);

struct Job;
struct JobDelete {
    void operator()(Job* job) const noexcept;
};

class Batch {
  public:
    Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch();

    // One pca call with these 13 parameters (in parameter order), prepared
    // now: its random draws are made, and it fails here as pca would fail
    // before its row loop. Throws pyapi::Error.
    void add(const std::array<PyObject*, 13>& args);
    // Runs the native row loops of the calls added since the last run, on up
    // to `threads` threads, without the interpreter lock.
    void run(std::size_t threads);
    // Calls added and not yet finished.
    std::size_t pending() const noexcept { return jobs_.size() - finished_; }
    // Memory the prepared calls hold, in bytes.
    std::size_t bytes() const noexcept { return bytes_; }
    // The next call in order, after run(): its rows the native loop left
    // (through the routines bound), then a dict of its record's three lists
    // fdr_variable, far_variable and Reconstruction_precision. Throws
    // pyapi::Error as pca would.
    py::object finish_next();

  private:
    std::vector<std::unique_ptr<Job, JobDelete>> jobs_;
    std::size_t ran_ = 0;
    std::size_t finished_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace skarvel::engine
