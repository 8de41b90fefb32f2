// The fit of a model with continuous items, as the one fit routine
// (FitRcpp) hands it over: the bundle's continuous block read into the
// fitters' MixedValues, and every start drawn by the item kinds.
#ifndef QUILLON_HOST_MIXED_RCPP_H_
#define QUILLON_HOST_MIXED_RCPP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "em/em_algorithm_mixed.h"
#include "em/mixed_fitter.h"
#include "host/data_bundle.h"
#include "model/fit_inputs.h"
#include "model/span.h"

namespace quillon {
namespace host {

// What a mixed fit reads besides FitData, owned here for the length of the
// call: the values as the fitters view them, the starts drawn, and whether
// any value is missing.
struct MixedInputs {
  MixedValues values{};
  std::vector<double> starts;
  bool has_missing = false;
  // Draws the blocks of `starts` as the fit comes to them (see
  // EmAlgorithmArray::set_start_draw); the first is drawn already.
  std::unique_ptr<MixedStartDraws> draws;
};

// Reads a mixed bundle (bundle.is_mixed): data$normal = list(n_item,
// variances = "equal" or "varying", covariances = "zero", "equal" (with
// equal variances) or "varying" (with varying ones), n_count, optional, 0
// by default) and the values, checked (a row per item; n_outcomes with a 2
// per continuous item, or k + 2 for the k-th from 0 with covariances, then
// a 1 per count item; codes of the categorical rows, whole counts of 0 or
// more, no infinite value); the n_rep starts drawn from the seed values
// `seed` (MixedStartDraws, the first one here, the others when
// inputs->draws is asked for them; every one as DrawMixedStarts draws it)
// in place of `initial_prob`, which gives only their size, unless
// data$normal$start is TRUE: the first of its blocks is then a start given
// for the first repetition, checked (finite, probabilities within [0, 1],
// variances and rates above 0) and kept in place of that repetition's
// draw. With n_rep 0 (the multilevel fit, whose starts draw their own)
// nothing is drawn and no start is read. `data` is the bundle's FitData,
// which the caller completes with with_mixed(&inputs->values).
void ReadMixedInputs(const DataBundle& bundle, const FitData& data,
                     Span<const double> initial_prob, std::size_t n_rep,
                     const std::vector<std::uint32_t>& seed,
                     MixedInputs* inputs);

}  // namespace host
}  // namespace quillon

#endif  // QUILLON_HOST_MIXED_RCPP_H_
