#include "skarvel_recon/engine/batch.hpp"

#include "skarvel_recon/engine/state.hpp"
#include "skarvel_recon/engine/threads.hpp"

namespace skarvel::engine {

using namespace pyapi;

namespace {

py::object& own_pca() {
    // Held for the life of the process; a module loaded afresh replaces it.
    static py::object* held = new py::object();
    return *held;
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
    prepare(s);
    record_statistics(s);
    s.beta_path.resize(s.rows, s.cols);
    s.plots.reserve(static_cast<std::size_t>(s.rows));
    job->run = native_ready(s);
    bytes_ += 4 * static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.cols) * sizeof(double);
    jobs_.push_back(std::move(job));
}

void Batch::run(std::size_t threads) {
    std::vector<Job*> todo;
    for (; ran_ < jobs_.size(); ++ran_) {
        if (jobs_[ran_]->run) todo.push_back(jobs_[ran_].get());
    }
    if (todo.empty()) return;
    const py::gil_scoped_release unlocked;
    parallel_for(todo.size(), threads, [&](std::size_t i) { todo[i]->first = native_run(*todo[i]->run); });
}

py::object Batch::finish_next() {
    Job& job = *jobs_[finished_];
    if (job.first < job.s.rows) run_rows_generic(job.s, job.first);
    py::object kept = build_rates(job.s);
    const std::size_t held =
        4 * static_cast<std::size_t>(job.s.rows) * static_cast<std::size_t>(job.s.cols) * sizeof(double);
    bytes_ -= std::min(bytes_, held);
    jobs_[finished_].reset();
    ++finished_;
    return kept;
}

}  // namespace skarvel::engine
