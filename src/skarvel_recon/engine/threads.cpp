#include "skarvel_recon/engine/threads.hpp"

#include "skarvel_recon/pyapi/pyapi.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace skarvel::engine {

std::size_t usable_cores() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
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
    std::vector<std::thread> pool;
    bool watching = static_cast<bool>(watch);
    const std::size_t workers = watching ? threads : threads - 1;
    pool.reserve(workers);
    try {
        for (std::size_t t = 0; t < workers; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads to be had: those started and, without any, this
        // one do the work.
        watching = watching && !pool.empty();
    }
    if (watching) {
        while (done.load() < count) {
            watch();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        work();
    }
    for (std::thread& t : pool) t.join();
}

}  // namespace skarvel::engine
