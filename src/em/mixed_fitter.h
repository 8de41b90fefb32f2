// The mixed fitters as the drivers make them, from FitData alone (the values
// come through FitData::mixed), and every repetition's start.
#ifndef QUILLON_EM_MIXED_FITTER_H_
#define QUILLON_EM_MIXED_FITTER_H_

#include <cstddef>
#include <memory>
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

// The same draws made on demand: DrawUpTo(n) fills the blocks of
// `initial_prob` below n not drawn yet, one repetition after the other
// from the one generator, so that whatever the calls, block r holds what
// DrawMixedStarts puts there (for EmAlgorithmArray::set_start_draw, which
// asks only for the starts its batches run). `data` (with data.mixed set),
// the values it views and `initial_prob` must outlive the object.
class MixedStartDraws {
 public:
  MixedStartDraws(const FitData& data, bool is_missing, std::seed_seq& seed,
                  Span<double> initial_prob);
  ~MixedStartDraws();
  MixedStartDraws(const MixedStartDraws&) = delete;
  MixedStartDraws& operator=(const MixedStartDraws&) = delete;

  // n at most the blocks `initial_prob` holds.
  void DrawUpTo(std::size_t n);
  std::size_t n_drawn() const { return n_drawn_; }

 // The drawer of one kind (with or without missing values).
  struct Drawer;

 private:
  std::unique_ptr<Drawer> drawer_;
  std::size_t n_block_ = 0;
  std::size_t n_drawn_ = 0;
};

}  // namespace quillon

#endif  // QUILLON_EM_MIXED_FITTER_H_
