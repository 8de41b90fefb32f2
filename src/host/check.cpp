// Argument checks shared by every routine that R calls.
#include "host/check.h"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace quillon {
namespace host {

namespace {

[[noreturn]] void Refuse(const std::string& message) {
  throw std::invalid_argument(message);
}

// Scalar conversion through Rcpp, which reports a length other than 1 and an
// uncoercible type with its own messages.
double ScalarValue(SEXP x, const char* name) {
  // Rcpp::as reports a length other than 1 or a type it can't coerce; an R NA arrives as NaN and
  // is refused here, while an infinite value passes and is left to the caller.
  const double value = Rcpp::as<double>(x);
  if (std::isnan(value)) {
    Refuse(std::string(name) + " must be a number, not NA");
  }
  return value;
}

// `limit` is exclusive, and the message shows limit - 1 as the largest allowed value. A fractional
// value inside the range is truncated rather than refused, so 2.7 gives 2.
double CountValue(SEXP x, const char* name, double limit) {
  const double value = ScalarValue(x, name);
  // Written as negated comparisons so that NaN also fails.
  if (!(value >= 0.0) || !(value < limit)) {
    Refuse(std::string(name) + " must be a whole number from 0 to " +
           std::to_string(static_cast<unsigned long long>(limit) - 1) +
           ", not " + std::to_string(value));
  }
  return std::trunc(value);
}

}  // namespace

std::size_t AsCount(SEXP x, const char* name) {
  // 2^53: beyond it a double no longer holds every whole number.
  return static_cast<std::size_t>(CountValue(x, name, 0x1p53));
}

// Every accepted value is below 2^32, so after truncation it fits a uint32: the largest is
// 4294967295.
std::uint32_t AsCount32(SEXP x, const char* name) {
  return static_cast<std::uint32_t>(CountValue(x, name, 0x1p32));
}

// The bound 2^31 keeps the truncated value at or below INT_MAX.
int AsIntCount(SEXP x, const char* name) {
  return static_cast<int>(CountValue(x, name, 0x1p31));
}

double AsNumber(SEXP x, const char* name) { return ScalarValue(x, name); }

// Returns SIZE_MAX as the overflow sentinel, which CheckBufferSize tests for and CheckLength
// prints as "(too many)". An empty list gives 1, and any zero factor gives 0.
std::size_t Product(std::initializer_list<std::size_t> factors) {
  std::size_t product = 1;
  for (std::size_t factor : factors) {
    if (__builtin_mul_overflow(product, factor, &product)) {
      return SIZE_MAX;
    }
  }
  return product;
}

// `why` is spliced in right after the minimum, e.g. "n_cluster_alt must be at least 2 for the
// regression model (n_feature >= 2), not 1".
void CheckAtLeast(std::size_t value, std::size_t minimum, const char* name,
                  const char* why) {
  if (value < minimum) {
    Refuse(std::string(name) + " must be at least " + std::to_string(minimum) +
           why + ", not " + std::to_string(value));
  }
}

void CheckLength(const char* name, std::size_t actual, std::size_t expected,
                 const char* formula) {
  if (actual != expected) {
    // An `expected` of SIZE_MAX comes from an overflowed Product, so its number would mean
    // nothing.
    Refuse(std::string(name) + " must have " + formula + " = " +
           (expected == SIZE_MAX ? std::string("(too many)")
                                 : std::to_string(expected)) +
           " values, not " + std::to_string(actual));
  }
}

std::vector<std::size_t> ReadNOutcomes(const Rcpp::IntegerVector& n_outcomes,
                                       const char* name) {
  // Without categories every observation has likelihood 1 whatever the
  // class count, and every routine would still lay out n_data x n_cluster
  // results: a count of 1e9 classes would ask for gigabytes to say nothing.
  if (n_outcomes.size() == 0) {
    Refuse(std::string(name) + " must hold the outcome count of at least one "
           "category (item); a model without items has nothing to fit");
  }
  std::vector<std::size_t> counts(n_outcomes.size());
  for (R_xlen_t j = 0; j < n_outcomes.size(); ++j) {
    const int count = n_outcomes[j];
    // NA_INTEGER is below 1 anyway; it is tested separately only so the message can say NA.
    if (count == NA_INTEGER || count < 1) {
      Refuse(std::string(name) + " must hold whole numbers from 1 upwards; "
             "entry " + std::to_string(j + 1) + " is " +
             (count == NA_INTEGER ? std::string("NA") : std::to_string(count)));
    }
    counts[static_cast<std::size_t>(j)] = static_cast<std::size_t>(count);
  }
  return counts;
}

namespace {

// A code from 1 to n_outcome always passes. Missing codes depend on the mode: kBelowOne takes any
// code below 1, kZeroOnly takes only 0, and other modes take none. NA is never treated as missing,
// even though its integer value is below 1. Positions and categories are reported 1-based.
void CheckCode(const char* name, int code, std::size_t n_outcome,
               std::size_t position, std::size_t category, Missing missing) {
  const bool is_outcome =
      code >= 1 && static_cast<std::size_t>(code) <= n_outcome;
  if (is_outcome) {
    return;
  }
  const bool is_missing =
      code != NA_INTEGER &&
      ((missing == Missing::kBelowOne && code < 1) ||
       (missing == Missing::kZeroOnly && code == 0));
  if (is_missing) {
    return;
  }
  std::string expected = "an outcome code from 1 to " +
                         std::to_string(n_outcome);
  if (missing == Missing::kBelowOne) {
    expected += " (or a value below 1 for a missing response)";
  } else if (missing == Missing::kZeroOnly) {
    expected += " (or 0 for a missing response)";
  }
  Refuse(std::string(name) + " must hold, for category " +
         std::to_string(category + 1) + ", " + expected + "; value " +
         std::to_string(position + 1) + " is " +
         (code == NA_INTEGER ? std::string("NA") : std::to_string(code)));
}

}  // namespace

// `responses` is observation-major, so the category cycles with the position: with 3 categories,
// position 7 is category 1 (reported as 2). n_outcomes must not be empty, which ReadNOutcomes
// guarantees.
void CheckResponses(const char* name, Span<const int> responses,
                    Span<const std::size_t> n_outcomes, Missing missing) {
  const std::size_t n_category = n_outcomes.size();
  for (std::size_t position = 0; position < responses.size(); ++position) {
    const std::size_t category = position % n_category;
    CheckCode(name, responses[position], n_outcomes[category], position,
              category, missing);
  }
}

void CheckResponses(const char* name, Span<const std::uint8_t> responses,
                    Span<const std::size_t> n_outcomes, Missing missing) {
  const std::size_t n_category = n_outcomes.size();
  // 0 is the one missing code a byte can hold; the message says so.
  const Missing byte_missing =
      missing == Missing::kNone ? Missing::kNone : Missing::kZeroOnly;
  for (std::size_t position = 0; position < responses.size(); ++position) {
    const std::size_t category = position % n_category;
    CheckCode(name, responses[position], n_outcomes[category], position,
              category, byte_missing);
  }
}

// `responses` is category-major (n_data rows per category): with n_data = 4, position 9 falls in
// category 9 / 4 = 2, reported as category 3.
void CheckResponsesByCategory(const char* name, Span<const int> responses,
                              std::size_t n_data,
                              Span<const std::size_t> n_outcomes,
                              Missing missing) {
  for (std::size_t position = 0; position < responses.size(); ++position) {
    const std::size_t category = position / n_data;
    CheckCode(name, responses[position], n_outcomes[category], position,
              category, missing);
  }
}

void CheckFinite(const char* name, Span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // NaN is reported as "NA" because R passes its NA as NaN.
    if (!std::isfinite(values[i])) {
      Refuse(std::string(name) + " must hold finite numbers; value " +
             std::to_string(i + 1) + " is " +
             (std::isnan(values[i]) ? "NA" : "infinite"));
    }
  }
}

namespace {

// `where` locates the block in the message, e.g. " of class 2, category 1".
void CheckWeightBlock(const char* name, const double* values, std::size_t size,
                      std::size_t first_position, const std::string& where) {
  // Zeros are allowed but the block's sum must be positive. The negated test also refuses NaN, for
  // callers that skip CheckFinite.
  double total = 0.0;
  for (std::size_t i = 0; i < size; ++i) {
    if (!(values[i] >= 0.0)) {
      Refuse(std::string(name) + " must hold non-negative numbers with a "
             "positive sum" + where + "; value " +
             std::to_string(first_position + i + 1) + " is " +
             std::to_string(values[i]));
    }
    total += values[i];
  }
  if (!(total > 0.0)) {
    Refuse(std::string(name) + " must hold non-negative numbers with a "
           "positive sum" + where + "; they sum to 0");
  }
}

}  // namespace

void CheckWeights(const char* name, Span<const double> values) {
  CheckFinite(name, values);
  CheckWeightBlock(name, values.data(), values.size(), 0, "");
}

void CheckProbs(const char* name, Span<const double> probs,
                Span<const std::size_t> n_outcomes, std::size_t n_cluster) {
  // The probabilities are laid out class by class, and within each class category by category,
  // with n_outcomes[j] values per block. With n_outcomes {2, 3}, class 2's first category starts
  // at position 5. Each block only has to be non-negative with a positive sum; it need not add up
  // to 1.
  CheckFinite(name, probs);
  std::size_t position = 0;
  for (std::size_t k = 0; k < n_cluster; ++k) {
    for (std::size_t j = 0; j < n_outcomes.size(); ++j) {
      CheckWeightBlock(name, probs.data() + position, n_outcomes[j], position,
                       " for each class and category (class " +
                           std::to_string(k + 1) + ", category " +
                           std::to_string(j + 1) + ")");
      position += n_outcomes[j];
    }
  }
}

void CheckObservationWeights(const char* name, Span<const double> weights,
                             std::size_t n_data) {
  // No weights means every observation has weight 1.
  if (weights.empty()) {
    return;
  }
  if (weights.size() != n_data) {
    Refuse(std::string(name) + " must have n_data = " + std::to_string(n_data) +
           " values, or none for all 1, not " +
           std::to_string(weights.size()));
  }
  CheckFinite(name, weights);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Unlike CheckWeightBlock, zero is refused: every observation needs a positive weight.
    if (!(weights[i] > 0.0)) {
      Refuse(std::string(name) + " must hold positive numbers; value " +
             std::to_string(i + 1) + " is " + std::to_string(weights[i]));
    }
  }
}

int AsRDimension(std::size_t value, const char* name) {
  // R matrix dimensions are ints, so a count above INT_MAX can't become a matrix.
  if (value > static_cast<std::size_t>(INT_MAX)) {
    Refuse(std::string(name) + " is too large for an R matrix: " +
           std::to_string(value) + " exceeds " + std::to_string(INT_MAX));
  }
  return static_cast<int>(value);
}

}  // namespace host
}  // namespace quillon
