// The bootstrap test that keeps the observed design: each sample keeps every
// observation's missing answers and draws its class from its own prior, and
// the statistics do not depend on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "blrt/blrt.h"
#include "blrt/design_blrt.h"
#include "blrt/random.h"
#include "blrt_test_models.h"
#include "model/fit_inputs.h"
#include "reference_draw.h"

namespace quillon {
namespace {

const std::vector<std::size_t>& kCounts = test::kBlrtCounts;
const NOutcomes kOutcomes(kCounts.data(), kCounts.size());
const std::size_t kCategory = 3;

// An observed design: answers 1 everywhere except a scattered pattern of
// missing ones (0 and -1, both below 1), a whole row missing in row 4.
std::vector<int> ObservedWithMissing(std::size_t n_data) {
  std::vector<int> observed(n_data * kCategory, 1);
  for (std::size_t i = 0; i < n_data; ++i) {
    for (std::size_t j = 0; j < kCategory; ++j) {
      if ((i * 7 + j * 3) % 5 == 0) {
        observed[i * kCategory + j] = (i % 2 == 0) ? 0 : -1;
      }
    }
  }
  for (std::size_t j = 0; j < kCategory; ++j) observed[4 * kCategory + j] = 0;
  return observed;
}

// Intercept and one covariate, column-major.
std::vector<double> Features(std::size_t n_data) {
  std::vector<double> features(2 * n_data, 1.0);
  for (std::size_t i = 0; i < n_data; ++i) {
    features[n_data + i] = std::sin(0.7 * static_cast<double>(i));
  }
  return features;
}

// Two-class priors from the logit 0.3 + 1.5 x (n_data x 2, column-major).
std::vector<double> LogitPriors(const std::vector<double>& features,
                                std::size_t n_data) {
  std::vector<double> prior(2 * n_data);
  for (std::size_t i = 0; i < n_data; ++i) {
    const double odds = std::exp(0.3 + 1.5 * features[n_data + i]);
    prior[i] = 1.0 / (1.0 + odds);
    prior[n_data + i] = odds / (1.0 + odds);
  }
  return prior;
}

// The same prior for everyone.
std::vector<double> SharedPriors(const std::vector<double>& share,
                                 std::size_t n_data) {
  std::vector<double> prior;
  for (double value : share) prior.insert(prior.end(), n_data, value);
  return prior;
}

TEST(DesignSampler, FollowsTheDrawRuleAndKeepsEveryMissingAnswer) {
  const std::size_t n_data = 40;
  const std::vector<int> observed = ObservedWithMissing(n_data);
  const std::vector<double> prior = LogitPriors(Features(n_data), n_data);
  const DesignSampler sampler(prior, test::kBlrtProbNull, n_data, 2,
                              kOutcomes, observed);
  EXPECT_TRUE(sampler.has_missing());
  std::mt19937_64 rng(11), reference_rng(11);
  std::vector<int> sample(n_data * kCategory, -7);
  sampler.Draw(rng, sample);

  // By the rule: observation i's class from its own prior row, then each
  // answer given from the class's probabilities; a missing one is 0 and
  // takes no generator output.
  const std::size_t sum = kOutcomes.sum();
  for (std::size_t i = 0; i < n_data; ++i) {
    const int k = test::ReferenceDraw({prior[i], prior[n_data + i]},
                                      reference_rng);
    std::size_t offset = k * sum;
    for (std::size_t j = 0; j < kCategory; ++j) {
      const std::size_t at = i * kCategory + j;
      if (observed[at] < 1) {
        EXPECT_EQ(sample[at], 0) << "observation " << i << ", category " << j;
      } else {
        const std::vector<double> weights(
            test::kBlrtProbNull.begin() + offset,
            test::kBlrtProbNull.begin() + offset + kCounts[j]);
        EXPECT_EQ(sample[at], test::ReferenceDraw(weights, reference_rng) + 1)
            << "observation " << i << ", category " << j;
      }
      offset += kCounts[j];
    }
  }
  // Both generators have taken the same number of outputs.
  EXPECT_EQ(rng(), reference_rng());
}

TEST(DesignSampler, EachObservationDrawsItsClassFromItsOwnPrior) {
  // Certain priors, alternating between the classes, and classes that
  // always give outcome 1 (class 1) or the last outcome (class 2): every
  // answer shows the observation's own class.
  const std::size_t n_data = 6;
  std::vector<double> prior(2 * n_data, 0.0);
  for (std::size_t i = 0; i < n_data; ++i) prior[(i % 2) * n_data + i] = 1.0;
  const std::vector<double> probs = {1, 0, 1, 0, 0, 1, 0,
                                     0, 1, 0, 0, 1, 0, 1};
  const std::vector<int> observed(n_data * kCategory, 1);
  const DesignSampler sampler(prior, probs, n_data, 2, kOutcomes, observed);
  EXPECT_FALSE(sampler.has_missing());
  std::mt19937_64 rng(3);
  std::vector<int> sample(n_data * kCategory, -7);
  sampler.Draw(rng, sample);
  for (std::size_t i = 0; i < n_data; ++i) {
    for (std::size_t j = 0; j < kCategory; ++j) {
      const int expected = i % 2 == 0 ? 1 : static_cast<int>(kCounts[j]);
      EXPECT_EQ(sample[i * kCategory + j], expected) << i << ", " << j;
    }
  }
}

// The statistics of one design on n_thread threads, seeded alike.
struct DesignCase {
  const char* name;
  bool has_missing;
  bool has_covariates;
};

std::vector<double> RunDesignBlrt(const DesignCase& design,
                                  std::size_t n_data, std::size_t n_bootstrap,
                                  std::size_t n_thread,
                                  std::vector<int>* first_sample = nullptr) {
  const std::vector<int> observed =
      design.has_missing ? ObservedWithMissing(n_data)
                         : std::vector<int>(n_data * kCategory, 1);
  const std::vector<double> features = Features(n_data);
  const std::vector<double> prior =
      design.has_covariates ? LogitPriors(features, n_data)
                            : SharedPriors(test::kBlrtPriorNull, n_data);
  const FitData data =
      FitData::Categorical(observed, kOutcomes, n_data, 2)
          .with_features(design.has_covariates ? Span<const double>(features)
                                               : Span<const double>(),
                         design.has_covariates ? 2 : 1);
  std::vector<double> ratio(n_bootstrap, -1.0);
  DesignBlrt blrt(data, BlrtModel{prior, test::kBlrtProbNull},
                  BlrtModel{Span<const double>(), test::kBlrtProbAlt},
                  n_bootstrap, FitControl{300, 1e-8, 3, n_thread}, ratio);
  std::seed_seq seed_seq{5, 6};
  blrt.SetSeed(seed_seq);
  if (first_sample != nullptr) {
    // The sample of index 0 as the run draws it: its generator after the
    // starting probabilities of two further repetitions of each model.
    std::vector<std::uint32_t> seeds(n_bootstrap);
    std::seed_seq again{5, 6};
    again.generate(seeds.begin(), seeds.end());
    std::mt19937_64 rng(seeds[0]);
    first_sample->assign(n_data * kCategory, -7);
    blrt.Bootstrap(rng, *first_sample);
  }
  blrt.Run();
  return ratio;
}

const DesignCase kDesigns[] = {
    {"missing answers", true, false},
    {"covariates", false, true},
    {"covariates and missing answers", true, true},
};

TEST(DesignBlrt, ResultsDoNotDependOnTheThreadCount) {
  for (const DesignCase& design : kDesigns) {
    const std::vector<double> one = RunDesignBlrt(design, 150, 6, 1);
    for (double value : one) {
      EXPECT_TRUE(std::isfinite(value)) << design.name;
    }
    EXPECT_EQ(RunDesignBlrt(design, 150, 6, 2), one) << design.name;
    EXPECT_EQ(RunDesignBlrt(design, 150, 6, 4), one) << design.name;
  }
}

TEST(DesignBlrt, SamplesKeepEveryMissingAnswer) {
  const std::size_t n_data = 50;
  const std::vector<int> observed = ObservedWithMissing(n_data);
  for (const DesignCase& design : kDesigns) {
    if (!design.has_missing) continue;
    std::vector<int> sample;
    RunDesignBlrt(design, n_data, 2, 1, &sample);
    for (std::size_t at = 0; at < observed.size(); ++at) {
      if (observed[at] < 1) {
        EXPECT_EQ(sample[at], 0) << design.name << ", value " << at;
      } else {
        EXPECT_GE(sample[at], 1) << design.name << ", value " << at;
        EXPECT_LE(sample[at], static_cast<int>(kCounts[at % kCategory]))
            << design.name << ", value " << at;
      }
    }
  }
}

TEST(DesignBlrt, CompleteAnswersAndOnePriorGiveBlrtsStatistics) {
  // The same draws in the same generator order and the same fitter kind:
  // with nothing missing, no covariates and everyone's prior the class
  // shares, both drivers compute the same statistics.
  const std::size_t n_data = 120, n_bootstrap = 5;
  const DesignCase plain{"plain", false, false};
  std::vector<double> expected(n_bootstrap, -1.0);
  Blrt blrt(BlrtModel{test::kBlrtPriorNull, test::kBlrtProbNull},
            BlrtModel{test::kBlrtPriorAlt, test::kBlrtProbAlt}, n_data,
            kOutcomes, n_bootstrap, FitControl{300, 1e-8, 3, 1}, expected);
  std::seed_seq seed_seq{5, 6};
  blrt.SetSeed(seed_seq);
  blrt.Run();
  EXPECT_EQ(RunDesignBlrt(plain, n_data, n_bootstrap, 2), expected);
}

TEST(DesignBlrt, AFailureOnAnyThreadReachesTheCaller) {
  // The regression fitter refuses a model of one class, so every refit of
  // the null model fails on whichever thread runs it.
  const std::size_t n_data = 30;
  const std::vector<int> observed(n_data * kCategory, 1);
  const std::vector<double> features = Features(n_data);
  const std::vector<double> prior(n_data, 1.0);
  const std::vector<double> probs_one(test::kBlrtProbNull.begin(),
                                      test::kBlrtProbNull.begin() + 7);
  const FitData data = FitData::Categorical(observed, kOutcomes, n_data, 1)
                           .with_features(features, 2);
  for (std::size_t n_thread : {1, 2}) {
    std::vector<double> ratio(4, -1.0);
    DesignBlrt blrt(data, BlrtModel{prior, probs_one},
                    BlrtModel{Span<const double>(), test::kBlrtProbAlt}, 4,
                    FitControl{50, 1e-8, 2, n_thread}, ratio);
    EXPECT_ANY_THROW(blrt.Run()) << n_thread << " threads";
  }
}

}  // namespace
}  // namespace quillon
