// Latent class regression fitter: softmax prior, gradient and Hessian of the
// log-likelihood in the coefficients, one Newton step per EM iteration.
#include "em/em_algorithm_regress.h"

#include <stdexcept>
#include <string>

namespace quillon {

namespace {

const FitData& RegressionData(const FitData& data) {
  // With one class there is no coefficient and no prior column to compute;
  // refuse it here rather than let the prior update index an empty range.
  if (data.n_cluster < 2) {
    throw std::invalid_argument(
        "the regression model needs at least 2 classes; n_cluster is " +
        std::to_string(data.n_cluster));
  }
  return data;
}

}  // namespace

EmAlgorithmRegress::EmAlgorithmRegress(const FitData& data,
                                       Span<const double> initial_prob,
                                       const FitControl& control,
                                       FitResults outputs,
                                       Span<double> ln_l_per_data)
    : EmAlgorithm(RegressionData(data), initial_prob, control, outputs,
                  ln_l_per_data),
      // Never written.
      features(ConstMatrixView(data.features, n_data, data.n_feature)),
      n_feature(data.n_feature),
      regress_coeff(
          MatrixView(outputs.regress_coeff, n_feature, n_cluster - 1)),
      n_regress_coeff(n_feature * (n_cluster - 1)),
      gradient(static_cast<arma::uword>(n_regress_coeff), arma::fill::zeros) {
  if (n_regress_coeff > 0) {
    hessian.zeros(static_cast<arma::uword>(n_regress_coeff),
                  static_cast<arma::uword>(n_regress_coeff));
  }
  init_regress_coeff();
}

EmAlgorithmRegress::EmAlgorithmRegress(
    Span<const double> features, Span<const int> responses,
    Span<const double> initial_prob, std::size_t n_data, std::size_t n_feature,
    NOutcomes n_outcomes, std::size_t n_cluster, std::uint32_t max_iter,
    double tolerance, Span<double> posterior, Span<double> prior,
    Span<double> estimated_prob, Span<double> regress_coeff,
    Span<double> ln_l_per_data)
    : EmAlgorithmRegress(
          FitData{features, responses, n_outcomes, n_data, n_feature,
                  n_cluster, Span<const double>()},
          initial_prob, FitControl{max_iter, tolerance, 1, 1},
          FitResults{posterior, prior, estimated_prob, regress_coeff},
          ln_l_per_data) {}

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
  prior.cols(1, last) = arma::exp(features * regress_coeff);
  const arma::Col<double> row_sum = arma::sum(prior, 1);
  prior.each_col() /= row_sum;
}

void EmAlgorithmRegress::FinalPrior() {}

void EmAlgorithmRegress::RunEStep() { EStepKernel<Answers, Prior>(); }

double EmAlgorithmRegress::GetPrior(std::size_t data_index,
                                    std::size_t cluster_index) const {
  return prior[Prior::Index(data_index, cluster_index, n_data)];
}

bool EmAlgorithmRegress::IsInvalidLikelihood(double ln_l_difference) const {
  // EM never lowers the likelihood, but a full Newton step on the
  // coefficients can; a fall beyond rounding means the step overshot.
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
  // The status form of solve() fails exactly where the throwing form would
  // raise "solve(): solution not found"; other errors still throw.
  arma::Col<double> step;
  if (!arma::solve(step, hessian, gradient,
                   arma::solve_opts::likely_sympd)) {
    return true;
  }
  // step is in coefficient order, which is regress_coeff's storage order,
  // so the reshape is a walk over both in step. A full Newton step: no
  // damping, no line search; an overshoot shows as a falling likelihood.
  for (arma::uword e = 0; e < step.n_elem; ++e) {
    regress_coeff[e] -= step[e];
  }
  InitPrior();
  return false;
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
