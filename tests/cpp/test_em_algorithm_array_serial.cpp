// The serial multi-start driver: one generator handed from fitter to fitter.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "em/em_algorithm.h"
#include "em/em_algorithm_array_serial.h"
#include "em_test_data.h"
#include "model/random_prob.h"

namespace quillon {
namespace {

constexpr std::size_t kCluster = 2;

// A fitter whose M-step fails with an exception.
class ThrowingFitter : public EmAlgorithm {
 public:
  using EmAlgorithm::EmAlgorithm;

 protected:
  bool MStep() override { throw std::runtime_error("M-step failed"); }
};

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = test::MakeLcaData(30, 4, 11);
    block = data.n_outcomes().sum() * kCluster;
    initial_prob = test::MakeInitialProb(data, kCluster, n_rep, 5);
    posterior.assign(data.n_data * kCluster, 0.0);
    prior.assign(data.n_data * kCluster, 0.0);
    probs.assign(block, 0.0);
    best_initial.assign(block, 0.0);
  }

  // Outcome 1 of category 0 impossible in every class of every repetition:
  // each first attempt fails and restarts once from random probabilities,
  // which are positive and so succeed.
  void MakeEveryStartImpossible() {
    data.responses[0] = 1;
    for (std::size_t r = 0; r < n_rep; ++r) {
      for (std::size_t c = 0; c < kCluster; ++c) {
        double* column = initial_prob.data() + r * block + c * (block / kCluster);
        column[0] = 0.0;
        column[1] = 0.5;
        column[2] = 0.5;
      }
    }
  }

  std::unique_ptr<EmAlgorithmArraySerial> MakeDriver() {
    auto driver = std::make_unique<EmAlgorithmArraySerial>(
        data.responses, initial_prob, data.n_data, data.n_outcomes(),
        kCluster, n_rep, 100, 1e-10, posterior, prior, probs);
    driver->set_best_initial_prob(best_initial);
    return driver;
  }

  test::LcaData data;
  std::size_t n_rep = 3;
  std::size_t block = 0;
  std::vector<double> initial_prob, posterior, prior, probs, best_initial;
};

TEST_F(SerialTest, HoldsNoGeneratorAfterConstruction) {
  EXPECT_EQ(MakeDriver()->MoveRng(), nullptr);
}

TEST_F(SerialTest, SecondSetSeedReplacesTheFirstGenerator) {
  auto driver = MakeDriver();
  driver->SetSeed(1u);
  driver->SetSeed(2u);
  EXPECT_EQ(*driver->MoveRng(), std::mt19937_64(2));
  EXPECT_EQ(driver->MoveRng(), nullptr);
}

TEST_F(SerialTest, SeedSequenceGivesOneValueAndItsGenerator) {
  std::seed_seq seq{1, 2, 3};
  std::seed_seq same{1, 2, 3};
  std::uint32_t value = 0;
  same.generate(&value, &value + 1);
  auto driver = MakeDriver();
  driver->SetSeed(seq);
  EXPECT_EQ(*driver->MoveRng(), std::mt19937_64(value));
}

TEST_F(SerialTest, GeneratorPassesThroughEveryRepetitionInOrder) {
  MakeEveryStartImpossible();
  auto driver = MakeDriver();
  driver->SetRng(std::make_unique<std::mt19937_64>(7));
  driver->Fit<EmAlgorithm>();
  ASSERT_TRUE(driver->get_has_restarted());
  ASSERT_TRUE(std::isfinite(driver->get_optimal_ln_l()));

  // Repetition r restarted once and drew its probabilities right after those
  // of repetition r - 1, from the one stream.
  std::mt19937_64 reference(7);
  std::vector<arma::Mat<double>> drawn;
  for (std::size_t r = 0; r < n_rep; ++r) {
    drawn.emplace_back(block / kCluster, kCluster);
    RandomProb(data.n_outcomes(), kCluster, reference, drawn.back());
  }
  const arma::Mat<double>& kept = drawn[driver->get_best_rep_index()];
  for (std::size_t e = 0; e < block; ++e) {
    EXPECT_EQ(best_initial[e], kept[e]) << e;
  }
  const std::unique_ptr<std::mt19937_64> back = driver->MoveRng();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, reference);
}

TEST_F(SerialTest, SameSeedSameResultAndGeneratorState) {
  MakeEveryStartImpossible();
  auto first = MakeDriver();
  first->SetSeed(99u);
  first->Fit<EmAlgorithm>();
  const std::vector<double> first_probs = probs;
  auto second = MakeDriver();
  second->SetSeed(99u);
  second->Fit<EmAlgorithm>();
  EXPECT_EQ(first->get_optimal_ln_l(), second->get_optimal_ln_l());
  EXPECT_EQ(first->get_best_rep_index(), second->get_best_rep_index());
  EXPECT_EQ(first_probs, probs);
  EXPECT_EQ(*first->MoveRng(), *second->MoveRng());
}

TEST_F(SerialTest, WithoutGeneratorTheFirstFittersOwnIsPassedOn) {
  n_rep = 1;
  auto driver = MakeDriver();
  driver->Fit<EmAlgorithm>();
  EXPECT_NE(driver->MoveRng(), nullptr);
}

TEST_F(SerialTest, FailedFitTakesTheGeneratorWithIt) {
  auto driver = MakeDriver();
  driver->SetSeed(3u);
  EXPECT_THROW(driver->Fit<ThrowingFitter>(), std::runtime_error);
  EXPECT_EQ(driver->MoveRng(), nullptr);
}

TEST_F(SerialTest, ZeroRepetitionsAreRefused) {
  n_rep = 0;
  auto driver = MakeDriver();
  EXPECT_THROW(driver->Fit<EmAlgorithm>(), std::length_error);
}

}  // namespace
}  // namespace quillon
