// The serial multi-start driver: one generator handed from fitter to fitter.
#include "em/em_algorithm_array_serial.h"

#include <utility>
#include <vector>

namespace quillon {

namespace {

// `control` as it is, on one thread.
FitControl OneThread(FitControl control) {
  // The base class gets a copy whose n_thread is 1 whatever the caller passed, so every repetition
  // runs on the calling thread.
  control.n_thread = 1;
  return control;
}

}  // namespace

// Forwards to EmAlgorithmArray with control's n_thread replaced by 1.
EmAlgorithmArraySerial::EmAlgorithmArraySerial(const FitData& data,
                                               Span<const double> initial_prob,
                                               const FitControl& control,
                                               FitResults outputs)
    : EmAlgorithmArray(data, initial_prob, OneThread(control), outputs) {}

// Builds categorical FitData with the features attached and a FitControl whose last field,
// n_thread, is 1. The fitted coefficients land in regress_coeff.
EmAlgorithmArraySerial::EmAlgorithmArraySerial(
    Span<const double> features, Span<const int> responses,
    Span<const double> initial_prob, std::size_t n_data, std::size_t n_feature,
    NOutcomes n_outcomes, std::size_t n_cluster, std::size_t n_rep,
    std::uint32_t max_iter, double tolerance, Span<double> posterior,
    Span<double> prior, Span<double> estimated_prob,
    Span<double> regress_coeff)
    : EmAlgorithmArraySerial(
          FitData::Categorical(responses, n_outcomes, n_data, n_cluster)
              .with_features(features, n_feature),
          initial_prob, FitControl{max_iter, tolerance, n_rep, 1},
          FitResults{posterior, prior, estimated_prob, regress_coeff}) {}

// The form without features forwards an empty feature span, n_feature 1 and an empty regress_coeff
// span to the form with features.
EmAlgorithmArraySerial::EmAlgorithmArraySerial(
    Span<const int> responses, Span<const double> initial_prob,
    std::size_t n_data, NOutcomes n_outcomes, std::size_t n_cluster,
    std::size_t n_rep, std::uint32_t max_iter, double tolerance,
    Span<double> posterior, Span<double> prior, Span<double> estimated_prob)
    : EmAlgorithmArraySerial(Span<const double>(), responses, initial_prob,
                             n_data, 1, n_outcomes, n_cluster, n_rep,
                             max_iter, tolerance, posterior, prior,
                             estimated_prob, Span<double>()) {}

EmAlgorithmArraySerial::~EmAlgorithmArraySerial() = default;

void EmAlgorithmArraySerial::SetSeed(std::seed_seq& seed_seq) {
  // seed_seq fills a one-word vector, and that single 32-bit word seeds the 64-bit generator. So
  // SetSeed(seq) and SetSeed(n) with the same number give different streams, because generate
  // mixes its input.
  seed_array = std::make_unique<std::vector<std::uint32_t>>(1, 0);
  seed_seq.generate(seed_array->begin(), seed_array->end());
  rng = std::make_unique<std::mt19937_64>(seed_array->front());
}

void EmAlgorithmArraySerial::SetSeed(std::uint32_t seed) {
  // The seed seeds the generator directly, with no seed_seq mixing; seed_array keeps it as the one
  // recorded seed.
  seed_array = std::make_unique<std::vector<std::uint32_t>>(1, seed);
  rng = std::make_unique<std::mt19937_64>(seed);
}

void EmAlgorithmArraySerial::SetRng(std::unique_ptr<std::mt19937_64> rng) {
  this->rng = std::move(rng);
}

std::unique_ptr<std::mt19937_64> EmAlgorithmArraySerial::MoveRng() {
  // Leaves the driver without a generator until SetSeed or SetRng gives it one again.
  return std::move(rng);
}

// rep_index is ignored, since the one generator goes to whichever fitter runs next. While the
// generator sits in a fitter, or was never set, rng is empty and the fitter keeps its own.
void EmAlgorithmArraySerial::SetFitterRng(std::size_t, EmAlgorithm& fitter) {
  if (rng) {
    fitter.set_rng(std::move(rng));
  }
}

void EmAlgorithmArraySerial::SetResumeFitterRng(std::size_t rep_index,
                                                EmAlgorithm& fitter) {
  SetFitterRng(rep_index, fitter);
}

void EmAlgorithmArraySerial::MoveRngBackFromFitter(EmAlgorithm& fitter) {
  // Whatever the fitter hands back replaces the driver's pointer, so the next SetFitterRng passes
  // on the stream where this repetition left it.
  rng = fitter.move_rng();
}

}  // namespace quillon
