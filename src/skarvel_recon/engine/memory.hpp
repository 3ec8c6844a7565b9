// Memory a pca call will need for its rows, checked against what the machine
// can still give before anything row-sized is allocated.
#pragma once

#include "skarvel_recon/pyapi/object.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <cstdint>
#include <optional>

namespace skarvel::engine {

// Bytes a call over `rows` drawn rows of `cols` values needs at its peak (the
// record being built): the C++ buffers of every row plus the record's lists
// and float objects.
double estimated_bytes(Py_ssize_t rows, Py_ssize_t cols) noexcept;

// Bytes the process may still take: MemAvailable of /proc/meminfo, lowered to
// what a cgroup limit leaves; nothing when neither can be read.
std::optional<double> available_bytes() noexcept;

// Raises MemoryError, naming the estimate and the memory available, when a
// call over `rows` rows of `cols` values would not fit.
void check_memory(Py_ssize_t rows, Py_ssize_t cols);

}  // namespace skarvel::engine
