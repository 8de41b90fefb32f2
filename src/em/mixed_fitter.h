// The mixed fitters as the drivers make them, from FitData alone (the values
// come through FitData::mixed), and every repetition's start.
#ifndef QUILLON_EM_MIXED_FITTER_H_
#define QUILLON_EM_MIXED_FITTER_H_

#include <cstddef>
#include <random>
#include <stdexcept>

#include "em/em_algorithm_mixed.h"
#include "model/fit_inputs.h"
#include "model/span.h"

namespace quillon {

// EmAlgorithmMixedTemplate<T, is_missing> over the values data.mixed points
// to, with the constructor every driver calls; nothing else differs.
template <typename T, bool is_missing>
class MixedFitter : public EmAlgorithmMixedTemplate<T, is_missing> {
 public:
  MixedFitter(const FitData& data, Span<const double> initial_prob,
              const FitControl& control, FitResults outputs,
              Span<double> ln_l_per_data = Span<double>())
      : EmAlgorithmMixedTemplate<T, is_missing>(data, ValuesOf(data),
                                                initial_prob, control, outputs,
                                                ln_l_per_data) {}

 private:
  static const MixedValues& ValuesOf(const FitData& data) {
    if (data.mixed == nullptr) {
      throw std::invalid_argument("a mixed fit needs the values of its items");
    }
    return *data.mixed;
  }
};

// Draws every repetition's start into `initial_prob` (n_rep blocks of
// n_outcomes.sum() x n_cluster) as a restart draws it (MixedItems::DrawStart:
// random answer probabilities for the categorical items, k-means++ means
// and the items' own variances for the continuous ones), one repetition
// after the other from one generator seeded by `seed`, so that the starts
// do not depend on the thread count. data.mixed must be set; `is_missing`
// says whether any value is missing.
void DrawMixedStarts(const FitData& data, bool is_missing, std::size_t n_rep,
                     std::seed_seq& seed, Span<double> initial_prob);

}  // namespace quillon

#endif  // QUILLON_EM_MIXED_FITTER_H_
