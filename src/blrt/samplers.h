// Where the bootstrap test's samples come from: the sources that
// BootstrapTest<Sampler> draws from. A sampler is read only while the
// samples run, so one serves every worker thread; what a thread writes is
// its own Sample. Every sampler provides
//   struct Sample;                      one thread's sample and working space
//   Sample NewSample() const;           sized for the samples to come
//   void Draw(rng, is_staged, Sample&) const;
//                                       one sample from the null model; with
//                                       is_staged, where the refits may fit
//                                       patterns, also its patterns counted
//   FitData Data(const Sample&, n_cluster, is_staged) const;
//                                       the sample as both refits see it
//   std::size_t n_rows(const Sample&) const;
//                                       the rows Data gives (the refits'
//                                       buffers follow them)
//   std::size_t n_feature() const; bool has_missing() const;
//   NOutcomes n_outcomes() const;       which fitter kind refits, and how
// and the constant kRowsVary: whether n_rows changes from sample to sample
// (otherwise it is n_rows(NewSample()) for every sample). Which generator
// outputs a draw takes, and in which order, is fixed by the sampler, so a
// seed always gives the same sample.
#ifndef QUILLON_BLRT_SAMPLERS_H_
#define QUILLON_BLRT_SAMPLERS_H_

#include <cstddef>
#include <random>
#include <vector>

#include "blrt/patterns.h"
#include "blrt/random.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// A sample of people, one row each, and its answer patterns where they are
// counted.
struct PeopleSample {
  std::vector<int> responses;
  PatternCounts patterns;
};

// Complete samples of n_data people from one class prior (see Random).
class PlainSampler {
 public:
  static constexpr bool kRowsVary = false;

  using Sample = PeopleSample;

  // `prior`: the class weights; `probs`: sum(n_outcomes) x classes.
  PlainSampler(Span<const double> prior, Span<const double> probs,
               std::size_t n_data, NOutcomes n_outcomes)
      : prior_(prior), probs_(probs), n_data_(n_data), n_outcomes_(n_outcomes) {}

  Sample NewSample() const {
    return Sample{std::vector<int>(n_data_ * n_outcomes_.size(), 0), {}};
  }
  void Draw(std::mt19937_64& rng, bool is_staged, Sample& sample) const;
  FitData Data(const Sample& sample, std::size_t n_cluster,
               bool is_staged) const;
  std::size_t n_rows(const Sample& /*sample*/) const { return n_data_; }
  std::size_t n_feature() const { return 1; }
  bool has_missing() const { return false; }
  NOutcomes n_outcomes() const { return n_outcomes_; }

 private:
  Span<const double> prior_;
  Span<const double> probs_;
  std::size_t n_data_;
  NOutcomes n_outcomes_;
};

// Samples of the observed people, each with its own class prior, its
// covariates and its missing answers (see DesignSampler).
class DesignSampling {
 public:
  static constexpr bool kRowsVary = false;

  using Sample = PeopleSample;

  // `observed`: the fitted data (its features, n_data x n_feature and empty
  // without covariates; its responses, observation-major, below 1 where
  // missing; n_outcomes, n_data and n_feature; n_cluster and weights are
  // not read). `prior`: n_data x classes, each person's class prior under
  // the null model; `probs`: that model's probabilities.
  DesignSampling(const FitData& observed, Span<const double> prior,
                 Span<const double> probs);

  Sample NewSample() const {
    return Sample{std::vector<int>(observed_.n_data * observed_.n_category(), 0),
                  {}};
  }
  // Staged samples are counted as patterns without covariates, where
  // people with the same answers (and gaps) are alike.
  void Draw(std::mt19937_64& rng, bool is_staged, Sample& sample) const;
  FitData Data(const Sample& sample, std::size_t n_cluster,
               bool is_staged) const;
  std::size_t n_rows(const Sample& /*sample*/) const {
    return observed_.n_data;
  }
  std::size_t n_feature() const { return observed_.n_feature; }
  bool has_missing() const { return sampler_.has_missing(); }
  NOutcomes n_outcomes() const { return observed_.n_outcomes; }
  // The sampler of the people.
  const DesignSampler& people() const { return sampler_; }

 private:
  bool is_counted(bool is_staged) const {
    return is_staged && observed_.n_feature < 2;
  }

  FitData observed_;
  DesignSampler sampler_;
};

// Samples of a table of counts, drawn as pattern counts (see CountSampler):
// observed.weights are the people of each row (frequencies).
class CountSampling {
 public:
  static constexpr bool kRowsVary = true;

  struct Sample {
    CountedSample counted;
    // The covariates of each counted pattern's row, column-major.
    std::vector<double> features;
  };

  // As DesignSampling's, with observed.weights the frequencies.
  CountSampling(const FitData& observed, Span<const double> prior,
                Span<const double> probs);

  Sample NewSample() const { return Sample(); }
  void Draw(std::mt19937_64& rng, bool is_staged, Sample& sample) const;
  FitData Data(const Sample& sample, std::size_t n_cluster,
               bool is_staged) const;
  std::size_t n_rows(const Sample& sample) const {
    return sample.counted.n_pattern();
  }
  std::size_t n_feature() const { return observed_.n_feature; }
  bool has_missing() const { return sampler_.has_missing(); }
  NOutcomes n_outcomes() const { return observed_.n_outcomes; }
  // The sampler of the counts.
  const CountSampler& counts() const { return sampler_; }

 private:
  FitData observed_;
  CountSampler sampler_;
};

}  // namespace quillon

#endif  // QUILLON_BLRT_SAMPLERS_H_
