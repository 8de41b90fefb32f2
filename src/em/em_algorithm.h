// One EM fit of a latent class model from one set of starting outcome
// probabilities, with restarts from random probabilities when an attempt
// fails. Base of the missing-response and the regression fitters.
#ifndef QUILLON_EM_EM_ALGORITHM_H_
#define QUILLON_EM_EM_ALGORITHM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "arma.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// An Armadillo matrix over the caller's memory, never copied or reallocated.
// Armadillo counts elements in 32 bits here and does not check the size of
// a matrix over foreign memory, so a size it cannot index is refused rather
// than wrapped around.
arma::Mat<double> MatrixView(Span<double> memory, std::size_t n_rows,
                             std::size_t n_cols);
arma::Col<double> ColumnView(double* memory, std::size_t n_rows);

// Adds the posterior weights of every class to its column of
// estimated_prob: posterior(i, c) goes to the row of every outcome that
// observation i gave. With is_check_zero, responses below 1 are missing and
// add nothing; the weights of class c's observed responses of category j are
// then also summed into posterior_sum[j * n_cluster + c] (n_cluster x
// n_category entries, cleared first), the category's own normaliser. Every
// entry gets its terms in the order of the observations. `scratch` holds
// (sum + 1) x n_cluster values. Both flavours are instantiated in the .cpp.
template <bool is_check_zero>
void AddPosteriorWeights(Span<const int> responses,
                         Span<const std::size_t> n_outcomes,
                         const arma::Mat<double>& posterior,
                         arma::Mat<double>& estimated_prob,
                         double* posterior_sum, double* scratch);

// The fitter. A subclass may override these steps, each of which must leave
// behind what is said here:
// - Reset: new starting probabilities in estimated_prob, has_restarted set,
//   and whatever else the model must start again from;
// - InitPrior: the prior of the first E-step of an attempt;
// - FinalPrior: prior in its n_data x n_cluster matrix form;
// - GetPrior: the prior of one observation and class, as InitPrior and
//   MStep left it;
// - Likelihood: P(responses of one observation | class) (the E-step computes
//   the same products for all classes at once, as is_check_zero and
//   is_prior_per_data select);
// - IsInvalidLikelihood: true when the attempt must restart;
// - MStep: new prior and estimated_prob; true when the step failed and the
//   attempt must restart;
// - WeightedSumProb / NormalWeightedSumProb: the posterior-weighted counts
//   of every class in estimated_prob, then the normalisation of column c.
// Every output lives in the caller's memory; a fitter is used for one Fit.
class EmAlgorithm {
 public:
  // Attempts that may follow a failed one in a single Fit. Data on which
  // every attempt fails (likelihoods that underflow in every class, say)
  // would otherwise never finish; past this many restarts the fit gives up
  // with a NaN log-likelihood.
  static constexpr std::uint32_t kMaxRestart = 1000;

  EmAlgorithm(Span<const double> features, Span<const int> responses,
              Span<const double> initial_prob, std::size_t n_data,
              std::size_t n_feature, NOutcomes n_outcomes,
              std::size_t n_cluster, std::uint32_t max_iter, double tolerance,
              Span<double> posterior, Span<double> prior,
              Span<double> estimated_prob, Span<double> regress_coeff,
              Span<double> ln_l_per_data = Span<double>());
  EmAlgorithm(Span<const int> responses, Span<const double> initial_prob,
              std::size_t n_data, NOutcomes n_outcomes, std::size_t n_cluster,
              std::uint32_t max_iter, double tolerance, Span<double> posterior,
              Span<double> prior, Span<double> estimated_prob);
  virtual ~EmAlgorithm();

  EmAlgorithm(const EmAlgorithm&) = delete;
  EmAlgorithm& operator=(const EmAlgorithm&) = delete;

  void Fit();
  // For the kinds whose prior is one vector: the outputs a fit leaves when
  // it ends on initial_prob and `prior_vector` (n_cluster values), without
  // iterating: one E-step (posterior, ln_l) and the prior's matrix form.
  // initial_prob may be estimated_prob's own memory.
  void Evaluate(Span<const double> prior_vector);

  void set_best_initial_prob(Span<double> best_initial_prob);
  double get_ln_l() const { return ln_l; }
  std::uint32_t get_n_iter() const { return n_iter; }
  bool get_has_restarted() const { return has_restarted; }
  void set_seed(std::uint32_t seed);
  void set_rng(std::unique_ptr<std::mt19937_64> rng);
  std::unique_ptr<std::mt19937_64> move_rng();
  // A signal looked at once per iteration: when raised, Fit throws
  // Interrupted and leaves its outputs half-written. None by default.
  void set_stop_flag(const std::atomic<bool>* stop_flag) {
    this->stop_flag = stop_flag;
  }

 protected:
  virtual void Reset();
  virtual void InitPrior();
  virtual void FinalPrior();
  virtual double GetPrior(std::size_t data_index,
                          std::size_t cluster_index) const;
  virtual double Likelihood(Span<const int> responses_i,
                            const arma::Col<double>& prob_column) const;
  virtual bool IsInvalidLikelihood(double ln_l_difference) const;
  virtual bool MStep();
  virtual void WeightedSumProb();
  virtual void NormalWeightedSumProb(std::size_t cluster_index);

  // Which of the kernels the E-step runs: the missing-response fitters skip
  // responses below 1 (their Likelihood), the regression fitter reads a
  // prior per observation (its GetPrior). The E-step computes exactly what
  // GetPrior(i, c) * Likelihood(...) gives, without a call per entry.
  virtual bool is_check_zero() const { return false; }
  virtual bool is_prior_per_data() const { return false; }

  void EStep();
  template <bool kCheckZero, bool kPriorPerData>
  void EStepKernel();
  template <bool kCheckZero, bool kPriorPerData, std::size_t kCluster>
  void EStepRows(const double* probs);
  void EstimateProbability();
  void NormalWeightedSumProb(std::size_t cluster_index, double normaliser);

  Span<const int> responses;
  Span<const double> initial_prob;
  std::size_t n_data;
  NOutcomes n_outcomes;
  std::size_t n_cluster;
  std::uint32_t max_iter;
  double tolerance;
  arma::Mat<double> posterior;
  // Without covariates the prior vector lives in the first n_cluster
  // entries until FinalPrior spreads it over the matrix.
  arma::Mat<double> prior;
  arma::Mat<double> estimated_prob;
  Span<double> best_initial_prob;
  double ln_l;
  // Owned, or over the last constructor argument's memory when one is given
  // (n_data values, which a driver reuses for every repetition it runs).
  arma::Col<double> ln_l_per_data;
  std::uint32_t n_iter;
  bool has_restarted;
  std::unique_ptr<std::mt19937_64> rng;
  const std::atomic<bool>* stop_flag = nullptr;
  // Scratch of the E- and M-steps, allocated once: (sum + 1) x n_cluster
  // values, for the probabilities or the weighted counts with the classes of
  // one outcome side by side, and one observation's class values.
  std::vector<double> scratch;
};

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_H_
