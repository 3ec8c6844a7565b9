// The engine's worker threads: how many a call may use, and a parallel loop
// over independent pieces of work run without the interpreter lock.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace skarvel::engine {

// The thread count of a call: SKARVEL_THREADS when set (read at every call),
// otherwise the cores the process may run on. Throws pyapi::Error (ValueError)
// for a setting that is no positive whole number.
std::size_t thread_count();

// The cores the process may run on.
std::size_t usable_cores() noexcept;

// Runs body(i) for i in [0, count) on up to `threads` threads (the calling
// thread among them, the others kept ones, see below), each piece exactly
// once; returns when all are done.
// `body` must not throw and must not touch Python objects. With `watch`, the
// calling thread runs no piece: it calls watch() about every millisecond
// until the pieces are done (to look for signals while the workers run).
void parallel_for(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body,
                  const std::function<void()>& watch = {});

// Runs a task on threads kept for the process (made when there are not
// enough idle ones; they wait for the next tasks once done) and waits, in
// wait() or at the latest when it is destroyed, until every thread that took
// it has left it: so the task may use what its owner holds. The kept threads
// receive no signals (the interpreter's main thread does).
class KeptThreadGroup {
  public:
    KeptThreadGroup() = default;
    KeptThreadGroup(const KeptThreadGroup&) = delete;
    KeptThreadGroup& operator=(const KeptThreadGroup&) = delete;
    ~KeptThreadGroup() { wait(); }

    // Runs `task` once on each of up to `count` kept threads; returns how
    // many took it: fewer when no more threads could be made. `task` must
    // not throw and must not touch Python objects.
    std::size_t start(std::size_t count, const std::function<void()>& task);

    // Returns when no thread runs the task any more.
    void wait() noexcept;

  private:
    std::mutex mutex_;
    std::condition_variable left_;
    std::size_t running_ = 0;  // threads that have not left the task
};

}  // namespace skarvel::engine
