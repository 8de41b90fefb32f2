// Reading the continuous block of a data bundle for the fit.
#include "host/mixed_rcpp.h"

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>

#include "em/mixed_fitter.h"
#include "host/check.h"
#include "host/fit_options.h"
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

// The start given for the first repetition (one block of sum(counts) x
// n_cluster), checked so that the fitters meet no impossible parameter:
// every entry finite, the categorical probabilities within [0, 1], every
// variance (the diagonal of a covariance matrix) and every rate above 0.
void CheckGivenStart(Span<const double> block,
                     const std::vector<std::size_t>& counts,
                     std::size_t n_categorical, std::size_t n_normal,
                     NormalCovariance covariance, std::size_t n_cluster) {
  std::size_t n_row = 0;
  for (const std::size_t count : counts) {
    n_row += count;
  }
  for (std::size_t c = 0; c < n_cluster; ++c) {
    const double* column = block.data() + c * n_row;
    std::size_t row = 0;
    for (std::size_t j = 0; j < counts.size(); ++j) {
      for (std::size_t r = 0; r < counts[j]; ++r) {
        const double x = column[row + r];
        bool is_valid = std::isfinite(x);
        if (j < n_categorical) {
          is_valid = is_valid && x >= 0.0 && x <= 1.0;
        } else if (j < n_categorical + n_normal) {
          // Zero covariances: the mean, then the variance. With them, item
          // k (from 0) holds its mean, then Sigma(k, 0..k): the variance last.
          const std::size_t k = j - n_categorical;
          const bool is_variance =
              covariance == NormalCovariance::kZero ? r == 1 : r == k + 1;
          is_valid = is_valid && (!is_variance || x > 0.0);
        } else {
          is_valid = is_valid && x > 0.0;
        }
        if (!is_valid) {
          throw std::invalid_argument(
              "options$start: the given start's row " +
              std::to_string(row + r + 1) + " of class " +
              std::to_string(c + 1) +
              " must be finite, a probability within [0, 1], or a variance "
              "or rate above 0");
        }
      }
      row += counts[j];
    }
  }
}

}  // namespace

void ReadMixedInputs(const DataBundle& bundle, const FitData& data,
                     Span<const double> initial_prob, std::size_t n_rep,
                     const std::vector<std::uint32_t>& seed,
                     MixedInputs* inputs) {
  CheckFields(bundle.normal, "data$normal",
              {"n_item", "variances", "covariances", "n_count", "start"});
  for (const char* field : {"n_item", "variances", "covariances"}) {
    if (Rf_isNull(Field(bundle.normal, field))) {
      throw std::invalid_argument(std::string("data$normal$") + field +
                                  " is required");
    }
  }
  const std::size_t n_normal =
      AsCount(Field(bundle.normal, "n_item"), "data$normal$n_item");
  // Count items are optional: a bundle without n_count has none.
  const SEXP n_count_field = Field(bundle.normal, "n_count");
  const std::size_t n_count =
      Rf_isNull(n_count_field) ? 0
                               : AsCount(n_count_field, "data$normal$n_count");
  CheckAtLeast(n_normal + n_count, 1, "data$normal$n_item + n_count");
  const std::string variances =
      AsChoice(Field(bundle.normal, "variances"), "data$normal$variances",
               {"equal", "varying"});
  const std::string covariances =
      AsChoice(Field(bundle.normal, "covariances"), "data$normal$covariances",
               {"zero", "equal", "varying"});
  NormalCovariance covariance = NormalCovariance::kZero;
  if (covariances != "zero") {
    // A covariance matrix shared by the classes has shared variances, and
    // one per class its own.
    if ((covariances == "equal") != (variances == "equal")) {
      throw std::invalid_argument(
          "data$normal$covariances must agree with data$normal$variances "
          "(\"equal\" with \"equal\", \"varying\" with \"varying\")");
    }
    covariance = covariances == "equal" ? NormalCovariance::kEqual
                                        : NormalCovariance::kVarying;
  }
  const std::size_t n_item = bundle.counts.size();
  if (n_normal + n_count > n_item) {
    throw std::invalid_argument(
        "data$normal$n_item + n_count must not exceed length(data$n_outcomes)");
  }
  const std::size_t n_categorical = n_item - n_normal - n_count;
  for (std::size_t k = 0; k < n_normal; ++k) {
    const std::size_t rows =
        covariance == NormalCovariance::kZero ? 2 : k + 2;
    if (bundle.counts[n_categorical + k] != rows) {
      throw std::invalid_argument(
          "data$n_outcomes must hold " + std::to_string(rows) +
          " for continuous item " + std::to_string(k + 1));
    }
  }
  for (std::size_t j = n_item - n_count; j < n_item; ++j) {
    if (bundle.counts[j] != 1) {
      throw std::invalid_argument(
          "data$n_outcomes must end in a 1 for every count item");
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
    for (std::size_t j = n_item - n_count; j < n_item; ++j) {
      if (!IsItemValue(row[j], true)) {
        throw std::invalid_argument("data$values row " + std::to_string(j + 1) +
                                    " must hold whole counts of 0 or more");
      }
    }
    for (std::size_t j = n_categorical; j < n_item; ++j) {
      if (!IsItemValue(row[j], false)) {
        throw std::invalid_argument("data$values row " + std::to_string(j + 1) +
                                    " holds an infinite value");
      }
      has_missing = has_missing || std::isnan(row[j]);
    }
  }
  inputs->values = MixedValues{values, n_normal, variances == "equal", n_count,
                               covariance};
  inputs->has_missing = has_missing;
  inputs->starts.assign(initial_prob.begin(), initial_prob.end());
  // The start draws have a stream of their own: the driver seeds its
  // repetitions from the same values without the tag.
  std::vector<std::uint32_t> tagged(seed);
  tagged.push_back(0x6e6f726dU);
  std::seed_seq seed_seq(tagged.begin(), tagged.end());
  // The fit asks for the others as it runs them: the default starts run
  // in batches, mostly 20 of 100.
  if (inputs->starts.size() != n_rep * data.n_outcomes.sum() * data.n_cluster) {
    throw std::invalid_argument(
        "options$start must hold nrep blocks of sum(n_outcomes) x nclass");
  }
  // The multilevel fit asks for no starts: each of its starts draws its
  // own.
  if (n_rep == 0) {
    return;
  }
  inputs->draws = std::make_unique<MixedStartDraws>(
      data.with_mixed(&inputs->values), has_missing, seed_seq,
      Span<double>(inputs->starts));
  inputs->draws->DrawUpTo(1);
  // A start given for the first repetition takes the place of its draw;
  // the others are drawn as without it.
  const SEXP start_field = Field(bundle.normal, "start");
  if (!Rf_isNull(start_field) && AsFlag(start_field, "data$normal$start")) {
    const std::size_t block_size = data.n_outcomes.sum() * data.n_cluster;
    CheckGivenStart(initial_prob.subspan(0, block_size), bundle.counts,
                    n_categorical, n_normal, covariance, data.n_cluster);
    std::copy(initial_prob.begin(), initial_prob.begin() + block_size,
              inputs->starts.begin());
  }
}

}  // namespace host
}  // namespace quillon
