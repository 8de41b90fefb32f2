// Latent class regression fitter: softmax prior, gradient and Hessian of the
// log-likelihood in the coefficients, one safeguarded Newton step per EM
// iteration.
#include "em/em_algorithm_regress.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillon {

namespace {

std::size_t RegressionClusters(std::size_t n_cluster) {
  // With one class there is no coefficient and no prior column to compute;
  // refuse it here rather than let the prior update index an empty range.
  if (n_cluster < 2) {
    throw std::invalid_argument(
        "the regression model needs at least 2 classes; n_cluster is " +
        std::to_string(n_cluster));
  }
  return n_cluster;
}

}  // namespace

EmAlgorithmRegress::EmAlgorithmRegress(
    Span<const double> features, Span<const int> responses,
    Span<const double> initial_prob, std::size_t n_data, std::size_t n_feature,
    NOutcomes n_outcomes, std::size_t n_cluster, std::uint32_t max_iter,
    double tolerance, Span<double> posterior, Span<double> prior,
    Span<double> estimated_prob, Span<double> regress_coeff,
    Span<double> ln_l_per_data)
    : EmAlgorithm(features, responses, initial_prob, n_data, n_feature,
                  n_outcomes, RegressionClusters(n_cluster), max_iter,
                  tolerance, posterior, prior, estimated_prob, regress_coeff,
                  ln_l_per_data),
      // Never written: the const is cast away only because Armadillo's views
      // of foreign memory are mutable.
      features(MatrixView(Span<double>(const_cast<double*>(features.data()),
                                       features.size()),
                          n_data, n_feature)),
      n_feature(n_feature),
      regress_coeff(MatrixView(regress_coeff, n_feature, n_cluster - 1)),
      n_regress_coeff(n_feature * (n_cluster - 1)),
      gradient(static_cast<arma::uword>(n_regress_coeff), arma::fill::zeros),
      newton_step(static_cast<arma::uword>(n_regress_coeff),
                  arma::fill::zeros),
      eta_step(static_cast<arma::uword>(n_data),
               static_cast<arma::uword>(n_cluster - 1), arma::fill::zeros),
      linear_predictor(static_cast<arma::uword>(n_data),
                       static_cast<arma::uword>(n_cluster - 1),
                       arma::fill::zeros) {
  if (n_regress_coeff > 0) {
    hessian.zeros(static_cast<arma::uword>(n_regress_coeff),
                  static_cast<arma::uword>(n_regress_coeff));
  }
  init_regress_coeff();
}

EmAlgorithmRegress::~EmAlgorithmRegress() = default;

void EmAlgorithmRegress::init_regress_coeff() { regress_coeff.zeros(); }

void EmAlgorithmRegress::Reset() {
  EmAlgorithm::Reset();
  init_regress_coeff();
}

void EmAlgorithmRegress::InitPrior() {
  const arma::uword last = static_cast<arma::uword>(n_cluster - 1);
  prior.col(0).ones();
  // No shift by the row maximum: a linear predictor that overflows gives
  // inf / inf = NaN, a NaN log-likelihood and so a restart, as it should.
  // MStep takes no step that leads there (PriorPartChange).
  linear_predictor = features * regress_coeff;
  prior.cols(1, last) = arma::exp(linear_predictor);
  const arma::Col<double> row_sum = arma::sum(prior, 1);
  prior.each_col() /= row_sum;
}

void EmAlgorithmRegress::FinalPrior() {}

double EmAlgorithmRegress::GetPrior(std::size_t data_index,
                                    std::size_t cluster_index) const {
  return prior[cluster_index * n_data + data_index];
}

bool EmAlgorithmRegress::IsInvalidLikelihood(double ln_l_difference) const {
  // MStep never lets Q fall, so neither can the log-likelihood; a fall
  // beyond rounding means the arithmetic broke down (a prior that underflowed
  // to 0, say), and the attempt starts again.
  return EmAlgorithm::IsInvalidLikelihood(ln_l_difference) ||
         ln_l_difference < -1e-7;
}

void EmAlgorithmRegress::NormalWeightedSumProb(std::size_t cluster_index) {
  NormalWeightedSumProb(
      cluster_index,
      arma::accu(posterior.col(static_cast<arma::uword>(cluster_index))));
}

bool EmAlgorithmRegress::MStep() {
  EstimateProbability();
  CalcGrad();
  CalcHess();
  // Newton's step on the log-likelihood converges fastest, but when a
  // covariate predicts the classes well it overshoots, or its Hessian is
  // indefinite and it points downhill. Q's own Hessian is negative
  // semi-definite, so its Newton step points uphill whenever it exists.
  const bool is_solved = SolveNewtonStep();
  if (is_solved && TakeAscentStep()) {
    return false;
  }
  CalcPriorPartHess();
  const bool is_prior_part_solved = SolveNewtonStep();
  if (is_prior_part_solved && TakeAscentStep()) {
    return false;
  }
  // No step that raises Q: the coefficients are at Q's maximum as far as
  // the arithmetic can tell, and the outcome probabilities have moved
  // anyway. Only when neither system has a solution is the attempt broken.
  return !is_solved && !is_prior_part_solved;
}

bool EmAlgorithmRegress::SolveNewtonStep() {
  // The status form of solve() fails exactly where the throwing form would
  // raise "solve(): solution not found"; other errors still throw.
  return arma::solve(newton_step, hessian, gradient,
                     arma::solve_opts::likely_sympd);
}

bool EmAlgorithmRegress::TakeAscentStep() {
  // newton_step is in coefficient order, which is regress_coeff's storage
  // order, so as a matrix over its memory it multiplies the features.
  const arma::Mat<double> step_matrix(
      newton_step.memptr(), static_cast<arma::uword>(n_feature),
      static_cast<arma::uword>(n_cluster - 1), false, true);
  eta_step = features * step_matrix;
  // Uphill along -newton_step at the start: a step that fails in full may
  // pass when shortened. Downhill: shortening cannot help.
  const bool is_uphill = arma::dot(gradient, newton_step) < 0.0;
  double t = 1.0;
  for (int halving = 0; halving <= kMaxHalving; ++halving, t *= 0.5) {
    bool is_ascent = false;
    PriorPartChange(t, &is_ascent);
    if (is_ascent) {
      // With t = 1 exactly the full step, to the last bit.
      for (arma::uword e = 0; e < newton_step.n_elem; ++e) {
        regress_coeff[e] -= t * newton_step[e];
      }
      InitPrior();
      return true;
    }
    if (!is_uphill) {
      return false;
    }
  }
  return false;
}

double EmAlgorithmRegress::PriorPartChange(double t, bool* is_ascent) const {
  // The linear predictor of class k >= 1 moves by d(i, k) = -t *
  // eta_step(i, k - 1), class 0's stays at 0, so log prior(i, k) moves by
  // d(i, k) - log(sum_k' prior(i, k') exp(d(i, k'))). The posterior row sums
  // to 1, so observation i changes Q by
  //   sum_k posterior(i, k) d(i, k) - log1p(sum_k prior(i, k) expm1(d(i, k))),
  // terms as small as the step itself: Q's change is not the difference of
  // two sums of the size of Q, whose rounding would hide the sign of a
  // small step's change.
  const arma::uword last = static_cast<arma::uword>(n_cluster - 1);
  double change = 0.0;
  double size = 0.0;
  for (arma::uword i = 0; i < static_cast<arma::uword>(n_data); ++i) {
    double linear = 0.0;
    double shift = 0.0;
    for (arma::uword k = 1; k <= last; ++k) {
      const double d = -t * eta_step(i, k - 1);
      // When the covariates separate the classes, Q rises without end as
      // the coefficients grow; the step stops short of the predictors
      // whose exponentials InitPrior could not hold.
      if (!(linear_predictor(i, k - 1) + d <= kMaxLinearPredictor)) {
        *is_ascent = false;
        return -std::numeric_limits<double>::infinity();
      }
      linear += posterior(i, k) * d;
      shift += prior(i, k) * std::expm1(d);
    }
    const double log_shift = std::log1p(shift);
    change += linear - log_shift;
    size += std::abs(linear) + std::abs(log_shift);
  }
  // A change within a few roundings of the terms' magnitude is no fall: it
  // is what a step of about zero gives. An overflowing or impossible prior
  // (inf, NaN) is never an ascent.
  const double slack = 8.0 * std::numeric_limits<double>::epsilon() * size;
  *is_ascent = std::isfinite(change) && change >= -slack;
  return change;
}

void EmAlgorithmRegress::CalcPriorPartHess() {
  is_prior_part_hessian = true;
  CalcHess();
  is_prior_part_hessian = false;
}

void EmAlgorithmRegress::CalcGrad() {
  if (n_cluster < 2) {
    return;
  }
  for (std::size_t c = 0; c + 1 < n_cluster; ++c) {
    const arma::uword k = static_cast<arma::uword>(c + 1);
    const arma::Col<double> difference = posterior.col(k) - prior.col(k);
    for (std::size_t p = 0; p < n_feature; ++p) {
      gradient[c * n_feature + p] =
          arma::dot(difference, features.col(static_cast<arma::uword>(p)));
    }
  }
}

void EmAlgorithmRegress::CalcHess() {
  for (std::size_t c1 = 0; c1 + 1 < n_cluster; ++c1) {
    for (std::size_t c0 = c1; c0 + 1 < n_cluster; ++c0) {
      CalcHessSubBlock(c0, c1);
    }
  }
}

void EmAlgorithmRegress::CalcHessSubBlock(std::size_t cluster_index_0,
                                          std::size_t cluster_index_1) {
  const arma::Col<double> prior_post_inter =
      CalcPriorPostInter(cluster_index_0, cluster_index_1);
  // Only p0 >= p1 within a block and c0 >= c1 among blocks are summed; the
  // Hessian is symmetric both ways.
  for (std::size_t p1 = 0; p1 < n_feature; ++p1) {
    for (std::size_t p0 = p1; p0 < n_feature; ++p0) {
      const double value = CalcHessElement(p0, p1, prior_post_inter);
      AssignHessianAt(value, cluster_index_0, cluster_index_1, p0, p1);
      if (p0 != p1) {
        AssignHessianAt(value, cluster_index_0, cluster_index_1, p1, p0);
      }
      if (cluster_index_0 != cluster_index_1) {
        AssignHessianAt(value, cluster_index_1, cluster_index_0, p1, p0);
        if (p0 != p1) {
          AssignHessianAt(value, cluster_index_1, cluster_index_0, p0, p1);
        }
      }
    }
  }
}

double EmAlgorithmRegress::CalcHessElement(
    std::size_t feature_index_0, std::size_t feature_index_1,
    const arma::Col<double>& prior_post_inter) const {
  return arma::accu(features.col(static_cast<arma::uword>(feature_index_0)) %
                    features.col(static_cast<arma::uword>(feature_index_1)) %
                    prior_post_inter);
}

arma::Col<double> EmAlgorithmRegress::CalcPriorPostInter(
    std::size_t cluster_index_0, std::size_t cluster_index_1) const {
  const arma::uword a = static_cast<arma::uword>(cluster_index_0 + 1);
  const arma::uword b = static_cast<arma::uword>(cluster_index_1 + 1);
  if (is_prior_part_hessian) {
    if (a == b) {
      return -prior.col(a) % (1.0 - prior.col(a));
    }
    return prior.col(a) % prior.col(b);
  }
  if (a == b) {
    return posterior.col(a) % (1.0 - posterior.col(a)) -
           prior.col(a) % (1.0 - prior.col(a));
  }
  return prior.col(a) % prior.col(b) - posterior.col(a) % posterior.col(b);
}

void EmAlgorithmRegress::AssignHessianAt(double value,
                                         std::size_t cluster_index_0,
                                         std::size_t cluster_index_1,
                                         std::size_t feature_index_0,
                                         std::size_t feature_index_1) {
  hessian(static_cast<arma::uword>(cluster_index_0 * n_feature +
                                   feature_index_0),
          static_cast<arma::uword>(cluster_index_1 * n_feature +
                                   feature_index_1)) = value;
}

}  // namespace quillon
