#include "skarvel_recon/engine/threads.hpp"

#include "skarvel_recon/pyapi/pyapi.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#define SKARVEL_POSIX_THREADS 1
#endif

namespace skarvel::engine {

std::size_t usable_cores() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask can allow fewer cores than the machine has; if the query fails, the
    // hardware count below decides.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

std::size_t thread_count() {
    const char* setting = std::getenv("SKARVEL_THREADS");
    if (setting == nullptr || *setting == '\0') return usable_cores();
    char* end = nullptr;
    // strtoll reports overflow only through errno, so an old value must be cleared first.
    errno = 0;
    const long long n = std::strtoll(setting, &end, 10);
    if (errno != 0 || end == setting || *end != '\0' || n < 1 || n > 4096) {
        pyapi::raise(PyExc_ValueError,
                     "SKARVEL_THREADS must be a whole number of threads from 1 to 4096, got '%.100s'; "
                     "unset it to use every core",
                     setting);
    }
    return static_cast<std::size_t>(n);
}

namespace {

// Threads kept between calls: making and joining a dozen threads costs the
// calling thread about a millisecond here, every call. They wait for tasks
// for the life of the process (the pool is never destroyed, so nothing
// joins them at exit); beyond twice the usable cores, a thread that is done
// ends instead (a call asking for many more threads than cores keeps them
// only while it runs).
class KeptThreads {
  public:
    std::size_t run(std::size_t count, const std::function<void()>& task) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t available = idle_ > tasks_.size() ? idle_ - tasks_.size() : 0;
        std::size_t ready = std::min(available, count);
        if (ready < count) ready += make(count - ready);
        // All or none: no thread takes a task before the lock is let go.
        const std::size_t before = tasks_.size();
        try {
            for (std::size_t i = 0; i < ready; ++i) tasks_.push_back(task);
        } catch (...) {
            tasks_.resize(before);
            throw;
        }
        // All at once: threads asleep for a while (between calls) may take
        // long to start on a virtual machine, and one waking the next would
        // add up those delays.
        if (ready == 1) {
            wake_.notify_one();
        } else if (ready > 1) {
            wake_.notify_all();
        }
        return ready;
    }

  private:
    // Up to `count` new threads, counted idle from the start; returns how
    // many were made. They are made with every signal blocked, a mask they
    // keep.
    std::size_t make(std::size_t count) {
#ifdef SKARVEL_POSIX_THREADS
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
#endif
        std::size_t made = 0;
        for (; made < count; ++made) {
            try {
                std::thread(&KeptThreads::loop, this).detach();
            } catch (const std::system_error&) {
                break;  // no more threads to be had: those made do the work
            }
            ++idle_;
        }
#ifdef SKARVEL_POSIX_THREADS
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
        return made;
    }

    void loop() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !tasks_.empty(); });
            const std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            --idle_;
            lock.unlock();
            task();
            lock.lock();
            if (idle_ >= keep_) return;
            ++idle_;
        }
    }

    const std::size_t keep_ = 2 * usable_cores();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;  // threads waiting, or made and not yet waiting
};

// The process's pool. A forked child has none of its parent's threads: it
// makes a pool of its own and leaves the parent's, whose lock a parent
// thread may have held at the fork, untouched. Pools are never destroyed,
// so one replaced by a racing thread stays usable by whoever holds it.
KeptThreads& kept_threads() {
    static std::atomic<KeptThreads*> pool{nullptr};
#ifdef SKARVEL_POSIX_THREADS
    static std::atomic<pid_t> owner{0};
    const pid_t self = getpid();
#else
    static std::atomic<int> owner{0};
    const int self = 1;
#endif
    KeptThreads* current = pool.load();
    if (current != nullptr && owner.load() == self) return *current;
    auto* fresh = new KeptThreads();
    if (pool.compare_exchange_strong(current, fresh)) {
        owner.store(self);
        return *fresh;
    }
    delete fresh;
    return *current;  // made by another thread just now
}

}  // namespace

std::size_t KeptThreadGroup::start(std::size_t count, const std::function<void()>& task) {
    if (count == 0) return 0;
    // Held while the tasks are handed out: none can count itself out before
    // it is counted in.
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t started = kept_threads().run(count, [this, task] {
        task();
        // The last touch of this group: wait() returns only after it.
        const std::lock_guard<std::mutex> last(mutex_);
        --running_;
        left_.notify_all();
    });
    running_ += started;
    return started;
}

void KeptThreadGroup::wait() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    left_.wait(lock, [&] { return running_ == 0; });
}

void parallel_for(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body,
                  const std::function<void()>& watch) {
    threads = std::max<std::size_t>(1, std::min(threads, count));
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    const auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            body(i);
            done.fetch_add(1);
        }
    };
    KeptThreadGroup helpers;
    // Without any thread to be had, this one does the work.
    const std::size_t started = helpers.start(watch ? threads : threads - 1, work);
    const bool watching = watch && started > 0;
    if (watching) {
        while (done.load() < count) {
            watch();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        work();
    }
    helpers.wait();
}

}  // namespace skarvel::engine
