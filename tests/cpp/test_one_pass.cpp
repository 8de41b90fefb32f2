// The one-pass iteration (the M-step's sums made by the E-step as each
// posterior row is made) against the two-pass one (the M-step's own pass
// over the codes and the posterior): every fitter kind gives the same fit to
// the bit either way, with and without missing answers, weights, SQUAREM,
// a class count with kernels of its own and one without, an odd number of
// observations, one-byte codes, and starting probabilities under which one
// observation is impossible (a NaN posterior, then a restart).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "em/em_algorithm.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
#include "em_test_data.h"
#include "model/fit_inputs.h"

namespace quillon {
namespace {

// Equal to the bit, NaN included.
::testing::AssertionResult SameBits(const std::vector<double>& a,
                                    const std::vector<double>& b) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure()
           << "sizes " << a.size() << " and " << b.size();
  }
  for (std::size_t e = 0; e < a.size(); ++e) {
    if (std::memcmp(&a[e], &b[e], sizeof(double)) != 0) {
      return ::testing::AssertionFailure()
             << "entry " << e << ": " << a[e] << " and " << b[e];
    }
  }
  return ::testing::AssertionSuccess();
}

template <typename T>
constexpr bool kIsNanKind =
    std::is_base_of<EmAlgorithmNanTemplate<EmAlgorithm>, T>::value ||
    std::is_base_of<EmAlgorithmNanTemplate<EmAlgorithmRegress>, T>::value;
template <typename T>
constexpr bool kIsRegressKind = std::is_base_of<EmAlgorithmRegress, T>::value;

// 151 observations (odd: the class totals add the even- and odd-numbered
// observations apart) of 5 categories of 3 outcomes; for the missing-answer
// kinds about one answer in six missing; weights from 0.5 to 3.
struct Problem {
  test::RegressData set;
  std::vector<std::uint8_t> compact;
  std::vector<double> weights;
  std::size_t n_feature;

  Problem(bool is_missing, bool is_regress)
      : set(test::MakeRegressData(151, 5, 23)),
        n_feature(is_regress ? 2 : 1) {
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    if (is_missing) {
      for (int& y : set.data.responses) {
        if (uniform(rng) < 1.0 / 6.0) {
          y = 0;
        }
      }
    }
    compact.assign(set.data.responses.begin(), set.data.responses.end());
    for (std::size_t i = 0; i < set.data.n_data; ++i) {
      weights.push_back(0.5 + 2.5 * uniform(rng));
    }
  }

  FitData Data(bool is_compact, bool is_weighted,
               std::size_t n_cluster) const {
    const FitData data =
        is_compact
            ? FitData::CategoricalBytes(compact, set.data.n_outcomes(),
                                        set.data.n_data, n_cluster)
            : FitData::Categorical(set.data.responses, set.data.n_outcomes(),
                                   set.data.n_data, n_cluster);
    return data.with_features(set.features, n_feature)
        .with_weights(is_weighted ? Span<const double>(weights)
                                  : Span<const double>());
  }
};

struct Setting {
  std::size_t n_cluster;
  bool accelerate;
  bool is_weighted;
  bool is_compact;
  // Starting probabilities under which one observation's first answer has
  // probability 0 in every class.
  bool is_impossible_start;

  std::string Name() const {
    return std::to_string(n_cluster) + " classes" +
           (accelerate ? ", SQUAREM" : "") +
           (is_weighted ? ", weighted" : "") +
           (is_compact ? ", one-byte codes" : ", int codes") +
           (is_impossible_start ? ", impossible start" : "");
  }
};

struct Out {
  std::vector<double> posterior, prior, probs, coeff, ln_l_per_data, ln_l;
  std::uint32_t n_iter;
  bool has_restarted;
  bool is_converged;
};

template <typename T>
Out FitOnce(const Problem& problem, const Setting& s, bool is_one_pass) {
  const FitData data = problem.Data(s.is_compact, s.is_weighted, s.n_cluster);
  std::vector<double> initial =
      test::MakeInitialProb(problem.set.data, s.n_cluster, 1, 9);
  if (s.is_impossible_start) {
    // The first observation that answered the first item: that answer
    // moves its probability to another outcome in every class.
    const std::vector<int>& codes = problem.set.data.responses;
    const std::size_t n_category = problem.set.data.n_category();
    std::size_t i = 0;
    while (codes[i * n_category] < 1) {
      ++i;
    }
    const int y = codes[i * n_category];
    const std::size_t sum = problem.set.data.n_outcomes().sum();
    for (std::size_t c = 0; c < s.n_cluster; ++c) {
      double* item = initial.data() + c * sum;
      item[y % 3] += item[y - 1];
      item[y - 1] = 0.0;
    }
  }
  Out out{std::vector<double>(data.n_data * s.n_cluster),
          std::vector<double>(data.n_data * s.n_cluster),
          std::vector<double>(initial.size()),
          std::vector<double>(data.n_feature * (s.n_cluster - 1)),
          std::vector<double>(data.n_data),
          {},
          0,
          false,
          false};
  T fitter(data, initial, FitControl{300, 1e-10, 1, 1, s.accelerate},
           FitResults{out.posterior, out.prior, out.probs, out.coeff},
           out.ln_l_per_data);
  fitter.set_seed(31);
  fitter.set_accelerate(s.accelerate);
  fitter.set_one_pass(is_one_pass);
  fitter.Fit();
  out.ln_l = {fitter.get_ln_l()};
  out.n_iter = fitter.get_n_iter();
  out.has_restarted = fitter.get_has_restarted();
  out.is_converged = fitter.get_is_converged();
  return out;
}

template <typename T>
class OnePass : public ::testing::Test {};

using FitterKinds = ::testing::Types<EmAlgorithm, EmAlgorithmNan,
                                     EmAlgorithmRegress, EmAlgorithmNanRegress>;
TYPED_TEST_SUITE(OnePass, FitterKinds);

TYPED_TEST(OnePass, FitsTheSameToTheBitAsTwoPasses) {
  const Problem problem(kIsNanKind<TypeParam>, kIsRegressKind<TypeParam>);
  std::vector<Setting> settings;
  // 3 classes have kernels of their own, 7 go through the general loops.
  for (std::size_t n_cluster : {3u, 7u}) {
    for (bool accelerate : {false, true}) {
      for (bool is_weighted : {false, true}) {
        for (bool is_compact : {false, true}) {
          settings.push_back(
              {n_cluster, accelerate, is_weighted, is_compact, false});
        }
      }
    }
    settings.push_back({n_cluster, false, false, false, true});
    settings.push_back({n_cluster, false, true, true, true});
  }
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.Name());
    const Out two = FitOnce<TypeParam>(problem, s, false);
    const Out one = FitOnce<TypeParam>(problem, s, true);
    // A fit that went somewhere: finite, after more than a few steps.
    ASSERT_TRUE(std::isfinite(two.ln_l[0]));
    ASSERT_GT(two.n_iter, 3u);
    if (s.is_impossible_start) {
      EXPECT_TRUE(two.has_restarted);
    }
    EXPECT_TRUE(SameBits(two.ln_l, one.ln_l));
    EXPECT_EQ(two.n_iter, one.n_iter);
    EXPECT_EQ(two.has_restarted, one.has_restarted);
    EXPECT_EQ(two.is_converged, one.is_converged);
    EXPECT_TRUE(SameBits(two.posterior, one.posterior));
    EXPECT_TRUE(SameBits(two.prior, one.prior));
    EXPECT_TRUE(SameBits(two.probs, one.probs));
    EXPECT_TRUE(SameBits(two.coeff, one.coeff));
    EXPECT_TRUE(SameBits(two.ln_l_per_data, one.ln_l_per_data));
  }
}

}  // namespace
}  // namespace quillon
