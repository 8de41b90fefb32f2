// The missing-response fitters: per-category denominators, and the plain
// fitters' estimates on complete data.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "em/em_algorithm.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
#include "em_test_data.h"

namespace quillon {
namespace {

TEST(NanMStep, EachCategoryIsDividedByTheWeightOfItsAnswers) {
  const std::vector<std::size_t> counts = {2};
  const std::vector<int> responses = {1, 0, 2};
  const arma::Mat<double> posterior = {{0.5, 0.1}, {0.8, 0.2}, {0.25, 0.3}};
  arma::Mat<double> probs(2, 2, arma::fill::zeros);
  arma::Mat<double> posterior_sum(2, 1);
  posterior_sum.fill(-1.0);
  std::vector<double> scratch(6);
  NanWeightedSumProb(responses, counts, posterior, probs, posterior_sum,
                     scratch.data());
  EXPECT_DOUBLE_EQ(posterior_sum(0, 0), 0.75);
  EXPECT_DOUBLE_EQ(posterior_sum(1, 0), 0.1 + 0.3);
  NanNormalWeightedSumProb(0, counts, posterior_sum, probs);
  EXPECT_DOUBLE_EQ(probs(0, 0), 0.5 / 0.75);
  EXPECT_DOUBLE_EQ(probs(1, 0), 0.25 / 0.75);
  EXPECT_DOUBLE_EQ(probs(0, 1), 0.1);
  EXPECT_DOUBLE_EQ(probs(1, 1), 0.3);
}

// Fits data with the plain fitter kind P and the missing-response kind N
// from the same start; the results must agree up to rounding.
template <typename P, typename N>
void ExpectSameFit(const test::RegressData& set, std::size_t n_cluster) {
  const test::LcaData& data = set.data;
  const std::vector<double> initial =
      test::MakeInitialProb(data, n_cluster, 1, 2);
  struct Out {
    std::vector<double> posterior, prior, probs, coeff;
    double ln_l = 0.0;
  } plain, nan;
  for (Out* out : {&plain, &nan}) {
    out->posterior.assign(data.n_data * n_cluster, 0.0);
    out->prior.assign(data.n_data * n_cluster, 0.0);
    out->probs.assign(initial.size(), 0.0);
    out->coeff.assign(2 * (n_cluster - 1), 0.0);
  }
  P p(set.features, data.responses, initial, data.n_data, 2,
      data.n_outcomes(), n_cluster, 200, 1e-10, plain.posterior, plain.prior,
      plain.probs, plain.coeff);
  p.set_seed(1);
  p.Fit();
  N n(set.features, data.responses, initial, data.n_data, 2,
      data.n_outcomes(), n_cluster, 200, 1e-10, nan.posterior, nan.prior,
      nan.probs, nan.coeff);
  n.set_seed(1);
  n.Fit();
  EXPECT_FALSE(p.get_has_restarted());
  EXPECT_EQ(p.get_n_iter(), n.get_n_iter());
  EXPECT_NEAR(p.get_ln_l(), n.get_ln_l(), 1e-9);
  for (std::size_t e = 0; e < initial.size(); ++e) {
    EXPECT_NEAR(plain.probs[e], nan.probs[e], 1e-10) << e;
  }
  for (std::size_t e = 0; e < plain.posterior.size(); ++e) {
    EXPECT_NEAR(plain.posterior[e], nan.posterior[e], 1e-10) << e;
    EXPECT_NEAR(plain.prior[e], nan.prior[e], 1e-10) << e;
  }
  for (std::size_t e = 0; e < plain.coeff.size(); ++e) {
    EXPECT_NEAR(plain.coeff[e], nan.coeff[e], 1e-8) << e;
  }
}

TEST(NanFitters, CompleteDataGiveThePlainFittersEstimates) {
  const test::RegressData set = test::MakeRegressData(150, 5, 8);
  ExpectSameFit<EmAlgorithm, EmAlgorithmNan>(set, 3);
  ExpectSameFit<EmAlgorithmRegress, EmAlgorithmNanRegress>(set, 2);
}

class NanData : public ::testing::Test {
 protected:
  void SetUp() override {
    data = test::MakeLcaData(60, 4, 13);
    initial = test::MakeInitialProb(data, 2, 1, 6);
  }
  // Fits with EmAlgorithmNan; probs and prior are kept.
  double Fit(const test::LcaData& d, const std::vector<double>& start) {
    posterior.assign(d.n_data * 2, 0.0);
    prior.assign(d.n_data * 2, 0.0);
    probs.assign(start.size(), 0.0);
    EmAlgorithmNan fitter(d.responses, start, d.n_data, d.n_outcomes(), 2,
                          500, 1e-12, posterior, prior, probs);
    fitter.set_seed(1);
    fitter.Fit();
    EXPECT_FALSE(fitter.get_has_restarted());
    return fitter.get_ln_l();
  }
  test::LcaData data;
  std::vector<double> initial, posterior, prior, probs;
};

TEST_F(NanData, ACategoryNobodyAnsweredIsNaNAndOtherwiseIgnored) {
  // Category 3 (the last) missing everywhere, against the same data without
  // that category at all.
  test::LcaData without{{3, 3, 3}, {}, data.n_data};
  for (std::size_t i = 0; i < data.n_data; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      without.responses.push_back(data.responses[i * 4 + j]);
    }
    data.responses[i * 4 + 3] = 0;
  }
  std::vector<double> start_without;
  for (std::size_t c = 0; c < 2; ++c) {
    start_without.insert(start_without.end(), initial.begin() + c * 12,
                         initial.begin() + c * 12 + 9);
  }
  const double ln_l_without = Fit(without, start_without);
  const std::vector<double> probs_without = probs;
  const double ln_l = Fit(data, initial);
  EXPECT_NEAR(ln_l, ln_l_without, 1e-10);
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t e = 0; e < 9; ++e) {
      EXPECT_NEAR(probs[c * 12 + e], probs_without[c * 9 + e], 1e-10);
    }
    for (std::size_t e = 9; e < 12; ++e) {
      EXPECT_TRUE(std::isnan(probs[c * 12 + e]));
    }
  }
}

TEST_F(NanData, AnObservationThatAnsweredNothingKeepsItsPrior) {
  for (std::size_t j = 0; j < 4; ++j) {
    data.responses[5 * 4 + j] = j % 2 == 0 ? 0 : -3;
  }
  ASSERT_TRUE(std::isfinite(Fit(data, initial)));
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_NEAR(posterior[c * data.n_data + 5], prior[c * data.n_data + 5],
                1e-15);
  }
}

}  // namespace
}  // namespace quillon
