// The bootstrap test's sample sources.
#include "blrt/samplers.h"

namespace quillon {

void PlainSampler::Draw(std::mt19937_64& rng, bool is_staged,
                        Sample& sample) const {
  Random(prior_, probs_, n_data_, n_outcomes_, rng, sample.responses);
  if (is_staged) {
    sample.patterns.Count(sample.responses, n_data_, n_outcomes_.size());
  }
}

FitData PlainSampler::Data(const Sample& sample, std::size_t n_cluster,
                           bool is_staged) const {
  if (is_staged) {
    return FitData::Categorical(sample.patterns.patterns(), n_outcomes_,
                                sample.patterns.n_pattern(), n_cluster)
        .with_weights(sample.patterns.counts());
  }
  return FitData::Categorical(sample.responses, n_outcomes_, n_data_,
                              n_cluster);
}

DesignSampling::DesignSampling(const FitData& observed,
                               Span<const double> prior,
                               Span<const double> probs)
    : observed_(observed),
      sampler_(prior, probs, observed.n_data,
               probs.size() / observed.n_outcomes.sum(), observed.n_outcomes,
               observed.responses) {}

void DesignSampling::Draw(std::mt19937_64& rng, bool is_staged,
                          Sample& sample) const {
  sampler_.Draw(rng, sample.responses);
  if (is_counted(is_staged)) {
    sample.patterns.Count(sample.responses, observed_.n_data,
                          observed_.n_category());
  }
}

FitData DesignSampling::Data(const Sample& sample, std::size_t n_cluster,
                             bool is_staged) const {
  if (is_counted(is_staged)) {
    return FitData::Categorical(sample.patterns.patterns(),
                                observed_.n_outcomes,
                                sample.patterns.n_pattern(), n_cluster)
        .with_features(observed_.features, observed_.n_feature)
        .with_weights(sample.patterns.counts());
  }
  return FitData::Categorical(sample.responses, observed_.n_outcomes,
                              observed_.n_data, n_cluster)
      .with_features(observed_.features, observed_.n_feature);
}

CountSampling::CountSampling(const FitData& observed, Span<const double> prior,
                             Span<const double> probs)
    : observed_(observed),
      sampler_(prior, probs, observed.n_data,
               probs.size() / observed.n_outcomes.sum(), observed.n_outcomes,
               observed.responses, observed.weights,
               observed.n_feature >= 2) {}

void CountSampling::Draw(std::mt19937_64& rng, bool /*is_staged*/,
                         Sample& sample) const {
  sampler_.Draw(rng, sample.counted);
  const std::size_t n_feature = observed_.n_feature;
  if (n_feature < 2) {
    return;
  }
  const std::size_t n_pattern = sample.counted.n_pattern();
  const std::size_t n_data = observed_.n_data;
  sample.features.resize(n_pattern * n_feature);
  for (std::size_t c = 0; c < n_feature; ++c) {
    for (std::size_t p = 0; p < n_pattern; ++p) {
      sample.features[c * n_pattern + p] =
          observed_.features[c * n_data + sample.counted.rows[p]];
    }
  }
}

FitData CountSampling::Data(const Sample& sample, std::size_t n_cluster,
                            bool /*is_staged*/) const {
  const bool is_regress = observed_.n_feature >= 2;
  return FitData::Categorical(sample.counted.patterns, observed_.n_outcomes,
                              sample.counted.n_pattern(), n_cluster)
      .with_features(
          is_regress ? Span<const double>(sample.features) : observed_.features,
          observed_.n_feature)
      .with_weights(sample.counted.counts);
}

}  // namespace quillon
