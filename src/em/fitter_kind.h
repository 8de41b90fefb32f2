// The one choice of fitter kind for a fit's data: the regression fitters
// where there are covariates, the kernels that skip missing answers where
// answers are missing, the mixed fitters where some items are continuous.
#ifndef QUILLON_EM_FITTER_KIND_H_
#define QUILLON_EM_FITTER_KIND_H_

#include <utility>

#include "em/em_algorithm.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
#include "em/mixed_fitter.h"
#include "model/kind.h"

namespace quillon {

// Calls fit(Kind<T>()) with the kind T for such data and returns what it
// returns: EmAlgorithm, EmAlgorithmNan, EmAlgorithmRegress or
// EmAlgorithmNanRegress.
template <typename Fit>
decltype(auto) WithFitterKind(bool is_regress, bool has_missing, Fit&& fit) {
  if (!is_regress && !has_missing) {
    return std::forward<Fit>(fit)(Kind<EmAlgorithm>());
  }
  if (!is_regress) {
    return std::forward<Fit>(fit)(Kind<EmAlgorithmNan>());
  }
  if (!has_missing) {
    return std::forward<Fit>(fit)(Kind<EmAlgorithmRegress>());
  }
  return std::forward<Fit>(fit)(Kind<EmAlgorithmNanRegress>());
}

// The same for data with continuous items (FitData::mixed set): the mixed
// fitter over EmAlgorithm or EmAlgorithmRegress, skipping missing values
// (a categorical code 0 or a NaN) or not.
template <typename Fit>
decltype(auto) WithMixedFitterKind(bool is_regress, bool has_missing,
                                   Fit&& fit) {
  if (!is_regress && !has_missing) {
    return std::forward<Fit>(fit)(Kind<MixedFitter<EmAlgorithm, false>>());
  }
  if (!is_regress) {
    return std::forward<Fit>(fit)(Kind<MixedFitter<EmAlgorithm, true>>());
  }
  if (!has_missing) {
    return std::forward<Fit>(fit)(
        Kind<MixedFitter<EmAlgorithmRegress, false>>());
  }
  return std::forward<Fit>(fit)(Kind<MixedFitter<EmAlgorithmRegress, true>>());
}

}  // namespace quillon

#endif  // QUILLON_EM_FITTER_KIND_H_
