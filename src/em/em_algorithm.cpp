// The EM fitter core: the iteration, the convergence test and the restart
// rule that every fitter kind shares.
#include "em/em_algorithm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "em/worker_threads.h"
#include "model/likelihood.h"
#include "model/random_prob.h"

namespace quillon {

namespace {

// Armadillo's element count, which the library keeps at 32 bits.
constexpr std::size_t kMaxElements = std::numeric_limits<arma::uword>::max();

std::unique_ptr<std::mt19937_64> ClockSeededRng() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::make_unique<std::mt19937_64>(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

}  // namespace

arma::Mat<double> MatrixView(Span<double> memory, std::size_t n_rows,
                             std::size_t n_cols) {
  if (n_rows > kMaxElements || n_cols > kMaxElements ||
      (n_cols != 0 && n_rows > kMaxElements / n_cols)) {
    throw std::length_error(
        "a matrix of " + std::to_string(n_rows) + " x " +
        std::to_string(n_cols) + " elements is more than Armadillo's " +
        std::to_string(kMaxElements) + " elements");
  }
  return arma::Mat<double>(memory.data(), static_cast<arma::uword>(n_rows),
                           static_cast<arma::uword>(n_cols), false, true);
}

arma::Col<double> ColumnView(double* memory, std::size_t n_rows) {
  return arma::Col<double>(memory, static_cast<arma::uword>(n_rows), false,
                           true);
}

template <bool is_check_zero>
void AddPosteriorWeights(Span<const int> responses,
                         Span<const std::size_t> n_outcomes,
                         const arma::Mat<double>& posterior,
                         arma::Mat<double>& estimated_prob,
                         double* posterior_sum) {
  const std::size_t n_category = n_outcomes.size();
  const std::size_t n_data = posterior.n_rows;
  const std::size_t n_cluster = posterior.n_cols;
  if constexpr (is_check_zero) {
    std::fill(posterior_sum, posterior_sum + n_category * n_cluster, 0.0);
  }
  // Every class reads a block of observations while its responses are still
  // in the first-level cache, so the responses come from memory once per
  // M-step rather than once per class. Each sum still receives its terms in
  // the order of the observations, as a class-by-class pass would add them.
  const std::size_t block_size = std::max<std::size_t>(
      1, kWeightBlockBytes / (sizeof(int) * std::max<std::size_t>(1, n_category)));
  for (std::size_t first = 0; first < n_data; first += block_size) {
    const std::size_t last = std::min(n_data, first + block_size);
    for (std::size_t c = 0; c < n_cluster; ++c) {
      const arma::uword column_index = static_cast<arma::uword>(c);
      double* const column = estimated_prob.colptr(column_index);
      const double* const weights = posterior.colptr(column_index);
      double* const sums = is_check_zero ? posterior_sum + c * n_category
                                         : nullptr;
      const int* response = responses.data() + first * n_category;
      for (std::size_t i = first; i < last; ++i) {
        const double weight = weights[i];
        double* block = column;
        for (std::size_t j = 0; j < n_category; ++j) {
          if constexpr (is_check_zero) {
            if (response[j] > 0) {
              block[response[j] - 1] += weight;
              sums[j] += weight;
            }
          } else {
            block[response[j] - 1] += weight;
          }
          block += n_outcomes[j];
        }
        response += n_category;
      }
    }
  }
}

template void AddPosteriorWeights<false>(Span<const int>,
                                         Span<const std::size_t>,
                                         const arma::Mat<double>&,
                                         arma::Mat<double>&, double*);
template void AddPosteriorWeights<true>(Span<const int>,
                                        Span<const std::size_t>,
                                        const arma::Mat<double>&,
                                        arma::Mat<double>&, double*);

EmAlgorithm::EmAlgorithm(Span<const double>, Span<const int> responses,
                         Span<const double> initial_prob, std::size_t n_data,
                         std::size_t, NOutcomes n_outcomes,
                         std::size_t n_cluster, std::uint32_t max_iter,
                         double tolerance, Span<double> posterior,
                         Span<double> prior, Span<double> estimated_prob,
                         Span<double>)
    : responses(responses),
      initial_prob(initial_prob),
      n_data(n_data),
      n_outcomes(n_outcomes),
      n_cluster(n_cluster),
      max_iter(max_iter),
      tolerance(tolerance),
      posterior(MatrixView(posterior, n_data, n_cluster)),
      prior(MatrixView(prior, n_data, n_cluster)),
      estimated_prob(MatrixView(estimated_prob, n_outcomes.sum(), n_cluster)),
      ln_l(-std::numeric_limits<double>::infinity()),
      ln_l_per_data(static_cast<arma::uword>(n_data), arma::fill::zeros),
      n_iter(0),
      has_restarted(false),
      rng(ClockSeededRng()) {
  // Without covariates the prior vector is kept in the first n_cluster
  // entries of the prior matrix, which has none without observations.
  if (n_data == 0) {
    throw std::invalid_argument("a fit needs at least one observation");
  }
}

EmAlgorithm::EmAlgorithm(Span<const int> responses,
                         Span<const double> initial_prob, std::size_t n_data,
                         NOutcomes n_outcomes, std::size_t n_cluster,
                         std::uint32_t max_iter, double tolerance,
                         Span<double> posterior, Span<double> prior,
                         Span<double> estimated_prob)
    : EmAlgorithm(Span<const double>(), responses, initial_prob, n_data, 1,
                  n_outcomes, n_cluster, max_iter, tolerance, posterior, prior,
                  estimated_prob, Span<double>()) {}

EmAlgorithm::~EmAlgorithm() = default;

void EmAlgorithm::Fit() {
  std::copy(initial_prob.begin(), initial_prob.begin() + estimated_prob.n_elem,
            estimated_prob.begin());
  for (std::uint32_t n_restart = 0;; ++n_restart) {
    if (!best_initial_prob.empty()) {
      std::copy(estimated_prob.begin(), estimated_prob.end(),
                best_initial_prob.begin());
    }
    InitPrior();
    n_iter = 0;
    double previous_ln_l = -std::numeric_limits<double>::infinity();
    while (true) {
      if (stop_flag != nullptr &&
          stop_flag->load(std::memory_order_relaxed)) {
        throw Interrupted();
      }
      EStep();
      ln_l = arma::accu(ln_l_per_data);
      const double ln_l_difference = ln_l - previous_ln_l;
      if (IsInvalidLikelihood(ln_l_difference)) {
        break;
      }
      // Strict: an increase of exactly `tolerance` goes on. A decrease ends
      // the fit too. A NaN difference (-inf after -inf: some observation is
      // impossible under every class) fails the test and iterates, so that
      // the NaN it leads to restarts the attempt.
      if (tolerance > ln_l_difference || n_iter == max_iter) {
        FinalPrior();
        return;
      }
      previous_ln_l = ln_l;
      if (MStep()) {
        break;
      }
      ++n_iter;
    }
    if (n_restart == kMaxRestart) {
      ln_l = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    Reset();
  }
}

void EmAlgorithm::EStep() {
  if (is_check_zero()) {
    if (is_prior_per_data()) {
      EStepKernel<true, true>();
    } else {
      EStepKernel<true, false>();
    }
  } else if (is_prior_per_data()) {
    EStepKernel<false, true>();
  } else {
    EStepKernel<false, false>();
  }
}

template <bool kCheckZero, bool kPriorPerData>
void EmAlgorithm::EStepKernel() {
  // Observation by observation, all classes of one observation together:
  // its responses are read once per E-step rather than once per class, and
  // the class products are independent chains that the processor overlaps.
  // The arithmetic of each entry is that of GetPrior(i, c) * Likelihood(...)
  // followed by the row sum over the classes in order, the division and the
  // logarithm, so the results do not depend on the loop order.
  // Plain probabilities, no rescaling: an observation impossible under every
  // class gets a posterior row of 0 / 0 and a log-likelihood of -inf, which
  // the restart rule deals with.
  const std::size_t n_category = n_outcomes.size();
  const std::size_t n_prob = estimated_prob.n_rows;
  const double* const probs = estimated_prob.memptr();
  const double* const prior_memory = prior.memptr();
  const std::size_t prior_stride = kPriorPerData ? n_data : 1;
  double* const posterior_memory = posterior.memptr();
  double* const ln_l_memory = ln_l_per_data.memptr();
  for (std::size_t i = 0; i < n_data; ++i) {
    const Span<const int> responses_i =
        responses.subspan(i * n_category, n_category);
    const double* prior_i = prior_memory + (kPriorPerData ? i : 0);
    double* entry = posterior_memory + i;
    double row_sum = 0.0;
    for (std::size_t c = 0; c < n_cluster; ++c) {
      const double likelihood = quillon::Likelihood<kCheckZero>(
          responses_i, n_outcomes, probs + c * n_prob);
      const double value = prior_i[c * prior_stride] * likelihood;
      entry[c * n_data] = value;
      // The first class's value itself, as a column copy would start.
      row_sum = c == 0 ? value : row_sum + value;
    }
    for (std::size_t c = 0; c < n_cluster; ++c) {
      entry[c * n_data] /= row_sum;
    }
    ln_l_memory[i] = std::log(row_sum);
  }
}

bool EmAlgorithm::MStep() {
  arma::Row<double> prior_vector(prior.memptr(),
                                 static_cast<arma::uword>(n_cluster), false,
                                 true);
  prior_vector = arma::mean(posterior, 0);
  EstimateProbability();
  return false;
}

void EmAlgorithm::EstimateProbability() {
  estimated_prob.zeros();
  WeightedSumProb();
  for (std::size_t c = 0; c < n_cluster; ++c) {
    NormalWeightedSumProb(c);
  }
}

void EmAlgorithm::WeightedSumProb() {
  AddPosteriorWeights<false>(responses, n_outcomes, posterior, estimated_prob,
                             nullptr);
}

void EmAlgorithm::NormalWeightedSumProb(std::size_t cluster_index) {
  NormalWeightedSumProb(cluster_index,
                        static_cast<double>(n_data) * prior[cluster_index]);
}

void EmAlgorithm::NormalWeightedSumProb(std::size_t cluster_index,
                                        double normaliser) {
  estimated_prob.col(static_cast<arma::uword>(cluster_index)) /= normaliser;
}

void EmAlgorithm::Reset() {
  has_restarted = true;
  RandomProb(n_outcomes, n_cluster, *rng, estimated_prob);
}

void EmAlgorithm::InitPrior() {
  std::fill(prior.begin(), prior.begin() + n_cluster,
            1.0 / static_cast<double>(n_cluster));
}

void EmAlgorithm::FinalPrior() {
  // Column c starts at c * n_data >= c, so filling the columns from the last
  // one down never overwrites an entry of the vector that is still to be read.
  for (std::size_t c = n_cluster; c-- > 0;) {
    const double value = prior[c];
    prior.col(static_cast<arma::uword>(c)).fill(value);
  }
}

double EmAlgorithm::GetPrior(std::size_t, std::size_t cluster_index) const {
  return prior[cluster_index];
}

double EmAlgorithm::Likelihood(Span<const int> responses_i,
                               const arma::Col<double>& prob_column) const {
  return quillon::Likelihood<false>(responses_i, n_outcomes, prob_column);
}

bool EmAlgorithm::IsInvalidLikelihood(double) const {
  return std::isnan(ln_l);
}

void EmAlgorithm::set_best_initial_prob(Span<double> best_initial_prob) {
  this->best_initial_prob = best_initial_prob;
}

void EmAlgorithm::set_seed(std::uint32_t seed) {
  rng = std::make_unique<std::mt19937_64>(seed);
}

void EmAlgorithm::set_rng(std::unique_ptr<std::mt19937_64> rng) {
  this->rng = std::move(rng);
}

std::unique_ptr<std::mt19937_64> EmAlgorithm::move_rng() {
  return std::move(rng);
}

}  // namespace quillon
