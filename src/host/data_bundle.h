// R's data bundle, the one description of a fit's data that the routines
// taking it read (R/native.R, native_data(), makes it): a named list of
//   responses    integer matrix, n_data x n_category, column j the codes
//                1..n_outcomes[j] of item j, 0 for a missing answer;
//   codes        the fit's layout of the same answers, given instead of
//                responses (see BundleLayout): n_category x n_data, raw
//                (one byte a code) or integer, 0 for a missing answer, as
//                the fitters stream them and the design keeps them;
//   features     double matrix, n_data x n_feature, intercept column
//                included (a column of 1 without covariates);
//   n_outcomes   integer vector, the outcome count of every item;
//   weights      NULL, or n_data positive weights (an empty vector is
//                every weight 1);
//   psu          NULL, or n_data codes from 0: every observation's primary
//                sampling unit;
//   psu_stratum  NULL, or a code from 0 per unit: every unit's stratum
//                (given with psu or not at all);
//   values       a model with continuous items, given instead of codes
//                (the fit only): a double matrix, a column per observation,
//                the categorical items' codes (0 for a missing answer) and
//                then the continuous items' values (NaN or NA for missing);
//                n_outcomes then lists the categorical items' counts and a
//                2 for each continuous item (its mean and variance rows);
//   normal       with values: list(n_item, variances, covariances), the
//                continuous items' count (the last n_item rows of values)
//                and structure, read by host/mixed_rcpp.h.
// Read and checked here once, so that the routines see views of arrays of
// the sizes they expect; the R objects are used in place, not copied.
#ifndef QUILLON_HOST_DATA_BUNDLE_H_
#define QUILLON_HOST_DATA_BUNDLE_H_

#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "error/design_covariance.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"

namespace quillon {
namespace host {

// Whether a list's known elements may be left out (or NULL).
enum class Fields { kOptional, kRequired };

// A named list argument: refuses anything but a list whose every element
// has one of the `known` names, each at most once; with kRequired, also one
// that leaves any of them out.
void CheckFields(SEXP list, const char* name,
                 std::initializer_list<const char*> known,
                 Fields fields = Fields::kOptional);
// The element `field` of a list that CheckFields accepted, or R_NilValue.
SEXP Field(SEXP list, const char* field);

// Codes in the fitters' layout, viewed where they are: int codes or one-byte
// codes, exactly one of the two set; `held` keeps a coerced copy alive.
struct ObservationCodes {
  Span<const int> codes;
  Span<const std::uint8_t> bytes;
  Rcpp::IntegerMatrix held;
  // Whether any code is 0, a missing answer.
  bool has_missing = false;
};

struct DataBundle {
  // Empty when the bundle gives `codes`.
  Rcpp::IntegerMatrix responses;
  // Set when the bundle gives `codes`.
  ObservationCodes codes;
  std::size_t n_row = 0;
  Rcpp::NumericMatrix features;
  std::vector<std::size_t> counts;
  // Empty without weights.
  Rcpp::NumericVector weights;
  // A model with continuous items: `values` and `normal` as given, both
  // unset otherwise (see host/mixed_rcpp.h).
  bool is_mixed = false;
  Rcpp::NumericMatrix values;
  SEXP normal = R_NilValue;
  // Both empty without a sampling design.
  Rcpp::IntegerVector psu;
  Rcpp::IntegerVector psu_stratum;

  std::size_t n_data() const { return n_row; }
  std::size_t n_feature() const {
    return static_cast<std::size_t>(features.ncol());
  }
  NOutcomes n_outcomes() const {
    return NOutcomes(counts.data(), counts.size());
  }
  bool has_design() const { return psu_stratum.size() > 0; }
  // Views of the members, valid while the bundle lives: the data with
  // category-major responses, and the sampling design (empty without one).
  CategoryMajorData CategoryMajor(std::size_t n_cluster) const;
  // `responses` turned observation-major (the n_category codes of
  // observation i from i * n_category), as the samplers and the goodness of
  // fit read them.
  std::vector<int> TransposedResponses() const;
  // The data as the fitters read them, from a bundle that gives `codes`.
  FitData ObservationMajor(std::size_t n_cluster) const;
  SamplingDesign Design() const;
};

// What the bundle's weights are: positive observation weights, or the
// frequencies of a table of counts (see CheckFrequencies).
enum class BundleWeights { kPositive, kFrequencies };

// Frequencies of a table of counts: one per row, whole, non-negative, and
// together at least 1 and at most 2^53, where doubles stop counting exactly.
void CheckFrequencies(const char* name, Span<const double> freq,
                      std::size_t n_data);

// Which layout of the answers a routine reads: `responses` (every routine
// but the fit) or `codes` (the fit); the other must be absent.
enum class BundleLayout { kByCategory, kByObservation };

// Reads the bundle `data`, named so in every message.
DataBundle ReadDataBundle(SEXP data,
                          BundleWeights weights = BundleWeights::kPositive,
                          BundleLayout layout = BundleLayout::kByCategory);

}  // namespace host
}  // namespace quillon

#endif  // QUILLON_HOST_DATA_BUNDLE_H_
