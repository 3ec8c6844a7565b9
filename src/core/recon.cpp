#include "core/recon.hpp"

namespace skarvel::core::recon {

const char* describe(Status s) noexcept {
    switch (s) {
        case Status::ok: return "ok";
        case Status::empty: return "no variables";
        case Status::bad_shape: return "sizes do not agree";
        case Status::index_out_of_range: return "variable position out of range";
        case Status::negative_count: return "negative iteration count";
        case Status::not_finite: return "value is not finite";
        case Status::overflow: return "overflow";
    }
    return "unknown status";
}

Status gram(const Eigen::Ref<const Mat>&, Mat&) { return Status::empty; }
void LarsWorkspace::resize(Index) {}
void DiagnosisWorkspace::resize(Index) {}
Status lars(const Mat&, const Eigen::Ref<const Vec>&, long long, double, std::span<const unsigned char>,
            LarsWorkspace&, LarsResult&) {
    return Status::empty;
}
Status diagnose(const Mat&, const Eigen::Ref<const Vec>&, const DiagnosisProblem&, DiagnosisWorkspace&,
                DiagnosisResult&) {
    return Status::empty;
}
Status reconstruct_along(const Mat&, const Eigen::Ref<const Vec>&, std::span<const int>, DiagnosisWorkspace&,
                         Vec&, double&) {
    return Status::empty;
}

}  // namespace skarvel::core::recon
