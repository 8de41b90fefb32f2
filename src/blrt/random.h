// Synthetic data from a latent class model: the bootstrap samples of the
// likelihood ratio test, either from one class prior for everyone, complete,
// or with each observation's own prior and missing answers held from the
// observed data. Which generator outputs a draw takes, and in which order,
// is fixed, so that a seed always yields the same sample.
#ifndef QUILLON_BLRT_RANDOM_H_
#define QUILLON_BLRT_RANDOM_H_

#include <cstddef>
#include <random>
#include <vector>

#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// A discrete distribution over 0 .. m - 1 that draws exactly as libstdc++'s
// std::discrete_distribution<int> does over std::mt19937_64, written out so
// that every standard library draws the same values: cumulative table of the
// normalised weights with its last entry forced to 1, one uniform draw
// (UniformDraw), lower bound. With fewer than two weights it takes no
// generator output and always gives 0.
class DiscreteTable {
 public:
  // Weights must be non-negative with a positive sum; they are not checked.
  explicit DiscreteTable(Span<const double> weights);

  std::size_t Draw(std::mt19937_64& rng) const;

 private:
  std::vector<double> cumulative_;
};

// Draws n_data observations into `responses` (n_data * n_category values,
// observation-major, outcomes 1-based): for each observation its class from
// `prior` (weights of n_cluster classes, normalised on use), then, in
// category order, its outcome from the class's probabilities in `probs`
// (sum(n_outcomes) x n_cluster layout). Sizes are not checked.
void Random(Span<const double> prior, Span<const double> probs,
            std::size_t n_data, NOutcomes n_outcomes, std::mt19937_64& rng,
            Span<int> responses);

// Samples that keep the observed design: observation i has its own class
// prior (its covariates enter only through it) and its own missing
// answers. The tables are built once, so one sampler serves every sample
// and, being read only, every thread.
class DesignSampler {
 public:
  // `prior`: n_data x n_cluster, column-major, row i observation i's class
  // weights (non-negative, positive sum). `probs`: sum(n_outcomes) x
  // n_cluster. `observed`: n_data * n_category codes, observation-major,
  // below 1 where the answer is missing; only which are missing is read.
  // Sizes are not checked.
  DesignSampler(Span<const double> prior, Span<const double> probs,
                std::size_t n_data, std::size_t n_cluster,
                NOutcomes n_outcomes, Span<const int> observed);

  // Draws into `responses` (n_data * n_category, observation-major): for
  // each observation in order its class from its own prior, then, in
  // category order, its outcome (1-based) from the class's probabilities,
  // or 0 without a generator output where its answer was missing.
  void Draw(std::mt19937_64& rng, Span<int> responses) const;

  // Whether any answer is missing, and so every sample has missing values.
  bool has_missing() const { return has_missing_; }

 private:
  std::size_t n_data_;
  std::size_t n_category_;
  Span<const int> observed_;
  bool has_missing_ = false;
  std::vector<DiscreteTable> class_tables_;    // one per observation
  std::vector<DiscreteTable> outcome_tables_;  // class by class, categories
};

}  // namespace quillon

#endif  // QUILLON_BLRT_RANDOM_H_
