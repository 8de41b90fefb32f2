// The E-step kernel of every fitter kind against its reference forms
// GetPrior and Likelihood, and the fitters' bundle constructors against the
// positional ones.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "em/em_algorithm.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
#include "em_test_data.h"
#include "model/fit_inputs.h"

namespace quillon {
namespace {

// A fitter with its reference forms and one E-step opened to the test.
template <typename T>
class Opened : public T {
 public:
  using T::T;

  // The first E-step of an attempt from the starting probabilities; for the
  // regression kinds at coefficients (0.3 - 0.2 k, -0.4 + 0.3 k) of class
  // k, so that every observation has a prior of its own.
  void FirstEStep() {
    std::copy(this->initial_prob.begin(),
              this->initial_prob.begin() + this->estimated_prob.n_elem,
              this->estimated_prob.begin());
    if constexpr (std::is_base_of<EmAlgorithmRegress, T>::value) {
      for (arma::uword k = 0; k < this->regress_coeff.n_cols; ++k) {
        this->regress_coeff(0, k) = 0.3 - 0.2 * static_cast<double>(k);
        this->regress_coeff(1, k) = -0.4 + 0.3 * static_cast<double>(k);
      }
    }
    this->InitPrior();
    this->EStep();
  }

  // posterior(i, c) from the reference forms: GetPrior(i, c) times
  // Likelihood of i in class c (the overload of the fit's code type), over
  // their sum across the classes.
  double ReferencePosterior(std::size_t i, std::size_t c) const {
    const std::size_t n_category = this->n_outcomes.size();
    return this->WithResponses([&](auto codes) {
      const auto responses_i = codes.subspan(i * n_category, n_category);
      double total = 0.0;
      double entry = 0.0;
      for (std::size_t k = 0; k < this->n_cluster; ++k) {
        const arma::Col<double> column =
            this->estimated_prob.col(static_cast<arma::uword>(k));
        const double product =
            this->GetPrior(i, k) * this->Likelihood(responses_i, column);
        total = k == 0 ? product : total + product;
        if (k == c) {
          entry = product;
        }
      }
      return entry / total;
    });
  }

  const arma::Mat<double>& posterior_matrix() const {
    return this->posterior;
  }
};

// Three classes (the unrolled kernel) and seven (the general one), each
// kind on the same data, as int and as one-byte codes; the missing-answer
// kinds with about one answer in five missing.
template <typename T>
class KernelAgreement : public ::testing::Test {};

using FitterKinds = ::testing::Types<EmAlgorithm, EmAlgorithmNan,
                                     EmAlgorithmRegress, EmAlgorithmNanRegress>;
TYPED_TEST_SUITE(KernelAgreement, FitterKinds);

TYPED_TEST(KernelAgreement, EStepIsThePriorTimesTheLikelihoodOfEachEntry) {
  constexpr bool is_nan =
      std::is_base_of<EmAlgorithmNanTemplate<EmAlgorithm>, TypeParam>::value ||
      std::is_base_of<EmAlgorithmNanTemplate<EmAlgorithmRegress>,
                      TypeParam>::value;
  test::RegressData set = test::MakeRegressData(40, 5, 11);
  if (is_nan) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int& y : set.data.responses) {
      if (uniform(rng) < 0.2) {
        y = 0;
      }
    }
  }
  const std::size_t n_data = set.data.n_data;
  const std::vector<std::uint8_t> compact(set.data.responses.begin(),
                                          set.data.responses.end());
  for (const bool is_compact : {false, true}) {
    for (std::size_t n_cluster : {3u, 7u}) {
      const std::vector<double> initial =
          test::MakeInitialProb(set.data, n_cluster, 1, 5);
      std::vector<double> posterior(n_data * n_cluster);
      std::vector<double> prior(n_data * n_cluster);
      std::vector<double> probs(initial.size());
      std::vector<double> coeff(2 * (n_cluster - 1));
      const FitData data =
          (is_compact
               ? FitData::CategoricalBytes(compact, set.data.n_outcomes(),
                                           n_data, n_cluster)
               : FitData::Categorical(set.data.responses, set.data.n_outcomes(),
                                      n_data, n_cluster))
              .with_features(set.features, 2);
      Opened<TypeParam> fitter(data, initial, FitControl{10, 1e-8, 1, 1},
                               FitResults{posterior, prior, probs, coeff});
      fitter.FirstEStep();
      for (std::size_t i = 0; i < n_data; ++i) {
        for (std::size_t c = 0; c < n_cluster; ++c) {
          EXPECT_DOUBLE_EQ(fitter.posterior_matrix()(i, c),
                           fitter.ReferencePosterior(i, c))
              << n_cluster << " classes, observation " << i << ", class " << c
              << (is_compact ? ", one-byte codes" : "");
        }
      }
    }
  }
}

TYPED_TEST(KernelAgreement, BundleAndPositionalConstructorsFitAlike) {
  const test::RegressData set = test::MakeRegressData(60, 4, 21);
  const std::size_t n_data = set.data.n_data;
  const std::size_t n_cluster = 2;
  const std::vector<double> initial =
      test::MakeInitialProb(set.data, n_cluster, 1, 9);
  struct Outputs {
    std::vector<double> posterior, prior, probs, coeff;
  };
  auto make = [&] {
    return Outputs{std::vector<double>(n_data * n_cluster),
                   std::vector<double>(n_data * n_cluster),
                   std::vector<double>(initial.size()),
                   std::vector<double>(2 * (n_cluster - 1))};
  };
  Outputs bundled = make();
  Outputs positional = make();
  TypeParam by_bundle(
      FitData::Categorical(set.data.responses, set.data.n_outcomes(), n_data,
                           n_cluster)
          .with_features(set.features, 2),
      initial, FitControl{200, 1e-10, 1, 1},
      FitResults{bundled.posterior, bundled.prior, bundled.probs,
                 bundled.coeff});
  TypeParam by_position(set.features, set.data.responses, initial, n_data, 2,
                        set.data.n_outcomes(), n_cluster, 200, 1e-10,
                        positional.posterior, positional.prior,
                        positional.probs, positional.coeff);
  by_bundle.set_seed(4);
  by_position.set_seed(4);
  by_bundle.Fit();
  by_position.Fit();
  EXPECT_EQ(by_bundle.get_ln_l(), by_position.get_ln_l());
  EXPECT_EQ(by_bundle.get_n_iter(), by_position.get_n_iter());
  EXPECT_EQ(bundled.posterior, positional.posterior);
  EXPECT_EQ(bundled.prior, positional.prior);
  EXPECT_EQ(bundled.probs, positional.probs);
  EXPECT_EQ(bundled.coeff, positional.coeff);
}

}  // namespace
}  // namespace quillon
