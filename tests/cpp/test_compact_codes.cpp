// One-byte response codes (FitData::compact_responses) against int codes:
// every fitter kind, driver, start scheme and option gives the same results
// to the bit from either, and the kernels that read the codes agree entry
// by entry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "em/em_algorithm.h"
#include "em/em_algorithm_array.h"
#include "em/em_algorithm_array_serial.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
#include "em_test_data.h"
#include "model/fit_inputs.h"
#include "model/likelihood.h"

namespace quillon {
namespace {

std::vector<std::uint8_t> Compact(const std::vector<int>& codes) {
  return std::vector<std::uint8_t>(codes.begin(), codes.end());
}

// Equal to the bit, NaN included (a NaN posterior row must be NaN in both).
template <typename T>
::testing::AssertionResult SameBits(const std::vector<T>& a,
                                    const std::vector<T>& b) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure()
           << "sizes " << a.size() << " and " << b.size();
  }
  for (std::size_t e = 0; e < a.size(); ++e) {
    if (std::memcmp(&a[e], &b[e], sizeof(T)) != 0) {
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

// 150 observations of 5 categories of 3 outcomes; for the missing-answer
// kinds about one answer in six missing; weights from 0.5 to 3.
struct Problem {
  test::RegressData set;
  std::vector<std::uint8_t> compact;
  std::vector<double> weights;
  std::size_t n_feature;

  Problem(bool is_missing, bool is_regress)
      : set(test::MakeRegressData(150, 5, 17)),
        n_feature(is_regress ? 2 : 1) {
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    if (is_missing) {
      for (int& y : set.data.responses) {
        if (uniform(rng) < 1.0 / 6.0) {
          y = 0;
        }
      }
    }
    compact = Compact(set.data.responses);
    for (std::size_t i = 0; i < set.data.n_data; ++i) {
      weights.push_back(0.5 + 2.5 * uniform(rng));
    }
  }

  FitData Data(bool is_compact, bool is_weighted, std::size_t n_cluster) const {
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

// Serial: EmAlgorithmArraySerial; otherwise EmAlgorithmArray on n_thread.
struct Setting {
  std::size_t n_cluster;
  bool is_two_stage;
  bool accelerate;
  bool is_weighted;
  std::size_t n_thread;
  bool is_serial;

  std::string Name() const {
    return std::to_string(n_cluster) + " classes, " +
           (is_two_stage ? "two-stage" : "one-stage") +
           (accelerate ? ", SQUAREM" : "") +
           (is_weighted ? ", weighted" : "") + ", " +
           (is_serial ? std::string("serial driver")
                      : std::to_string(n_thread) + " thread(s)");
  }
};

// Everything a driver run leaves behind.
struct Run {
  std::vector<double> posterior, prior, probs, coeff, best_initial, ln_l,
      n_iter;
  std::vector<int> finished;
  double optimal;
  std::size_t best;
  std::uint32_t best_n_iter;
  bool has_restarted;
};

template <typename T>
Run DriverRun(const Problem& problem, const Setting& s, bool is_compact) {
  constexpr std::size_t n_rep = 6;
  const FitData data = problem.Data(is_compact, s.is_weighted, s.n_cluster);
  const std::vector<double> initial =
      test::MakeInitialProb(problem.set.data, s.n_cluster, n_rep, 3);
  const std::size_t block = initial.size() / n_rep;
  Run run;
  run.posterior.assign(data.n_data * s.n_cluster, 0.0);
  run.prior.assign(run.posterior.size(), 0.0);
  run.probs.assign(block, 0.0);
  run.coeff.assign(data.n_feature * (s.n_cluster - 1), 0.0);
  run.best_initial.assign(block, 0.0);
  run.ln_l.assign(n_rep, 0.0);
  run.n_iter.assign(n_rep, 0.0);
  run.finished.assign(n_rep, 0);
  const FitControl control{200, 1e-9, n_rep, s.n_thread, s.accelerate};
  const FitResults outputs{run.posterior, run.prior, run.probs, run.coeff};
  auto drive = [&](EmAlgorithmArray& driver) {
    driver.set_best_initial_prob(run.best_initial);
    driver.set_ln_l_array(run.ln_l);
    driver.set_n_iter_array(run.n_iter);
    driver.set_finished_array(run.finished);
    if (s.is_two_stage) {
      driver.template FitTwoStage<T>(2, 8);
    } else {
      driver.template Fit<T>();
    }
    run.optimal = driver.get_optimal_ln_l();
    run.best = driver.get_best_rep_index();
    run.best_n_iter = driver.get_n_iter();
    run.has_restarted = driver.get_has_restarted();
  };
  if (s.is_serial) {
    EmAlgorithmArraySerial driver(data, initial, control, outputs);
    driver.SetSeed(std::uint32_t{11});
    drive(driver);
  } else {
    EmAlgorithmArray driver(data, initial, control, outputs);
    std::seed_seq seq{5, 6};
    driver.SetSeed(seq);
    drive(driver);
  }
  return run;
}

template <typename T>
class CompactCodes : public ::testing::Test {};

using FitterKinds = ::testing::Types<EmAlgorithm, EmAlgorithmNan,
                                     EmAlgorithmRegress, EmAlgorithmNanRegress>;
TYPED_TEST_SUITE(CompactCodes, FitterKinds);

TYPED_TEST(CompactCodes, DriversFitTheSameToTheBitFromEitherCodeType) {
  const Problem problem(kIsNanKind<TypeParam>, kIsRegressKind<TypeParam>);
  std::vector<Setting> settings;
  for (std::size_t n_cluster : {3u, 7u}) {
    for (bool is_two_stage : {false, true}) {
      for (bool accelerate : {false, true}) {
        for (bool is_weighted : {false, true}) {
          settings.push_back(
              {n_cluster, is_two_stage, accelerate, is_weighted, 1, false});
          settings.push_back(
              {n_cluster, is_two_stage, accelerate, is_weighted, 3, false});
          // The serial driver (the bootstrap test's) has one seed, which
          // the two-stage scheme does not take.
          if (!is_two_stage) {
            settings.push_back(
                {n_cluster, is_two_stage, accelerate, is_weighted, 1, true});
          }
        }
      }
    }
  }
  for (const Setting& s : settings) {
    const Run with_int = DriverRun<TypeParam>(problem, s, false);
    const Run with_byte = DriverRun<TypeParam>(problem, s, true);
    SCOPED_TRACE(s.Name());
    // A fit that went somewhere: a finite log-likelihood after iterating.
    ASSERT_TRUE(std::isfinite(with_int.optimal));
    ASSERT_GT(with_int.best_n_iter, 1u);
    EXPECT_TRUE(SameBits(std::vector<double>{with_int.optimal},
                         std::vector<double>{with_byte.optimal}));
    EXPECT_EQ(with_int.best, with_byte.best);
    EXPECT_EQ(with_int.best_n_iter, with_byte.best_n_iter);
    EXPECT_EQ(with_int.has_restarted, with_byte.has_restarted);
    EXPECT_TRUE(SameBits(with_int.posterior, with_byte.posterior));
    EXPECT_TRUE(SameBits(with_int.prior, with_byte.prior));
    EXPECT_TRUE(SameBits(with_int.probs, with_byte.probs));
    EXPECT_TRUE(SameBits(with_int.coeff, with_byte.coeff));
    EXPECT_TRUE(SameBits(with_int.best_initial, with_byte.best_initial));
    EXPECT_TRUE(SameBits(with_int.ln_l, with_byte.ln_l));
    EXPECT_TRUE(SameBits(with_int.n_iter, with_byte.n_iter));
    EXPECT_EQ(with_int.finished, with_byte.finished);
  }
}

// One fitter, Fit and then Resume from where it stopped, with the
// log-likelihood of every observation.
TYPED_TEST(CompactCodes, FitAndResumeOfOneFitterAgreeToTheBit) {
  const Problem problem(kIsNanKind<TypeParam>, kIsRegressKind<TypeParam>);
  const std::size_t n_cluster = 4;
  const std::vector<double> initial =
      test::MakeInitialProb(problem.set.data, n_cluster, 1, 21);
  struct Out {
    std::vector<double> posterior, prior, probs, coeff, ln_l_per_data;
    std::vector<double> ln_l;
  };
  auto run = [&](bool is_compact) {
    const FitData data = problem.Data(is_compact, false, n_cluster);
    Out out{std::vector<double>(data.n_data * n_cluster),
            std::vector<double>(data.n_data * n_cluster),
            std::vector<double>(initial.size()),
            std::vector<double>(data.n_feature * (n_cluster - 1)),
            std::vector<double>(data.n_data),
            {}};
    TypeParam fitter(data, initial, FitControl{5, 1e-12, 1, 1},
                     FitResults{out.posterior, out.prior, out.probs, out.coeff},
                     out.ln_l_per_data);
    fitter.set_seed(2);
    fitter.Fit();
    out.ln_l.push_back(fitter.get_ln_l());
    // The state Resume continues from: the prior vector or the coefficients.
    std::vector<double> state;
    if (kIsRegressKind<TypeParam>) {
      state = out.coeff;
    } else {
      for (std::size_t c = 0; c < n_cluster; ++c) {
        state.push_back(out.prior[c * data.n_data]);
      }
    }
    const std::vector<double> probs = out.probs;
    TypeParam resumed(data, probs, FitControl{40, 1e-12, 1, 1},
                      FitResults{out.posterior, out.prior, out.probs,
                                 out.coeff},
                      out.ln_l_per_data);
    resumed.set_seed(2);
    resumed.Resume(state, fitter.get_n_iter());
    out.ln_l.push_back(resumed.get_ln_l());
    out.ln_l.push_back(static_cast<double>(resumed.get_n_iter()));
    return out;
  };
  const Out with_int = run(false);
  const Out with_byte = run(true);
  EXPECT_TRUE(SameBits(with_int.ln_l, with_byte.ln_l));
  EXPECT_TRUE(SameBits(with_int.posterior, with_byte.posterior));
  EXPECT_TRUE(SameBits(with_int.prior, with_byte.prior));
  EXPECT_TRUE(SameBits(with_int.probs, with_byte.probs));
  EXPECT_TRUE(SameBits(with_int.coeff, with_byte.coeff));
  EXPECT_TRUE(SameBits(with_int.ln_l_per_data, with_byte.ln_l_per_data));
}

TYPED_TEST(CompactCodes, RefusesBothCodeTypesAtOnce) {
  const Problem problem(kIsNanKind<TypeParam>, kIsRegressKind<TypeParam>);
  FitData data = problem.Data(true, false, 2);
  data.responses = problem.set.data.responses;
  const std::vector<double> initial =
      test::MakeInitialProb(problem.set.data, 2, 1, 1);
  std::vector<double> posterior(data.n_data * 2), prior(data.n_data * 2),
      probs(initial.size()), coeff(data.n_feature);
  EXPECT_THROW(TypeParam(data, initial, FitControl{5, 1e-8, 1, 1},
                         FitResults{posterior, prior, probs, coeff}),
               std::invalid_argument);
}

// The kernels one by one: the reference likelihood and the posterior
// weights' sums, with and without missing answers, weights and a class
// count of their own kernel (3) or the general one (7).
TEST(CompactCodeKernels, LikelihoodReadsEitherCodeTypeAlike) {
  const std::vector<std::size_t> counts = {2, 3, 255};
  std::vector<double> column_values(2 + 3 + 255);
  for (std::size_t e = 0; e < column_values.size(); ++e) {
    column_values[e] = 1.0 / static_cast<double>(e + 2);
  }
  const arma::Col<double> column(column_values);
  const std::vector<std::vector<int>> rows = {
      {1, 1, 1}, {2, 3, 255}, {0, 2, 128}, {1, 0, 0}, {0, 0, 0}};
  for (const std::vector<int>& row : rows) {
    const std::vector<std::uint8_t> bytes = Compact(row);
    const Span<const std::uint8_t> compact(bytes);
    EXPECT_EQ(Likelihood<true>(Span<const int>(row), counts, column),
              Likelihood<true>(compact, counts, column));
    // By hand: the product of the observed outcomes' entries.
    double expected = 1.0;
    std::size_t offset = 0;
    for (std::size_t j = 0; j < counts.size(); ++j) {
      if (row[j] > 0) {
        expected *= column_values[offset + static_cast<std::size_t>(row[j]) - 1];
      }
      offset += counts[j];
    }
    EXPECT_EQ(Likelihood<true>(compact, counts, column), expected);
  }
  const std::vector<std::uint8_t> top = {2, 3, 255};
  EXPECT_EQ(Likelihood<false>(Span<const std::uint8_t>(top), counts, column),
            1.0 / 3.0 * (1.0 / 6.0) * (1.0 / 261.0));
}

TEST(CompactCodeKernels, PosteriorWeightsSumAlikeFromEitherCodeType) {
  std::mt19937_64 rng(14);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::vector<std::size_t> counts = {2, 4, 3, 200};
  const NOutcomes n_outcomes(counts.data(), counts.size());
  const std::size_t n_data = 90;
  for (std::size_t n_cluster : {3u, 7u}) {
    for (bool is_check_zero : {false, true}) {
      for (bool is_weighted : {false, true}) {
        std::vector<int> codes(n_data * counts.size());
        for (std::size_t i = 0; i < n_data; ++i) {
          for (std::size_t j = 0; j < counts.size(); ++j) {
            const std::size_t lowest = is_check_zero ? 0 : 1;
            codes[i * counts.size() + j] = static_cast<int>(
                lowest + rng() % (counts[j] + 1 - lowest));
          }
        }
        const std::vector<std::uint8_t> bytes = Compact(codes);
        arma::Mat<double> posterior(n_data, n_cluster);
        for (double& w : posterior) w = unit(rng);
        std::vector<double> weights(n_data);
        for (double& w : weights) w = 0.5 + unit(rng);
        const double* w = is_weighted ? weights.data() : nullptr;
        auto sums = [&](auto code_span) {
          arma::Mat<double> probs(n_outcomes.sum(), n_cluster,
                                  arma::fill::zeros);
          std::vector<double> by_category(n_cluster * counts.size(), -1.0);
          std::vector<double> scratch((n_outcomes.sum() + 1) * n_cluster);
          if (is_check_zero) {
            AddPosteriorWeights<true>(code_span, n_outcomes, posterior, probs,
                                      by_category.data(), scratch.data(), w);
          } else {
            AddPosteriorWeights<false>(code_span, n_outcomes, posterior,
                                       probs, nullptr, scratch.data(), w);
          }
          std::vector<double> all(probs.begin(), probs.end());
          all.insert(all.end(), by_category.begin(), by_category.end());
          return all;
        };
        EXPECT_TRUE(SameBits(sums(Span<const int>(codes)),
                             sums(Span<const std::uint8_t>(bytes))))
            << n_cluster << " classes, check zero " << is_check_zero
            << ", weighted " << is_weighted;
      }
    }
  }
}

}  // namespace
}  // namespace quillon
