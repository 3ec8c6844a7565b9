#include "skarvel_recon/engine/memory.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace skarvel::engine {

using namespace pyapi;

namespace {

// Peak resident bytes per value of a row and per row, fitted to measured
// calls whose values are all distinct (the worst case: rows drawn again and
// again share their float objects and need about 40 % less). The buffers of
// each value (raw, standardised, offsets, estimate path, error: 8 bytes each)
// and the record's two lists of columns (a pointer and a float object each),
// less what the float cache saves; per row the drawn index in its several
// forms, the plot entry, the statistic and its list, the false-alarm rate
// and the time stamp.
constexpr double bytes_per_value = 88;
constexpr double bytes_per_row = 128;

// The first number on the line of /proc/meminfo naming `key`, in bytes.
std::optional<double> meminfo(const char* key) {
    std::ifstream in("/proc/meminfo");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::istringstream fields(line.substr(prefix.size()));
        double kib = 0;
        if (fields >> kib) return kib * 1024.0;
    }
    return std::nullopt;
}

// A single number read from a file; nothing for "max" or an unreadable file.
std::optional<double> number_in(const char* path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max") return std::nullopt;
    try {
        return std::stod(word);
    } catch (...) {
        return std::nullopt;
    }
}

// What the cgroup's memory limit leaves (version 2, else version 1).
std::optional<double> cgroup_left() {
    const auto left = [](const char* limit, const char* usage) -> std::optional<double> {
        const std::optional<double> max = number_in(limit);
        const std::optional<double> used = number_in(usage);
        // Version 1 reports "no limit" as a huge number.
        if (!max || !used || *max >= 1e18) return std::nullopt;
        return std::max(*max - *used, 0.0);
    };
    if (auto v2 = left("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current")) return v2;
    return left("/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/memory/memory.usage_in_bytes");
}

}  // namespace

double estimated_bytes(Py_ssize_t rows, Py_ssize_t cols) noexcept {
    return static_cast<double>(rows) * (static_cast<double>(cols) * bytes_per_value + bytes_per_row);
}

std::optional<double> available_bytes() noexcept {
    try {
        std::optional<double> machine = meminfo("MemAvailable");
        const std::optional<double> group = cgroup_left();
        if (group && (!machine || *group < *machine)) machine = group;
        return machine;
    } catch (...) {
        return std::nullopt;
    }
}

void check_memory(Py_ssize_t rows, Py_ssize_t cols) {
    const double need = estimated_bytes(rows, cols);
    // Small calls fit anywhere: no files to read for them.
    constexpr double small = 64.0 * 1024 * 1024;
    if (need < small) return;
    const std::optional<double> have = available_bytes();
    if (!have || need <= *have) return;
    constexpr double gib = 1024.0 * 1024 * 1024;
    char text[256];
    std::snprintf(text, sizeof text,
                  "pca needs about %.1f GiB for %zd rows of %zd values, but only %.1f GiB of memory is "
                  "available; ask for fewer rows (number_sample)",
                  need / gib, rows, cols, *have / gib);
    raise(PyExc_MemoryError, "%s", text);
}

}  // namespace skarvel::engine
