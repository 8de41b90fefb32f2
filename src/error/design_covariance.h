// The design-based (linearisation) covariance of a weighted score total, the
// middle of the sandwich that gives errors under a complex sampling design:
// stratified, with primary sampling units drawn with replacement.
#ifndef QUILLON_ERROR_DESIGN_COVARIANCE_H_
#define QUILLON_ERROR_DESIGN_COVARIANCE_H_

#include <cstddef>
#include <vector>

#include "arma.h"
#include "model/span.h"

namespace quillon {

// Which primary sampling unit every observation belongs to, and which
// stratum every unit belongs to. A unit need not hold any observation: one
// whose rows all carry weight 0 is left out of the data but still counts in
// its stratum, with a zero total, as the design drew it.
struct SamplingDesign {
  // n_data codes 0 .. n_psu - 1.
  Span<const int> psu;
  // n_psu codes 0 .. n_stratum - 1.
  Span<const int> psu_stratum;
};

// How many units every stratum holds (n_h, h = 0 .. the largest code). A
// stratum with a single unit has no within-stratum variation to estimate
// its variance from: std::invalid_argument, naming it. A code no unit
// carries leaves an empty stratum (0), which adds nothing.
std::vector<std::size_t> UnitsPerStratum(const SamplingDesign& design);

// With z_j = sum_{i in unit j} w_i s_i (s_i the rows of `score`, w_i
// `weights`) and n_h units in stratum h,
//   B = sum_h n_h / (n_h - 1) sum_{j in h} (z_j - mean_h z)(z_j - mean_h z)^T.
// A stratum with a single unit has no within-stratum variation to estimate
// its variance from: std::invalid_argument. The codes are not checked here
// (the caller keeps them in range).
arma::Mat<double> DesignCovariance(const arma::Mat<double>& score,
                                   const arma::Col<double>& weights,
                                   const SamplingDesign& design);

}  // namespace quillon

#endif  // QUILLON_ERROR_DESIGN_COVARIANCE_H_
