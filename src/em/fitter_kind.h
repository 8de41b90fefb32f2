// The one choice of fitter kind for a fit's data: the regression fitters
// where there are covariates, the kernels that skip missing answers where
// answers are missing.
#ifndef QUILLON_EM_FITTER_KIND_H_
#define QUILLON_EM_FITTER_KIND_H_

#include <utility>

#include "em/em_algorithm.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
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

}  // namespace quillon

#endif  // QUILLON_EM_FITTER_KIND_H_
