// The bootstrap likelihood ratio test driver, one for every sampler.
#include "blrt/bootstrap_test.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "blrt/blrt_model_fit.h"
#include "em/fitter_kind.h"

namespace quillon {

template <typename Sampler>
BootstrapTest<Sampler>::BootstrapTest(Sampler sampler, BlrtModel null_model,
                                      BlrtModel alt_model,
                                      std::size_t n_bootstrap,
                                      const FitControl& control,
                                      Span<double> bootstrap_ratio)
    : sampler_(std::move(sampler)),
      prob_null_(null_model.probs),
      prob_alt_(alt_model.probs),
      n_cluster_null_(null_model.probs.size() / sampler_.n_outcomes().sum()),
      n_cluster_alt_(alt_model.probs.size() / sampler_.n_outcomes().sum()),
      n_bootstrap_(n_bootstrap),
      control_(control),
      bootstrap_ratio_(bootstrap_ratio),
      seed_array_(n_bootstrap, 0) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::seed_seq clock_seed{static_cast<std::uint32_t>(now.count())};
  SetSeed(clock_seed);
}

template <typename Sampler>
void BootstrapTest<Sampler>::SetSeed(std::seed_seq& seed_seq) {
  seed_seq.generate(seed_array_.begin(), seed_array_.end());
}

template <typename Sampler>
void BootstrapTest<Sampler>::Run() {
  auto work = [this] { RunThread(); };
  RunWorkers(control_.n_thread, worker_errors_, work, should_stop_);
}

template <typename Sampler>
void BootstrapTest<Sampler>::RunThread() {
  const NOutcomes n_outcomes = sampler_.n_outcomes();
  const std::size_t n_feature = sampler_.n_feature();
  const std::size_t sum = n_outcomes.sum();
  const std::size_t n_rep = control_.n_rep;
  const bool is_staged = this->is_staged();
  // The null refits' starts, fewer where the rules say so (staged only).
  FitControl null_control = control_;
  if (is_staged && rules_.null_n_rep > 0 && rules_.null_n_rep < n_rep) {
    null_control.n_rep = rules_.null_n_rep;
    null_control.staging.n_long =
        std::min(null_control.staging.n_long, rules_.null_n_rep);
  }
  typename Sampler::Sample sample = sampler_.NewSample();
  // A sampler whose samples vary in size sets the refits' rows per sample.
  const std::size_t n_rows = Sampler::kRowsVary ? 0 : sampler_.n_rows(sample);
  // Blocks for all n_rep starts of both models, drawn whatever the null
  // refits use, so that the alternative's starts do not depend on how many
  // the null refits take.
  BlrtModelFit null_fit(prob_null_, n_cluster_null_, sum, n_rep, n_rows,
                        n_feature);
  BlrtModelFit alt_fit(prob_alt_, n_cluster_alt_, sum, n_rep, n_rows,
                       n_feature);
  const auto draw = [&](std::mt19937_64& rng) {
    sampler_.Draw(rng, is_staged, sample);
    if (Sampler::kRowsVary) {
      null_fit.Resize(sampler_.n_rows(sample));
      alt_fit.Resize(sampler_.n_rows(sample));
    }
  };
  const bool is_regress = n_feature >= 2;
  const bool has_missing = sampler_.has_missing();
  const std::atomic<bool>& stop_flag = worker_errors_.stop_flag();
  const auto refit = [&](BlrtModelFit& fit, const FitControl& control,
                         std::unique_ptr<std::mt19937_64>& rng) {
    const FitData data = sampler_.Data(sample, fit.n_cluster, is_staged);
    return WithFitterKind(is_regress, has_missing, [&](auto kind) {
      using T = typename decltype(kind)::type;
      if (is_staged) {
        return fit.FitStaged<T>(data, control, rules_, stop_flag, *rng);
      }
      return fit.Fit<T>(data, control, stop_flag, rng);
    });
  };

  RunBlrtSamples(n_bootstrap_done_, n_bootstrap_, seed_array_, worker_errors_,
                 n_outcomes, null_fit, alt_fit, bootstrap_ratio_,
                 unconverged_, steps_, is_staged, draw,
                 [&](std::unique_ptr<std::mt19937_64>& rng) {
                   const double ln_l_null = refit(null_fit, null_control, rng);
                   const double ln_l_alt = refit(alt_fit, control_, rng);
                   return std::make_pair(ln_l_null, ln_l_alt);
                 });
}

template class BootstrapTest<PlainSampler>;
template class BootstrapTest<DesignSampling>;
template class BootstrapTest<CountSampling>;

}  // namespace quillon
