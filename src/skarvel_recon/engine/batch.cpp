#include "skarvel_recon/engine/batch.hpp"

#include "skarvel_recon/engine/state.hpp"
#include "skarvel_recon/engine/threads.hpp"
// Python.h, through the headers above, precedes the standard headers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

namespace skarvel::engine {

using namespace pyapi;

namespace {

// Row buffers kept between specifications and between calls: a fresh buffer
// of a few MiB costs a page fault per 4 KiB written, and the calls of one
// request all want buffers of one size. One pool per buffer of a call: a
// buffer goes back to the use it had, so the pages a call wrote are those
// the next one writes (a call may write one of its buffers only, and a
// buffer never written has no pages yet). Bounded; shared by every thread.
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
    // Keeps the buffer of `m` (which is left empty), or frees it beyond the
    // bound or when there is no memory to list it.
    void give(core::RowMat& m) noexcept {
        const std::size_t size = static_cast<std::size_t>(m.size()) * sizeof(double);
        core::RowMat spare;
        spare.swap(m);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (size == 0 || bytes_ + size > bound) return;
        try {
            kept_.emplace_back();
        } catch (const std::bad_alloc&) {
            return;
        }
        kept_.back().swap(spare);
        bytes_ += size;
    }

  private:
    static constexpr std::size_t bound = std::size_t{32} << 20;
    std::mutex mutex_;
    std::vector<core::RowMat> kept_;
    std::size_t bytes_ = 0;
};

constexpr std::size_t kept_buffers = 4;

std::array<core::RowMat*, kept_buffers> kept_buffers_of(CallState& s) noexcept {
    return {&s.data_origin, &s.data, &s.fault_noise, &s.beta_path};
}

BufferPool& buffers(std::size_t use) {
    // Never destroyed: threads may still return buffers at exit.
    static std::array<BufferPool, kept_buffers>* pools = new std::array<BufferPool, kept_buffers>();
    return (*pools)[use];
}

}  // namespace

void take_buffers(CallState& s) {
    const auto kept = kept_buffers_of(s);
    for (std::size_t use = 0; use < kept.size(); ++use) buffers(use).take(*kept[use]);
}

void give_buffers(CallState& s) noexcept {
    const auto kept = kept_buffers_of(s);
    for (std::size_t use = 0; use < kept.size(); ++use) buffers(use).give(*kept[use]);
}

struct Job {
    explicit Job(const std::array<PyObject*, 13>& given) : args(given), s(args.data()) {
        for (std::size_t i = 0; i < args.size(); ++i) held[i] = borrow(args[i]);
    }
    std::array<PyObject*, 13> args;
    std::array<py::object, 13> held;  // the parameters, for the life of the call
    CallState s;
    NativeRunPtr run;
    NativePartsPtr split;              // its ranges of rows, on the workers
    std::atomic<std::size_t> left{0};  // ranges not yet run
    bool done = false;                 // under the workers' lock
    std::exception_ptr failed;         // what closing the loop on a worker threw
    Py_ssize_t first = 0;              // the first row left for the generic loop
};

void JobDelete::operator()(Job* job) const noexcept {
    delete job;
}

namespace {

// What the native loop of a call leaves when it is done with its rows, up to
// job.first: the numbers of the rows after it, for the generic loop (a loop
// that makes its rows' numbers itself made none of theirs), and the rows whose
// errors it formed.
void close_native_rows(Job& job) noexcept {
    if (native_numbers_by_row(*job.run)) prepare_numbers(job.s, job.first, job.s.rows);
    prepare_numbers_done(job.s);
    job.s.error_rows = job.first;
}

// The reconstruction precision and the false alarms' sum of a call whose
// rows the native loop did all, computed ahead without the interpreter lock;
// left to kept_values(), which reports it, when memory runs out.
void precision_ahead(Job& job) noexcept {
    if (job.first != job.s.rows) return;
    try {
        precompute_precision(job.s);
    } catch (const std::bad_alloc&) {
        job.s.precision.reset();
    }
}

// Prepared calls whose loops may run at once, per thread, and the memory
// they may hold (the kept buffers' bound, so that the buffers of finished
// calls serve the next ones).
constexpr std::size_t jobs_per_thread = 2;
constexpr std::size_t batch_budget = std::size_t{128} << 20;

// Ranges per thread a call's rows are split into, and the rows a range holds
// at least.
constexpr std::size_t parts_per_thread = 2;
constexpr Py_ssize_t rows_per_part = 1024;
// The last call's rows are split finer: they are what the workers have left,
// and its ranges should end together.
constexpr Py_ssize_t rows_per_last_part = 256;

}  // namespace

// Worker threads taking the ranges of the prepared calls in the order they
// were queued. They never take the interpreter lock.
class Batch::Workers {
  public:
    Workers(std::size_t count, std::atomic<bool>& stop) : stop_(stop) {
        count_ = threads_.start(count, [this] { work(); });
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Runs what is queued (the loops skip their rows once stop is set) and
    // waits until every thread has left.
    ~Workers() {
        close();
        threads_.wait();
    }

    std::size_t count() const noexcept { return count_; }

    // Queues every range of `job`, or none (when memory runs out: no worker
    // has seen any of them, as they are taken under the same lock).
    void queue(Job& job) {
        const std::size_t parts = native_part_count(*job.split);
        job.left.store(parts);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const std::size_t before = tasks_.size();
            try {
                for (std::size_t i = 0; i < parts; ++i) tasks_.push_back({&job, i});
            } catch (...) {
                tasks_.resize(before);
                throw;
            }
        }
        // One waiting worker: each worker that takes a range wakes the next
        // while ranges are left (see work()), so that waking them costs this
        // thread, which prepares the calls, one wake-up per call.
        work_.notify_one();
    }

    // No more calls will be queued: each worker leaves once no range is
    // left, instead of waiting to be woken for the next call's.
    void close() noexcept {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        work_.notify_all();
    }

    // Waits, without the interpreter lock, until `job` is done, calling
    // `watch` about every millisecond meanwhile.
    template <class Watch>
    void wait(Job& job, Watch&& watch) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!job.done) {
            done_.wait_for(lock, std::chrono::milliseconds(1));
            if (job.done) break;
            lock.unlock();
            watch();
            lock.lock();
        }
    }

  private:
    struct Task {
        Job* job;
        std::size_t part;
    };

    void work() noexcept {
        for (;;) {
            Task task{};
            bool more = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++waiting_;
                work_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
                --waiting_;
                if (tasks_.empty()) return;
                task = tasks_.front();
                tasks_.pop_front();
                more = !tasks_.empty() && waiting_ > 0;
            }
            if (more) work_.notify_one();
            run(task);
        }
    }

    void run(const Task& task) noexcept {
        Job& job = *task.job;
        const auto [begin, end] = native_part_rows(*job.split, task.part);
        // Every row's numbers, also when the loop stops: the generic loop may
        // take the rows from there. (A loop that makes them row by row leaves
        // those of the rows it did not do to the close.)
        if (!native_numbers_by_row(*job.run)) prepare_numbers(job.s, begin, end);
        if (!stop_.load(std::memory_order_relaxed)) native_part_run(*job.split, task.part, &stop_);
        if (job.left.fetch_sub(1) != 1) return;
        // The call's last range: its loop closes here.
        try {
            job.first = native_parts_merge(*job.split, job.s);
            close_native_rows(job);
            native_parts_drop(*job.split);
            precision_ahead(job);
        } catch (...) {
            job.failed = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            job.done = true;
        }
        done_.notify_all();
    }

    std::atomic<bool>& stop_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<Task> tasks_;
    std::size_t waiting_ = 0;  // workers waiting for a range
    bool closing_ = false;
    std::size_t count_ = 0;
    KeptThreadGroup threads_;  // last: waited for before the rest goes
};

struct Batch::Shared {
    MonitoringCache monitoring;
};

namespace {

// The loop of the call finished last in the process, kept for the next
// call's loop to start from (the matrices it made from the model; its call
// state is not read again): a main call of the same model as the one before
// it, as a sweep makes them, then makes none of them. A large model's loop is
// let go when its batch ends. Replaced and read with the interpreter lock
// held; the lock here is for the pointer itself.
class LastRun {
  public:
    std::shared_ptr<NativeRun> get() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return run_;
    }
    // `bytes`: about what the loop's matrices hold.
    void set(NativeRunPtr run, std::size_t bytes) {
        std::shared_ptr<NativeRun> next(std::move(run));
        std::shared_ptr<NativeRun> before;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            before = std::move(run_);
            run_ = std::move(next);
            bytes_ = bytes;
        }
        // `before` goes here, after the lock is let go.
    }
    // Lets the loop go when its matrices hold more than `bound` bytes.
    void trim(std::size_t bound) {
        std::shared_ptr<NativeRun> before;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (bytes_ <= bound) return;
            before = std::move(run_);
            bytes_ = 0;
        }
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<NativeRun> run_;
    std::size_t bytes_ = 0;
};

// What a loop kept between batches may hold.
constexpr std::size_t kept_loop_bytes = std::size_t{64} << 20;

LastRun& last_run() {
    // Never destroyed: a loop left at exit holds nothing that must be released.
    static LastRun* held = new LastRun();
    return *held;
}

}  // namespace

void Batch::SharedDelete::operator()(Shared* shared) const noexcept {
    delete shared;
}

Batch::Batch(std::size_t threads) : threads_(threads), shared_(new Shared()) {
    // Woken now, while the first call is prepared: a thread asleep for a
    // while may take a few hundred microseconds to start.
    start_workers();
}

void Batch::start_workers() {
    if (threads_ <= 1 || workers_) return;
    // The calling thread keeps preparing the calls and closing them while
    // the workers run: with a thread for every core it would wait for one,
    // and the workers for it, so it has a core of its own then.
    const std::size_t workers = threads_ >= usable_cores() && threads_ > 2 ? threads_ - 1 : threads_;
    workers_ = std::make_unique<Workers>(workers, stop_);
    if (workers_->count() == 0) {
        workers_.reset();
        threads_ = 1;
    }
}

Batch::~Batch() {
    // The calls still queued are dropped: their loops skip their rows.
    stop_.store(true);
    workers_.reset();
    jobs_.clear();
    shared_.reset();
    last_run().trim(kept_loop_bytes);
}

namespace {

// The point main reads of a call's record: the first with a non-zero upper
// amplitude, np.nonzero(high_f)[0][0]. Found here when high_f is a plain list
// of one float per point (what main makes of a request's amplitudes) and
// np.nonzero is numpy's own, so that no code reads it differently; -1
// otherwise.
Eigen::Index point_read(const CallState& s) {
    PyObject* high = s.arg(p_high_f);
    if (!PyList_CheckExact(high) || PyList_GET_SIZE(high) != s.cols) return -1;
    const auto nonzero = py::reinterpret_steal<py::object>(PyObject_GetAttr(s.np.ptr(), names.nonzero));
    if (!nonzero) {
        PyErr_Clear();
        return -1;
    }
    if (nonzero.ptr() != numpy_nonzero()) return -1;
    Eigen::Index first = -1;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(high); ++j) {
        PyObject* x = PyList_GET_ITEM(high, j);
        if (!PyFloat_CheckExact(x)) return -1;
        if (first < 0 && !(PyFloat_AS_DOUBLE(x) == 0.0)) first = j;
    }
    return first;
}

}  // namespace

bool Batch::full() const noexcept {
    const std::size_t window = threads_ <= 1 ? 1 : jobs_per_thread * threads_;
    return !jobs_.empty() && (jobs_.size() >= window || bytes_ >= batch_budget);
}

void Batch::add(const std::array<PyObject*, 13>& args, bool last) {
    std::unique_ptr<Job, JobDelete> job(new Job(args));
    CallState& s = job->s;
    s.record_free = true;
    s.defer_numbers = true;
    s.monitoring_cache = &shared_->monitoring;
    s.defer_rows = true;
    take_buffers(s);
    prepare(s);
    // Long calls look for Ctrl-C between their stages and within the loops.
    check(PyErr_CheckSignals());
    record_statistics(s);
    s.precision_point = point_read(s);
    s.beta_path.resize(s.rows, s.cols);
    // The loop to start from: that of the call added last, else the one the
    // process finished last (held here: another thread's call may replace
    // it meanwhile). It is only read (its copies run on the workers; nothing
    // writes it but a look for signals, from this thread).
    const std::shared_ptr<NativeRun> finished = last_run().get();
    const NativeRun* previous = finished.get();
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
        if ((*it)->run) {
            previous = (*it)->run.get();
            break;
        }
    }
    job->run = native_ready(s, previous);
    // A call added after the one said to be the last (the list of calls
    // grew meanwhile) finds the workers leaving: it runs here, when it is
    // finished.
    if (job->run && workers_ && !closed_) {
        native_on_worker(*job->run);
        const Py_ssize_t least = last ? rows_per_last_part : rows_per_part;
        job->split =
            native_parts(*job->run, s, native_split_count(s.rows, threads_, parts_per_thread, least));
    }
    // Held by the batch before the workers see it; queued whole or not at all.
    jobs_.push_back(std::move(job));
    Job& added = *jobs_.back();
    if (added.split) {
        try {
            workers_->queue(added);
        } catch (...) {
            jobs_.pop_back();
            throw;
        }
    }
    if (last && workers_ && !closed_) {
        workers_->close();
        closed_ = true;
    }
    bytes_ += 4 * static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.cols) * sizeof(double);
}

KeptValues Batch::finish_next() {
    Job& job = *jobs_.front();
    CallState& s = job.s;
    std::atomic<bool>& stop = stop_;
    if (job.split) {
        NativeRun& watcher = *job.run;
        {
            // Only the interpreter's main thread runs signal handlers: when
            // one raised, every loop stops.
            const py::gil_scoped_release unlocked;
            workers_->wait(job, [&] {
                if (!stop.load(std::memory_order_relaxed) && !native_watch(watcher))
                    stop.store(true, std::memory_order_relaxed);
            });
        }
        if (native_interruption(watcher)) {
            set_exception(native_interruption(watcher));
            throw_pending();
        }
        if (job.failed) std::rethrow_exception(job.failed);
    } else if (job.run) {
        // One thread: the loop runs here, looking for signals itself.
        {
            const py::gil_scoped_release unlocked;
            if (!native_numbers_by_row(*job.run)) prepare_numbers(s, 0, s.rows);
            job.first = native_run(*job.run, &stop);
            close_native_rows(job);
            precision_ahead(job);
        }
        if (native_interruption(*job.run)) {
            set_exception(native_interruption(*job.run));
            throw_pending();
        }
    } else {
        prepare_numbers(s);
    }
    if (job.first < s.rows) run_rows_generic(s, job.first);
    check(PyErr_CheckSignals());
    KeptValues kept = kept_values(s);
    give_buffers(s);
    if (job.run) {
        // The transform, its Gram matrix, the index matrix and Lars' columns.
        const auto n = static_cast<std::size_t>(s.n);
        last_run().set(std::move(job.run), 4 * n * n * sizeof(double));
    }
    const std::size_t held =
        4 * static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.cols) * sizeof(double);
    bytes_ -= std::min(bytes_, held);
    jobs_.pop_front();
    return kept;
}

}  // namespace skarvel::engine
