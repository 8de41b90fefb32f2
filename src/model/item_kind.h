// What an item kind is: the part of a latent class model that belongs to one
// kind of item (categorical today), behind which the EM fitters' E-step and
// M-step read and update the items. The fitters own the loops over the
// observations and the classes, the prior (shared or per observation), the
// weights, the restarts and the acceleration; a kind owns everything that
// depends on what an item's values are. A continuous (normal) or count
// (Poisson) item, or a parameter of its own per group, is a new kind with the
// members below, not a new fitter.
//
// The kind is a type, picked at compile time: each fitter kind names its item
// kind (EmAlgorithm::Items), and the loops over the observations are
// instantiated for it, so that the kind's per-observation work is inlined
// into them. A kind object is a small view (a few pointers and counts) that a
// fitter makes once and passes by reference; it allocates nothing, and none
// of its members below allocates, so an EM iteration allocates nothing.
//
// A kind K provides, with n_class the number of classes and kCluster that
// number when fixed at compile time (0 otherwise; the kind's loops over the
// classes of one observation are then unrolled with
// QUILLON_UNROLL_CLASSES, and must be written for either):
//
// Its parameter block.
//   Each class has one column of K's parameters (categorical: the outcome
//   probabilities of every item, one block of n_outcomes[j] per item). The
//   fitter stores the block (the caller's memory), copies it whole (the
//   best start, SQUAREM's parameter vectors) and hands it back; only the
//   kind gives its entries a meaning.
//   - n_value(): how many values each observation has for the kind's items,
//     that is how far one observation's row of values reaches (categorical:
//     one code per item).
//   - FreeParameterCount(n_class): the number of free parameters of the
//     block (categorical: the outcome probabilities less one per item and
//     class, as the others sum to 1).
//   - IsAdmissible(value): whether an extrapolated entry of the block may
//     be kept (SQUAREM's check, entry by entry; categorical: in [0, 1]).
//   - DrawStart(n_class, rng, block): starting values drawn from `rng`,
//     the start after a failed attempt, consuming a fixed number of draws
//     so that a seed gives the same start everywhere.
//
// Its per-observation density, the E-step.
//   - LayOut(block, laid_out): the block copied into the E-step's order in
//     `laid_out` (at most (rows of the block) x n_class values), once per
//     E-step (categorical: the classes of one outcome side by side).
//   - MultiplyDensity<kCluster>(row, laid_out, value, n_class): multiplies
//     value[c] by the density of the observation's values `row` (the codes
//     of the kind's items: int or one byte) under class c, for every class.
//     Plain densities, no logarithm and no rescaling: the fitter multiplies
//     in the prior and takes one logarithm per observation. A value the
//     missing-value rule calls missing contributes a factor of 1 (nothing).
//     A kind with kScalesDensity true instead multiplies value[c] by its
//     density times a factor common to all classes, and returns the
//     logarithm of the inverse of that factor, which the fitter adds to the
//     observation's log-likelihood (the posterior does not change). The
//     normal kind does so, as its densities have no bound below or above
//     (model/normal_item.h). A kind that says nothing is taken as false.
//   - Likelihood(row, column): the same density for one class from the
//     block's column itself, the reference form the kernel is held to.
//
// Its missing-value rule.
//   - Missing: a type with IsObserved(code) and kSkipsMissing (AllAnswers:
//     every value must be observed, the loop has no branch; SkipMissing-
//     Answers: codes below 1 are missing and add nothing to the density or
//     to the statistics).
//
// Its sufficient statistics and M-step.
//   - n_count_row(): rows of the statistics block the fitter provides
//     (n_count_row() x n_class values, the classes of one row side by side).
//     Statistics the kind keeps apart from that block (categorical with
//     missing values: the weight of the answers to each item) live in memory
//     the kind was made over.
//   - BeginStatistics(counts, n_class): clears the statistics.
//   - AddStatistics<kCluster>(row, weight, counts, n_class): adds observation
//     row's posterior weights weight[c] (times its observation weight, if
//     any) to the statistics. The fitter calls it once per observation, in
//     their order, so every sum gets its terms in that order. The fitters of
//     the answer codes call it from the E-step, as each observation's
//     posterior row is made, between BeginStatistics there and
//     EndStatistics in the M-step (one pass over the data per iteration);
//     the statistics then live until the next E-step.
//   - EndStatistics(counts, n_class, block): adds the statistics into the
//     block, which the fitter has cleared (categorical: the weighted counts of
//     each outcome).
//   - kUsesClassWeight and Update(c, class_weight, block): the M-step of
//     class c's column from the statistics in it; class_weight is the class's
//     total posterior weight (sum_i w_i posterior(i, c)), which the fitter
//     computes only for a kind with kUsesClassWeight.
//
// Values that are not the answer codes (the doubles of the normal items, or
// a row of categorical codes and normal values together, model/mixed_items.h)
// live in the fitter that owns them, which runs the kernels over its rows
// with EStepOver and ItemStatisticsOver (em/em_algorithm_mixed.h).
//
// Adding a kind: write the class (model/categorical_item.h is the example),
// name it as the Items of a fitter kind (as EmAlgorithmNanTemplate names the
// categorical items that skip missing answers), have that fitter's steps
// that read the items call EStepKernel, ItemStatistics and UpdateItems with
// its items(), and instantiate those two kernels for it beside the others in
// em/em_algorithm.cpp. The fitter still sizes the parameter block and the
// statistics block from the outcome counts (their sum of rows per class),
// and draws a restart's start and checks SQUAREM's extrapolation with
// EmAlgorithm::Items (the categorical kinds agree on both); a kind whose
// block has another size, or other starts or bounds, routes those through
// its fitter as well.
#ifndef QUILLON_MODEL_ITEM_KIND_H_
#define QUILLON_MODEL_ITEM_KIND_H_

#include <cstddef>
#include <cstring>

// The loops over the classes of one observation: with the count fixed at
// compile time they are unrolled also at -O2, so that the class values stay
// in registers.
#define QUILLON_UNROLL_CLASSES _Pragma("GCC unroll 8")

namespace quillon {

// The missing-value rules of the kinds with codes: every value counts (all
// must be valid codes), or only those of 1 and above (below 1 is a missing
// value, which adds nothing to the likelihood or to the statistics).
struct AllAnswers {
  static constexpr bool kSkipsMissing = false;
  static constexpr bool IsObserved(int) { return true; }
};
struct SkipMissingAnswers {
  static constexpr bool kSkipsMissing = true;
  static constexpr bool IsObserved(int response) { return response > 0; }
};

// sum[c] += add[c] for the kCluster classes (0: n_class, not fixed at
// compile time). With the count fixed, two classes per vector instruction:
// the M-step is bound by these loads and stores, not by the additions. Each
// lane adds as the scalar loop does, so the sums are the same to the bit.
template <std::size_t kCluster>
inline void AddClassWeights(double* sum, const double* add,
                            std::size_t n_class) {
  if constexpr (kCluster == 0) {
    for (std::size_t c = 0; c < n_class; ++c) {
      sum[c] += add[c];
    }
  } else {
    using Pair = double __attribute__((vector_size(2 * sizeof(double))));
    QUILLON_UNROLL_CLASSES
    for (std::size_t c = 0; c + 1 < kCluster; c += 2) {
      Pair total;
      Pair term;
      std::memcpy(&total, sum + c, sizeof total);
      std::memcpy(&term, add + c, sizeof term);
      total += term;
      std::memcpy(sum + c, &total, sizeof total);
    }
    if constexpr (kCluster % 2 == 1) {
      sum[kCluster - 1] += add[kCluster - 1];
    }
  }
}

}  // namespace quillon

#endif  // QUILLON_MODEL_ITEM_KIND_H_
