// The threaded multi-start driver: construction, seeding and the generator
// hand-out of one repetition's fitter.
#include "em/em_algorithm_array.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon {

// Clamps n_thread to n_rep so that no worker starts with nothing to take. For example, n_rep 4
// with n_thread 8 gives 4 workers. optimal_ln_l starts at -inf, which IsBetterThanKept reads as
// nothing kept yet.
EmAlgorithmArray::EmAlgorithmArray(const FitData& data,
                                   Span<const double> initial_prob,
                                   const FitControl& control,
                                   FitResults outputs)
    : data(data),
      control(FitControl{control.max_iter, control.tolerance, control.n_rep,
                         std::min(control.n_thread, control.n_rep),
                         control.accelerate}),
      outputs(outputs),
      optimal_ln_l(-std::numeric_limits<double>::infinity()),
      n_iter(0),
      has_restarted(false),
      initial_prob(initial_prob),
      n_rep_done(0),
      best_rep_index(0) {}

// Builds categorical data with covariates, then packs the loose limits into FitControl and the
// output spans into FitResults. accelerate is not given here.
EmAlgorithmArray::EmAlgorithmArray(
    Span<const double> features, Span<const int> responses,
    Span<const double> initial_prob, std::size_t n_data, std::size_t n_feature,
    NOutcomes n_outcomes, std::size_t n_cluster, std::size_t n_rep,
    std::size_t n_thread, std::uint32_t max_iter, double tolerance,
    Span<double> posterior, Span<double> prior, Span<double> estimated_prob,
    Span<double> regress_coeff)
    : EmAlgorithmArray(
          FitData::Categorical(responses, n_outcomes, n_data, n_cluster)
              .with_features(features, n_feature),
          initial_prob, FitControl{max_iter, tolerance, n_rep, n_thread},
          FitResults{posterior, prior, estimated_prob, regress_coeff}) {}

// Without covariates: an empty feature span, n_feature 1 and an empty regress_coeff span, passed
// on to the covariate form.
EmAlgorithmArray::EmAlgorithmArray(
    Span<const int> responses, Span<const double> initial_prob,
    std::size_t n_data, NOutcomes n_outcomes, std::size_t n_cluster,
    std::size_t n_rep, std::size_t n_thread, std::uint32_t max_iter,
    double tolerance, Span<double> posterior, Span<double> prior,
    Span<double> estimated_prob)
    : EmAlgorithmArray(Span<const double>(), responses, initial_prob, n_data,
                       1, n_outcomes, n_cluster, n_rep, n_thread, max_iter,
                       tolerance, posterior, prior, estimated_prob,
                       Span<double>()) {}

EmAlgorithmArray::~EmAlgorithmArray() = default;

void EmAlgorithmArray::SetSeed(std::seed_seq& seed_seq) {
  // One call for all repetitions: the values depend on n_rep, so repetition
  // r gets the same seed whichever worker runs it, but not across n_rep.
  seed_array = std::make_unique<std::vector<std::uint32_t>>(control.n_rep, 0);
  seed_seq.generate(seed_array->begin(), seed_array->end());
}

bool EmAlgorithmArray::IsMaximumSettled(Span<const double> ln_l,
                                        std::size_t n_before) {
  // The first pass finds the largest value. NaN never compares greater, so input that is all NaN
  // or -inf returns false below.
  double best = -std::numeric_limits<double>::infinity();
  for (const double value : ln_l) {
    if (value > best) {
      best = value;
    }
  }
  if (!(best > -std::numeric_limits<double>::infinity())) {
    return false;
  }
  // The same maximum reached from two starts differs by the tolerance's
  // worth of unfinished climbing; distinct maxima lie whole units apart.
  // The same rule as lca()'s count of the starts that reached the best.
  const double same = 1e-6 * std::max(1.0, std::abs(best));
  // One pass counts the starts within `same` of the best and takes best_before as the maximum over
  // indices below n_before. For example, with best -1000, same is 1e-3, so -1000.0004 counts.
  std::size_t n_best = 0;
  double best_before = -std::numeric_limits<double>::infinity();
  for (std::size_t r = 0; r < ln_l.size(); ++r) {
    if (std::abs(ln_l[r] - best) <= same) {
      ++n_best;
    }
    if (r < n_before && ln_l[r] > best_before) {
      best_before = ln_l[r];
    }
  }
  // With n_before 0, best_before stays -inf, so a first batch can never settle the maximum on its
  // own.
  const bool was_known = best_before >= best - same;
  return n_best >= kMinBest && was_known;
}

void EmAlgorithmArray::SettleFinished() {
  // Stops at the first unfinished repetition, so best_before[r] is complete before r is judged, in
  // whatever order the workers finished.
  while (n_settled < is_done.size() && is_done[n_settled]) {
    const std::size_t r = n_settled;
    // The first checkpoint whose bound lies below the reference: the one
    // where a fit run after all of its predecessors stops.
    const double threshold = AbandonRule::Threshold(best_before[r]);
    const Checkpoint* stop = nullptr;
    // histories is empty when abandoning is off, so no checkpoint is ever found and every start
    // reports its final values.
    if (!histories.empty()) {
      for (const Checkpoint& checkpoint : histories[r]) {
        if (checkpoint.bound < threshold) {
          stop = &checkpoint;
          break;
        }
      }
    }
    // A stop found means the fit ran past a checkpoint that its completed reference would have
    // cut, so it is reported as stopped there.
    is_abandoned[r] = stop != nullptr;
    const double ln_l = stop != nullptr ? stop->ln_l : final_ln_l[r];
    has_restarted = has_restarted || (stop != nullptr ? stop->has_restarted
                                                      : final_restarted[r]);
    if (!ln_l_array.empty()) {
      ln_l_array[r] = ln_l;
    }
    // A collapsed start's value is no maximum to settle on or to hold
    // other starts against.
    const bool is_collapsed = stop == nullptr && final_collapsed[r] != 0;
    if (!batch_ln_l.empty()) {
      // -inf here keeps a collapsed start out of IsMaximumSettled's count.
      batch_ln_l[r] =
          is_collapsed ? -std::numeric_limits<double>::infinity() : ln_l;
    }
    if (!n_iter_array.empty()) {
      n_iter_array[r] = static_cast<double>(
          stop != nullptr ? stop->n_iter : final_n_iter[r]);
    }
    if (!finished_array.empty()) {
      finished_array[r] = stop != nullptr ? 2 : 1;
    }
    // Carries the running best forward, and only a start that was neither abandoned nor collapsed
    // can raise it. For example, if best_before[r] is -500 and start r ends at -480,
    // best_before[r+1] becomes -480.
    best_before[r + 1] = best_before[r];
    if (stop == nullptr && !is_collapsed && ln_l > best_before[r]) {
      best_before[r + 1] = ln_l;
    }
    ++n_settled;
  }
}

std::size_t EmAlgorithmArray::get_n_abandoned() const {
  std::size_t count = 0;
  // Only the settled prefix counts, since later entries are not judged yet.
  for (std::size_t r = 0; r < std::min(n_settled, is_abandoned.size());
       ++r) {
    count += is_abandoned[r] != 0;
  }
  return count;
}

std::size_t EmAlgorithmArray::get_n_collapsed() const {
  std::size_t count = 0;
  // Bounded by the repetitions run, since batches may stop before n_rep. Abandoned starts are left
  // to get_n_abandoned.
  for (std::size_t r = 0; r < std::min(n_rep_run, final_collapsed.size());
       ++r) {
    const bool is_abandoned_rep = r < is_abandoned.size() && is_abandoned[r];
    count += final_collapsed[r] != 0 && !is_abandoned_rep;
  }
  return count;
}

bool EmAlgorithmArray::IsBetterThanKept(std::size_t rep, double ln_l,
                                        bool is_collapsed) const {
  if (!(ln_l > -std::numeric_limits<double>::infinity())) {
    return false;
  }
  const bool is_any_kept =
      optimal_ln_l > -std::numeric_limits<double>::infinity();
  // When nothing is kept, or exactly one side collapsed, the collapse decides: any finite value
  // beats nothing, and the side that did not collapse wins. Values are compared only like against
  // like.
  if (!is_any_kept || is_collapsed != is_kept_collapsed) {
    return !is_any_kept || !is_collapsed;
  }
  // Equal values go to the lower index, so the kept repetition does not depend on which worker
  // published first.
  return ln_l > optimal_ln_l || (ln_l == optimal_ln_l && rep < best_rep_index);
}

void EmAlgorithmArray::set_best_initial_prob(Span<double> best_initial_prob) {
  this->best_initial_prob = best_initial_prob;
}

void EmAlgorithmArray::set_ln_l_array(Span<double> ln_l_array) {
  this->ln_l_array = ln_l_array;
}

void EmAlgorithmArray::SetFitterRng(std::size_t rep_index,
                                    EmAlgorithm& fitter) {
  // Without SetSeed, seed_array is null and the fitter keeps its own generator. at() throws for an
  // index at or beyond n_rep.
  if (seed_array) {
    fitter.set_seed(seed_array->at(rep_index));
  }
}

void EmAlgorithmArray::SetResumeFitterRng(std::size_t rep_index,
                                          EmAlgorithm& fitter) {
  if (seed_array) {
    // XOR with a fixed constant gives the continuation a seed distinct from the short stage's for
    // the same repetition, still derived from entry r alone.
    fitter.set_seed(seed_array->at(rep_index) ^ 0x9e3779b9U);
  }
}

// The default hands out plain seeds, so there is nothing to take back.
void EmAlgorithmArray::MoveRngBackFromFitter(EmAlgorithm&) {}


}  // namespace quillon
