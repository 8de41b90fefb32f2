// The third step: classification error, BCH weights, the weighted
// multinomial logit, the distal outcome models and the ML and BCH
// estimators with their covariances.
#include "step3/three_step.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/multinomial_logit.h"

namespace quillon {

namespace {

// Newton's steps are halved at most this often: 2^-30 of a step that still
// does not ascend is a direction that does not.
constexpr int kMaxHalving = 30;
// The largest linear predictor of the logit: beyond it the classes are
// separated and the coefficients run off (exp(709.78) is the largest
// finite double).
constexpr double kMaxLinearPredictor = 700.0;
// Probabilities this close to 0 are on the boundary, as in the fit itself.
constexpr double kBoundary = 1e-8;

// Class indices are 0-based inside the code and 1-based in messages, so s = 0 is reported as class
// "1".
std::string ClassName(std::size_t s) { return std::to_string(s + 1); }

// Subtracts the largest entry before exponentiating so that no term overflows. For example, x =
// (1000, 1000) gives top 1000 and a sum of exp(0) + exp(0) = 2, so the result is 1000 + log 2.
double LogSumExp(const arma::Col<double>& x) {
  const double top = x.max();
  // When every entry is -inf (every class has zero joint probability), x - top would be NaN.
  // Returning top gives -inf instead, and +inf or NaN pass through unchanged.
  if (!std::isfinite(top)) {
    return top;
  }
  return top + std::log(arma::accu(arma::exp(x - top)));
}

// d mean_i P(s | x_i) / d coef: the Jacobian of the shares.
arma::Mat<double> ShareJacobian(const arma::Mat<double>& features,
                                const arma::Mat<double>& prior) {
  // Each share is the mean over rows of P(s | x_i). Its derivative in class k's coefficients is
  // mean_i P(s | x_i)(1[s == k] - P(k | x_i)) x_i. The result has a row per class and a block of
  // n_feature columns for each non-reference class.
  const std::size_t n_feature = features.n_cols;
  const std::size_t n_cluster = prior.n_cols;
  const double n = static_cast<double>(features.n_rows);
  arma::Mat<double> jacobian(n_cluster, n_feature * (n_cluster - 1));
  for (std::size_t s = 0; s < n_cluster; ++s) {
    for (std::size_t k = 1; k < n_cluster; ++k) {
      // w_i starts as -P(s)P(k). Adding P(s) when s == k turns it into P(s)(1 - P(k)).
      arma::Col<double> w = -prior.col(s) % prior.col(k);
      if (s == k) {
        w += prior.col(s);
      }
      // Class 0 is the logit's reference and has no coefficients, so k runs from 1. LogitIndex
      // places class k's n_feature coefficients.
      const std::size_t first = LogitIndex(k, 0, n_feature);
      jacobian.submat(s, first, s, first + n_feature - 1) =
          (features.t() * w).t() / n;
    }
  }
  return jacobian;
}

// The inverse of a symmetric positive definite matrix, or NaN throughout
// when it is not one (the information of a fit that is not at a maximum).
arma::Mat<double> InverseOrNan(const arma::Mat<double>& x) {
  arma::Mat<double> inverse;
  // A fit with no parameters in this block gets an empty inverse, not a NaN-filled one.
  if (x.n_elem == 0) {
    return inverse;
  }
  // symmatu copies the upper triangle over the lower one, so rounding asymmetry in a Hessian does
  // not make inv_sympd reject it. On failure the covariance comes out as NaN rather than throwing.
  if (!arma::inv_sympd(inverse, arma::symmatu(x))) {
    inverse.set_size(x.n_rows, x.n_cols);
    inverse.fill(arma::datum::nan);
  }
  return inverse;
}

}  // namespace

arma::Mat<double> AssignClasses(const arma::Mat<double>& posterior,
                                Assignment assignment) {
  // Proportional assignment keeps each row of the posterior as it is, as a distribution over
  // assigned classes.
  if (assignment == Assignment::kProportional) {
    return posterior;
  }
  arma::Mat<double> modal(posterior.n_rows, posterior.n_cols,
                          arma::fill::zeros);
  // Modal assignment puts a single 1 in each row at the largest posterior.
  for (arma::uword i = 0; i < posterior.n_rows; ++i) {
    // index_max() returns the first of tied maxima, as R's max.col(ties =
    // "first") does for the modal classes R reports.
    modal(i, posterior.row(i).index_max()) = 1.0;
  }
  return modal;
}

arma::Mat<double> ClassificationError(const arma::Mat<double>& posterior,
                                      const arma::Mat<double>& assignment) {
  if (posterior.n_rows != assignment.n_rows ||
      posterior.n_cols != assignment.n_cols) {
    throw std::invalid_argument(
        "the assignment must have the posterior's shape");
  }
  // mass[s] is the expected size of true class s, which is the divisor of row s of the error
  // matrix.
  const arma::Row<double> mass = arma::sum(posterior, 0);
  for (arma::uword s = 0; s < mass.n_elem; ++s) {
    // Written as !(mass > 0) so that a NaN mass is rejected too.
    if (!(mass[s] > 0.0)) {
      throw std::invalid_argument("class " + ClassName(s) +
                                  " has no posterior probability in any "
                                  "observation, so its classification "
                                  "error is undefined");
    }
  }
  // error(s, t) = sum_i P(s | i) a(i, t) / mass[s], the probability of being assigned t given true
  // class s. Example: posteriors (0.9, 0.1) and (0.2, 0.8) with modal assignment give mass (1.1,
  // 0.9) and rows (0.818, 0.182) and (0.111, 0.889). Where each assignment row sums to 1, so does
  // each error row.
  arma::Mat<double> error = posterior.t() * assignment;
  error.each_col() /= mass.t();
  return error;
}

arma::Mat<double> BchWeights(const arma::Mat<double>& assignment,
                             const arma::Mat<double>& error) {
  // Below this reciprocal condition number the inverse amplifies rounding
  // beyond the digits a weight could carry.
  constexpr double kMinReciprocalCondition = 1e-10;
  // rcond estimates 1 / condition number. The negated comparison below also rejects NaN.
  const double condition = arma::rcond(error);
  if (!(condition >= kMinReciprocalCondition)) {
    throw std::runtime_error(
        "the classification error matrix is singular (reciprocal condition "
        "number " +
        std::to_string(condition) +
        "): the assigned classes do not tell the classes apart, so the BCH "
        "weights do not exist. A class that is hardly ever assigned does "
        "this, as in a measurement model stopped before it converged or with "
        "more classes than the data support: refit it with more iterations "
        "or fewer classes, or use the ML third step, which needs no "
        "inverse");
  }
  // Where the rows of the assignment and of the error sum to 1, inv(error) maps the ones vector to
  // itself, so each weight row sums to 1. Individual weights can be negative.
  return assignment * arma::inv(error);
}

LogitFit FitWeightedLogit(const arma::Mat<double>& features,
                          const arma::Mat<double>& response,
                          const arma::Mat<double>& start, double tolerance,
                          std::size_t max_iter) {
  const std::size_t n_feature = features.n_cols;
  // With K classes, the first class is the reference and K - 1 coefficient columns are estimated.
  const std::size_t n_other = response.n_cols - 1;
  if (start.n_rows != n_feature || start.n_cols != n_other ||
      response.n_rows != features.n_rows) {
    throw std::invalid_argument(
        "the logit needs features n x p, response n x K and a start p x "
        "(K - 1)");
  }
  // A row whose weights sum to t counts t times in the information.
  const arma::Col<double> total = arma::sum(response, 1);
  // The weighted multinomial log-likelihood sum_i sum_s r(i, s) log P(s | x_i). It is the
  // criterion each step must not lower.
  auto objective = [&](const arma::Mat<double>& coef) {
    return arma::accu(response % LogLogitPrior(features, coef));
  };
  LogitFit fit;
  fit.coef = start;
  double value = objective(fit.coef);
  arma::Col<double> step;
  // fit.n_iter ends as the number of Newton iterations run, whichever exit is taken.
  for (fit.n_iter = 0; fit.n_iter < max_iter; ++fit.n_iter) {
    const arma::Mat<double> prior = LogitPrior(features, fit.coef);
    const arma::Col<double> gradient =
        arma::sum(LogitScores(features, response, prior), 0).t();
    const arma::Mat<double> information =
        LogitInformation(features, total, prior);
    // A singular information matrix, as when the classes are separated, stops the fit without
    // converged being set.
    if (!arma::solve(step, information, gradient,
                     arma::solve_opts::likely_sympd)) {
      break;
    }
    // The decrement g' I^-1 g is twice the rise that the quadratic model predicts for a full step.
    const double decrement = arma::dot(gradient, step);
    if (decrement < tolerance) {
      // The last step still squares the error of the coefficients.
      fit.coef += arma::reshape(step, n_feature, n_other);
      fit.converged = true;
      break;
    }
    bool is_ascent = false;
    double scale = 1.0;
    // The trials run at scales 1, 1/2, down to 2^-30: 31 trials in all.
    for (int halving = 0; halving <= kMaxHalving; ++halving, scale *= 0.5) {
      const arma::Mat<double> trial =
          fit.coef + scale * arma::reshape(step, n_feature, n_other);
      const double trial_value = objective(trial);
      // Equal counts as ascent: near the maximum the rise of a step is
      // below rounding, and the decrement above decides convergence.
      if (trial_value >= value) {
        fit.coef = trial;
        value = trial_value;
        is_ascent = true;
        break;
      }
    }
    // No scale ascended, so the fit stops here and converged stays unset.
    if (!is_ascent) {
      break;
    }
    // Once any fitted linear predictor exceeds 700, exp nears overflow, so the fit stops
    // unconverged.
    if (arma::abs(features * fit.coef).max() > kMaxLinearPredictor) {
      break;
    }
  }
  // The information is recomputed at the final coefficients on every exit. FitBch uses it as the
  // bread of its sandwich covariance.
  fit.information =
      LogitInformation(features, total, LogitPrior(features, fit.coef));
  return fit;
}

arma::Mat<double> NoDistal::Estimates() const {
  // Keeps n_cluster rows with no columns, so the outcome matrix still has a row per class.
  return arma::Mat<double>(n_cluster, 0);
}

arma::Mat<double> NoDistal::Jacobian() const { return arma::Mat<double>(); }

// total_variance scales the collapse threshold of CheckMaximum. It is 0 with fewer than two
// values. Each class starts at mean 0 and variance 1.
NormalDistal::NormalDistal(const arma::Col<double>& y, std::size_t n_cluster)
    : DistalModel(n_cluster),
      y(y),
      mean(n_cluster, arma::fill::zeros),
      variance(n_cluster, arma::fill::ones),
      total_variance(y.n_elem > 1 ? arma::var(y) : 0.0) {}

double NormalDistal::LogDensity(std::size_t i, std::size_t s) const {
  const double z = y[i] - mean[s];
  return -0.5 * (std::log(2.0 * arma::datum::pi * variance[s]) +
                 z * z / variance[s]);
}

// score and hessian are overwritten as a 2-vector and a 2 x 2 matrix, in the order (mean, log
// variance).
void NormalDistal::Derivatives(std::size_t i, std::size_t s,
                               arma::Col<double>& score,
                               arma::Mat<double>& hessian) const {
  // In the mean and the log variance tau: d/dmean = z / v,
  // d/dtau = -1/2 + z^2 / (2 v).
  const double z = y[i] - mean[s];
  const double v = variance[s];
  score = {z / v, -0.5 + z * z / (2.0 * v)};
  hessian = {{-1.0 / v, -z / v}, {-z / v, -z * z / (2.0 * v)}};
}

// The weighted maximum likelihood estimate per class: the weighted mean, and the weighted variance
// with the weight total as divisor. With BCH weights, some weights may be negative.
void NormalDistal::Maximise(const arma::Mat<double>& weight) {
  for (std::size_t s = 0; s < n_cluster; ++s) {
    const double total = arma::accu(weight.col(s));
    mean[s] = arma::dot(weight.col(s), y) / total;
    variance[s] = arma::dot(weight.col(s), arma::square(y - mean[s])) / total;
  }
}

void NormalDistal::CheckMaximum() const {
  // A class whose variance shrinks onto a few values has an unbounded
  // likelihood: no maximum is left to find.
  for (std::size_t s = 0; s < n_cluster; ++s) {
    // Written as !(>) so that NaN fails as well. When all y are equal, total_variance is 0, and
    // only a positive variance passes.
    if (!(variance[s] > 1e-10 * total_variance)) {
      throw std::runtime_error(
          "the variance of the distal outcome in class " + ClassName(s) +
          " collapsed to 0, where the likelihood has no maximum");
    }
  }
}

// Interleaved per class as [mean_1, log var_1, mean_2, log var_2, ...]. On the log scale a Newton
// step cannot make a variance negative.
arma::Col<double> NormalDistal::Parameters() const {
  arma::Col<double> parameters(2 * n_cluster);
  for (std::size_t s = 0; s < n_cluster; ++s) {
    parameters[2 * s] = mean[s];
    parameters[2 * s + 1] = std::log(variance[s]);
  }
  return parameters;
}

void NormalDistal::SetParameters(const arma::Col<double>& parameters) {
  for (std::size_t s = 0; s < n_cluster; ++s) {
    mean[s] = parameters[2 * s];
    variance[s] = std::exp(parameters[2 * s + 1]);
  }
}

// An n_cluster x 2 matrix: the means column, then the variances column.
arma::Mat<double> NormalDistal::Estimates() const {
  return arma::join_rows(mean, variance);
}

// Maps the interleaved parameters to the column-major estimates. Row s is mean s and row n_cluster
// + s is variance s, and d variance / d log variance = variance.
arma::Mat<double> NormalDistal::Jacobian() const {
  arma::Mat<double> jacobian(2 * n_cluster, 2 * n_cluster, arma::fill::zeros);
  for (std::size_t s = 0; s < n_cluster; ++s) {
    jacobian(s, 2 * s) = 1.0;
    jacobian(n_cluster + s, 2 * s + 1) = variance[s];
  }
  return jacobian;
}

arma::Row<double> NormalDistal::EstimatingFunction(std::size_t i,
                                                   std::size_t s) const {
  const double z = y[i] - mean[s];
  // One value per estimate column: the residual for the mean and the squared residual minus the
  // variance for the variance.
  return {z, z * z - variance[s]};
}

CategoricalDistal::CategoricalDistal(const arma::Col<double>& codes,
                                     std::size_t n_category,
                                     std::size_t n_cluster)
    : DistalModel(n_cluster),
      code(arma::conv_to<arma::uvec>::from(codes)),
      n_category(n_category),
      prob(n_cluster, n_category),
      reference(n_cluster, arma::fill::zeros) {
  // Codes are 0-based category indices. Every class starts uniform, with category 0 as its
  // reference.
  prob.fill(1.0 / static_cast<double>(n_category));
  if (n_category < 2) {
    throw std::invalid_argument(
        "a categorical distal outcome needs at least 2 categories");
  }
  if (code.n_elem > 0 && code.max() >= n_category) {
    throw std::invalid_argument("a category code is beyond n_category");
  }
}

// Each class owns a block of n_category - 1 slots, and its reference category is skipped. Example:
// with n_category 4, reference[1] = 2 and s = 1, categories 0, 1 and 3 map to slots 3, 4 and 5.
std::size_t CategoricalDistal::Slot(std::size_t s, std::size_t c) const {
  return s * (n_category - 1) + (c < reference[s] ? c : c - 1);
}

// -inf where the class gives the observed category probability 0.
double CategoricalDistal::LogDensity(std::size_t i, std::size_t s) const {
  return std::log(prob(s, code[i]));
}

void CategoricalDistal::Derivatives(std::size_t i, std::size_t s,
                                    arma::Col<double>& score,
                                    arma::Mat<double>& hessian) const {
  const std::size_t m = n_category - 1;
  score.set_size(m);
  hessian.set_size(m, m);
  for (std::size_t c = 0; c < n_category; ++c) {
    if (c == reference[s]) {
      continue;
    }
    // a is the position within class s's own block, since the score and Hessian cover only that
    // class.
    const std::size_t a = Slot(s, c) - s * m;
    // The multinomial logit score is indicator minus probability. The Hessian entry is -p_c(1[c ==
    // d] - p_d).
    score[a] = (code[i] == c ? 1.0 : 0.0) - prob(s, c);
    for (std::size_t d = 0; d < n_category; ++d) {
      if (d == reference[s]) {
        continue;
      }
      const std::size_t b = Slot(s, d) - s * m;
      hessian(a, b) = -prob(s, c) * ((c == d ? 1.0 : 0.0) - prob(s, d));
    }
  }
}

void CategoricalDistal::Maximise(const arma::Mat<double>& weight) {
  // Sums each row's weights into its observed category, then divides each class row by its total
  // so that it sums to 1.
  prob.zeros();
  for (arma::uword i = 0; i < code.n_elem; ++i) {
    prob.col(code[i]) += weight.row(i).t();
  }
  const arma::Col<double> total = arma::sum(weight, 0).t();
  prob.each_col() /= total;
  for (std::size_t s = 0; s < n_cluster; ++s) {
    // Each class's most probable category becomes its reference, so no log ratio divides by a zero
    // probability. This moves slots, so Parameters and SetParameters must follow the latest
    // Maximise.
    reference[s] = prob.row(s).index_max();
  }
}

arma::Col<double> CategoricalDistal::Parameters() const {
  arma::Col<double> parameters(n_cluster * (n_category - 1));
  for (std::size_t s = 0; s < n_cluster; ++s) {
    for (std::size_t c = 0; c < n_category; ++c) {
      if (c != reference[s]) {
        // -inf for a probability of 0, which Fixed() keeps where it is.
        parameters[Slot(s, c)] =
            std::log(prob(s, c)) - std::log(prob(s, reference[s]));
      }
    }
  }
  return parameters;
}

// The reference keeps eta 0, and subtracting the maximum keeps exp from overflowing. A -inf
// parameter gives probability 0.
void CategoricalDistal::SetParameters(const arma::Col<double>& parameters) {
  for (std::size_t s = 0; s < n_cluster; ++s) {
    arma::Row<double> eta(n_category, arma::fill::zeros);
    for (std::size_t c = 0; c < n_category; ++c) {
      if (c != reference[s]) {
        eta[c] = parameters[Slot(s, c)];
      }
    }
    eta -= eta.max();
    const arma::Row<double> e = arma::exp(eta);
    prob.row(s) = e / arma::accu(e);
  }
}

// Derivatives of vec(prob) (row c * n_cluster + s) in the log ratios: d p_c / d eta_d = p_c(1[c ==
// d] - p_d).
arma::Mat<double> CategoricalDistal::Jacobian() const {
  arma::Mat<double> jacobian(n_cluster * n_category,
                             n_cluster * (n_category - 1), arma::fill::zeros);
  for (std::size_t s = 0; s < n_cluster; ++s) {
    for (std::size_t c = 0; c < n_category; ++c) {
      const std::size_t row = c * n_cluster + s;
      // A probability on the boundary has its parameter held fixed and gets no covariance, so its
      // row is NaN.
      if (prob(s, c) < kBoundary) {
        jacobian.row(row).fill(arma::datum::nan);
        continue;
      }
      for (std::size_t d = 0; d < n_category; ++d) {
        if (d != reference[s]) {
          jacobian(row, Slot(s, d)) =
              prob(s, c) * ((c == d ? 1.0 : 0.0) - prob(s, d));
        }
      }
    }
  }
  return jacobian;
}

arma::Row<double> CategoricalDistal::EstimatingFunction(std::size_t i,
                                                        std::size_t s) const {
  // One column per category: the indicator of the observed category minus the class's probability.
  arma::Row<double> psi = -prob.row(s);
  psi[code[i]] += 1.0;
  return psi;
}

// Lists slots, relative to the distal block, whose probability is within kBoundary of 0. FitMl
// leaves them out of Newton's steps and of the covariance.
arma::uvec CategoricalDistal::Fixed() const {
  std::vector<arma::uword> fixed;
  for (std::size_t s = 0; s < n_cluster; ++s) {
    for (std::size_t c = 0; c < n_category; ++c) {
      if (c != reference[s] && prob(s, c) < kBoundary) {
        fixed.push_back(Slot(s, c));
      }
    }
  }
  return arma::uvec(fixed);
}

std::unique_ptr<DistalModel> MakeDistalModel(DistalKind kind,
                                             const arma::Col<double>& y,
                                             std::size_t n_category,
                                             std::size_t n_cluster) {
  // Any kind that is neither normal nor categorical falls through to NoDistal. n_category is read
  // only by the categorical kind.
  switch (kind) {
    case DistalKind::kNormal:
      return std::make_unique<NormalDistal>(y, n_cluster);
    case DistalKind::kCategorical:
      return std::make_unique<CategoricalDistal>(y, n_category, n_cluster);
    case DistalKind::kNone:
      break;
  }
  return std::make_unique<NoDistal>(n_cluster);
}

namespace {

// The ML objective sum_i sum_t a(i, t) log sum_s P(s | x_i) D(s, t)
// f(y_i | s) and, on request, its gradient and Hessian in the parameters
// [vec(coef); distal parameters], and the responsibilities sum_t a(i, t)
// P(s | x_i, y_i, assigned t), which the EM step maximises against.
struct Evaluation {
  double loglik = 0.0;
  arma::Col<double> gradient;
  arma::Mat<double> hessian;
  // An n x n_cluster matrix. Row i sums to the total assignment weight of observation i.
  arma::Mat<double> responsibility;
};

class MlObjective {
 public:
  // Keeps features and assignment by reference, so both must outlive the objective. Zero error
  // entries become -inf in log_error. n_coef = p(K - 1).
  MlObjective(const arma::Mat<double>& features,
              const arma::Mat<double>& assignment,
              const arma::Mat<double>& error, DistalModel& distal)
      : features(features),
        assignment(assignment),
        log_error(arma::log(error)),
        distal(distal),
        n_cluster(error.n_rows),
        n_coef(features.n_cols * (error.n_rows - 1)),
        n_distal(distal.ParametersPerClass()) {}

  std::size_t n_parameter() const { return n_coef + n_cluster * n_distal; }

  // Column-major vec(coef), so coefficient column k - 1 belongs to class k and comes before the
  // distal parameters.
  arma::Col<double> Parameters(const arma::Mat<double>& coef) const {
    return arma::join_cols(arma::vectorise(coef), distal.Parameters());
  }

  // Sets the distal parameters and returns the coefficients.
  arma::Mat<double> Set(const arma::Col<double>& theta) const {
    if (n_distal > 0) {
      distal.SetParameters(theta.tail(n_cluster * n_distal));
    }
    return arma::reshape(theta.head(n_coef), features.n_cols, n_cluster - 1);
  }

  Evaluation Evaluate(const arma::Mat<double>& coef, bool derivatives) const {
    const std::size_t n_feature = features.n_cols;
    const std::size_t p = n_parameter();
    Evaluation out;
    out.responsibility.zeros(features.n_rows, n_cluster);
    if (derivatives) {
      out.gradient.zeros(p);
      out.hessian.zeros(p, p);
    }
    // The log prior is computed on the log scale so that a tiny prior does not underflow before
    // the error and density terms are added.
    const arma::Mat<double> log_prior = LogLogitPrior(features, coef);
    arma::Col<double> log_density(n_cluster);
    arma::Mat<double> scores(n_cluster, p);
    // Per class, the distal Hessian of the current row, filled once and reused for every assigned
    // t.
    std::vector<arma::Mat<double>> distal_hessian(n_cluster);
    arma::Col<double> distal_score;
    for (arma::uword i = 0; i < features.n_rows; ++i) {
      const arma::Row<double> prior = arma::exp(log_prior.row(i));
      for (std::size_t s = 0; s < n_cluster; ++s) {
        log_density[s] = distal.LogDensity(i, s);
      }
      if (derivatives) {
        scores.zeros();
        const arma::Row<double> x = features.row(i);
        // Row s of scores is the gradient of log g_s, where g_s = P(s | x) D(s, t) f(y | s). The
        // log error term does not depend on the parameters, so one row serves every t.
        for (std::size_t s = 0; s < n_cluster; ++s) {
          for (std::size_t k = 1; k < n_cluster; ++k) {
            const std::size_t first = LogitIndex(k, 0, n_feature);
            scores.submat(s, first, s, first + n_feature - 1) =
                x * LogitResidual(s == k, prior[k]);
          }
          if (n_distal > 0) {
            distal.Derivatives(i, s, distal_score, distal_hessian[s]);
            scores.submat(s, n_coef + s * n_distal, s,
                          n_coef + (s + 1) * n_distal - 1) = distal_score.t();
          }
        }
      }
      double total = 0.0;
      for (arma::uword t = 0; t < n_cluster; ++t) {
        const double a = assignment(i, t);
        // Classes with zero assignment weight add nothing. Under modal assignment each row has a
        // single nonzero t.
        if (a == 0.0) {
          continue;
        }
        total += a;
        const arma::Col<double> joint =
            log_prior.row(i).t() + log_error.col(t) + log_density;
        // The log of sum_s P(s | x_i) D(s, t) f(y_i | s), computed without underflow.
        const double log_sum = LogSumExp(joint);
        out.loglik += a * log_sum;
        // q is the posterior of the true class given the assigned class t, and it sums to 1.
        const arma::Col<double> q = arma::exp(joint - log_sum);
        out.responsibility.row(i) += a * q.t();
        if (derivatives) {
          // d2 log sum_s g_s = sum_s q_s (d2 log g_s + u_s u_s') - ubar
          // ubar', with u_s = d log g_s and ubar = sum_s q_s u_s. The prior
          // part of d2 log g_s is the same for every s and is added below.
          const arma::Row<double> mean_score = q.t() * scores;
          out.gradient += a * mean_score.t();
          out.hessian += a * (scores.t() * (scores.each_col() % q) -
                              mean_score.t() * mean_score);
          // The distal Hessian of class s enters only its own diagonal block, weighted by q_s.
          for (std::size_t s = 0; n_distal > 0 && s < n_cluster; ++s) {
            const std::size_t first = n_coef + s * n_distal;
            out.hessian.submat(first, first, first + n_distal - 1,
                               first + n_distal - 1) +=
                a * q[s] * distal_hessian[s];
          }
        }
      }
      // The logit's curvature is the same for every s and t, so it enters once per row, scaled by
      // the row's total weight.
      if (derivatives && total > 0.0) {
        const arma::Row<double> x = features.row(i);
        const arma::Mat<double> xx = x.t() * x;
        for (std::size_t k = 1; k < n_cluster; ++k) {
          for (std::size_t l = 1; l < n_cluster; ++l) {
            const std::size_t row = LogitIndex(k, 0, n_feature);
            const std::size_t col = LogitIndex(l, 0, n_feature);
            out.hessian.submat(row, col, row + n_feature - 1,
                               col + n_feature - 1) -=
                WeightedLogitCurvature(total, prior[k], prior[l], k == l) * xx;
          }
        }
      }
    }
    return out;
  }

 private:
  const arma::Mat<double>& features;
  const arma::Mat<double>& assignment;
  arma::Mat<double> log_error;
  DistalModel& distal;
  std::size_t n_cluster;
  std::size_t n_coef;
  std::size_t n_distal;
};

arma::uvec FreeParameters(std::size_t n_parameter, std::size_t n_coef,
                          const arma::uvec& fixed) {
  // Fixed indices count from the start of the distal block, so n_coef is added. Coefficients are
  // never fixed. find returns the free indices in increasing order.
  arma::Col<arma::uword> is_free(n_parameter, arma::fill::ones);
  for (arma::uword j : fixed) {
    is_free[n_coef + j] = 0;
  }
  return arma::find(is_free);
}

// The share of each class is the mean fitted prior, and its covariance follows by the delta
// method. result.coef_vcov must be set before this is called.
void SetShares(const arma::Mat<double>& features, ThreeStepResult& result) {
  const arma::Mat<double> prior = LogitPrior(features, result.coef);
  result.share = arma::mean(prior, 0).t();
  const arma::Mat<double> jacobian = ShareJacobian(features, prior);
  result.share_vcov = jacobian * result.coef_vcov * jacobian.t();
}

void FitMl(const arma::Mat<double>& features,
           const arma::Mat<double>& assignment, DistalModel& distal,
           const ThreeStepControl& control, ThreeStepResult& result) {
  const std::size_t n_cluster = assignment.n_cols;
  const std::size_t n_coef = features.n_cols * (n_cluster - 1);
  MlObjective objective(features, assignment, result.error, distal);
  // The start: the classes as assigned, taken as known.
  arma::Mat<double> coef =
      FitWeightedLogit(features, assignment,
                       arma::Mat<double>(features.n_cols, n_cluster - 1,
                                         arma::fill::zeros),
                       control.tolerance, 100)
          .coef;
  distal.Maximise(assignment);
  distal.CheckMaximum();

  Evaluation current = objective.Evaluate(coef, true);
  // Starts at inf so that the first EM step is always allowed.
  double last_em_gain = arma::datum::inf;
  for (result.n_iter = 0; result.n_iter < control.max_iter; ++result.n_iter) {
    const arma::Col<double> theta = objective.Parameters(coef);
    // Recomputed every iteration because Maximise can move probabilities onto or off the boundary.
    const arma::uvec free =
        FreeParameters(objective.n_parameter(), n_coef, distal.Fixed());
    const arma::Mat<double> information = -current.hessian(free, free);
    const arma::Col<double> gradient = current.gradient(free);
    // Newton's step only where the information is positive definite: at a
    // saddle or a minimum it would lead away from the maximum.
    arma::Mat<double> root;
    arma::Col<double> step;
    // chol fails unless the information is positive definite. With factor R, R'R = I, so the step
    // solves R'y = g and then R step = y.
    const bool is_newton = arma::chol(root, information);
    if (is_newton) {
      step = arma::solve(arma::trimatu(root),
                         arma::solve(arma::trimatl(root.t()), gradient));
    }
    // The final step is kept unless the log-likelihood falls by more than a relative 1e-12.
    // Otherwise Set(theta) restores the distal parameters that Set(last) replaced.
    if (is_newton && arma::dot(gradient, step) < control.tolerance) {
      // The last step still squares the error of the estimates, where the
      // likelihood does not fall below rounding.
      arma::Col<double> last = theta;
      last(free) += step;
      const arma::Mat<double> last_coef = objective.Set(last);
      Evaluation final = objective.Evaluate(last_coef, true);
      if (std::isfinite(final.loglik) &&
          final.loglik >= current.loglik - 1e-12 * std::abs(current.loglik)) {
        coef = last_coef;
        current = final;
      } else {
        objective.Set(theta);
      }
      result.converged = true;
      break;
    }
    bool is_ascent = false;
    if (is_newton) {
      double scale = 1.0;
      // At most 11 trials, down to a scale of 2^-10. Trials skip derivatives, and only the
      // accepted one is evaluated with them.
      for (int halving = 0; halving <= kMaxHalving / 3;
           ++halving, scale *= 0.5) {
        arma::Col<double> trial = theta;
        trial(free) += scale * step;
        const arma::Mat<double> trial_coef = objective.Set(trial);
        Evaluation next = objective.Evaluate(trial_coef, false);
        if (std::isfinite(next.loglik) && next.loglik >= current.loglik) {
          coef = trial_coef;
          current = objective.Evaluate(coef, true);
          is_ascent = true;
          break;
        }
      }
      if (!is_ascent) {
        // The trials left the distal model at the last trial's parameters, so they are put back.
        objective.Set(theta);
      }
    }
    if (is_ascent) {
      continue;
    }
    // An EM step never lowers the likelihood; where Newton's step finds no
    // ascent (far from the maximum, or an indefinite Hessian) it moves on.
    // A gain that is no number (the likelihood became -Inf or NaN, as when
    // a class lost every assignment) cannot recover either: stop, not
    // converged.
    if (!(last_em_gain >= control.tolerance)) {
      break;
    }
    // The EM step refits the logit to the responsibilities, starting from the current
    // coefficients, and refits the distal model to the same weights.
    coef = FitWeightedLogit(features, current.responsibility, coef,
                            control.tolerance, 100)
               .coef;
    distal.Maximise(current.responsibility);
    distal.CheckMaximum();
    const double before = current.loglik;
    current = objective.Evaluate(coef, true);
    last_em_gain = current.loglik - before;
  }

  const std::size_t n_parameter = objective.n_parameter();
  const arma::uvec free =
      FreeParameters(n_parameter, n_coef, distal.Fixed());
  arma::Mat<double> vcov(n_parameter, n_parameter, arma::fill::zeros);
  // Fixed parameters keep zero rows and columns in the covariance.
  vcov(free, free) = InverseOrNan(-current.hessian(free, free));
  result.loglik = current.loglik;
  result.coef = coef;
  result.coef_vcov = vcov.submat(0, 0, n_coef - 1, n_coef - 1);
  result.outcome = distal.Estimates();
  // Only when the distal model has parameters, since NoDistal's Jacobian is empty.
  if (n_parameter > n_coef) {
    const arma::Mat<double> jacobian = distal.Jacobian();
    result.outcome_vcov =
        jacobian *
        vcov.submat(n_coef, n_coef, n_parameter - 1, n_parameter - 1) *
        jacobian.t();
  }
}

void FitBch(const arma::Mat<double>& features, const arma::Mat<double>& weight,
            DistalModel& distal, const ThreeStepControl& control,
            ThreeStepResult& result) {
  const std::size_t n_cluster = weight.n_cols;
  const arma::Row<double> total = arma::sum(weight, 0);
  for (std::size_t s = 0; s < n_cluster; ++s) {
    // BCH weights can be negative, so a class's total can be zero or below, where no weighted
    // estimate exists. NaN is rejected too.
    if (!(total[s] > 0.0)) {
      throw std::runtime_error(
          "the BCH weights of class " + ClassName(s) +
          " sum to " + std::to_string(total[s]) +
          ", not a positive size: the classification is too poor for the "
          "BCH correction");
    }
  }
  LogitFit logit = FitWeightedLogit(
      features, weight,
      arma::Mat<double>(features.n_cols, n_cluster - 1, arma::fill::zeros),
      control.tolerance, control.max_iter);
  result.coef = logit.coef;
  result.n_iter = logit.n_iter;
  result.converged = logit.converged;
  // Sandwich covariance: the inverse information as bread, and the outer product of the per-row
  // scores as meat.
  const arma::Mat<double> scores =
      LogitScores(features, weight, LogitPrior(features, logit.coef));
  const arma::Mat<double> bread = InverseOrNan(logit.information);
  result.coef_vcov = bread * (scores.t() * scores) * bread;

  distal.Maximise(weight);
  result.outcome = distal.Estimates();
  const std::size_t n_column = distal.EstimateColumns();
  if (n_column > 0) {
    // The estimates solve sum_i w_is psi_is = 0 with d psi / d estimate =
    // -1, so the bread of class s is its weight total.
    arma::Mat<double> psi(weight.n_rows, n_cluster * n_column);
    for (arma::uword i = 0; i < weight.n_rows; ++i) {
      for (std::size_t s = 0; s < n_cluster; ++s) {
        const arma::Row<double> value = distal.EstimatingFunction(i, s);
        for (std::size_t c = 0; c < n_column; ++c) {
          psi(i, c * n_cluster + s) = weight(i, s) * value[c] / total[s];
        }
      }
    }
    result.outcome_vcov = psi.t() * psi;
  }
}

}  // namespace

ThreeStepResult FitThreeStep(const arma::Mat<double>& posterior,
                             const arma::uvec& rows,
                             const arma::Mat<double>& features,
                             DistalModel& distal,
                             const ThreeStepControl& control) {
  const std::size_t n_cluster = posterior.n_cols;
  if (n_cluster < 2) {
    throw std::invalid_argument(
        "the third step needs at least 2 classes");
  }
  if (features.n_rows != rows.n_elem || features.n_cols == 0) {
    throw std::invalid_argument(
        "features must have a row per observation used and an intercept");
  }
  // rows.n_elem == 0 is tested first so that max() is never called on an empty vector.
  if (rows.n_elem == 0 || rows.max() >= posterior.n_rows) {
    throw std::invalid_argument(
        "rows must be indices of the posterior's rows");
  }
  // The assignment and the error matrix use every posterior row, not only the rows of this model.
  // The subset is taken afterwards.
  const arma::Mat<double> assignment_all =
      AssignClasses(posterior, control.assignment);
  ThreeStepResult result;
  result.error = ClassificationError(posterior, assignment_all);
  if (control.method == ThreeStepMethod::kBch) {
    const arma::Mat<double> weight =
        BchWeights(assignment_all, result.error);
    FitBch(features, weight.rows(rows), distal, control, result);
  } else {
    FitMl(features, assignment_all.rows(rows), distal, control, result);
  }
  // Runs after either fit, once coef and coef_vcov are set.
  SetShares(features, result);
  if (distal.ComparedColumns() > 0) {
    result.equality = EqualityTest(result.outcome, result.outcome_vcov,
                                   distal.ComparedColumns());
  }
  return result;
}

WaldTest EqualityTest(const arma::Mat<double>& estimates,
                      const arma::Mat<double>& vcov, std::size_t n_compare) {
  const std::size_t n_cluster = estimates.n_rows;
  WaldTest test;
  if (n_cluster < 2 || n_compare == 0 || n_compare > estimates.n_cols ||
      vcov.n_rows != estimates.n_elem || vcov.n_cols != estimates.n_elem) {
    throw std::invalid_argument(
        "the equality test needs n_cluster >= 2 rows of estimates and their "
        "covariance");
  }
  // Example: 3 classes and 2 compared columns give df 4. Row 0 is estimate (1,0) - (0,0), and row
  // 2 is estimate (1,1) - (0,1).
  test.df = (n_cluster - 1) * n_compare;
  // Every class against class 1, column by column.
  arma::Mat<double> contrast(test.df, estimates.n_elem, arma::fill::zeros);
  for (std::size_t c = 0; c < n_compare; ++c) {
    for (std::size_t s = 1; s < n_cluster; ++s) {
      const std::size_t row = c * (n_cluster - 1) + s - 1;
      // Estimates are vectorised column-major, so estimate (s, c) sits at c * n_cluster + s.
      contrast(row, c * n_cluster + s) = 1.0;
      contrast(row, c * n_cluster) = -1.0;
    }
  }
  const arma::Col<double> difference = contrast * arma::vectorise(estimates);
  const arma::Mat<double> covariance = contrast * vcov * contrast.t();
  arma::Col<double> solution;
  // no_approx makes a singular covariance fail instead of falling back to least squares. The test
  // is then returned with its df set and no statistic computed.
  if (!difference.is_finite() || !covariance.is_finite() ||
      !arma::solve(solution, covariance, difference,
                   arma::solve_opts::no_approx)) {
    return test;
  }
  // The Wald statistic d' C^-1 d, with df degrees of freedom.
  test.statistic = arma::dot(difference, solution);
  return test;
}

}  // namespace quillon
