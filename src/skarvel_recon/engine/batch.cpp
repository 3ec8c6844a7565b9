#include "skarvel_recon/engine/batch.hpp"

#include "skarvel_recon/engine/state.hpp"
#include "skarvel_recon/engine/threads.hpp"
// Python.h, through the headers above, precedes the standard headers.
#include <atomic>
#include <functional>
#include <mutex>
#include <new>

namespace skarvel::engine {

using namespace pyapi;

namespace {

py::object& own_pca() {
    // Held for the life of the process; a module loaded afresh replaces it.
    static py::object* held = new py::object();
    return *held;
}

// Row buffers kept between specifications and between calls: a fresh buffer
// of a few MiB costs a page fault per 4 KiB written, and the calls of one
// request all want buffers of one size. Bounded; shared by every thread.
class BufferPool {
  public:
    // Gives `m` a kept buffer (of whatever size: resizing it to the same
    // number of entries keeps it), if there is one.
    void take(core::RowMat& m) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.empty()) return;
        m.swap(kept_.back());
        kept_.pop_back();
        bytes_ -= static_cast<std::size_t>(m.size()) * sizeof(double);
    }
    // Keeps the buffer of `m` (which is left empty), or frees it beyond the bound.
    void give(core::RowMat& m) {
        const std::size_t size = static_cast<std::size_t>(m.size()) * sizeof(double);
        core::RowMat spare;
        spare.swap(m);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (size == 0 || bytes_ + size > bound) return;
        kept_.emplace_back();
        kept_.back().swap(spare);
        bytes_ += size;
    }

  private:
    static constexpr std::size_t bound = std::size_t{128} << 20;
    std::mutex mutex_;
    std::vector<core::RowMat> kept_;
    std::size_t bytes_ = 0;
};

BufferPool& buffers() {
    // Never destroyed: threads may still return buffers at exit.
    static BufferPool* pool = new BufferPool();
    return *pool;
}

}  // namespace

void remember_own_pca(py::handle pca) {
    own_pca() = borrow(pca.ptr());
}

bool batch_applies(py::handle fn) {
    if (!own_pca() || fn.ptr() != own_pca().ptr() || !native_routines_bound()) return false;
    const py::object name = text("numpy");
    const py::object numpy = py::reinterpret_steal<py::object>(PyImport_GetModule(name.ptr()));
    if (!numpy) {
        if (PyErr_Occurred() != nullptr) throw_pending();
        return false;
    }
    return binding(names.np) == numpy.ptr();
}

struct Job {
    explicit Job(const std::array<PyObject*, 13>& given) : args(given), s(args.data()) {
        for (std::size_t i = 0; i < args.size(); ++i) held[i] = borrow(args[i]);
    }
    std::array<PyObject*, 13> args;
    std::array<py::object, 13> held;  // the parameters, for the life of the call
    CallState s;
    NativeRunPtr run;
    Py_ssize_t first = 0;  // the first row left for the generic loop
};

void JobDelete::operator()(Job* job) const noexcept {
    delete job;
}

Batch::Batch() = default;
Batch::~Batch() = default;

void Batch::add(const std::array<PyObject*, 13>& args) {
    std::unique_ptr<Job, JobDelete> job(new Job(args));
    CallState& s = job->s;
    s.record_free = true;
    s.defer_numbers = true;
    for (core::RowMat* m : {&s.data_origin, &s.data, &s.fault_noise, &s.beta_path}) buffers().take(*m);
    prepare(s);
    // Long calls look for Ctrl-C between their stages and within the loops.
    check(PyErr_CheckSignals());
    record_statistics(s);
    s.beta_path.resize(s.rows, s.cols);
    s.plots.reserve(static_cast<std::size_t>(s.rows));
    job->run = native_ready(s);
    bytes_ += 4 * static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.cols) * sizeof(double);
    jobs_.push_back(std::move(job));
}

void Batch::run(std::size_t threads) {
    std::vector<Job*> todo;
    for (; ran_ < jobs_.size(); ++ran_) todo.push_back(jobs_[ran_].get());
    if (todo.empty()) return;
    {
        // Only the interpreter's main thread runs signal handlers: when its
        // loop meets one that raised, the other loops stop too.
        std::atomic<bool> stop{false};
        // One thread: the loops run here one after another, each looking for
        // signals itself.
        NativeRun* watcher = nullptr;
        for (Job* job : todo) {
            if (!job->run || threads <= 1 || todo.size() <= 1) continue;
            native_on_worker(*job->run);
            if (watcher == nullptr) watcher = job->run.get();
        }
        const auto watch = [&] {
            if (!stop.load(std::memory_order_relaxed) && !native_watch(*watcher))
                stop.store(true, std::memory_order_relaxed);
        };
        const py::gil_scoped_release unlocked;
        parallel_for(
            todo.size(), threads,
            [&](std::size_t i) {
                Job& job = *todo[i];
                prepare_numbers(job.s);
                if (!job.run || stop.load(std::memory_order_relaxed)) return;
                job.first = native_run(*job.run, &stop);
                if (job.first == job.s.rows) {
                    try {
                        precompute_precision(job.s);
                    } catch (const std::bad_alloc&) {
                        // Left to build_rates(), which reports it.
                        job.s.precision.reset();
                    }
                }
            },
            watcher != nullptr ? std::function<void()>(watch) : std::function<void()>());
    }
    for (Job* job : todo) {
        if (job->run && native_interruption(*job->run)) {
            set_exception(native_interruption(*job->run));
            throw_pending();
        }
    }
}

py::object Batch::finish_next() {
    Job& job = *jobs_[finished_];
    if (job.first < job.s.rows) run_rows_generic(job.s, job.first);
    check(PyErr_CheckSignals());
    py::object kept = build_rates(job.s);
    for (core::RowMat* m : {&job.s.data_origin, &job.s.data, &job.s.fault_noise, &job.s.beta_path})
        buffers().give(*m);
    const std::size_t held =
        4 * static_cast<std::size_t>(job.s.rows) * static_cast<std::size_t>(job.s.cols) * sizeof(double);
    bytes_ -= std::min(bytes_, held);
    jobs_[finished_].reset();
    ++finished_;
    return kept;
}

}  // namespace skarvel::engine
