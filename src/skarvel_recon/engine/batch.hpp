// main's assessments of its fault specifications, when it would call the
// module's own pca with the native recon routines bound (when that is, and
// who decides: paths.hpp, MainPath::record_free_batch): the same calls,
// kept to the three lists main reads of each record. They are prepared one
// after another with the interpreter lock, which makes every host random
// draw in the order sequential pca calls make them; as each is prepared, its
// native row loop goes to the engine's worker threads in ranges of rows, run
// without the lock while the next ones are prepared; each closes, in order,
// with the rates and the reconstruction precision its record would hold.
// Results do not depend on the thread count.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace skarvel::engine {

// What main reads of a call's record, one value per model variable, rounded
// as the record rounds them: its fdr_variable and far_variable (zeros, as
// ints in the record, when no variable is faulty) and its
// Reconstruction_precision.
// `point`, when not -1, is the point main reads, found from the call's
// upper amplitudes as np.nonzero finds it: the precision is formed there
// only (NaN elsewhere).
struct KeptValues {
    std::vector<double> fdr, far, precision;
    bool any_faulty = false;
    Py_ssize_t point = -1;
};

struct Job;
struct JobDelete {
    void operator()(Job* job) const noexcept;
};

class Batch {
  public:
    // Up to `threads` worker threads, started here (none for one: each call
    // then runs here, prepared and closed before the next is prepared, as
    // sequential calls run).
    explicit Batch(std::size_t threads);
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Stops the loops still running and waits for the workers.
    ~Batch();

    // One pca call with these 13 parameters (in parameter order), prepared
    // now: its random draws are made, and it fails here as pca would fail
    // before its row loop. Its row loop starts on the workers. Its
    // Data_origin must be an array no other code can reach while the batch
    // lives (the caller's own copy): the drawn rows are read from it on the
    // workers. `last`: no call is expected after this one (the workers then
    // leave as soon as they are done; a call added after all the same runs
    // on the calling thread). Throws pyapi::Error.
    void add(const std::array<PyObject*, 13>& args, bool last = false);
    // Calls added and not yet finished.
    std::size_t pending() const noexcept { return jobs_.size(); }
    // Whether the next call should wait until the oldest is finished: the
    // prepared calls hold enough work for the threads, or too much memory.
    bool full() const noexcept;
    // The oldest call not yet finished, once its loop is done (waiting
    // without the interpreter lock, looking for signals): its rows the
    // native loop left (through the routines bound), then the values of its
    // record's three lists fdr_variable, far_variable and
    // Reconstruction_precision. Throws pyapi::Error as pca would.
    KeptValues finish_next();

  private:
    class Workers;
    void start_workers();
    std::size_t threads_;
    // Set when a signal handler raised (or rebound a recon name) while loops
    // ran: the loops of every call still running stop.
    std::atomic<bool> stop_{false};
    std::unique_ptr<Workers> workers_;
    std::deque<std::unique_ptr<Job, JobDelete>> jobs_;
    std::size_t bytes_ = 0;
    bool closed_ = false;  // the workers take no more calls
    // What the calls share (they all read one model): the monitoring
    // matrices, and the loop of the call finished last.
    struct Shared;
    struct SharedDelete {
        void operator()(Shared* shared) const noexcept;
    };
    std::unique_ptr<Shared, SharedDelete> shared_;
};

}  // namespace skarvel::engine
