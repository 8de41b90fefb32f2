// The bootstrap likelihood ratio test driver that keeps the observed design.
#include "blrt/design_blrt.h"

#include <chrono>
#include <memory>

#include "blrt/blrt_model_fit.h"
#include "em/em_algorithm.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"

namespace quillon {

namespace {

// Refits one model with the fitter kind lca() chooses for such data:
// regression with covariates, the missing-answer kernels where answers are
// missing.
double FitKind(BlrtModelFit& fit, const FitData& data, bool has_missing,
               const FitControl& control, const std::atomic<bool>& stop_flag,
               std::unique_ptr<std::mt19937_64>& rng) {
  const bool is_regress = data.n_feature >= 2;
  if (!is_regress && !has_missing) {
    return fit.Fit<EmAlgorithm>(data, control, stop_flag, rng);
  }
  if (!is_regress) {
    return fit.Fit<EmAlgorithmNan>(data, control, stop_flag, rng);
  }
  if (!has_missing) {
    return fit.Fit<EmAlgorithmRegress>(data, control, stop_flag, rng);
  }
  return fit.Fit<EmAlgorithmNanRegress>(data, control, stop_flag, rng);
}

}  // namespace

DesignBlrt::DesignBlrt(const FitData& observed, BlrtModel null_model,
                       BlrtModel alt_model, std::size_t n_bootstrap,
                       const FitControl& control,
                       Span<double> bootstrap_ratio)
    : observed_(observed),
      null_model_(null_model),
      alt_model_(alt_model),
      n_cluster_null_(null_model.probs.size() / observed.n_outcomes.sum()),
      n_cluster_alt_(alt_model.probs.size() / observed.n_outcomes.sum()),
      sampler_(null_model.prior, null_model.probs, observed.n_data,
               n_cluster_null_, observed.n_outcomes, observed.responses),
      n_bootstrap_(n_bootstrap),
      control_(control),
      bootstrap_ratio_(bootstrap_ratio),
      seed_array_(n_bootstrap, 0) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::seed_seq clock_seed{static_cast<std::uint32_t>(now.count())};
  SetSeed(clock_seed);
}

void DesignBlrt::SetSeed(std::seed_seq& seed_seq) {
  seed_seq.generate(seed_array_.begin(), seed_array_.end());
}

void DesignBlrt::Bootstrap(std::mt19937_64& rng, Span<int> responses) const {
  sampler_.Draw(rng, responses);
}

void DesignBlrt::Run() {
  auto work = [this] { RunThread(); };
  RunWorkers(control_.n_thread, worker_errors_, work, should_stop_);
}

void DesignBlrt::RunThread() {
  const NOutcomes n_outcomes = observed_.n_outcomes;
  const std::size_t n_data = observed_.n_data;
  const std::size_t n_feature = observed_.n_feature;
  const std::size_t sum = n_outcomes.sum();
  const std::size_t n_rep = control_.n_rep;
  std::vector<int> responses(n_data * n_outcomes.size(), 0);
  BlrtModelFit null_fit(null_model_.probs, n_cluster_null_, sum, n_rep,
                        n_data, n_feature);
  BlrtModelFit alt_fit(alt_model_.probs, n_cluster_alt_, sum, n_rep, n_data,
                       n_feature);
  const auto data = [&](std::size_t n_cluster) {
    return FitData{observed_.features, responses, n_outcomes, n_data,
                   n_feature, n_cluster, Span<const double>()};
  };
  const bool has_missing = sampler_.has_missing();

  RunBlrtSamples(
      n_bootstrap_done_, n_bootstrap_, seed_array_, worker_errors_,
      n_outcomes, n_rep, null_fit, alt_fit, bootstrap_ratio_,
      [&](std::unique_ptr<std::mt19937_64>& rng) {
        Bootstrap(*rng, responses);
        const double ln_l_null =
            FitKind(null_fit, data(n_cluster_null_), has_missing, control_,
                    worker_errors_.stop_flag(), rng);
        const double ln_l_alt =
            FitKind(alt_fit, data(n_cluster_alt_), has_missing, control_,
                    worker_errors_.stop_flag(), rng);
        return std::make_pair(ln_l_null, ln_l_alt);
      });
}

}  // namespace quillon
