// The with-replacement linearisation variance of a weighted total.
#include "error/design_covariance.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon {

std::vector<std::size_t> UnitsPerStratum(const SamplingDesign& design) {
  std::size_t n_stratum = 0;
  for (const int stratum : design.psu_stratum) {
    n_stratum = std::max(n_stratum, static_cast<std::size_t>(stratum) + 1);
  }
  std::vector<std::size_t> n_unit(n_stratum, 0);
  for (const int stratum : design.psu_stratum) {
    ++n_unit[static_cast<std::size_t>(stratum)];
  }
  for (std::size_t h = 0; h < n_stratum; ++h) {
    if (n_unit[h] == 1) {
      throw std::invalid_argument(
          "design-based errors: stratum " + std::to_string(h + 1) +
          " holds a single sampling unit, so its variance cannot be "
          "estimated");
    }
  }
  return n_unit;
}

arma::Mat<double> DesignCovariance(const arma::Mat<double>& score,
                                   const arma::Col<double>& weights,
                                   const SamplingDesign& design) {
  const std::size_t n_psu = design.psu_stratum.size();
  arma::Mat<double> total(static_cast<arma::uword>(n_psu), score.n_cols,
                          arma::fill::zeros);
  for (arma::uword i = 0; i < score.n_rows; ++i) {
    total.row(static_cast<arma::uword>(design.psu[i])) +=
        weights(i) * score.row(i);
  }
  const std::vector<std::size_t> n_unit = UnitsPerStratum(design);
  const std::size_t n_stratum = n_unit.size();
  arma::Mat<double> mean(static_cast<arma::uword>(n_stratum), score.n_cols,
                         arma::fill::zeros);
  for (std::size_t j = 0; j < n_psu; ++j) {
    const auto stratum = static_cast<std::size_t>(design.psu_stratum[j]);
    mean.row(static_cast<arma::uword>(stratum)) +=
        total.row(static_cast<arma::uword>(j));
  }
  for (std::size_t h = 0; h < n_stratum; ++h) {
    if (n_unit[h] > 0) {
      mean.row(static_cast<arma::uword>(h)) /= static_cast<double>(n_unit[h]);
    }
  }
  // Centred totals scaled by sqrt(n_h / (n_h - 1)), so that their cross
  // product is B.
  for (std::size_t j = 0; j < n_psu; ++j) {
    const auto stratum = static_cast<std::size_t>(design.psu_stratum[j]);
    const double n = static_cast<double>(n_unit[stratum]);
    total.row(static_cast<arma::uword>(j)) =
        (total.row(static_cast<arma::uword>(j)) -
         mean.row(static_cast<arma::uword>(stratum))) *
        std::sqrt(n / (n - 1.0));
  }
  const arma::Mat<double> covariance = total.t() * total;
  return 0.5 * (covariance + covariance.t());
}

}  // namespace quillon
