// Checks of R's arguments at the boundary. The core trusts its caller, so
// everything that could make it read or write outside an array is refused
// here, before any work, with a message that names the argument.
#ifndef QUILLON_HOST_CHECK_H_
#define QUILLON_HOST_CHECK_H_

#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/span.h"

namespace quillon {
namespace host {

// A scalar count (unsigned 64-bit): coerced to double and truncated toward
// zero, as Rcpp does, after refusing NA, NaN, infinite and negative values.
std::size_t AsCount(SEXP x, const char* name);
// The same for an unsigned 32-bit count such as an iteration limit.
std::uint32_t AsCount32(SEXP x, const char* name);
// A scalar int count of the legacy routines: a whole number from 0 upwards.
int AsIntCount(SEXP x, const char* name);
// A scalar double that must not be NA or NaN.
double AsNumber(SEXP x, const char* name);

// The product of the factors, or SIZE_MAX when it overflows (no real array
// is that long, so a length check against it then fails as it should).
std::size_t Product(std::initializer_list<std::size_t> factors);

// Refuses a count below `minimum`; `why`, if given, follows the minimum in
// the message, e.g. " for the regression model".
void CheckAtLeast(std::size_t value, std::size_t minimum, const char* name,
                  const char* why = "");

// Refuses a vector whose length is not `expected`; `formula` says how the
// expected length is made, e.g. "n_data * n_category".
void CheckLength(const char* name, std::size_t actual, std::size_t expected,
                 const char* formula);

// Outcome counts: at least one, every entry a whole number from 1 upwards,
// then widened to unsigned 64-bit for NOutcomes.
std::vector<std::size_t> ReadNOutcomes(const Rcpp::IntegerVector& n_outcomes,
                                       const char* name = "n_outcomes");

// Which response codes a routine accepts besides 1 to n_outcomes[j].
enum class Missing {
  kNone,      // every code must be an outcome
  kBelowOne,  // any code below 1 is a missing response
  kZeroOnly,  // 0 is missing; other codes must be outcomes
};

// Checks the response codes of an observation-major array (n_category
// values per observation) against the outcome counts.
void CheckResponses(const char* name, Span<const int> responses,
                    Span<const std::size_t> n_outcomes, Missing missing);

// The same for one-byte codes (R's raw vectors), 0 to 255, where the only
// code below 1 is 0: a missing response unless `missing` is kNone.
void CheckResponses(const char* name, Span<const std::uint8_t> responses,
                    Span<const std::size_t> n_outcomes, Missing missing);

// The same for a category-major array (n_data values per category).
void CheckResponsesByCategory(const char* name, Span<const int> responses,
                              std::size_t n_data,
                              Span<const std::size_t> n_outcomes,
                              Missing missing);

// Refuses NA, NaN and infinite values.
void CheckFinite(const char* name, Span<const double> values);

// Whether x may be the value of a continuous or count item: NA (NaN, a
// missing value) or finite, and for a count also whole and from 0 upwards.
inline bool IsItemValue(double x, bool is_count) {
  return std::isnan(x) ||
         (std::isfinite(x) && (!is_count || (x >= 0.0 && x == std::floor(x))));
}

// Class weights (a prior) or the outcome probabilities of one category:
// finite, non-negative and with a positive sum. Samples are drawn from them
// and expected counts computed, so a negative weight or a zero total would
// give no distribution at all.
void CheckWeights(const char* name, Span<const double> values);

// The same for every category block of every class column of a probs
// array (sum(n_outcomes) x n_cluster), whose length is already checked.
void CheckProbs(const char* name, Span<const double> probs,
                Span<const std::size_t> n_outcomes, std::size_t n_cluster);

// Observation weights: empty (every weight 1) or n_data finite positive
// numbers; R passes only the observations of positive weight.
void CheckObservationWeights(const char* name, Span<const double> weights,
                             std::size_t n_data);

// A dimension of an R matrix or a length of an R vector made here.
int AsRDimension(std::size_t value, const char* name);

}  // namespace host
}  // namespace quillon

#endif  // QUILLON_HOST_CHECK_H_
