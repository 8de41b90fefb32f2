// Latent class regression fitter: softmax prior, gradient and Hessian of the
// log-likelihood in the coefficients, one safeguarded Newton step per EM
// iteration.
#include "em/em_algorithm_regress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "model/multinomial_logit.h"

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
      gradient(static_cast<arma::uword>(n_regress_coeff), arma::fill::zeros),
      newton_step(static_cast<arma::uword>(n_regress_coeff),
                  arma::fill::zeros),
      linear_predictor(static_cast<arma::uword>(n_data),
                       static_cast<arma::uword>(n_cluster - 1),
                       arma::fill::zeros),
      row_sum(static_cast<arma::uword>(n_data), arma::fill::zeros),
      observation_weight(static_cast<arma::uword>(n_data), arma::fill::zeros),
      previous_coeff(arma::size(this->regress_coeff), arma::fill::zeros),
      previous_linear_predictor(arma::size(linear_predictor),
                                arma::fill::zeros),
      previous_row_sum(static_cast<arma::uword>(n_data), arma::fill::zeros),
      previous_prob(arma::size(this->estimated_prob), arma::fill::zeros),
      weighted_count(arma::size(this->estimated_prob), arma::fill::zeros),
      full_step(static_cast<arma::uword>(n_regress_coeff), arma::fill::zeros),
      entry_coeff(arma::size(this->regress_coeff), arma::fill::zeros),
      chosen_coeff(arma::size(this->regress_coeff), arma::fill::zeros) {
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
          FitData::Categorical(responses, n_outcomes, n_data, n_cluster)
              .with_features(features, n_feature),
          initial_prob, FitControl{max_iter, tolerance, 1, 1},
          FitResults{posterior, prior, estimated_prob, regress_coeff},
          ln_l_per_data) {}

EmAlgorithmRegress::~EmAlgorithmRegress() = default;

void EmAlgorithmRegress::init_regress_coeff() { regress_coeff.zeros(); }

void EmAlgorithmRegress::Reset() {
  EmAlgorithm::Reset();
  init_regress_coeff();
  has_trial = false;
}

void EmAlgorithmRegress::InitPrior() {
  linear_predictor = features * regress_coeff;
  PriorFromLinearPredictor();
}

void EmAlgorithmRegress::RestoreState(Span<const double> state) {
  std::copy(state.begin(), state.begin() + n_regress_coeff,
            regress_coeff.begin());
  InitPrior();
}

void EmAlgorithmRegress::PriorFromLinearPredictor() {
  // No shift by the row maximum: a linear predictor that overflows gives
  // inf / inf = NaN, a NaN log-likelihood and so a restart, as it should.
  // MStep takes no step that leads there.
  LogitPriorFromPredictor(linear_predictor, prior, row_sum);
}

void EmAlgorithmRegress::FinalPrior() {}

void EmAlgorithmRegress::RunEStep() { EStepKernel<Prior>(items()); }

void EmAlgorithmRegress::EStep() {
  RunEStep();
  if (!has_trial) {
    return;
  }
  has_trial = false;
  // ln_l is still the last E-step's, from before the M-step that proposed
  // the trial. A NaN fails the comparison and falls back too. The trial
  // must rise beyond rounding (relative to the log-likelihood's size), so
  // that a near tie, which the weights' scale could tip either way, takes
  // the same path at any scale.
  const double slack =
      16.0 * std::numeric_limits<double>::epsilon() * std::abs(ln_l);
  if (TotalLnL() > ln_l + slack) {
    ++n_trial_kept;
    return;
  }
  RestoreChosenStep();
  RunEStep();
}

double EmAlgorithmRegress::GetPrior(std::size_t data_index,
                                    std::size_t cluster_index) const {
  return prior[Prior::Index(data_index, cluster_index, n_data)];
}

bool EmAlgorithmRegress::IsInvalidLikelihood(double ln_l_difference) const {
  // MStep never lets Q fall, so neither can the log-likelihood; a fall
  // beyond rounding means the arithmetic broke down (a prior that underflowed
  // to 0, say), and the attempt starts again.
  return EmAlgorithm::IsInvalidLikelihood(ln_l_difference) ||
         ln_l_difference < -1e-7;
}

double EmAlgorithmRegress::ClassWeight(std::size_t cluster_index) const {
  const double* column =
      posterior.colptr(static_cast<arma::uword>(cluster_index));
  return is_weighted()
             ? WeightedTotal(column)
             : arma::accu(
                   posterior.col(static_cast<arma::uword>(cluster_index)));
}

bool EmAlgorithmRegress::MStep() {
  EstimateProbabilityWithGain();
  CalcGrad();
  CalcHess();
  entry_coeff = regress_coeff;
  const bool is_solved = SolveNewtonStep();
  if (is_solved) {
    full_step = newton_step;
  }
  is_full_step_taken = false;
  const bool is_failed = SafeguardedStep(is_solved);
  if (!is_failed && is_solved && !is_full_step_taken) {
    ProposeFullStep();
  }
  return is_failed;
}

void EmAlgorithmRegress::ProposeFullStep() {
  chosen_coeff = regress_coeff;
  for (arma::uword e = 0; e < full_step.n_elem; ++e) {
    regress_coeff[e] = entry_coeff[e] - full_step[e];
  }
  linear_predictor = features * regress_coeff;
  const double* predictor = linear_predictor.memptr();
  const bool is_in_range =
      std::all_of(predictor, predictor + linear_predictor.n_elem,
                  [](double eta) { return eta <= kMaxLinearPredictor; });
  if (!is_in_range) {
    RestoreChosenStep();
    return;
  }
  PriorFromLinearPredictor();
  has_trial = true;
}

void EmAlgorithmRegress::RestoreChosenStep() {
  regress_coeff = chosen_coeff;
  linear_predictor = features * regress_coeff;
  PriorFromLinearPredictor();
}

bool EmAlgorithmRegress::SafeguardedStep(bool is_solved) {
  // Newton's step on the log-likelihood converges fastest, but when a
  // covariate predicts the classes well it overshoots, or its Hessian is
  // indefinite and it points downhill. The Hessian of Q's prior part is
  // negative semi-definite, so its Newton step points uphill whenever it
  // exists.
  if (is_solved && TakeAscentStep()) {
    return false;
  }
  CalcPriorPartHess();
  const bool is_prior_part_solved = SolveNewtonStep();
  if (is_prior_part_solved && TakeAscentStep()) {
    is_full_step_taken = false;
    return false;
  }
  // No step that raises Q: the coefficients are at the prior part's maximum
  // as far as the arithmetic can tell, and the outcome probabilities have
  // moved anyway. Only when neither system has a solution is the attempt
  // broken.
  return !is_solved && !is_prior_part_solved;
}

void EmAlgorithmRegress::EstimateProbabilityWithGain() {
  // EstimateProbability's steps, with the counts kept on the way.
  previous_prob = estimated_prob;
  estimated_prob.zeros();
  WeightedSumProb();
  weighted_count = estimated_prob;
  for (std::size_t c = 0; c < n_cluster; ++c) {
    NormalWeightedSumProb(c);
  }
  // The outcome probabilities' part of Q rises by sum count * log(new /
  // old) over the outcomes and classes. An outcome without weight adds
  // nothing (and its new probability is 0); one with weight had a positive
  // probability, or no observation could have given it weight.
  double gain = 0.0;
  double size = 0.0;
  for (arma::uword e = 0; e < weighted_count.n_elem; ++e) {
    if (weighted_count[e] > 0.0) {
      const double term =
          weighted_count[e] * std::log(estimated_prob[e] / previous_prob[e]);
      gain += term;
      size += std::abs(term);
    }
  }
  prob_part_gain = std::isfinite(gain) && gain > 0.0 ? gain : 0.0;
  prob_part_size = std::isfinite(size) ? size : 0.0;
}

bool EmAlgorithmRegress::SolveNewtonStep() {
  // The status form of solve() fails exactly where the throwing form would
  // raise "solve(): solution not found"; other errors still throw.
  return arma::solve(newton_step, hessian, gradient,
                     arma::solve_opts::likely_sympd);
}

bool EmAlgorithmRegress::TakeAscentStep() {
  previous_coeff = regress_coeff;
  linear_predictor.swap(previous_linear_predictor);
  row_sum.swap(previous_row_sum);
  // Uphill along -newton_step at the start: a step that fails in full may
  // pass when shortened. Downhill: shortening cannot help.
  const bool is_uphill = arma::dot(gradient, newton_step) < 0.0;
  double t = 1.0;
  for (int halving = 0; halving <= kMaxHalving; ++halving, t *= 0.5) {
    // With t = 1 exactly the full step, to the last bit: newton_step is in
    // coefficient order, which is regress_coeff's storage order.
    for (arma::uword e = 0; e < newton_step.n_elem; ++e) {
      regress_coeff[e] = previous_coeff[e] - t * newton_step[e];
    }
    linear_predictor = features * regress_coeff;
    // When the covariates separate the classes, Q rises without end as the
    // coefficients grow; a step stops short of the predictors whose
    // exponentials the prior could not hold (NaN included).
    const double* predictor = linear_predictor.memptr();
    const bool is_in_range =
        std::all_of(predictor, predictor + linear_predictor.n_elem,
                    [](double eta) { return eta <= kMaxLinearPredictor; });
    if (is_in_range) {
      PriorFromLinearPredictor();
      if (IsAscent()) {
        is_full_step_taken = halving == 0;
        return true;
      }
      if (!is_uphill) {
        break;
      }
    }
  }
  // The same coefficients and predictors give the same prior, to the bit.
  regress_coeff = previous_coeff;
  linear_predictor.swap(previous_linear_predictor);
  row_sum.swap(previous_row_sum);
  PriorFromLinearPredictor();
  return false;
}

bool EmAlgorithmRegress::IsAscent() const {
  // With class 0's predictor at 0 throughout, log prior(i, k) = eta(i, k) -
  // log row_sum(i), and the posterior row sums to 1, so Q's prior part
  // changes by sum_i sum_k posterior(i, k) (eta - eta_before)(i, k) minus
  // sum_i log(row_sum(i) / row_sum_before(i)).
  // With weights every term of observation i counts w_i times.
  const std::size_t n = n_data;
  double linear = 0.0;
  double size = 0.0;
  const double* const w = is_weighted() ? weights.data() : nullptr;
  for (std::size_t c = 0; c + 1 < n_cluster; ++c) {
    const double* post = posterior.colptr(static_cast<arma::uword>(c + 1));
    const double* now = linear_predictor.colptr(static_cast<arma::uword>(c));
    const double* before =
        previous_linear_predictor.colptr(static_cast<arma::uword>(c));
    if (w == nullptr) {
      for (std::size_t i = 0; i < n; ++i) {
        linear += post[i] * (now[i] - before[i]);
        size += post[i] * (std::abs(now[i]) + std::abs(before[i]));
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const double weighted = w[i] * post[i];
        linear += weighted * (now[i] - before[i]);
        size += weighted * (std::abs(now[i]) + std::abs(before[i]));
      }
    }
  }
  constexpr double kLn2 = 0.693147180559945309417;
  if (w != nullptr) {
    // Weights that are not whole numbers have no product form: one
    // logarithm per observation.
    double log_ratio = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      log_ratio += w[i] * std::log(row_sum[i] / previous_row_sum[i]);
    }
    const double change = linear - log_ratio;
    const double slack = 8.0 * std::numeric_limits<double>::epsilon() *
                         (size + total_weight + prob_part_size);
    return std::isfinite(change) && change >= -prob_part_gain - slack;
  }
  // The sum of logarithms as the logarithm of one product, whose binary
  // exponent is kept apart so that it neither overflows nor underflows:
  // one logarithm per M-step rather than one per observation. Every factor
  // is finite and positive (each row sum is at least class 0's 1).
  double mantissa = 1.0;
  long long exponent = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int e = 0;
    mantissa *= std::frexp(row_sum[i] / previous_row_sum[i], &e);
    exponent += e;
    // 256 factors of at least 1/2 stay far above the smallest double.
    if (i % 256 == 255) {
      mantissa = std::frexp(mantissa, &e);
      exponent += e;
    }
  }
  const double change =
      linear - (std::log(mantissa) + static_cast<double>(exponent) * kLn2);
  // The log-likelihood rises by at least the rise of the whole Q, so the
  // prior's part may fall by what the outcome probabilities gained. A fall
  // within a few roundings of the terms is what a step of about zero gives,
  // and passes.
  const double slack = 8.0 * std::numeric_limits<double>::epsilon() *
                       (size + static_cast<double>(n) + prob_part_size);
  return std::isfinite(change) && change >= -prob_part_gain - slack;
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
  // Each observation's score weight for class k, its posterior being the
  // response of total 1, times its weight.
  const double* const w = is_weighted() ? weights.data() : nullptr;
  for (std::size_t c = 0; c + 1 < n_cluster; ++c) {
    const arma::uword k = static_cast<arma::uword>(c + 1);
    const double* post = posterior.colptr(k);
    const double* pri = prior.colptr(k);
    for (std::size_t i = 0; i < n_data; ++i) {
      observation_weight[i] = LogitScoreWeight(post[i], 1.0, pri[i]);
    }
    if (w != nullptr) {
      for (std::size_t i = 0; i < n_data; ++i) {
        observation_weight[i] *= w[i];
      }
    }
    for (std::size_t p = 0; p < n_feature; ++p) {
      gradient[LogitIndex(c + 1, p, n_feature)] = arma::dot(
          observation_weight, features.col(static_cast<arma::uword>(p)));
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
  CalcPriorPostInter(cluster_index_0, cluster_index_1);
  const arma::Col<double>& prior_post_inter = observation_weight;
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

void EmAlgorithmRegress::CalcPriorPostInter(std::size_t cluster_index_0,
                                            std::size_t cluster_index_1) {
  const arma::uword a = static_cast<arma::uword>(cluster_index_0 + 1);
  const arma::uword b = static_cast<arma::uword>(cluster_index_1 + 1);
  const bool same = a == b;
  const double* prior_a = prior.colptr(a);
  const double* prior_b = prior.colptr(b);
  if (is_prior_part_hessian) {
    // Minus the information's weight: the prior part's Hessian.
    for (std::size_t i = 0; i < n_data; ++i) {
      observation_weight[i] = -LogitCurvature(prior_a[i], prior_b[i], same);
    }
  } else {
    // The log-likelihood's Hessian: the posterior's curvature less the
    // prior's.
    const double* post_a = posterior.colptr(a);
    const double* post_b = posterior.colptr(b);
    for (std::size_t i = 0; i < n_data; ++i) {
      observation_weight[i] = LogitCurvature(post_a[i], post_b[i], same) -
                              LogitCurvature(prior_a[i], prior_b[i], same);
    }
  }
  if (is_weighted()) {
    const double* w = weights.data();
    for (std::size_t i = 0; i < n_data; ++i) {
      observation_weight[i] *= w[i];
    }
  }
}

void EmAlgorithmRegress::AssignHessianAt(double value,
                                         std::size_t cluster_index_0,
                                         std::size_t cluster_index_1,
                                         std::size_t feature_index_0,
                                         std::size_t feature_index_1) {
  hessian(static_cast<arma::uword>(
              LogitIndex(cluster_index_0 + 1, feature_index_0, n_feature)),
          static_cast<arma::uword>(
              LogitIndex(cluster_index_1 + 1, feature_index_1, n_feature))) =
      value;
}

}  // namespace quillon
