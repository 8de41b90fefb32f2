// The EM fitter core: the iteration, the convergence test and the restart
// rule that every fitter kind shares.
#include "em/em_algorithm.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "model/item_kind.h"
#include "model/likelihood.h"
#include "model/mixed_items.h"
#include "model/random_prob.h"
#include "model/worker_threads.h"

namespace quillon {

namespace {

std::unique_ptr<std::mt19937_64> ClockSeededRng() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::make_unique<std::mt19937_64>(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

// The fitter's log-likelihood per observation: its own zeros, or a view of
// the given memory.
arma::Col<double> LnLPerData(Span<double> memory, std::size_t n_data) {
  if (memory.empty()) {
    return arma::Col<double>(static_cast<arma::uword>(n_data),
                             arma::fill::zeros);
  }
  return ColumnView(memory.data(), n_data);
}

// Whether an item kind's density comes rescaled, with the logarithm of the
// factor left out returned (KindItems::kScalesDensity); false for the kinds
// that do not say.
template <typename KindItems, typename = void>
struct ScalesDensity : std::false_type {};
template <typename KindItems>
struct ScalesDensity<KindItems,
                     std::void_t<decltype(KindItems::kScalesDensity)>>
    : std::integral_constant<bool, KindItems::kScalesDensity> {};

// Calls kernel(count) with count a std::integral_constant holding the
// number of classes for the counts that have kernels of their own, 0 (any
// count) for the others.
template <typename Kernel>
void WithClassCount(std::size_t n_cluster, Kernel&& kernel) {
  switch (n_cluster) {
    case 2: return kernel(std::integral_constant<std::size_t, 2>());
    case 3: return kernel(std::integral_constant<std::size_t, 3>());
    case 4: return kernel(std::integral_constant<std::size_t, 4>());
    case 5: return kernel(std::integral_constant<std::size_t, 5>());
    case 6: return kernel(std::integral_constant<std::size_t, 6>());
    default: return kernel(std::integral_constant<std::size_t, 0>());
  }
}

// The statistics pass of an item kind for kCluster classes (0: n_cluster,
// not fixed at compile time): the weights of one observation are read once
// and handed to the kind with its row of values.
template <typename KindItems, std::size_t kCluster, bool kWeighted,
          typename Code>
void AddWeightsByObservation(const KindItems& items, const Code* response,
                             const arma::Mat<double>& posterior,
                             double* counts, double* any_count,
                             const double* observation_weights) {
  const std::size_t n_value = items.n_value();
  const std::size_t n_data = posterior.n_rows;
  const std::size_t n_class = kCluster == 0 ? posterior.n_cols : kCluster;
  constexpr std::size_t kLocal = kCluster == 0 ? 1 : kCluster;
  double local[kLocal];
  double* const weight = kCluster == 0 ? any_count : local;
  const double* const weights = posterior.memptr();
  for (std::size_t i = 0; i < n_data; ++i) {
    if constexpr (kWeighted) {
      const double w = observation_weights[i];
      QUILLON_UNROLL_CLASSES
      for (std::size_t c = 0; c < n_class; ++c) {
        weight[c] = w * weights[c * n_data + i];
      }
    } else {
      QUILLON_UNROLL_CLASSES
      for (std::size_t c = 0; c < n_class; ++c) {
        weight[c] = weights[c * n_data + i];
      }
    }
    items.template AddStatistics<kCluster>(response, weight, counts, n_class);
    response += n_value;
  }
}

// The item kind's statistics of every class, added into `block` (the
// parameter block, which the caller has cleared). The sums are made in
// `scratch` (the kind's count rows times n_cluster values, and n_cluster
// more for one observation's weights when their count is not fixed at
// compile time). Each sum starts at 0 and gets its terms in the order of the
// observations.
template <typename KindItems, typename Code>
void AccumulateStatistics(const KindItems& items, Span<const Code> responses,
                          const arma::Mat<double>& posterior,
                          arma::Mat<double>& block, double* scratch,
                          const double* observation_weights) {
  const std::size_t n_cluster = posterior.n_cols;
  items.BeginStatistics(scratch, n_cluster);
  double* const any_count = scratch + items.n_count_row() * n_cluster;
  WithClassCount(n_cluster, [&](auto count) {
    constexpr std::size_t kCount = decltype(count)::value;
    if (observation_weights == nullptr) {
      AddWeightsByObservation<KindItems, kCount, false>(
          items, responses.data(), posterior, scratch, any_count, nullptr);
    } else {
      AddWeightsByObservation<KindItems, kCount, true>(
          items, responses.data(), posterior, scratch, any_count,
          observation_weights);
    }
  });
  items.EndStatistics(scratch, n_cluster, block);
}

template <bool is_check_zero, typename Code>
void AddPosteriorWeightsOf(Span<const Code> responses,
                           Span<const std::size_t> n_outcomes,
                           const arma::Mat<double>& posterior,
                           arma::Mat<double>& estimated_prob,
                           double* posterior_sum, double* scratch,
                           const double* observation_weights) {
  using Answers =
      std::conditional_t<is_check_zero, SkipMissingAnswers, AllAnswers>;
  AccumulateStatistics(CategoricalItems<Answers>(n_outcomes, posterior_sum),
                       responses, posterior, estimated_prob, scratch,
                       observation_weights);
}

}  // namespace

template <bool is_check_zero>
void AddPosteriorWeights(Span<const int> responses,
                         Span<const std::size_t> n_outcomes,
                         const arma::Mat<double>& posterior,
                         arma::Mat<double>& estimated_prob,
                         double* posterior_sum, double* scratch,
                         const double* observation_weights) {
  AddPosteriorWeightsOf<is_check_zero>(responses, n_outcomes, posterior,
                                       estimated_prob, posterior_sum, scratch,
                                       observation_weights);
}

template <bool is_check_zero>
void AddPosteriorWeights(Span<const std::uint8_t> responses,
                         Span<const std::size_t> n_outcomes,
                         const arma::Mat<double>& posterior,
                         arma::Mat<double>& estimated_prob,
                         double* posterior_sum, double* scratch,
                         const double* observation_weights) {
  AddPosteriorWeightsOf<is_check_zero>(responses, n_outcomes, posterior,
                                       estimated_prob, posterior_sum, scratch,
                                       observation_weights);
}

template void AddPosteriorWeights<false>(Span<const int>,
                                         Span<const std::size_t>,
                                         const arma::Mat<double>&,
                                         arma::Mat<double>&, double*, double*,
                                         const double*);
template void AddPosteriorWeights<true>(Span<const int>,
                                        Span<const std::size_t>,
                                        const arma::Mat<double>&,
                                        arma::Mat<double>&, double*, double*,
                                        const double*);
template void AddPosteriorWeights<false>(Span<const std::uint8_t>,
                                         Span<const std::size_t>,
                                         const arma::Mat<double>&,
                                         arma::Mat<double>&, double*, double*,
                                         const double*);
template void AddPosteriorWeights<true>(Span<const std::uint8_t>,
                                        Span<const std::size_t>,
                                        const arma::Mat<double>&,
                                        arma::Mat<double>&, double*, double*,
                                        const double*);

EmAlgorithm::EmAlgorithm(const FitData& data, Span<const double> initial_prob,
                         const FitControl& control, FitResults outputs,
                         Span<double> ln_l_per_data)
    : responses(data.responses),
      compact_responses(data.compact_responses),
      weights(data.weights),
      total_weight(data.weights.empty()
                       ? static_cast<double>(data.n_data)
                       : std::accumulate(data.weights.begin(),
                                         data.weights.end(), 0.0)),
      initial_prob(initial_prob),
      n_data(data.n_data),
      n_outcomes(data.n_outcomes),
      n_cluster(data.n_cluster),
      max_iter(control.max_iter),
      tolerance(control.tolerance),
      posterior(MatrixView(outputs.posterior, n_data, n_cluster)),
      prior(MatrixView(outputs.prior, n_data, n_cluster)),
      estimated_prob(
          MatrixView(outputs.estimated_prob, n_outcomes.sum(), n_cluster)),
      ln_l(-std::numeric_limits<double>::infinity()),
      ln_l_per_data(LnLPerData(ln_l_per_data, n_data)),
      n_iter(0),
      has_restarted(false),
      rng(ClockSeededRng()),
      scratch((2 * n_outcomes.sum() + 3) * n_cluster) {
  // Without covariates the prior vector is kept in the first n_cluster
  // entries of the prior matrix, which has none without observations.
  if (n_data == 0) {
    throw std::invalid_argument("a fit needs at least one observation");
  }
  if (!responses.empty() && !compact_responses.empty()) {
    throw std::invalid_argument(
        "a fit reads either int or one-byte response codes, not both");
  }
}

EmAlgorithm::EmAlgorithm(Span<const double> features,
                         Span<const int> responses,
                         Span<const double> initial_prob, std::size_t n_data,
                         std::size_t n_feature, NOutcomes n_outcomes,
                         std::size_t n_cluster, std::uint32_t max_iter,
                         double tolerance, Span<double> posterior,
                         Span<double> prior, Span<double> estimated_prob,
                         Span<double> regress_coeff, Span<double> ln_l_per_data)
    : EmAlgorithm(FitData::Categorical(responses, n_outcomes, n_data, n_cluster)
                      .with_features(features, n_feature),
                  initial_prob, FitControl{max_iter, tolerance, 1, 1},
                  FitResults{posterior, prior, estimated_prob, regress_coeff},
                  ln_l_per_data) {}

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
  Run(Span<const double>(), 0);
}

void EmAlgorithm::Resume(Span<const double> state,
                         std::uint32_t n_iter_done) {
  if (initial_prob.data() != estimated_prob.memptr()) {
    std::copy(initial_prob.begin(),
              initial_prob.begin() + estimated_prob.n_elem,
              estimated_prob.begin());
  }
  Run(state, n_iter_done);
}

void EmAlgorithm::Run(Span<const double> state, std::uint32_t n_iter_done) {
  const bool is_squarem = is_accelerated && IsAccelerable();
  is_converged = false;
  for (std::uint32_t n_restart = 0;; ++n_restart) {
    const bool is_resumed = !state.empty() && n_restart == 0;
    if (!best_initial_prob.empty() && !is_resumed) {
      std::copy(estimated_prob.begin(), estimated_prob.end(),
                best_initial_prob.begin());
    }
    if (is_resumed) {
      RestoreState(state);
      n_iter = n_iter_done;
    } else {
      InitPrior();
      n_iter = 0;
    }
    double previous_ln_l = -std::numeric_limits<double>::infinity();
    n_recent_gain = 0;
    n_settle_mark = 0;
    next_settle_mark =
        (n_iter / AbandonRule::kInterval + 1) * AbandonRule::kInterval;
    if (abandon_history != nullptr) {
      abandon_history->clear();
      next_checkpoint = AbandonRule::kInterval;
      lowest_bound = std::numeric_limits<double>::infinity();
    }
    while (true) {
      if (stop_flag != nullptr &&
          stop_flag->load(std::memory_order_relaxed)) {
        throw Interrupted();
      }
      EStep();
      ln_l = TotalLnL();
      const double ln_l_difference = ln_l - previous_ln_l;
      if (IsInvalidLikelihood(ln_l_difference)) {
        break;
      }
      // Strict: an increase of exactly `tolerance` goes on. A decrease ends
      // the fit too. A NaN difference (-inf after -inf: some observation is
      // impossible under every class) fails the test and iterates, so that
      // the NaN it leads to restarts the attempt.
      if (tolerance > ln_l_difference || n_iter >= max_iter) {
        is_converged = tolerance > ln_l_difference;
        FinalPrior();
        return;
      }
      if (abandon_history != nullptr || settle > 0.0) {
        RecordGain(ln_l_difference);
      }
      if (settle > 0.0 && IsSettled()) {
        is_converged = true;
        FinalPrior();
        return;
      }
      if (abandon_history != nullptr && IsAbandonedAt()) {
        is_abandoned = true;
        FinalPrior();
        return;
      }
      previous_ln_l = ln_l;
      if (is_squarem) {
        if (SquaremStep()) {
          break;
        }
      } else {
        if (MStep()) {
          break;
        }
        ++n_iter;
      }
    }
    if (n_restart == kMaxRestart) {
      ln_l = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    Reset();
  }
}

double AbandonRule::Bound(const double* gains, std::size_t n_gain,
                          double ln_l) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  if (n_gain < 2) {
    return kNone;
  }
  double ratio = 0.0;
  for (std::size_t k = 1; k < n_gain; ++k) {
    if (!(gains[k] > 0.0) || !(gains[k - 1] > 0.0)) {
      return kNone;
    }
    ratio = std::max(ratio, gains[k] / gains[k - 1]);
  }
  if (!(ratio < kMaxRatio) || !std::isfinite(gains[n_gain - 1])) {
    return kNone;
  }
  return ln_l + kSafety * gains[n_gain - 1] * ratio / (1.0 - ratio);
}

double AbandonRule::Threshold(double reference) {
  if (!(reference > -std::numeric_limits<double>::infinity())) {
    return -std::numeric_limits<double>::infinity();
  }
  return reference - 1e-6 * std::max(1.0, std::abs(reference));
}

void EmAlgorithm::RecordGain(double gain) {
  // The first E-step of an attempt has no gain (from -inf).
  if (std::isfinite(gain)) {
    if (n_recent_gain < AbandonRule::kWindow) {
      recent_gains[n_recent_gain++] = gain;
    } else {
      std::copy(recent_gains.begin() + 1, recent_gains.end(),
                recent_gains.begin());
      recent_gains[AbandonRule::kWindow - 1] = gain;
    }
  }
}

bool EmAlgorithm::IsSettled() {
  // A bound from a log-likelihood of 0 is the remainder itself.
  if (n_recent_gain == AbandonRule::kWindow &&
      AbandonRule::Bound(recent_gains.data(), n_recent_gain, 0.0) < settle) {
    return true;
  }
  if (n_iter < next_settle_mark) {
    return false;
  }
  // The same over the gains of the last two intervals between checkpoints,
  // which SQUAREM's uneven single gains do not blur.
  next_settle_mark =
      (n_iter / AbandonRule::kInterval + 1) * AbandonRule::kInterval;
  bool is_settled = false;
  if (n_settle_mark == 2) {
    const double interval_gains[] = {settle_marks[1] - settle_marks[0],
                                     ln_l - settle_marks[1]};
    is_settled = AbandonRule::Bound(interval_gains, 2, 0.0) < settle;
  }
  settle_marks[0] = settle_marks[1];
  settle_marks[1] = ln_l;
  n_settle_mark = std::min<std::size_t>(n_settle_mark + 1, 2);
  return is_settled;
}

bool EmAlgorithm::IsAbandonedAt() {
  if (n_iter < next_checkpoint) {
    return false;
  }
  next_checkpoint =
      (n_iter / AbandonRule::kInterval + 1) * AbandonRule::kInterval;
  double bound = AbandonRule::Bound(
      recent_gains.data(),
      n_recent_gain < AbandonRule::kWindow ? 0 : n_recent_gain, ln_l);
  // The same extrapolation over whole intervals between checkpoints, which
  // sees a slowdown that the last few gains hide (the ratio creeping up
  // towards 1 on flat likelihoods): the larger bound counts, and none before
  // two intervals are known.
  const std::vector<Checkpoint>& history = *abandon_history;
  if (history.size() < 2) {
    bound = std::numeric_limits<double>::infinity();
  } else {
    const double before = history[history.size() - 1].ln_l -
                          history[history.size() - 2].ln_l;
    const double last = ln_l - history[history.size() - 1].ln_l;
    const double interval_gains[] = {before, last};
    bound = std::max(bound, AbandonRule::Bound(interval_gains, 2, ln_l));
  }
  lowest_bound = std::min(lowest_bound, bound);
  abandon_history->push_back(Checkpoint{ln_l, bound, n_iter, has_restarted});
  return lowest_bound < AbandonRule::Threshold(abandon_reference());
}

bool EmAlgorithm::SquaremStep() {
  // On entry: the E-step at theta0 (the current parameters) is done and
  // ln_l is theta0's. Every exit leaves the parameters of the next
  // iteration, whose E-step the caller makes.
  double* const theta0 = squarem_buffer.data();
  double* const theta1 = theta0 + n_param;
  double* const theta2 = theta1 + n_param;
  SaveParams(theta0);
  if (MStep()) {
    return true;
  }
  ++n_iter;
  if (n_iter >= max_iter) {
    return false;
  }
  SaveParams(theta1);
  EStep();
  const double ln_l1 = TotalLnL();
  if (std::isnan(ln_l1)) {
    // The caller's E-step finds the same and restarts.
    return false;
  }
  if (MStep()) {
    return true;
  }
  ++n_iter;
  SaveParams(theta2);
  double r_square = 0.0;
  double v_square = 0.0;
  for (std::size_t k = 0; k < n_param; ++k) {
    const double r = theta1[k] - theta0[k];
    const double v = theta2[k] - 2.0 * theta1[k] + theta0[k];
    r_square += r * r;
    v_square += v * v;
  }
  const double alpha = std::min(-std::sqrt(r_square / v_square), -1.0);
  // alpha = -1 extrapolates to theta2 itself; a NaN or infinite length
  // (no curvature left) has nowhere better to go.
  if (!(alpha < -1.0) || !std::isfinite(alpha) || n_iter >= max_iter) {
    return false;
  }
  if (squarem_backtrack) {
    return SquaremBacktrack(alpha, ln_l1);
  }
  // The extrapolation into theta0's buffer, then checked as the kind
  // allows (IsAdmissibleStep).
  for (std::size_t k = 0; k < n_param; ++k) {
    const double r = theta1[k] - theta0[k];
    const double v = theta2[k] - 2.0 * theta1[k] + theta0[k];
    theta0[k] = theta0[k] - 2.0 * alpha * r + alpha * alpha * v;
  }
  if (!IsAdmissibleStep(theta0)) {
    LoadParams(theta2);
    return false;
  }
  LoadParams(theta0);
  EStep();
  const double ln_l_extrapolated = TotalLnL();
  // Not below theta1's (which is at least theta0's), so that the EM step
  // below, which cannot lower it, ends no lower than theta0; NaN fails too.
  if (!(ln_l_extrapolated >= ln_l1) || MStep()) {
    LoadParams(theta2);
    return false;
  }
  ++n_iter;
  return false;
}

bool EmAlgorithm::IsAdmissibleStep(const double* params) const {
  // Entry by entry: the item kind's parameters as the kind allows, the
  // prior in [0, 1].
  const std::size_t n_item_param = estimated_prob.n_elem;
  for (std::size_t k = 0; k < n_param; ++k) {
    const double value = params[k];
    if (!(k < n_item_param ? Items::IsAdmissible(value)
                           : value >= 0.0 && value <= 1.0)) {
      return false;
    }
  }
  return true;
}

bool EmAlgorithm::SquaremBacktrack(double alpha, double ln_l1) {
  const double* const theta0 = squarem_buffer.data();
  const double* const theta1 = theta0 + n_param;
  const double* const theta2 = theta1 + n_param;
  double* const extrapolated = squarem_buffer.data() + 3 * n_param;
  std::uint32_t n_evaluated = 0;
  // Halves the way from -1 to alpha until the extrapolation is admissible
  // and not below theta1's log-likelihood: a probability on its way to 0 or
  // 1 (a class emptying, an answer never given in it) otherwise sends every
  // long step outside and leaves the start on plain EM steps.
  for (std::uint32_t n_halving = 0; n_halving <= kMaxBacktrack;
       ++n_halving, alpha = 0.5 * (alpha - 1.0)) {
    if (!(alpha < -1.0 - 1e-3)) {
      break;
    }
    for (std::size_t k = 0; k < n_param; ++k) {
      const double r = theta1[k] - theta0[k];
      const double v = theta2[k] - 2.0 * theta1[k] + theta0[k];
      extrapolated[k] = theta0[k] - 2.0 * alpha * r + alpha * alpha * v;
    }
    if (!IsAdmissibleStep(extrapolated)) {
      continue;
    }
    if (n_evaluated == kMaxBacktrackEvaluation) {
      break;
    }
    ++n_evaluated;
    LoadParams(extrapolated);
    EStep();
    const double ln_l_extrapolated = TotalLnL();
    if (ln_l_extrapolated >= ln_l1) {
      if (MStep()) {
        LoadParams(theta2);
        return false;
      }
      ++n_iter;
      return false;
    }
  }
  LoadParams(theta2);
  return false;
}

void EmAlgorithm::SaveParams(double* to) const {
  std::copy(estimated_prob.begin(), estimated_prob.end(), to);
  std::copy(prior.begin(), prior.begin() + n_cluster,
            to + estimated_prob.n_elem);
}

void EmAlgorithm::LoadParams(const double* from) {
  std::copy(from, from + estimated_prob.n_elem, estimated_prob.begin());
  std::copy(from + estimated_prob.n_elem,
            from + estimated_prob.n_elem + n_cluster, prior.begin());
}

void EmAlgorithm::set_accelerate(bool is_accelerated) {
  this->is_accelerated = is_accelerated;
  n_param = is_accelerated ? estimated_prob.n_elem + n_cluster : 0;
  squarem_buffer.assign((squarem_backtrack ? 4 : 3) * n_param, 0.0);
}

void EmAlgorithm::RestoreState(Span<const double> state) {
  std::copy(state.begin(), state.begin() + n_cluster, prior.begin());
}

void EmAlgorithm::Evaluate(Span<const double> prior_vector) {
  if (initial_prob.data() != estimated_prob.memptr()) {
    std::copy(initial_prob.begin(),
              initial_prob.begin() + estimated_prob.n_elem,
              estimated_prob.begin());
  }
  std::copy(prior_vector.begin(), prior_vector.begin() + n_cluster,
            prior.begin());
  EStep();
  ln_l = TotalLnL();
  FinalPrior();
}

double EmAlgorithm::TotalLnL() const {
  if (!is_weighted()) {
    return arma::accu(ln_l_per_data);
  }
  return WeightedTotal(ln_l_per_data.memptr());
}

double EmAlgorithm::WeightedTotal(const double* column) const {
  double total = 0.0;
  if (is_weighted()) {
    const double* const w = weights.data();
    for (std::size_t i = 0; i < n_data; ++i) {
      total += w[i] * column[i];
    }
  } else {
    for (std::size_t i = 0; i < n_data; ++i) {
      total += column[i];
    }
  }
  return total;
}

void EmAlgorithm::EStep() { RunEStep(); }

void EmAlgorithm::RunEStep() { EStepKernel<Prior>(items()); }

template <typename KindPrior, typename KindItems>
void EmAlgorithm::EStepKernel(const KindItems& items) {
  // Observation by observation, all classes of one observation together:
  // its responses are read once per E-step rather than once per class, and
  // the class products are independent chains that the processor overlaps.
  // For that the item kind lays its parameters out in its E-step order
  // first. The arithmetic of each entry is that of
  // GetPrior(i, c) * Likelihood(...) (the kind's density product, from 1)
  // followed by the row sum over the classes in order, the
  // division and the logarithm, so the results do not depend on the loop
  // order. Plain probabilities, no rescaling: an observation impossible
  // under every class gets a posterior row of 0 / 0 and a log-likelihood of
  // -inf, which the restart rule deals with. In one pass, the M-step's sums
  // are made on the way (EStepRows).
  WithResponses([&](auto codes) {
    if (!is_one_pass) {
      EStepWith<KindPrior, Sums::kNone>(items, codes.data());
    } else if (is_weighted()) {
      EStepWith<KindPrior, Sums::kWeighted>(items, codes.data());
    } else {
      EStepWith<KindPrior, Sums::kPosterior>(items, codes.data());
    }
  });
}

template <typename KindPrior, typename KindItems, typename Code>
void EmAlgorithm::EStepOver(const KindItems& items, const Code* rows) {
  EStepWith<KindPrior, Sums::kNone>(items, rows);
}

template <typename KindPrior, EmAlgorithm::Sums kSums, typename KindItems,
          typename Code>
void EmAlgorithm::EStepWith(const KindItems& items, const Code* rows) {
  has_one_pass_sums = false;
  double* const laid_out = scratch.data();
  items.LayOut(estimated_prob, laid_out);
  if constexpr (kSums != Sums::kNone) {
    items.BeginStatistics(OnePassSums(), n_cluster);
    std::fill(ClassTotals(), ClassTotals() + 2 * n_cluster, 0.0);
  }
  const double* const probs = laid_out;
  WithClassCount(n_cluster, [&](auto count) {
    EStepRows<Code, KindItems, KindPrior, decltype(count)::value, kSums>(
        items, probs, rows);
  });
  has_one_pass_sums = kSums != Sums::kNone;
}

template <typename Code, typename KindItems, typename KindPrior,
          std::size_t kCluster, EmAlgorithm::Sums kSums>
void EmAlgorithm::EStepRows(const KindItems& items, const double* probs,
                            const Code* response) {
  // kCluster: the number of classes when fixed at compile time, so that the
  // class products live in registers; 0 for any other count.
  const std::size_t n_class = kCluster == 0 ? n_cluster : kCluster;
  const std::size_t n_value = items.n_value();
  constexpr std::size_t kLocal = kCluster == 0 ? 1 : kCluster;
  double local[kLocal];
  double* const value =
      kCluster == 0 ? scratch.data() + n_outcomes.sum() * n_class : local;
  const double* const prior_memory = prior.memptr();
  double* const posterior_memory = posterior.memptr();
  double* const ln_l_memory = ln_l_per_data.memptr();
  // A prior shared by all observations is read once, into registers: the
  // compiler cannot know that the posterior written below is not the prior.
  constexpr bool is_shared_prior =
      kCluster != 0 && std::is_same<KindPrior, SharedPrior>::value;
  double shared_prior[kLocal];
  if constexpr (is_shared_prior) {
    QUILLON_UNROLL_CLASSES
    for (std::size_t c = 0; c < n_class; ++c) {
      shared_prior[c] = prior_memory[c];
    }
  }
  // One pass: the item statistics and the class totals (see OnePassSums),
  // the totals in registers where the class count is fixed (written to
  // ClassTotals at the end), as the M-step's own pass keeps them.
  double* const counts = kSums == Sums::kNone ? nullptr : OnePassSums();
  double even_local[kLocal] = {};
  double odd_local[kLocal] = {};
  double* const even_total = kSums == Sums::kNone ? nullptr
                             : kCluster == 0      ? ClassTotals()
                                                  : even_local;
  double* const odd_total = kSums == Sums::kNone ? nullptr
                            : kCluster == 0      ? ClassTotals() + n_class
                                                 : odd_local;
  const double* const observation_weights =
      kSums == Sums::kWeighted ? weights.data() : nullptr;
  // Observation i's row; `total` receives its weights.
  auto make_row = [&](std::size_t i, double* total)
      __attribute__((always_inline)) {
    QUILLON_UNROLL_CLASSES
    for (std::size_t c = 0; c < n_class; ++c) {
      value[c] = 1.0;
    }
    // A kind that rescales its density returns the logarithm of the factor
    // it left out (model/normal_item.h).
    double log_scale = 0.0;
    if constexpr (ScalesDensity<KindItems>::value) {
      log_scale = items.template MultiplyDensity<kCluster>(response, probs,
                                                           value, n_class);
    } else {
      items.template MultiplyDensity<kCluster>(response, probs, value,
                                               n_class);
    }
    double row_sum = 0.0;
    QUILLON_UNROLL_CLASSES
    for (std::size_t c = 0; c < n_class; ++c) {
      const double class_prior =
          is_shared_prior ? shared_prior[c]
                          : prior_memory[KindPrior::Index(i, c, n_data)];
      value[c] *= class_prior;
      // The first class's value itself, as a column copy would start.
      row_sum = c == 0 ? value[c] : row_sum + value[c];
    }
    // Each posterior entry is written once, product over row sum.
    double* entry = posterior_memory + i;
    QUILLON_UNROLL_CLASSES
    for (std::size_t c = 0; c < n_class; ++c) {
      value[c] /= row_sum;
      entry[c * n_data] = value[c];
    }
    if constexpr (ScalesDensity<KindItems>::value) {
      ln_l_memory[i] = std::log(row_sum) + log_scale;
    } else {
      ln_l_memory[i] = std::log(row_sum);
    }
    if constexpr (kSums != Sums::kNone) {
      // The terms the M-step's own pass would add for this observation:
      // w_i times each posterior entry, or the entry itself.
      if constexpr (kSums == Sums::kWeighted) {
        const double w = observation_weights[i];
        QUILLON_UNROLL_CLASSES
        for (std::size_t c = 0; c < n_class; ++c) {
          value[c] = w * value[c];
        }
      }
      AddClassWeights<kCluster>(total, value, n_class);
      items.template AddStatistics<kCluster>(response, value, counts,
                                             n_class);
    }
    response += n_value;
  };
  if constexpr (kSums == Sums::kPosterior) {
    // Armadillo's mean adds the entries of a column alternately into two
    // sums, which it adds at the end.
    std::size_t i = 0;
    for (; i + 1 < n_data; i += 2) {
      make_row(i, even_total);
      make_row(i + 1, odd_total);
    }
    if (i < n_data) {
      make_row(i, even_total);
    }
  } else {
    // The weighted totals in the observations' order (WeightedTotal).
    for (std::size_t i = 0; i < n_data; ++i) {
      make_row(i, even_total);
    }
  }
  if constexpr (kSums != Sums::kNone && kCluster != 0) {
    std::copy(even_local, even_local + n_class, ClassTotals());
    std::copy(odd_local, odd_local + n_class, ClassTotals() + n_class);
  }
}

// The kernels of the four fitter kinds, called by their RunEStep, and the
// statistics of their two item kinds.
template void EmAlgorithm::EStepKernel<SharedPrior>(
    const CategoricalItems<AllAnswers>&);
template void EmAlgorithm::EStepKernel<PriorPerObservation>(
    const CategoricalItems<AllAnswers>&);
template void EmAlgorithm::EStepKernel<SharedPrior>(
    const CategoricalItems<SkipMissingAnswers>&);
template void EmAlgorithm::EStepKernel<PriorPerObservation>(
    const CategoricalItems<SkipMissingAnswers>&);

template <typename KindItems>
void EmAlgorithm::ItemStatistics(const KindItems& items) {
  if (has_one_pass_sums) {
    // Made by the E-step that left the posterior.
    items.EndStatistics(OnePassSums(), n_cluster, estimated_prob);
    return;
  }
  WithResponses([&](auto codes) { ItemStatisticsOver(items, codes); });
}

template <typename KindItems, typename Code>
void EmAlgorithm::ItemStatisticsOver(const KindItems& items,
                                     Span<const Code> rows) {
  AccumulateStatistics(items, rows, posterior, estimated_prob, scratch.data(),
                       is_weighted() ? weights.data() : nullptr);
}

template void EmAlgorithm::ItemStatistics(
    const CategoricalItems<AllAnswers>&);
template void EmAlgorithm::ItemStatistics(
    const CategoricalItems<SkipMissingAnswers>&);

// The mixed categorical and normal items over rows of doubles, with every
// value observed and with values missing, without and with covariates
// (em/em_algorithm_mixed.h).
template void EmAlgorithm::EStepOver<SharedPrior>(
    const MixedItems<AllAnswers, AllValues>&, const double*);
template void EmAlgorithm::EStepOver<SharedPrior>(
    const MixedItems<SkipMissingAnswers, SkipMissingValues>&, const double*);
template void EmAlgorithm::EStepOver<PriorPerObservation>(
    const MixedItems<AllAnswers, AllValues>&, const double*);
template void EmAlgorithm::EStepOver<PriorPerObservation>(
    const MixedItems<SkipMissingAnswers, SkipMissingValues>&, const double*);
template void EmAlgorithm::ItemStatisticsOver(
    const MixedItems<AllAnswers, AllValues>&, Span<const double>);
template void EmAlgorithm::ItemStatisticsOver(
    const MixedItems<SkipMissingAnswers, SkipMissingValues>&,
    Span<const double>);

bool EmAlgorithm::MStep() {
  arma::Row<double> prior_vector(prior.memptr(),
                                 static_cast<arma::uword>(n_cluster), false,
                                 true);
  const double* const totals = ClassTotals();
  if (is_weighted()) {
    for (std::size_t c = 0; c < n_cluster; ++c) {
      const double total =
          has_one_pass_sums
              ? totals[c]
              : WeightedTotal(posterior.colptr(static_cast<arma::uword>(c)));
      prior_vector[c] = total / total_weight;
    }
  } else if (has_one_pass_sums) {
    // arma::mean's arithmetic from the E-step's two sums; where that is not
    // finite (a NaN posterior), Armadillo takes a slower mean of its own.
    bool is_finite = true;
    for (std::size_t c = 0; c < n_cluster; ++c) {
      prior_vector[c] =
          (totals[c] + totals[n_cluster + c]) / static_cast<double>(n_data);
      is_finite = is_finite && std::isfinite(prior_vector[c]);
    }
    if (!is_finite) {
      prior_vector = arma::mean(posterior, 0);
    }
  } else {
    prior_vector = arma::mean(posterior, 0);
  }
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

void EmAlgorithm::WeightedSumProb() { ItemStatistics(items()); }

void EmAlgorithm::NormalWeightedSumProb(std::size_t cluster_index) {
  UpdateItems(items(), cluster_index);
}

double EmAlgorithm::ClassWeight(std::size_t cluster_index) const {
  return total_weight * prior[cluster_index];
}

void EmAlgorithm::Reset() {
  has_restarted = true;
  // The draw is the same whichever answers count.
  items().DrawStart(n_cluster, *rng, estimated_prob);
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

double EmAlgorithm::GetPrior(std::size_t data_index,
                             std::size_t cluster_index) const {
  return prior[Prior::Index(data_index, cluster_index, n_data)];
}

double EmAlgorithm::Likelihood(Span<const int> responses_i,
                               const arma::Col<double>& prob_column) const {
  return items().Likelihood(responses_i.data(), prob_column.memptr());
}

double EmAlgorithm::Likelihood(Span<const std::uint8_t> responses_i,
                               const arma::Col<double>& prob_column) const {
  return items().Likelihood(responses_i.data(), prob_column.memptr());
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
