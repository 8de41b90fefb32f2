// The normal items with covariances within a class: the p items of the kind
// are multivariate normal given the class, with one full covariance matrix
// for all classes (equal, mclust's EEE) or one per class (varying, VVV).
// The zero-covariance structures (EEI, VVI) are model/normal_item.h. See
// model/item_kind.h for what each member must do.
//
// Values are doubles, one per item and observation; NaN is a missing value.
// The density of an observation is that of its observed items alone, the
// marginal of the class's normal over the observed subset O: mean mu_O,
// covariance Sigma_OO (full information). An observation with none of the
// kind's items observed adds nothing.
//
// Parameter block, from row `first_row` of each class's column, item after
// item: item a holds its mean and then row a of the lower triangle of the
// covariance matrix, Sigma(a, 0), ..., Sigma(a, a), so a + 2 rows, and the
// block p + p (p + 1) / 2 rows. With one item it is the zero-covariance
// block (mean, variance). With equal covariances every class column holds
// the same matrix.
//
// E-step. The missing-value patterns are found once, by the kind's fitter;
// LayOut then factors Sigma_OO of every pattern and class (the inverse of its
// Cholesky factor and log det), so that a density is a triangular product
// per class, and for a pattern with missing items M also the regression of
// the missing on the observed, B = Sigma_MO Sigma_OO^-1, and the conditional
// covariance C = Sigma_MM - B Sigma_OM. All of it lives in memory sized for
// the patterns when the fitter is made.
//
// M-step: EM for a normal with missing values (Dempster, Laird and Rubin
// 1977; Little and Rubin, Statistical Analysis with Missing Data, ch. 11).
// For each observation and class, with the parameters of the E-step, the
// missing items are replaced by their conditional expectation
// x_M = mu_M + B (x_O - mu_O) and the cross products get C added on the
// missing block; with t the posterior weight times the observation weight,
// S0 = sum t, S1 = sum t x, S2 = sum t (x x' + C) over the observations with
// an item observed, and then mean = S1 / S0 and Sigma = (S2 - S1 S1' / S0) /
// S0 (varying), or the scatter matrices of all classes summed over the sum
// of their S0 (equal). Without missing values it is the plain weighted ML
// step. With missing values the step increases the observed-data likelihood
// without maximising it within one step, as the diagonal kind's per-item
// step does.
//
// Singular matrices. A class collapsing onto a line or a point drives an
// eigenvalue of its covariance to 0 and the likelihood to infinity. Every
// M-step floors the eigenvalues of the matrix scaled to the items' own
// variances, D^-1/2 Sigma D^-1/2 with D their diagonal, at kVarianceFloor
// (the diagonal kind's relative floor, to which it reduces for one item)
// and reports when it did (is_floored). The eigenvalues are computed only
// for a matrix that a Cholesky test cannot clear of the floor
// (IsClearOfFloor), which every matrix well above the floor passes.
#ifndef QUILLON_MODEL_NORMAL_COVARIANCE_H_
#define QUILLON_MODEL_NORMAL_COVARIANCE_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>

#include "arma.h"
#include "model/item_kind.h"
#include "model/normal_item.h"
#include "model/symmetric_eigen.h"

namespace quillon {

// What the items with covariances are made over, all of it the fitter's
// memory, sized once: nothing is allocated while fitting.
struct CovarianceItemsMemory {
  // Per item: the centre the statistics are taken around (its observed
  // mean) and its own (ML) variance over the observed values.
  const double* centre = nullptr;
  const double* item_variance = nullptr;
  // The missing-value patterns: each observation's pattern (null: every
  // observation has every item, one pattern); per pattern, its items with
  // the observed ones first and the missing after, each group in item order
  // (n_pattern x p), how many are observed, and where its cache starts.
  const std::uint32_t* pattern_of_row = nullptr;
  const std::uint32_t* pattern_item = nullptr;
  const std::uint32_t* pattern_n_observed = nullptr;
  const std::size_t* pattern_offset = nullptr;
  std::size_t n_pattern = 0;
  // Per pattern and class, written by LayOut: CacheSize(n_observed) values
  // (see the class).
  double* cache = nullptr;
  // n_class x p means and n_class x p x p covariance matrices, written by
  // LayOut.
  double* mean = nullptr;
  double* covariance = nullptr;
  // n_class: each class's weight over the observations with an item
  // observed.
  double* observed = nullptr;
  // WorkSize(p) values of scratch, and n_data for the start draw.
  double* work = nullptr;
  double* distance = nullptr;
  // Set by the M-step when it floored some eigenvalue, cleared by every
  // M-step that did not.
  bool* is_floored = nullptr;
};

// The loops over the items of the code made for a fixed item count, unrolled
// also at -O2.
#define QUILLON_UNROLL_ITEMS _Pragma("GCC unroll 8")

// Values is AllValues or SkipMissingValues (model/normal_item.h).
template <typename Values>
class CovarianceNormalItems {
 public:
  using Missing = Values;
  static constexpr bool kSkipsMissing = Values::kSkipsMissing;
  static constexpr bool kUsesClassWeight = false;
  static constexpr bool kScalesDensity = true;
  // The floor of the eigenvalues of a class covariance matrix scaled to
  // the items' variances (see NormalItems::kVarianceFloor).
  static constexpr double kVarianceFloor = 1e-6;
  // Up to this many items, a row with every item observed takes code made
  // for its item count (WithItemCount): the loops unrolled, the row's values
  // and its class weights in registers, the arithmetic that of the general
  // loops term for term, so the sums are the same to the bit. Rows with
  // missing items, and more items, take the general loops.
  static constexpr std::size_t kMaxFixedItems = 8;
  // The M-step skips the eigenvalues of a matrix whose Cholesky
  // factorisation less (kVarianceFloor + kFloorMargin times its trace) on
  // the diagonal goes through (FloorEigenvalues).
  static constexpr double kFloorMargin = 1e-9;

  // Per pattern and class: the packed inverse Cholesky factor of Sigma_OO
  // (row-major lower triangle), the log normaliser -(n_O log(2 pi) +
  // log det Sigma_OO) / 2, B (n_M x n_O, row-major) and C (n_M x n_M).
  static std::size_t CacheSize(std::size_t n_item, std::size_t n_observed) {
    const std::size_t n_missing = n_item - n_observed;
    return Triangle(n_observed) + 1 + n_missing * n_observed +
           n_missing * n_missing;
  }
  static std::size_t WorkSize(std::size_t n_item) {
    return 5 * n_item * n_item + 3 * n_item;
  }
  // Item a's first row in the block: its mean; Sigma(a, b), b <= a, is
  // b + 1 rows further.
  static constexpr std::size_t ItemRow(std::size_t a) {
    return a + Triangle(a);
  }
  static constexpr std::size_t Triangle(std::size_t n) {
    return n * (n + 1) / 2;
  }

  CovarianceNormalItems(std::size_t n_item, std::size_t first_row,
                        const CovarianceItemsMemory& memory,
                        bool is_equal_covariance,
                        const double* values = nullptr, std::size_t n_data = 0,
                        std::size_t stride = 0, std::size_t first_value = 0)
      : n_item(n_item),
        first_row(first_row),
        memory(memory),
        is_equal_covariance(is_equal_covariance),
        values(values),
        n_data(n_data),
        stride(stride),
        first_value(first_value) {}

  std::size_t n_value() const { return n_item; }
  std::size_t n_block_row() const { return n_item + Triangle(n_item); }
  // S1 and the lower triangle of S2, in the block's order.
  std::size_t n_count_row() const { return n_block_row(); }
  // A mean per item and class; one covariance matrix (equal) or one per
  // class (varying).
  std::size_t FreeParameterCount(std::size_t n_class) const {
    return n_item * n_class +
           Triangle(n_item) * (is_equal_covariance ? 1 : n_class);
  }

  // Whether one class's column, as SQUAREM extrapolated it, may be kept:
  // every mean and entry finite, and the matrix scaled to the items' own
  // variances, D^-1/2 Sigma D^-1/2, with no eigenvalue below kVarianceFloor
  // (the space the M-step's floor keeps it in): its Cholesky factorisation
  // less kVarianceFloor on the diagonal must go through. In the kind's
  // scratch (memory.work), so it must not run during an E-step.
  bool IsAdmissible(const double* column) const {
    const std::size_t p = n_item;
    if (p == 0) {
      return true;
    }
    column += first_row;
    double* const factor = memory.work;
    for (std::size_t a = 0; a < p; ++a) {
      if (!std::isfinite(column[ItemRow(a)])) {
        return false;
      }
      const double scale_a = std::sqrt(memory.item_variance[a]);
      for (std::size_t b = 0; b <= a; ++b) {
        const double entry = column[ItemRow(a) + 1 + b];
        if (!std::isfinite(entry)) {
          return false;
        }
        double s = entry / (scale_a * std::sqrt(memory.item_variance[b]));
        if (a == b) {
          s -= kVarianceFloor;
        }
        for (std::size_t k = 0; k < b; ++k) {
          s -= factor[a * p + k] * factor[b * p + k];
        }
        if (a == b) {
          if (!(s > 0.0)) {
            return false;
          }
          factor[a * p + a] = std::sqrt(s);
        } else {
          factor[a * p + b] = s / factor[b * p + b];
        }
      }
    }
    return true;
  }

  // The diagonal kind's k-means++ centres as the means, the items' own
  // variances as each class's (diagonal) covariance matrix. Consumes
  // exactly n_class generator outputs.
  void DrawStart(std::size_t n_class, std::mt19937_64& rng,
                 arma::Mat<double>& block) const {
    DrawCentres(n_class, rng, n_item, memory.item_variance, memory.distance,
                values, n_data, stride, first_value,
                [&](std::size_t c, const double* centre_row) {
                  double* column =
                      block.colptr(static_cast<arma::uword>(c)) + first_row;
                  for (std::size_t a = 0; a < n_item; ++a) {
                    const double x = centre_row[a];
                    column[ItemRow(a)] = std::isnan(x) ? memory.centre[a] : x;
                    for (std::size_t b = 0; b <= a; ++b) {
                      column[ItemRow(a) + 1 + b] =
                          a == b ? memory.item_variance[a] : 0.0;
                    }
                  }
                });
  }

  // The means and matrices of the classes unpacked, then every pattern's
  // factor, regression and conditional covariance. A Sigma_OO that is not
  // positive definite (only a start can give one: the M-step's floor keeps
  // its matrices so) gets a log normaliser of -inf, a density of 0 in that
  // class; if every class has one, the log-likelihood is NaN and the fitter
  // restarts.
  void LayOut(const arma::Mat<double>& block, double*) const {
    if (n_item == 0) {
      return;
    }
    const std::size_t n_class = block.n_cols;
    const std::size_t p = n_item;
    for (std::size_t c = 0; c < n_class; ++c) {
      const double* column =
          block.colptr(static_cast<arma::uword>(c)) + first_row;
      double* const mean = memory.mean + c * p;
      double* const sigma = memory.covariance + c * p * p;
      for (std::size_t a = 0; a < p; ++a) {
        mean[a] = column[ItemRow(a)];
        for (std::size_t b = 0; b <= a; ++b) {
          sigma[a * p + b] = column[ItemRow(a) + 1 + b];
          sigma[b * p + a] = sigma[a * p + b];
        }
      }
    }
    double* const factor = memory.work;           // p x p
    double* const inverse = factor + p * p;       // p x p
    double* const projected = inverse + p * p;    // n_M x n_O
    for (std::size_t pattern = 0; pattern < n_pattern(); ++pattern) {
      const std::uint32_t* const item = memory.pattern_item + pattern * p;
      const std::size_t n_o = memory.pattern_n_observed[pattern];
      const std::size_t n_m = p - n_o;
      const std::size_t size = CacheSize(p, n_o);
      for (std::size_t c = 0; c < n_class; ++c) {
        const double* const sigma = memory.covariance + c * p * p;
        double* const cache =
            memory.cache + memory.pattern_offset[pattern] + c * size;
        std::fill(cache, cache + size, 0.0);
        double* const log_normaliser = cache + Triangle(n_o);
        double* const regression = log_normaliser + 1;
        double* const residual = regression + n_m * n_o;
        if (n_o == 0) {
          continue;
        }
        // Cholesky factor L of Sigma_OO, row by row.
        bool is_definite = true;
        double log_det = 0.0;
        for (std::size_t a = 0; a < n_o && is_definite; ++a) {
          for (std::size_t b = 0; b <= a; ++b) {
            double s = sigma[item[a] * p + item[b]];
            for (std::size_t k = 0; k < b; ++k) {
              s -= factor[a * p + k] * factor[b * p + k];
            }
            if (a == b) {
              if (!(s > 0.0) || !std::isfinite(s)) {
                is_definite = false;
                break;
              }
              factor[a * p + a] = std::sqrt(s);
              log_det += std::log(s);
            } else {
              factor[a * p + b] = s / factor[b * p + b];
            }
          }
        }
        if (!is_definite) {
          *log_normaliser = -std::numeric_limits<double>::infinity();
          continue;
        }
        // Its inverse, lower triangular too, by forward substitution.
        for (std::size_t a = 0; a < n_o; ++a) {
          inverse[a * p + a] = 1.0 / factor[a * p + a];
          for (std::size_t b = 0; b < a; ++b) {
            double s = 0.0;
            for (std::size_t k = b; k < a; ++k) {
              s += factor[a * p + k] * inverse[k * p + b];
            }
            inverse[a * p + b] = -s / factor[a * p + a];
          }
          for (std::size_t b = 0; b <= a; ++b) {
            cache[Triangle(a) + b] = inverse[a * p + b];
          }
        }
        *log_normaliser = -0.5 * (static_cast<double>(n_o) * std::log(kTwoPi) +
                                  log_det);
        // z_r = L^-1 Sigma_O,m for each missing m; B's row r = L^-T z_r,
        // C(r, r') = Sigma(m, m') - z_r . z_r'.
        for (std::size_t r = 0; r < n_m; ++r) {
          const std::size_t m = item[n_o + r];
          double* const z = projected + r * n_o;
          for (std::size_t s = 0; s < n_o; ++s) {
            double sum = 0.0;
            for (std::size_t t = 0; t <= s; ++t) {
              sum += inverse[s * p + t] * sigma[item[t] * p + m];
            }
            z[s] = sum;
          }
          for (std::size_t s = 0; s < n_o; ++s) {
            double sum = 0.0;
            for (std::size_t t = s; t < n_o; ++t) {
              sum += inverse[t * p + s] * z[t];
            }
            regression[r * n_o + s] = sum;
          }
        }
        for (std::size_t r = 0; r < n_m; ++r) {
          for (std::size_t q = 0; q < n_m; ++q) {
            double dot = 0.0;
            for (std::size_t s = 0; s < n_o; ++s) {
              dot += projected[r * n_o + s] * projected[q * n_o + s];
            }
            residual[r * n_m + q] =
                sigma[item[n_o + r] * p + item[n_o + q]] - dot;
          }
        }
      }
    }
  }

  // Adds the log density of the observed items under class c to sum[c],
  // for every class.
  template <std::size_t kCluster>
  void AddLogDensity(const double* row, double* sum,
                     std::size_t any_count) const {
    if (n_item == 0) {
      return;
    }
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    const std::size_t p = n_item;
    const std::size_t pattern = PatternOf(row);
    const std::uint32_t* const item = memory.pattern_item + pattern * p;
    const std::size_t n_o = memory.pattern_n_observed[pattern];
    if (n_o == 0) {
      return;
    }
    const double* cache = memory.cache + memory.pattern_offset[pattern];
    if (n_o == p && WithItemCount(p, [&](auto count) {
          AddCompleteLogDensity<kCluster, decltype(count)::value>(
              row, cache, sum, n_class);
        })) {
      return;
    }
    const std::size_t size = CacheSize(p, n_o);
    double* const d = memory.work;
    for (std::size_t c = 0; c < n_class; ++c, cache += size) {
      const double* const mean = memory.mean + c * p;
      for (std::size_t s = 0; s < n_o; ++s) {
        d[s] = row[item[s]] - mean[item[s]];
      }
      double quadratic = 0.0;
      for (std::size_t s = 0; s < n_o; ++s) {
        const double* const inverse_row = cache + Triangle(s);
        double z = 0.0;
        for (std::size_t t = 0; t <= s; ++t) {
          z += inverse_row[t] * d[t];
        }
        quadratic += z * z;
      }
      sum[c] += cache[Triangle(n_o)] - 0.5 * quadratic;
    }
  }

  // The plain density for one class from its column, the reference form,
  // by Armadillo's solve and log_det on Sigma_OO (it allocates: not for the
  // fitting loops).
  double Likelihood(const double* row, const double* column) const {
    column += first_row;
    arma::uvec observed(n_item);
    arma::uword n_o = 0;
    for (std::size_t a = 0; a < n_item; ++a) {
      if (Values::IsObserved(row[a])) {
        observed[n_o++] = a;
      }
    }
    if (n_o == 0) {
      return 1.0;
    }
    arma::mat sigma(n_o, n_o);
    arma::vec d(n_o);
    for (arma::uword s = 0; s < n_o; ++s) {
      const std::size_t a = observed[s];
      d[s] = row[a] - column[ItemRow(a)];
      for (arma::uword t = 0; t < n_o; ++t) {
        const std::size_t b = observed[t];
        sigma(s, t) = b <= a ? column[ItemRow(a) + 1 + b]
                             : column[ItemRow(b) + 1 + a];
      }
    }
    double log_det = 0.0;
    double sign = 0.0;
    arma::log_det(log_det, sign, sigma);
    const double quadratic = arma::as_scalar(d.t() * arma::solve(sigma, d));
    return std::exp(-0.5 * (static_cast<double>(n_o) * std::log(kTwoPi) +
                            log_det + quadratic));
  }

  void BeginStatistics(double* counts, std::size_t n_class) const {
    std::fill(memory.observed, memory.observed + n_class, 0.0);
    std::fill(counts, counts + n_count_row() * n_class, 0.0);
  }

  // The observation's weights into S0, w x into S1 and w (x x' + C) into S2
  // (x centred on the items' centres), with the missing items of x at their
  // conditional expectation under each class.
  template <std::size_t kCluster>
  void AddStatistics(const double* row, const double* weight, double* counts,
                     std::size_t any_count) const {
    if (n_item == 0) {
      return;
    }
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    const std::size_t p = n_item;
    const std::size_t pattern = PatternOf(row);
    const std::size_t n_o = memory.pattern_n_observed[pattern];
    if (n_o == 0) {
      return;
    }
    AddClassWeights<kCluster>(memory.observed, weight, n_class);
    if (n_o == p && WithItemCount(p, [&](auto count) {
          AddCompleteStatistics<kCluster, decltype(count)::value>(
              row, weight, counts, n_class);
        })) {
      return;
    }
    double* const x = memory.work;
    if (n_o == p) {
      for (std::size_t a = 0; a < p; ++a) {
        x[a] = row[a] - memory.centre[a];
      }
      for (std::size_t a = 0; a < p; ++a) {
        double* const first = counts + ItemRow(a) * n_class;
        QUILLON_UNROLL_CLASSES
        for (std::size_t c = 0; c < n_class; ++c) {
          first[c] += weight[c] * x[a];
        }
        for (std::size_t b = 0; b <= a; ++b) {
          const double product = x[a] * x[b];
          double* const second = first + (1 + b) * n_class;
          QUILLON_UNROLL_CLASSES
          for (std::size_t c = 0; c < n_class; ++c) {
            second[c] += weight[c] * product;
          }
        }
      }
      return;
    }
    const std::uint32_t* const item = memory.pattern_item + pattern * p;
    const std::size_t n_m = p - n_o;
    const std::size_t size = CacheSize(p, n_o);
    double* const d = x + p;
    const double* cache = memory.cache + memory.pattern_offset[pattern];
    for (std::size_t c = 0; c < n_class; ++c, cache += size) {
      const double* const mean = memory.mean + c * p;
      const double* const regression = cache + Triangle(n_o) + 1;
      const double* const residual = regression + n_m * n_o;
      for (std::size_t s = 0; s < n_o; ++s) {
        const std::size_t a = item[s];
        x[a] = row[a] - memory.centre[a];
        d[s] = row[a] - mean[a];
      }
      for (std::size_t r = 0; r < n_m; ++r) {
        const std::size_t m = item[n_o + r];
        double shift = 0.0;
        for (std::size_t s = 0; s < n_o; ++s) {
          shift += regression[r * n_o + s] * d[s];
        }
        x[m] = mean[m] - memory.centre[m] + shift;
      }
      const double w = weight[c];
      for (std::size_t a = 0; a < p; ++a) {
        double* const first = counts + ItemRow(a) * n_class + c;
        first[0] += w * x[a];
        for (std::size_t b = 0; b <= a; ++b) {
          first[(1 + b) * n_class] += w * (x[a] * x[b]);
        }
      }
      for (std::size_t r = 0; r < n_m; ++r) {
        const std::size_t a = item[n_o + r];
        for (std::size_t q = 0; q < n_m; ++q) {
          const std::size_t b = item[n_o + q];
          if (b <= a) {
            counts[(ItemRow(a) + 1 + b) * n_class + c] +=
                w * residual[r * n_m + q];
          }
        }
      }
    }
  }

  // The whole M-step (the pooled matrix needs every class): the means and
  // scatter matrices from S0, S1 and S2, each class's matrix (varying) or
  // the pooled one (equal) floored, then written into the block. A class
  // with no weight (its posterior underflowed everywhere) takes the items'
  // centres and own variances.
  void EndStatistics(const double* counts, std::size_t n_class,
                     arma::Mat<double>& block) const {
    if (n_item == 0) {
      return;
    }
    const std::size_t p = n_item;
    double* const scatter = memory.work;
    double* const pooled = scatter + p * p;
    double* const scratch = pooled + p * p;
    std::fill(pooled, pooled + p * p, 0.0);
    double pooled_weight = 0.0;
    bool is_floored = false;
    for (std::size_t c = 0; c < n_class; ++c) {
      double* const column =
          block.colptr(static_cast<arma::uword>(c)) + first_row;
      const double weight = memory.observed[c];
      if (!(weight > 0.0)) {
        for (std::size_t a = 0; a < p; ++a) {
          column[ItemRow(a)] = memory.centre[a];
          for (std::size_t b = 0; b <= a; ++b) {
            column[ItemRow(a) + 1 + b] = a == b ? memory.item_variance[a] : 0.0;
          }
        }
        continue;
      }
      for (std::size_t a = 0; a < p; ++a) {
        const double first_a = counts[ItemRow(a) * n_class + c];
        column[ItemRow(a)] = memory.centre[a] + first_a / weight;
        for (std::size_t b = 0; b <= a; ++b) {
          const double first_b = counts[ItemRow(b) * n_class + c];
          const double square =
              counts[(ItemRow(a) + 1 + b) * n_class + c] -
              first_a * first_b / weight;
          scatter[a * p + b] = square / weight;
          scatter[b * p + a] = square / weight;
          pooled[a * p + b] += square;
        }
      }
      pooled_weight += weight;
      if (!is_equal_covariance) {
        is_floored = FloorEigenvalues(scatter, scratch) || is_floored;
        WriteCovariance(scatter, column);
      }
    }
    if (is_equal_covariance && pooled_weight > 0.0) {
      for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
          scatter[a * p + b] = pooled[a * p + b] / pooled_weight;
          scatter[b * p + a] = scatter[a * p + b];
        }
      }
      is_floored = FloorEigenvalues(scatter, scratch);
      for (std::size_t c = 0; c < n_class; ++c) {
        WriteCovariance(scatter,
                        block.colptr(static_cast<arma::uword>(c)) + first_row);
      }
    }
    *memory.is_floored = is_floored;
  }

  void Update(std::size_t, double, arma::Mat<double>&) const {}

 private:
  static constexpr double kTwoPi = 6.283185307179586476925286766559;

  std::size_t n_pattern() const { return memory.n_pattern; }

  // kernel(std::integral_constant<std::size_t, p>()) for an item count from
  // 1 to kMaxFixedItems, and true; false for any other.
  template <typename Kernel>
  static bool WithItemCount(std::size_t p, Kernel kernel) {
    switch (p) {
      case 1: kernel(std::integral_constant<std::size_t, 1>()); return true;
      case 2: kernel(std::integral_constant<std::size_t, 2>()); return true;
      case 3: kernel(std::integral_constant<std::size_t, 3>()); return true;
      case 4: kernel(std::integral_constant<std::size_t, 4>()); return true;
      case 5: kernel(std::integral_constant<std::size_t, 5>()); return true;
      case 6: kernel(std::integral_constant<std::size_t, 6>()); return true;
      case 7: kernel(std::integral_constant<std::size_t, 7>()); return true;
      case 8: kernel(std::integral_constant<std::size_t, 8>()); return true;
      default: return false;
    }
  }
  static_assert(kMaxFixedItems == 8, "WithItemCount lists 1 to 8 items");

  // AddLogDensity of a row with all kP items observed (the pattern's items
  // in item order, its cache the inverse factor and log normaliser per
  // class, kSize values apart), the general loops' terms in their order.
  template <std::size_t kCluster, std::size_t kP>
  void AddCompleteLogDensity(const double* row, const double* cache,
                             double* sum, std::size_t any_count) const {
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    constexpr std::size_t kSize = Triangle(kP) + 1;
    double x[kP];
    QUILLON_UNROLL_ITEMS
    for (std::size_t s = 0; s < kP; ++s) {
      x[s] = row[s];
    }
    const double* const means = memory.mean;
    QUILLON_UNROLL_CLASSES
    for (std::size_t c = 0; c < n_class; ++c) {
      const double* const factor = cache + c * kSize;
      const double* const mean = means + c * kP;
      double d[kP];
      QUILLON_UNROLL_ITEMS
      for (std::size_t s = 0; s < kP; ++s) {
        d[s] = x[s] - mean[s];
      }
      double quadratic = 0.0;
      QUILLON_UNROLL_ITEMS
      for (std::size_t s = 0; s < kP; ++s) {
        const double* const inverse_row = factor + Triangle(s);
        double z = 0.0;
        QUILLON_UNROLL_ITEMS
        for (std::size_t t = 0; t <= s; ++t) {
          z += inverse_row[t] * d[t];
        }
        quadratic += z * z;
      }
      sum[c] += factor[Triangle(kP)] - 0.5 * quadratic;
    }
  }

  // AddStatistics of a row with all kP items observed, after its class
  // weights: the general loops' terms in their order.
  template <std::size_t kCluster, std::size_t kP>
  void AddCompleteStatistics(const double* row, const double* weight,
                             double* counts, std::size_t any_count) const {
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    double x[kP];
    QUILLON_UNROLL_ITEMS
    for (std::size_t a = 0; a < kP; ++a) {
      x[a] = row[a] - memory.centre[a];
    }
    // The weights copied, so that the stores into the counts, which might
    // alias them as far as the compiler knows, do not reload them.
    constexpr std::size_t kLocal = kCluster == 0 ? 1 : kCluster;
    double local[kLocal];
    const double* w = weight;
    if constexpr (kCluster != 0) {
      QUILLON_UNROLL_CLASSES
      for (std::size_t c = 0; c < kCluster; ++c) {
        local[c] = weight[c];
      }
      w = local;
    }
    QUILLON_UNROLL_ITEMS
    for (std::size_t a = 0; a < kP; ++a) {
      double* const first = counts + ItemRow(a) * n_class;
      QUILLON_UNROLL_CLASSES
      for (std::size_t c = 0; c < n_class; ++c) {
        first[c] += w[c] * x[a];
      }
      QUILLON_UNROLL_ITEMS
      for (std::size_t b = 0; b <= a; ++b) {
        const double product = x[a] * x[b];
        double* const second = first + (1 + b) * n_class;
        QUILLON_UNROLL_CLASSES
        for (std::size_t c = 0; c < n_class; ++c) {
          second[c] += w[c] * product;
        }
      }
    }
  }

  std::size_t PatternOf(const double* row) const {
    if (!kSkipsMissing || memory.pattern_of_row == nullptr) {
      return 0;
    }
    return memory.pattern_of_row[static_cast<std::size_t>(
                                     row - (values + first_value)) /
                                 stride];
  }

  // The eigenvalues of D^-1/2 sigma D^-1/2 below the floor raised to it,
  // sigma rebuilt from them; true when any was. `scratch`: 2 p x p + 2 p.
  bool FloorEigenvalues(double* sigma, double* scratch) const {
    const std::size_t p = n_item;
    double* const scaled = scratch;
    double* const vector = scaled + p * p;
    double* const value = vector + p * p;
    double* const scale = value + p;
    for (std::size_t a = 0; a < p; ++a) {
      scale[a] = std::sqrt(memory.item_variance[a]);
    }
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b < p; ++b) {
        scaled[a * p + b] = sigma[a * p + b] / (scale[a] * scale[b]);
      }
    }
    // The usual case, a matrix well above the floor, without its
    // eigenvalues: sigma is then left as it is, as below.
    if (IsClearOfFloor(scaled, vector)) {
      return false;
    }
    SymmetricEigen(scaled, p, value, vector);
    bool is_floored = false;
    for (std::size_t k = 0; k < p; ++k) {
      if (!(value[k] >= kVarianceFloor)) {
        value[k] = kVarianceFloor;
        is_floored = true;
      }
    }
    if (!is_floored) {
      return false;
    }
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b <= a; ++b) {
        double s = 0.0;
        for (std::size_t k = 0; k < p; ++k) {
          s += vector[a * p + k] * value[k] * vector[b * p + k];
        }
        sigma[a * p + b] = s * scale[a] * scale[b];
        sigma[b * p + a] = sigma[a * p + b];
      }
    }
    return true;
  }

  // Whether the Cholesky factorisation of `scaled` (p x p, symmetric) less
  // (kVarianceFloor + m) I goes through, m = kFloorMargin times its trace;
  // `factor`: p x p of scratch. If it does, the computed factor L has
  // L L' = scaled - (kVarianceFloor + m) I + E with |E| at most about
  // p (p + 1) u times the trace (u the unit roundoff; Higham, Accuracy and
  // Stability of Numerical Algorithms, thm 10.3), and L L' is positive
  // definite, so every eigenvalue of `scaled` exceeds kVarianceFloor + m -
  // p (p + 1) u trace. Jacobi's eigenvalues are those of a matrix within a
  // few u of the norm (itself at most the trace) per rotation, some
  // thousands of rotations for 8 items, and the off-diagonal rest it stops
  // at is below 1e-16 of the norm, so every one it computes is at least
  // kVarianceFloor: FloorEigenvalues would floor none and leave sigma as it
  // is. The margin, 1e-9 of the trace, is some 10^7 u, far beyond those
  // errors for the item counts a profile model has, and too small to send
  // more than the matrices within a hair of the floor to the eigenvalues.
  // A NaN or infinite entry fails the test.
  bool IsClearOfFloor(const double* scaled, double* factor) const {
    const std::size_t p = n_item;
    double trace = 0.0;
    for (std::size_t a = 0; a < p; ++a) {
      trace += scaled[a * p + a];
    }
    return CholeskyGoesThrough(scaled, p,
                               kVarianceFloor + kFloorMargin * trace, factor);
  }

  void WriteCovariance(const double* sigma, double* column) const {
    for (std::size_t a = 0; a < n_item; ++a) {
      for (std::size_t b = 0; b <= a; ++b) {
        column[ItemRow(a) + 1 + b] = sigma[a * n_item + b];
      }
    }
  }

  std::size_t n_item;
  std::size_t first_row;
  CovarianceItemsMemory memory;
  bool is_equal_covariance;
  const double* values;
  std::size_t n_data;
  std::size_t stride;
  std::size_t first_value;
};

}  // namespace quillon

#endif  // QUILLON_MODEL_NORMAL_COVARIANCE_H_
