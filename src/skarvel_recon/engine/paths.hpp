// Which of the engine's paths a call takes: decided here, for every caller.
//
// Every path gives the same results, bit for bit: the same core routines on
// the same inputs in the same order, the host's random draws made in the
// order sequential calls make them. The paths differ only in the work done.
//
// 1. The row loop of a pca call (pca called by itself, or one call of main's
//    batch) runs in C++ without the interpreter lock, the native row loop,
//    when at the call the module's four recon names (Lars,
//    recon_fault_diagnosis_r, recon_fault_diagnosis_r_l and
//    recon_fault_diagnosis_r_c) are bound to the routines of
//    skarvel._recon_native, recognised by identity through that module's
//    capsule (only an already imported skarvel._recon_native of this build's
//    routine version counts). Otherwise (a recon sibling of the plant's own,
//    a name rebound, a wrapper around a routine) the loop calls whatever is
//    bound, through Python, row by row.
//    The native loop gives way to the loop through Python for the whole call
//    when the call's inputs fail the checks the routines' wrappers make once
//    per call (NativeLoop::ready: the data's columns are the model's
//    variables, no more than the routines take; the monitoring matrices and
//    the limit finite; the lock a list or tuple the wrappers accept), and
//    from a row on when that row's inputs are ones the wrappers would reject
//    or a signal handler rebound a recon name while the loop ran: from there
//    the routines bound raise their own errors, or do what they do.
// 2. main runs its fault specifications as one record-free batch (each call
//    kept to the three lists main reads of its record, their row loops side
//    by side on the engine's worker threads, each under rule 1) when at the
//    call the module's `pca` is the module's own pca, the recon names are
//    bound as rule 1 asks, and `np` is the numpy module the process imported.
//    Otherwise main calls the bound pca through Python once per
//    specification, each call making its whole record, as the host would: a
//    pca of the host's own is then what runs.
// cleanmain always calls the bound pca through Python; when that is the
// module's own, rule 1 decides its row loop.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"

namespace skarvel::recon_native {
struct ReconNativeApi;
}  // namespace skarvel::recon_native

namespace skarvel::engine {

// Rule 1: the native routines when the four recon names of the current
// namespace are bound to them now, else null. Throws pyapi::Error when
// looking up skarvel._recon_native fails.
const recon_native::ReconNativeApi* bound_native_routines();

// Whether the routines bound_native_routines() gave are still bound (a native
// loop looks again when it looks for signals). Touches Python objects: with
// the interpreter lock.
bool still_bound(const recon_native::ReconNativeApi& api) noexcept;

// Rule 2, for main, given the pca it would call.
enum class MainPath {
    per_call,           // the bound pca through Python, once per specification
    record_free_batch,  // engine::Batch
};
MainPath main_path(py::handle pca);

// Remembers the module's own pca (made while the module loads), for rule 2.
void remember_own_pca(py::handle pca);

}  // namespace skarvel::engine
