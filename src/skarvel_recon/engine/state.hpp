// What one pca call carries from its preparation through the row loop to the
// result record. Everything numeric lives in C++ buffers; Python objects are
// kept only where the host's own values must come back unchanged.
#pragma once

#include "skarvel_recon/engine/arrays.hpp"
#include "skarvel_recon/engine/batch.hpp"
#include "skarvel_recon/pyapi/pyapi.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/assessment.hpp"
#include "core/monitoring.hpp"

namespace skarvel::engine {

enum class Statistic { fai, spe, t2 };

// Positions of the bound parameters.
enum Param : int {
    p_model,
    p_lock,
    p_data,
    p_number_sample,
    p_number_fault_variable,
    p_low_f,
    p_high_f,
    p_test_type,
    p_limit_value,
    p_time_data,
    p_spe_recon,
    p_expand,
    p_sort_data,
};

// The monitoring matrices of a model, kept between the calls of one main
// request: a call whose model holds the very same number objects (floats and
// ints cannot change; the lists are walked again each time) reuses them.
struct MonitoringCache {
    bool valid = false;
    std::uint64_t generation = 0;     // that of its matrices (unique in the process)
    std::vector<std::uintptr_t> key;  // the model's number objects and list lengths, in order
    std::vector<py::object> held;     // those objects, so that no address is reused
    std::shared_ptr<const core::Monitoring> mon;
};

struct CallState {
    explicit CallState(PyObject* const* a) : args(a) {}

    PyObject* const* args;  // the 13 bound parameters, borrowed
    PyObject* arg(Param p) const noexcept { return args[p]; }

    py::object np;
    MonitoringCache* monitoring_cache = nullptr;  // set by a caller running several calls of one model
    std::uint64_t monitoring_generation = 0;      // that of the matrices used, 0 when not known
    // Only the rates and the reconstruction precision are wanted: the time
    // stamps and the clean-row statistics are not gathered.
    bool record_free = false;
    // The standardised rows and the fault offsets are left to
    // prepare_numbers(), which needs no interpreter lock.
    bool defer_numbers = false;
    // Set by a caller whose Data_origin no other code can reach while the
    // call runs (a copy of its own): the drawn rows are then copied by
    // prepare_numbers() from `rows_base`, a C-contiguous buffer.
    bool defer_rows = false;
    bool rows_pending = false;
    const double* rows_base = nullptr;
    std::vector<Py_ssize_t> drawn_rows;  // the Data_origin row of each test row
    bool standardise_pending = false;
    bool noise_pending = false;
    std::vector<double> noise_draws;  // the amplitude draws, rows × noise_drawn
    Py_ssize_t noise_drawn = 0;
    Statistic statistic = Statistic::t2;
    int para_length = 1;

    py::object mean_obj, std_obj;   // the model's own objects, returned as given
    core::Broadcast mean, std_dev;  // over the drawn rows and the data's columns
    // Amplitude bounds, standardised: flat in C++, or (any other shape) the
    // numpy arrays, whose indexing and broadcasting then decide.
    bool flat_bounds = true;
    std::vector<double> low, high;
    py::object low_array, high_array;

    Py_ssize_t rows = 0;  // M, drawn test rows
    Py_ssize_t cols = 0;  // columns of the data
    // Time-stamp rows of the drawn rows: an indexed numpy array, or the rows
    // one by one.
    py::object time_array;
    std::vector<py::object> time_rows;

    core::RowMat data_origin;  // drawn raw rows
    core::RowMat data;         // standardised
    core::RowMat fault_noise;  // standardised offsets

    // The monitoring matrices (shared, read-only, with the calls of one
    // request that use the same).
    std::shared_ptr<const core::Monitoring> monitoring;
    const core::Monitoring& mon() const noexcept { return *monitoring; }
    Eigen::Index n = 0;  // model variables
    py::object limit_line;
    double limit = 0.0;

    std::vector<long long> findex;
    std::optional<core::Scoring> scoring;  // made by prepare()
    core::Scoring& score() {
        if (!scoring) throw std::logic_error("pca: scoring before preparation");
        return *scoring;
    }

    // Accumulators of the row loop.
    std::vector<double> original_line;
    core::RowMat beta_path;
    // Rows handed back for plotting, in loop order: either the object a
    // routine returned (written in by numpy at the close) or values already
    // in C++ form at `offset` in plot_values.
    struct PlotRow {
        std::ptrdiff_t row;
        py::object given;
        std::size_t offset;
    };
    std::vector<PlotRow> plots;
    std::vector<double> plot_values;
    // The one point whose reconstruction precision is read (main reads one
    // per call), or -1: every point's.
    Eigen::Index precision_point = -1;
    std::optional<std::vector<double>> precision;  // set by precompute_precision()
    std::optional<double> far_sum;                 // the same
    // Rows of beta_path before this one hold the row's reconstruction errors
    // instead of its estimate (the native loop's rows of a record-free call),
    // but for those before summed_rows, whose errors the loop that ran them
    // first summed itself, in order, into error_sums (n values).
    Py_ssize_t error_rows = 0;
    Py_ssize_t summed_rows = 0;
    std::vector<double> error_sums;
};

// What a row's candidate set goes on to, the same for both row loops: with
// more candidates than the size class allows, the diagnosis over the
// statistic's matrix (only while that matrix is not singular, so the SPE and
// FAI tests only); with fewer but at least one, the reconstruction along the
// candidates (not for T²); otherwise the Lars estimate stands.
enum class Route { keep_estimate, diagnose_spe, diagnose_fai, reconstruct };

inline Route route(const CallState& s, long long candidates) noexcept {
    // A matrix whose determinant is this small counts as singular.
    constexpr double singular = 1e-15;
    if (candidates > s.para_length) {
        if (s.statistic == Statistic::spe && s.mon().det_s > singular) return Route::diagnose_spe;
        if (s.statistic == Statistic::fai && s.mon().det_phi > singular) return Route::diagnose_fai;
        return Route::keep_estimate;
    }
    if (candidates >= 1 && s.statistic != Statistic::t2) return Route::reconstruct;
    return Route::keep_estimate;
}

// Preparation: sampling, standardisation, monitoring matrices, faulty
// variables and the fault offsets of every row.
void prepare(CallState& s);

// The call's row buffers from those kept between calls (fresh buffers cost a
// page fault per 4 KiB written), and back to them once the call is done.
void take_buffers(CallState& s);
void give_buffers(CallState& s) noexcept;

// What prepare() left to do with defer_numbers set; no Python object is
// touched. Whole, or by ranges of rows (from any threads, ranges apart), then
// prepare_numbers_done() once every row is done.
void prepare_numbers(CallState& s) noexcept;
void prepare_numbers(CallState& s, Py_ssize_t begin, Py_ssize_t end) noexcept;
void prepare_numbers_done(CallState& s) noexcept;

// Whether every number of a row is still to be made (drawn row, standardised
// row, offsets), so that a loop may make each row's as it comes to it instead.
bool numbers_by_row(const CallState& s) noexcept;
// Row r's numbers as prepare_numbers() makes them, for such a call: the
// standardised row into `data` and the offsets into the faulty columns of
// `noise` (cols values each; its other entries are left as they are, zeros
// for the caller to keep); returns the drawn row, where it lies.
const double* row_numbers(const CallState& s, Py_ssize_t r, double* data, double* noise) noexcept;
// Asks for the memory row r's numbers are made from (drawn rows lie anywhere
// in the data, which need not fit a core's cache), ahead of row_numbers().
void prefetch_row_numbers(const CallState& s, Py_ssize_t r) noexcept;

// The statistic of every clean row (FAI and SPE tests), before any routine
// runs.
void record_statistics(CallState& s);

// The row loop with the recon routines called through Python, from row
// `first` on.
void run_rows_generic(CallState& s, Py_ssize_t first);

// When the routines bound now are the native ones (rule 1 of paths.hpp),
// runs the row loop in C++
// without the interpreter lock, as far as it gives the same result as the
// routines called through Python would; returns the first row left for the
// generic loop (the row count when all are done, 0 when none).
Py_ssize_t run_rows_native(CallState& s);

// The same in two steps, for callers that run many loops at once: with the
// interpreter lock, the native loop set up for `s` (null when the routines
// bound are not the native ones, or the whole loop must go through Python);
// then, without it, the rows from 0 on, returning the first row left for the
// generic loop. Loops of different calls share nothing.
struct NativeRun;
struct NativeRunDelete {
    void operator()(NativeRun* run) const noexcept;
};
using NativeRunPtr = std::unique_ptr<NativeRun, NativeRunDelete>;
// With `previous` (a ready run of an earlier call, not changed since), what
// both calls share is taken from it instead of being made again.
NativeRunPtr native_ready(CallState& s, const NativeRun* previous = nullptr);
// With `stop` given, a run that meets a signal handler that raised sets it,
// and one that finds it set stops.
Py_ssize_t native_run(NativeRun& run, std::atomic<bool>* stop = nullptr) noexcept;
// Whether the loop makes each row's numbers itself: those of the rows it does
// not do are then to be made by prepare_numbers() before the generic loop.
bool native_numbers_by_row(const NativeRun& run) noexcept;
// What a signal handler raised during the run (null when none did).
const py::object& native_interruption(const NativeRun& run) noexcept;
// The run goes to a worker thread, which does not look for signals itself;
// native_watch(run), from the thread that started the workers, looks once
// (false when the loops should stop; a handler's exception is kept in run).
void native_on_worker(NativeRun& run) noexcept;
bool native_watch(NativeRun& run) noexcept;

// A ready run's rows split into contiguous ranges, each run by a copy of the
// loop on whichever thread calls native_part_run (ranges apart, at the same
// time, without the interpreter lock; made with it). Once every range ran,
// native_parts_merge appends their scores and plot rows to the call's in
// row order and returns the first row left undone (the generic loop's from
// there); native_parts_drop frees the copies.
struct NativeParts;
struct NativePartsDelete {
    void operator()(NativeParts* parts) const noexcept;
};
using NativePartsPtr = std::unique_ptr<NativeParts, NativePartsDelete>;
// How many ranges: one on one thread, else up to `per_thread` per thread and
// at least `min_rows` rows each.
std::size_t native_split_count(Py_ssize_t rows, std::size_t threads, std::size_t per_thread,
                               Py_ssize_t min_rows) noexcept;
NativePartsPtr native_parts(NativeRun& run, CallState& s, std::size_t count);
std::size_t native_part_count(const NativeParts& split) noexcept;
std::pair<Py_ssize_t, Py_ssize_t> native_part_rows(const NativeParts& split, std::size_t i) noexcept;
void native_part_run(NativeParts& split, std::size_t i, std::atomic<bool>* stop) noexcept;
Py_ssize_t native_parts_merge(NativeParts& split, CallState& s);
void native_parts_drop(NativeParts& split) noexcept;

// Closing stage: rates, reconstruction, the ten-key record.
py::object build_record(CallState& s);

// Closing stage without the record: the values of the three lists the
// record would hold under fdr_variable, far_variable and
// Reconstruction_precision.
KeptValues kept_values(CallState& s);
// The reconstruction precision kept_values() reads, and the sum of the rows'
// false alarms, computed ahead (no Python object is touched; the row loop
// must be complete).
void precompute_precision(CallState& s);

}  // namespace skarvel::engine
