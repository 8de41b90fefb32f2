// Small data sets and a plain EM written from the formulas, shared by the
// tests of the fitters and drivers.
#ifndef QUILLON_TESTS_CPP_EM_TEST_DATA_H_
#define QUILLON_TESTS_CPP_EM_TEST_DATA_H_

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "model/n_outcomes.h"
#include "model/random_prob.h"

namespace quillon {
namespace test {

// n_data observations drawn from a two-class model with well separated
// classes, n_category categories of 3 outcomes, 1-based codes.
struct LcaData {
  std::vector<std::size_t> counts;
  std::vector<int> responses;
  std::size_t n_data;

  NOutcomes n_outcomes() const { return NOutcomes(counts.data(), counts.size()); }
  std::size_t n_category() const { return counts.size(); }
};

inline LcaData MakeLcaData(std::size_t n_data, std::size_t n_category,
                           unsigned seed) {
  LcaData data{std::vector<std::size_t>(n_category, 3), {}, n_data};
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  data.responses.resize(n_data * n_category);
  for (std::size_t i = 0; i < n_data; ++i) {
    const bool second = uniform(rng) < 0.4;
    for (std::size_t j = 0; j < n_category; ++j) {
      const double u = uniform(rng);
      const double p1 = second ? 0.1 : 0.7;
      const double p2 = second ? 0.2 : 0.2;
      data.responses[i * n_category + j] = u < p1 ? 1 : (u < p1 + p2 ? 2 : 3);
    }
  }
  return data;
}

// n_rep blocks of random starting probabilities.
inline std::vector<double> MakeInitialProb(const LcaData& data,
                                           std::size_t n_cluster,
                                           std::size_t n_rep, unsigned seed) {
  std::mt19937_64 rng(seed);
  return RandomInitialProb(data.n_outcomes(), n_cluster, n_rep, rng);
}

// The log-likelihood sum_i log sum_c prior(i, c) prod_j p(c, j, y(i, j)) of
// a model, missing responses (below 1) skipped; prior is n_data x n_cluster.
inline double LogLikelihood(const LcaData& data, const std::vector<double>& probs,
                            const std::vector<double>& prior,
                            std::size_t n_cluster) {
  const std::size_t sum = data.n_outcomes().sum();
  double ln_l = 0.0;
  for (std::size_t i = 0; i < data.n_data; ++i) {
    double total = 0.0;
    for (std::size_t c = 0; c < n_cluster; ++c) {
      double product = prior[c * data.n_data + i];
      std::size_t offset = 0;
      for (std::size_t j = 0; j < data.n_category(); ++j) {
        const int y = data.responses[i * data.n_category() + j];
        if (y > 0) {
          product *= probs[c * sum + offset + static_cast<std::size_t>(y) - 1];
        }
        offset += data.counts[j];
      }
      total += product;
    }
    ln_l += std::log(total);
  }
  return ln_l;
}

}  // namespace test
}  // namespace quillon

#endif  // QUILLON_TESTS_CPP_EM_TEST_DATA_H_
