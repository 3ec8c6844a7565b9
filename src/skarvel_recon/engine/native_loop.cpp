// The row loop run entirely in C++ when the four recon names in the module
// namespace are the native routines of skarvel._recon_native (the rule, and
// where it is decided: paths.hpp). The loop calls the same core
// routines the native functions wrap, on the same inputs, without the
// interpreter lock and without a Python call per row. Whatever the wrappers
// would reject (non-finite rows, a lock list they cannot read, a model they
// cannot use, a failing core status) is not reproduced here: the loop stops
// before such a row and the generic loop takes over from it, so the wrappers
// raise their own errors.
#include "skarvel_recon/engine/paths.hpp"
#include "skarvel_recon/engine/state.hpp"
#include "skarvel_recon/engine/threads.hpp"
// Python.h, through the header above, precedes the standard headers.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <span>

#include "core/kernels.hpp"
#include "core/recon.hpp"
#include "recon_native/api.hpp"
#include "recon_native/args.hpp"

namespace skarvel::engine {

using namespace pyapi;

namespace {

namespace rc = core::recon;
namespace rn = recon_native;

bool all_finite(const double* p, Eigen::Index n) {
    return core::kernels::all_finite(p, n);
}

bool all_finite(const core::Mat& m) {
    return all_finite(m.data(), m.size());
}

// Runs `check` (argument checks of the native wrappers); false when they would
// reject the argument. The pending error is dropped: the wrapper raises it
// itself when the generic loop gets there. What is no Exception
// (KeyboardInterrupt from a signal handler the check's Python code ran,
// SystemExit) ends the call instead.
template <class F>
bool accepted(F&& check) {
    try {
        check();
        return true;
    } catch (const py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        PyErr_Clear();
        return false;
    } catch (const py::builtin_exception&) {
        PyErr_Clear();
        return false;
    }
}

// Rows between two looks for a pending signal: a millisecond or so of work.
constexpr Py_ssize_t signal_interval = 1024;

// A workspace whose copies share what was made once from the model (the
// columns' norms, the index matrix) and get buffers of their own, sized but
// not copied: what a loop leaves in them is scratch for its next row.
template <class Workspace>
struct Scratch {
    Scratch() = default;
    Scratch(const Scratch& other) : ws(other.ws.shared_copy()) {}
    Scratch& operator=(const Scratch& other) {
        if (this != &other) ws = other.ws.shared_copy();
        return *this;
    }
    Scratch(Scratch&&) noexcept = default;
    Scratch& operator=(Scratch&&) noexcept = default;
    ~Scratch() = default;
    Workspace ws;
};

class NativeLoop {
  public:
    NativeLoop(CallState& s, const rn::ReconNativeApi& api) : s_(s), api_(api) {}

    // Checks what the wrappers would check once per call; false when the
    // whole loop must go through Python. The matrices and workspaces made
    // from the model are taken from `previous`, a ready loop of an earlier
    // call, when both calls have the same monitoring matrices (from one
    // cache entry), statistic and lock mask; the checks that read Python
    // objects run either way.
    bool ready(const NativeLoop* previous) {
        const Eigen::Index n = s_.n;
        const core::Monitoring& mon = s_.mon();
        if (s_.cols != n || n <= 0 || n > rn::max_variables) return false;
        // What the previous loop was made from is read from its own copies:
        // its call may have ended.
        generation_ = s_.monitoring_generation;
        statistic_ = s_.statistic;
        const bool same = previous != nullptr && generation_ != 0 && previous->generation_ == generation_ &&
                          previous->statistic_ == statistic_ && previous->x_ && previous->x_->cols() == n;
        if (same) {
            x_ = previous->x_;
            d_ok_ = previous->d_ok_;
            x_ok_ = previous->x_ok_;
        } else {
            switch (s_.statistic) {
                case Statistic::fai:
                    x_ = std::make_shared<const core::RowMat>(mon.x_fai);
                    d_ok_ = all_finite(mon.d_fai) && all_finite(mon.diag_fai);
                    break;
                case Statistic::spe:
                    x_ = std::make_shared<const core::RowMat>(mon.x_spe);
                    d_ok_ = all_finite(mon.c) && all_finite(mon.diag_spe);
                    break;
                case Statistic::t2:
                    x_ = std::make_shared<const core::RowMat>(mon.x_t2);
                    d_ok_ = all_finite(mon.d_t2) && all_finite(mon.diag_t2);
                    break;
            }
            x_ok_ = all_finite(x_->data(), x_->size());
        }
        if (!d_ok_ || !x_ok_ || std::isnan(s_.limit)) return false;
        // A lock list is read once here; other iterables might not read the
        // same twice.
        PyObject* lock = s_.arg(p_lock);
        if (!PyList_CheckExact(lock) && !PyTuple_CheckExact(lock)) return false;
        if (!accepted([&] { rn::lock_mask(py::handle(lock), n, lock_); })) return false;
        const bool same_lock = same && previous->lock_ == lock_ && previous->lars_ws_.ws.columns;
        if (same_lock) {
            gram_ = previous->gram_;
        } else {
            auto gram = std::make_shared<rc::Mat>();
            if (rc::gram_row_major(x_->data(), x_->rows(), n, *gram) != rc::Status::ok) return false;
            gram_ = std::move(gram);
        }

        if (s_.statistic != Statistic::t2) {
            if (same) {
                short_ok_ = previous->short_ok_;
                mon_ok_ = previous->mon_ok_;
                diag_ws_ = previous->diag_ws_;
            } else {
                // The wrappers read the matrix as stored in C order,
                // column-major: its transpose, with the same symmetric part.
                const core::Mat& m = s_.statistic == Statistic::spe ? mon.s : mon.phi;
                const rc::Mat index_matrix = m.transpose();
                short_ok_ = all_finite(index_matrix) &&
                            rc::set_index_matrix(index_matrix, diag_ws_.ws) == rc::Status::ok;
                mon_ok_ = all_finite(mon.s) && all_finite(mon.select_vec);
            }
            PyObject* model = s_.arg(p_model);
            diagnose_ok_ = short_ok_ && mon_ok_ && PyDict_CheckExact(model) && accepted([&] {
                               // Copies: the arrays are the model's, which a
                               // signal handler run by the loop could resize.
                               const rn::CArray mean = rn::model_vector(py::handle(model), "Train_X_mean", n);
                               const rn::CArray std_dev =
                                   rn::model_vector(py::handle(model), "Train_X_std", n);
                               mean_.assign(mean.data(), mean.data() + mean.size());
                               std_.assign(std_dev.data(), std_dev.data() + std_dev.size());
                           });
        }
        if (same_lock) {
            lars_ws_ = previous->lars_ws_;
        } else {
            lars_ws_.ws.resize(n);
            if (rc::lars_columns(*gram_, lock_, lars_ws_.ws) != rc::Status::ok) return false;
        }
        lars_.whole_path = false;
        y_.resize(n);
        for (core::Vec& v : group_y_) v.resize(n);
        for (core::Vec& v : group_product_) v.resize(n);
        // A call whose record is not kept makes each row's numbers as the
        // loop comes to it (nothing but the loop reads them).
        by_row_ = s_.record_free && engine::numbers_by_row(s_);
        if (s_.record_free) s_.error_sums.assign(static_cast<std::size_t>(n), 0.0);
        if (by_row_) {
            for (core::Vec& v : group_data_) v.resize(n);
            for (core::Vec& v : group_noise_) v.setZero(n);
        }
        row_.resize(n);
        estimate_.resize(n);
        mask_.setZero(n);
        beta_.resize(n);
        candidates_.reserve(static_cast<std::size_t>(n));
        positions_.resize(static_cast<std::size_t>(n));
        magnitudes_.reserve(static_cast<std::size_t>(n));
        index_.reserve(static_cast<std::size_t>(n));
        scoring_ = &s_.score();
        plots_ = &s_.plots;
        plot_values_ = &s_.plot_values;
        return true;
    }

    // Rows from `first` on up to `last`, until done, a row the wrappers
    // would treat otherwise, a signal handler that raised (see
    // interruption()) or, with `stop` given, another loop of the call that
    // stopped for a signal (it sets `stop`); returns the first row not done.
    // Called without the interpreter lock: no Python object is touched but
    // while looking for signals.
    Py_ssize_t run(Py_ssize_t first, Py_ssize_t last, std::atomic<bool>* stop = nullptr) noexcept {
        Py_ssize_t r = first;
        group_first_ = group_end_ = -1;
        rows_end_ = last;
        try {
            for (; r < last; ++r) {
                if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
                if (python_thread_ && r > first && (r - first) % signal_interval == 0 && !keep_going()) {
                    if (stop != nullptr) stop->store(true, std::memory_order_relaxed);
                    break;
                }
                if (!row(r)) break;
            }
        } catch (...) {
            // Nothing of row r is kept; the wrappers meet the same failure
            // and report it.
            return r;
        }
        return r;
    }

    Py_ssize_t rows() const noexcept { return s_.rows; }
    CallState& call() noexcept { return s_; }

    // Whether the loop makes its rows' numbers itself (see ready()): the
    // rows it leaves are then still to be made.
    bool numbers_by_row() const noexcept { return by_row_; }

    // A record-free call's loop over its first rows sums their errors into
    // the call's error_sums itself (see store_errors()).
    void sum_errors_into_call() noexcept {
        if (s_.record_free && static_cast<Eigen::Index>(s_.error_sums.size()) == s_.n)
            sums_ = s_.error_sums.data();
    }

    // Scores and plot rows go to `scoring` and `plots`/`values` from now on
    // (a copy of this loop running a range of rows of its own).
    void collect_into(core::Scoring& scoring, std::vector<CallState::PlotRow>& plots,
                      std::vector<double>& values) noexcept {
        scoring_ = &scoring;
        plots_ = &plots;
        plot_values_ = &values;
    }

    // Whether this copy of the loop looks for signals itself: only the
    // interpreter's threads run signal handlers, and a worker thread taking
    // the interpreter lock every few rows would only queue for it. Workers
    // are watched by the thread that started them (watch()).
    void look_for_signals(bool on) noexcept { python_thread_ = on; }

    // One look for signals, from the thread that started the workers while
    // it waits for them; false when the loops should stop.
    bool watch() noexcept { return keep_going(); }

    // What a signal handler raised during the loop (null when none did).
    const py::object& interruption() const noexcept { return interruption_.raised; }

  private:
    // Takes the interpreter lock for a moment to run the handlers of pending
    // signals (Ctrl-C raises KeyboardInterrupt from there). False when one
    // raised, or when a handler rebound a recon name: the generic loop then
    // calls what is bound now from this row on.
    bool keep_going() noexcept {
        const py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() < 0) {
            interruption_.raised = take_exception();
            return false;
        }
        return still_bound(api_);
    }

    // One row as the generic loop would run it with the native routines;
    // false (nothing of the row kept) where the wrappers would refuse it or
    // numpy's indexing would decide.
    bool row(Py_ssize_t r) {
        if (!estimate(r)) return false;
        plot_ = false;
        switch (route(s_, static_cast<long long>(candidates_.size()))) {
            case Route::diagnose_spe:
            case Route::diagnose_fai:
                if (!diagnose()) return false;
                break;
            case Route::reconstruct:
                if (!reconstruct()) return false;
                break;
            case Route::keep_estimate:
                break;
        }
        return commit(r);
    }

    // Row r's faulty row (data + offsets) into `y`; a loop that makes its
    // rows' numbers keeps them in slot g.
    void faulty_row(Py_ssize_t r, std::size_t g, core::Vec& y) {
        if (by_row_) {
            origins_[g] = row_numbers(s_, r, group_data_[g].data(), group_noise_[g].data());
            core::kernels::add(group_data_[g].data(), group_noise_[g].data(), s_.n, y.data());
        } else {
            y = s_.data.row(r).transpose() + s_.fault_noise.row(r).transpose();
        }
    }

    // The faulty row, Lars' estimate and its candidates (the variables with a
    // non-zero estimate).
    bool estimate(Py_ssize_t r) {
        const Eigen::Index n = s_.n;
        // M·y of a group of rows (four, else two) in one pass over M: the
        // later rows of the group take their products from here.
        const double* product = nullptr;
        if (r > group_first_ && r < group_end_) {
            const auto g = static_cast<std::size_t>(r - group_first_);
            slot_ = g;
            y_.swap(group_y_[g]);
            product = group_product_[g].data();
        } else {
            const Py_ssize_t left = rows_end_ - r;
            const Py_ssize_t count = left >= 4 ? 4 : left >= 2 ? 2 : 1;
            slot_ = 0;
            if (count == 1) {
                faulty_row(r, 0, y_);
            } else {
                std::array<const double*, 4> x{};
                std::array<double*, 4> out{};
                for (Py_ssize_t g = 0; g < count; ++g) {
                    const auto k = static_cast<std::size_t>(g);
                    faulty_row(r + g, k, group_y_[k]);
                    x[k] = group_y_[k].data();
                    out[k] = group_product_[k].data();
                }
                if (count == 4) {
                    core::kernels::matvec4(gram_->data(), gram_->outerStride(), n, n, x.data(), out.data());
                } else {
                    core::kernels::matvec2(gram_->data(), gram_->outerStride(), n, n, x[0], x[1], out[0],
                                           out[1]);
                }
                group_first_ = r;
                group_end_ = r + count;
                // The next group's rows, read while this one is done.
                if (by_row_) {
                    for (Py_ssize_t g = count; g < 2 * count && r + g < rows_end_; ++g)
                        prefetch_row_numbers(s_, r + g);
                }
                y_.swap(group_y_[0]);
                product = group_product_[0].data();
            }
        }
        // The row's index J(y) = y·(M·y), formed from the group's product as
        // Lars forms it. A finite J means a finite row: a non-finite entry
        // makes its own term, and with it the sum, non-finite.
        double index = 0.0;
        if (product != nullptr) {
            index = core::kernels::dot(y_.data(), product, n);
            if (!std::isfinite(index) && !all_finite(y_.data(), n)) return false;
        } else if (!all_finite(y_.data(), n)) {
            return false;
        }
        // A row whose index is within the limit ends Lars' path at its start,
        // an estimate of zeros: the path is not set up.
        quiet_ = product != nullptr && !(index > s_.limit);
        if (quiet_) {
            candidates_.clear();
            index_.clear();
            return true;
        }
        if (rc::lars(*gram_, y_, 50000, s_.limit, lock_, lars_ws_.ws, lars_, product) != rc::Status::ok)
            return false;
        // The estimate (the workspace's, which the next call starts afresh).
        row_.swap(lars_ws_.ws.fvec);
        const Eigen::Index count = core::kernels::nonzero_positions(row_.data(), n, positions_.data());
        candidates_.assign(positions_.begin(), positions_.begin() + count);
        index_.assign(candidates_.begin(), candidates_.end());
        return true;
    }

    // The diagnosis over the candidate pairs (index, |estimate|).
    bool diagnose() {
        if (!diagnose_ok_) return false;
        magnitudes_.clear();
        for (int i : candidates_) {
            const double v = std::fabs(row_[i]);
            if (!std::isfinite(v)) return false;
            magnitudes_.push_back(v);
        }
        rc::DiagnosisProblem p;
        p.limit = s_.limit;
        p.candidates = candidates_;
        p.magnitudes = magnitudes_;
        p.locked = lock_;
        p.exhaustive = true;
        p.mean = std::span<const double>(mean_.data(), static_cast<std::size_t>(mean_.size()));
        p.std_dev = std::span<const double>(std_.data(), static_cast<std::size_t>(std_.size()));
        if (rc::diagnose_prepared(y_, p, diag_ws_.ws, diag_) != rc::Status::ok) return false;
        switch (diag_.outcome) {
            case rc::Outcome::no_change:
                break;
            case rc::Outcome::plot:
                plot_ = true;
                break;
            case rc::Outcome::found:
                row_ = diag_.estimate;
                index_.assign(diag_.subset.begin(), diag_.subset.end());
                break;
        }
        return true;
    }

    // The reconstruction along the few candidates.
    bool reconstruct() {
        if (!short_ok_) return false;
        if (rc::reconstruct_along_prepared(y_, candidates_, diag_ws_.ws, estimate_) != rc::Status::ok)
            return false;
        row_ = estimate_;
        return true;
    }

    // The masked estimate, the plot row and the score.
    bool commit(Py_ssize_t r) {
        const Eigen::Index n = s_.n;
        for (long long v : index_) {
            if (v < 0 || v >= n) return false;  // numpy's indexing decides
        }
        // The row is complete: commit it.
        if (plot_) {
            const std::size_t offset = plot_values_->size();
            plot_values_->insert(plot_values_->end(), diag_.raw_row.data(), diag_.raw_row.data() + n);
            plots_->push_back({r, py::object(), offset});
        }
        if (s_.record_free && s_.precision_point >= 0) {
            scoring_->score_row(index_);
            store_point_error(r);
            return true;
        }
        // Rows whose errors this loop sums itself are read no more: their
        // estimate stays here instead of going out to the call's buffer.
        double* beta = sums_ != nullptr ? beta_.data() : s_.beta_path.data() + r * n;
        if (quiet_) {
            std::fill_n(beta, n, 0.0);  // zeros times a mask of zeros
        } else {
            // The mask is zeros between rows: set at the row's index, cleared after.
            for (long long v : index_) mask_[static_cast<Eigen::Index>(v)] = 1.0;
            core::kernels::multiply(row_.data(), mask_.data(), n, beta);
            for (long long v : index_) mask_[static_cast<Eigen::Index>(v)] = 0.0;
        }
        scoring_->score_row(index_);
        if (s_.record_free) store_errors(r, beta);
        return true;
    }

    // The row's reconstruction errors, as the precision sums them: a call
    // whose record is not kept reads nothing else of the row, and they are
    // formed here while the row is at hand. Added to the sums of the rows
    // before it when this loop runs the call's first rows (sum_errors_into()),
    // else written over its estimate, to be added in order at the close.
    void store_errors(Py_ssize_t r, double* beta) noexcept {
        const Eigen::Index n = s_.n;
        const double* origin = by_row_ ? origins_[slot_] : s_.data_origin.data() + r * n;
        if (plot_) {
            if (sums_ != nullptr) {
                for (Eigen::Index j = 0; j < n; ++j) sums_[j] += std::fabs(origin[j] - diag_.raw_row[j]);
            } else {
                for (Eigen::Index j = 0; j < n; ++j) beta[j] = std::fabs(origin[j] - diag_.raw_row[j]);
            }
            return;
        }
        const double* data = by_row_ ? group_data_[slot_].data() : s_.data.data() + r * n;
        const double* noise = by_row_ ? group_noise_[slot_].data() : s_.fault_noise.data() + r * n;
        if (sums_ != nullptr) {
            core::add_row_errors(data, noise, beta, origin, s_.mean, s_.std_dev, r, n, sums_);
        } else {
            core::row_errors(data, noise, beta, origin, s_.mean, s_.std_dev, r, n, beta);
        }
    }

    // The same for a call whose precision is read at one point only: the
    // error there, of the estimate masked to the row's index (times 1 where
    // the point is named, else times 0) as store_errors() takes it.
    void store_point_error(Py_ssize_t r) noexcept {
        const Eigen::Index t = s_.precision_point;
        const double* origin = by_row_ ? origins_[slot_] : s_.data_origin.data() + r * s_.n;
        double error = 0.0;
        if (plot_) {
            error = std::fabs(origin[t] - diag_.raw_row[t]);
        } else {
            double estimate = 0.0;
            if (!quiet_) {
                bool named = false;
                for (long long v : index_) named = named || v == t;
                estimate = row_[t] * (named ? 1.0 : 0.0);
            }
            error = core::reconstruction_error(y_[t], estimate, origin[t], s_.std_dev(r, t), s_.mean(r, t));
        }
        if (sums_ != nullptr) {
            sums_[t] += error;
        } else {
            s_.beta_path(r, t) = error;
        }
    }

    CallState& s_;
    const rn::ReconNativeApi& api_;
    // What a signal handler raised; a copy of the loop (made on another
    // thread while this one may be watching) starts without it.
    struct Interruption {
        Interruption() = default;
        Interruption(const Interruption& /*other*/) noexcept {}
        Interruption& operator=(const Interruption& /*other*/) noexcept { return *this; }
        ~Interruption() = default;
        py::object raised;
    };
    Interruption interruption_;
    bool python_thread_ = true;
    // Made once from the model and shared, read only, by the loops of later
    // calls and the copies on other threads.
    std::shared_ptr<const core::RowMat> x_;  // transform in C order, as the numpy array holds it
    std::shared_ptr<const rc::Mat> gram_;
    bool d_ok_ = false, x_ok_ = false, short_ok_ = false, mon_ok_ = false, diagnose_ok_ = false;
    std::uint64_t generation_ = 0;  // the monitoring matrices it was made from (0: not shared)
    Statistic statistic_ = Statistic::t2;
    std::vector<unsigned char> lock_;
    std::vector<double> mean_, std_;
    Scratch<rc::LarsWorkspace> lars_ws_;
    rc::LarsResult lars_;
    Scratch<rc::DiagnosisWorkspace> diag_ws_;
    rc::DiagnosisResult diag_;
    core::Vec y_, row_, estimate_, mask_, beta_;
    // A group's faulty rows and their M·y (see estimate()): rows from
    // group_first_ up to group_end_, none when past the loop's last row.
    std::array<core::Vec, 4> group_y_, group_product_;
    // A loop that makes its rows' numbers: each row of the group's drawn row,
    // standardised row and offsets (zeros but in the faulty columns), and
    // the slot of the row at hand.
    bool by_row_ = false;
    std::array<const double*, 4> origins_{};
    std::array<core::Vec, 4> group_data_, group_noise_;
    std::size_t slot_ = 0;
    double* sums_ = nullptr;  // the call's error sums, for the loop over its first rows
    Py_ssize_t group_first_ = -1;
    Py_ssize_t group_end_ = -1;
    Py_ssize_t rows_end_ = 0;
    std::vector<int> candidates_;
    std::vector<int> positions_;  // room for the candidates' scan
    std::vector<double> magnitudes_;
    std::vector<long long> index_;
    bool plot_ = false;
    bool quiet_ = false;  // the row's index is within the limit (see estimate())
    core::Scoring* scoring_ = nullptr;
    std::vector<CallState::PlotRow>* plots_ = nullptr;
    std::vector<double>* plot_values_ = nullptr;
};

// A contiguous range of rows run by a copy of the loop, collecting its scores
// and plot rows apart; appended to the call's in row order afterwards. The
// copy may be made and dropped on any thread: a ready loop holds no Python
// object (its interruption is kept by the loop it was copied from).
struct Chunk {
    Chunk(const NativeLoop& ready, const core::Scoring& empty, Py_ssize_t b, Py_ssize_t e)
        : loop(ready), scoring(empty), begin(b), end(e), stop(b) {
        loop.collect_into(scoring, plots, plot_values);
    }
    NativeLoop loop;
    core::Scoring scoring;
    std::vector<CallState::PlotRow> plots;
    std::vector<double> plot_values;
    Py_ssize_t begin, end, stop;
};

}  // namespace

struct NativeRun {
    NativeRun(CallState& s, const rn::ReconNativeApi& api) : loop(s, api) {}
    Py_ssize_t loop_rows() const noexcept { return loop.rows(); }
    CallState& call() noexcept { return loop.call(); }
    NativeLoop loop;
};

struct NativeParts {
    struct Part {
        Py_ssize_t begin, end;
        std::unique_ptr<Chunk> chunk;  // made by its run, on the thread that runs it
        Py_ssize_t stop;               // the first row it left undone
    };
    NativeRun* run;
    core::Scoring empty;
    std::vector<Part> parts;
};

void NativePartsDelete::operator()(NativeParts* parts) const noexcept {
    delete parts;
}

NativePartsPtr native_parts(NativeRun& run, CallState& s, std::size_t count) {
    NativePartsPtr split(new NativeParts{&run, s.score(), {}});
    const auto n = static_cast<Py_ssize_t>(std::max<std::size_t>(count, 1));
    split->parts.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t c = 0; c < n; ++c) {
        const Py_ssize_t b = s.rows * c / n, e = s.rows * (c + 1) / n;
        split->parts.push_back({b, e, nullptr, b});
    }
    return split;
}

std::size_t native_part_count(const NativeParts& split) noexcept {
    return split.parts.size();
}

std::pair<Py_ssize_t, Py_ssize_t> native_part_rows(const NativeParts& split, std::size_t i) noexcept {
    return {split.parts[i].begin, split.parts[i].end};
}

void native_parts_copy(NativeParts& split) {
    for (NativeParts::Part& part : split.parts) {
        if (!part.chunk)
            part.chunk = std::make_unique<Chunk>(split.run->loop, split.empty, part.begin, part.end);
    }
}

void native_part_run(NativeParts& split, std::size_t i, std::atomic<bool>* stop) noexcept {
    NativeParts::Part& part = split.parts[i];
    if (!part.chunk) {
        try {
            part.chunk = std::make_unique<Chunk>(split.run->loop, split.empty, part.begin, part.end);
        } catch (...) {
            return;  // nothing done: the generic loop takes the rows from here
        }
    }
    part.chunk->loop.look_for_signals(false);
    if (i == 0) part.chunk->loop.sum_errors_into_call();
    part.stop = part.chunk->loop.run(part.begin, part.end, stop);
}

Py_ssize_t native_parts_merge(NativeParts& split, CallState& s) {
    // The first range summed its rows' errors (what it did of them).
    s.summed_rows = split.parts.empty() || !split.parts.front().chunk ? 0 : split.parts.front().stop;
    // In row order up to the first row a range left undone: what came after
    // it is the generic loop's.
    for (NativeParts::Part& part : split.parts) {
        if (part.chunk) {
            Chunk& chunk = *part.chunk;
            s.score().append(chunk.scoring);
            const std::size_t base = s.plot_values.size();
            s.plot_values.insert(s.plot_values.end(), chunk.plot_values.begin(), chunk.plot_values.end());
            for (const CallState::PlotRow& p : chunk.plots)
                s.plots.push_back({p.row, py::object(), base + p.offset});
        }
        if (part.stop < part.end) return part.stop;
    }
    return s.rows;
}

void native_parts_drop(NativeParts& split) noexcept {
    for (NativeParts::Part& part : split.parts) part.chunk.reset();
}

void NativeRunDelete::operator()(NativeRun* run) const noexcept {
    delete run;
}

NativeRunPtr native_ready(CallState& s, const NativeRun* previous) {
    const rn::ReconNativeApi* api = bound_native_routines();
    if (api == nullptr) return nullptr;
    NativeRunPtr run(new NativeRun(s, *api));
    if (!run->loop.ready(previous != nullptr ? &previous->loop : nullptr)) return nullptr;
    return run;
}

Py_ssize_t native_run(NativeRun& run, std::atomic<bool>* stop) noexcept {
    run.loop.sum_errors_into_call();
    const Py_ssize_t done = run.loop.run(0, run.loop_rows(), stop);
    run.call().summed_rows = done;
    return done;
}

bool native_numbers_by_row(const NativeRun& run) noexcept {
    return run.loop.numbers_by_row();
}

const py::object& native_interruption(const NativeRun& run) noexcept {
    return run.loop.interruption();
}

void native_on_worker(NativeRun& run) noexcept {
    run.loop.look_for_signals(false);
}

bool native_watch(NativeRun& run) noexcept {
    return run.loop.watch();
}

namespace {

[[noreturn]] void raise_interruption(const py::object& raised) {
    set_exception(raised);
    throw_pending();
}

}  // namespace

std::size_t native_split_count(Py_ssize_t rows, std::size_t threads, std::size_t per_thread,
                               Py_ssize_t min_rows) noexcept {
    if (threads <= 1) return 1;
    const auto by_rows =
        static_cast<std::size_t>(std::max<Py_ssize_t>(1, rows / std::max<Py_ssize_t>(1, min_rows)));
    return std::min(by_rows, threads * per_thread);
}

Py_ssize_t run_rows_native(CallState& s) {
    const std::size_t threads = thread_count();
    const NativeRunPtr run = native_ready(s);
    if (!run) return 0;
    // Rows per thread below which a call's rows are not split.
    constexpr Py_ssize_t rows_per_thread = 256;
    const std::size_t parts = native_split_count(s.rows, threads, 1, rows_per_thread);
    if (parts <= 1) {
        Py_ssize_t done = 0;
        {
            const py::gil_scoped_release unlocked;
            done = native_run(*run);
        }
        if (native_interruption(*run)) raise_interruption(native_interruption(*run));
        return done;
    }
    // Copies of the ready loop each run a contiguous range of rows.
    const NativePartsPtr split = native_parts(*run, s, parts);
    // The copies are made here, where the buffers of the previous call's
    // copies are at hand, rather than by threads that start afresh.
    native_parts_copy(*split);
    {
        // The ranges run on worker threads; this thread looks for signals
        // while it waits, and a handler that raised (or rebound a recon name)
        // stops every range.
        std::atomic<bool> stop{false};
        const py::gil_scoped_release unlocked;
        parallel_for(
            native_part_count(*split), threads, [&](std::size_t c) { native_part_run(*split, c, &stop); },
            [&] {
                if (!stop.load(std::memory_order_relaxed) && !run->loop.watch())
                    stop.store(true, std::memory_order_relaxed);
            });
    }
    if (run->loop.interruption()) raise_interruption(run->loop.interruption());
    const Py_ssize_t done = native_parts_merge(*split, s);
    native_parts_drop(*split);
    return done;
}

}  // namespace skarvel::engine
