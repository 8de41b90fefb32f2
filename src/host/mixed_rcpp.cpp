// Reading the continuous block of a data bundle for the fit.
#include "host/mixed_rcpp.h"

#include <Rcpp.h>

#include <cmath>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>

#include "em/mixed_fitter.h"
#include "host/check.h"
#include "host/vector_to_span.h"

namespace quillon {
namespace host {

namespace {

// A single string among `allowed`, or the message names `name`.
std::string AsChoice(SEXP x, const char* name,
                     std::initializer_list<const char*> allowed) {
  std::string expected;
  for (const char* choice : allowed) {
    if (TYPEOF(x) == STRSXP && XLENGTH(x) == 1 &&
        STRING_ELT(x, 0) != NA_STRING && CHAR(STRING_ELT(x, 0)) == std::string(choice)) {
      return choice;
    }
    expected += (expected.empty() ? "\"" : ", \"") + std::string(choice) + "\"";
  }
  throw std::invalid_argument(std::string(name) + " must be one of " +
                              expected);
}

}  // namespace

void ReadMixedInputs(const DataBundle& bundle, const FitData& data,
                     Span<const double> initial_prob, std::size_t n_rep,
                     const std::vector<std::uint32_t>& seed,
                     MixedInputs* inputs) {
  CheckFields(bundle.normal, "data$normal",
              {"n_item", "variances", "covariances"}, Fields::kRequired);
  const std::size_t n_normal =
      AsCount(Field(bundle.normal, "n_item"), "data$normal$n_item");
  CheckAtLeast(n_normal, 1, "data$normal$n_item");
  const std::string variances =
      AsChoice(Field(bundle.normal, "variances"), "data$normal$variances",
               {"equal", "varying"});
  // Covariance blocks are not fitted yet: the items are independent
  // within a class.
  AsChoice(Field(bundle.normal, "covariances"), "data$normal$covariances",
           {"zero"});
  const std::size_t n_item = bundle.counts.size();
  if (n_normal > n_item) {
    throw std::invalid_argument(
        "data$normal$n_item must not exceed length(data$n_outcomes)");
  }
  const std::size_t n_categorical = n_item - n_normal;
  for (std::size_t j = n_categorical; j < n_item; ++j) {
    if (bundle.counts[j] != 2) {
      throw std::invalid_argument(
          "data$n_outcomes must end in a 2 for every continuous item");
    }
  }
  if (static_cast<std::size_t>(bundle.values.nrow()) != n_item) {
    throw std::invalid_argument(
        "data$values must have length(n_outcomes) = " + std::to_string(n_item) +
        " rows, not " + std::to_string(bundle.values.nrow()));
  }
  const Span<const double> values = VectorToConstSpan(bundle.values);
  bool has_missing = false;
  for (std::size_t i = 0; i < bundle.n_data(); ++i) {
    const double* row = values.data() + i * n_item;
    for (std::size_t j = 0; j < n_categorical; ++j) {
      const double code = row[j];
      if (!(code >= 0.0 && code <= static_cast<double>(bundle.counts[j]) &&
            code == std::floor(code))) {
        throw std::invalid_argument(
            "data$values row " + std::to_string(j + 1) +
            " must hold the codes 0 to " + std::to_string(bundle.counts[j]) +
            " of a categorical item");
      }
      has_missing = has_missing || code == 0.0;
    }
    for (std::size_t j = n_categorical; j < n_item; ++j) {
      if (std::isinf(row[j])) {
        throw std::invalid_argument("data$values row " + std::to_string(j + 1) +
                                    " holds an infinite value");
      }
      has_missing = has_missing || std::isnan(row[j]);
    }
  }
  inputs->values = MixedValues{values, n_normal, variances == "equal"};
  inputs->has_missing = has_missing;
  inputs->starts.assign(initial_prob.begin(), initial_prob.end());
  // The start draws have a stream of their own: the driver seeds its
  // repetitions from the same values without the tag.
  std::vector<std::uint32_t> tagged(seed);
  tagged.push_back(0x6e6f726dU);
  std::seed_seq seed_seq(tagged.begin(), tagged.end());
  DrawMixedStarts(data.with_mixed(&inputs->values), has_missing, n_rep,
                  seed_seq, Span<double>(inputs->starts));
}

}  // namespace host
}  // namespace quillon
