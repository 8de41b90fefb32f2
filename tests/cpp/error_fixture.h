// A small fitted-looking model shared by the standard error tests: two
// classes, two categories with 2 and 3 outcomes, three observations, one of
// them missing its first response.
#ifndef QUILLON_TESTS_CPP_ERROR_FIXTURE_H_
#define QUILLON_TESTS_CPP_ERROR_FIXTURE_H_

#include <cstddef>
#include <vector>

#include "model/n_outcomes.h"

namespace quillon {

struct SmallModel {
  std::vector<std::size_t> counts = {2, 3};
  NOutcomes n_outcomes() const {
    return NOutcomes(counts.data(), counts.size());
  }
  std::size_t n_data = 3;
  std::size_t n_cluster = 2;
  // Category-major: column 0 is category 0 (observation 2 missing),
  // column 1 category 1.
  std::vector<int> responses = {1, 2, 0, 3, 1, 2};
  std::vector<double> probs = {0.3, 0.7, 0.2, 0.5, 0.3,
                               0.6, 0.4, 0.1, 0.1, 0.8};
  std::vector<double> prior = {0.4, 0.4, 0.4, 0.6, 0.6, 0.6};
  std::vector<double> posterior = {0.9, 0.2, 0.5, 0.1, 0.8, 0.5};
  std::vector<double> features = {1.0, 1.0, 1.0};
  std::vector<double> prior_error = std::vector<double>(2, -1.0);
  std::vector<double> probs_error = std::vector<double>(10, -1.0);
  std::vector<double> regress_coeff_error = std::vector<double>(1, -1.0);
};

}  // namespace quillon

#endif  // QUILLON_TESTS_CPP_ERROR_FIXTURE_H_
