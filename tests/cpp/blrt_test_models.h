// The two models the bootstrap test tests are run with: three categories
// with 2, 3 and 2 outcomes, a two-class null model and a three-class
// alternative (the null model's classes and a third one).
#ifndef QUILLON_TESTS_CPP_BLRT_TEST_MODELS_H_
#define QUILLON_TESTS_CPP_BLRT_TEST_MODELS_H_

#include <cmath>
#include <cstddef>
#include <vector>

namespace quillon {
namespace test {

inline const std::vector<std::size_t> kBlrtCounts = {2, 3, 2};
inline const std::vector<double> kBlrtPriorNull = {0.4, 0.6};
inline const std::vector<double> kBlrtProbNull = {
    0.9, 0.1, 0.7, 0.2, 0.1, 0.8, 0.2, 0.2, 0.8, 0.1, 0.3, 0.6, 0.3, 0.7};
inline const std::vector<double> kBlrtPriorAlt = {0.3, 0.3, 0.4};
inline const std::vector<double> kBlrtProbAlt = {
    0.9, 0.1, 0.7, 0.2, 0.1, 0.8, 0.2, 0.2, 0.8, 0.1, 0.3,
    0.6, 0.3, 0.7, 0.5, 0.5, 0.3, 0.4, 0.3, 0.5, 0.5};

// log L of `responses` (n_data rows over kBlrtCounts) under probs with the
// uniform prior 1/n_cluster that a fit starts from: what a fit with
// max_iter = 0 reports.
inline double LogLikelihoodUniformPrior(const std::vector<int>& responses,
                                        std::size_t n_data,
                                        const double* probs,
                                        std::size_t n_cluster) {
  std::size_t sum = 0;
  for (std::size_t count : kBlrtCounts) {
    sum += count;
  }
  const std::size_t n_category = kBlrtCounts.size();
  double ln_l = 0.0;
  for (std::size_t i = 0; i < n_data; ++i) {
    double likelihood = 0.0;
    for (std::size_t k = 0; k < n_cluster; ++k) {
      double product = 1.0 / static_cast<double>(n_cluster);
      std::size_t offset = k * sum;
      for (std::size_t j = 0; j < n_category; ++j) {
        product *= probs[offset + responses[i * n_category + j] - 1];
        offset += kBlrtCounts[j];
      }
      likelihood += product;
    }
    ln_l += std::log(likelihood);
  }
  return ln_l;
}

}  // namespace test
}  // namespace quillon

#endif  // QUILLON_TESTS_CPP_BLRT_TEST_MODELS_H_
