/*
 * Reads the R list that describes a fit's data and checks it once. It refuses unknown, repeated or
 * absent fields, chooses which answer matrix to read from the layout and from whether `values` is
 * given, and checks shapes, codes, weights and the sampling design against `n_outcomes` and
 * `n_data`. The resulting DataBundle holds the R objects themselves. Its view methods then hand
 * out spans into those objects, so ReadDataBundle must come first and each view is valid only
 * while its bundle lives.
 */
#include "host/data_bundle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "host/check.h"
#include "host/vector_to_span.h"

namespace quillon {
namespace host {

namespace {

// Always throws. The message gives the actual shape next to the row count that was expected.
void RefuseShape(const char* name, R_xlen_t n_row, R_xlen_t n_col,
                 std::size_t expected_rows, const char* shape) {
  throw std::invalid_argument(
      std::string("data$") + name + " must be an " + shape + " matrix with " +
      std::to_string(expected_rows) + " rows, not " + std::to_string(n_row) +
      " x " + std::to_string(n_col));
}

// The codes of the design: `psu` (n_data codes from 0 to
// length(psu_stratum) - 1) and `psu_stratum` (a code from 0 to
// length(psu_stratum) - 1 per unit, so that no more strata than units can
// be asked for).
void CheckSamplingDesign(const Rcpp::IntegerVector& psu,
                         const Rcpp::IntegerVector& psu_stratum,
                         std::size_t n_data) {
  // There is one primary sampling unit code per observation.
  CheckLength("data$psu", static_cast<std::size_t>(psu.size()), n_data,
              "n_data");
  const R_xlen_t n_psu = psu_stratum.size();
  // The unit count is the length of psu_stratum. With no units there is no valid code range at
  // all.
  if (n_psu < 1) {
    throw std::invalid_argument(
        "data$psu_stratum must hold the stratum of at least one sampling "
        "unit");
  }
  // Both vectors share the range 0..n_psu-1. For example, a psu_stratum of length 3 allows the
  // codes 0, 1 and 2, so a psu entry of 3, -1 or NA is refused. Entries are reported counting from
  // 1, as in R.
  auto check_codes = [n_psu](const Rcpp::IntegerVector& codes,
                             const char* name) {
    for (R_xlen_t i = 0; i < codes.size(); ++i) {
      const int code = codes[i];
      // NA is tested on its own so that the message can print "NA" instead of a raw integer.
      if (code == NA_INTEGER || code < 0 || code >= n_psu) {
        throw std::invalid_argument(
            std::string(name) + " must hold codes from 0 to " +
            std::to_string(n_psu - 1) +
            " (length(psu_stratum) - 1): entry " + std::to_string(i + 1) +
            " is " +
            (code == NA_INTEGER ? std::string("NA") : std::to_string(code)));
      }
    }
  };
  check_codes(psu, "data$psu");
  check_codes(psu_stratum, "data$psu_stratum");
}

// data$codes: a matrix with a row per item (raw, or anything R's integer
// conversion takes), codes 1..n_outcomes[j] or 0 for missing.
ObservationCodes ReadObservationCodes(SEXP x,
                                      const std::vector<std::size_t>& counts) {
  ObservationCodes view;
  const std::size_t n_category = counts.size();
  const Span<const std::size_t> n_outcomes(counts.data(), n_category);
  // A plain vector fails Rf_isMatrix and is reported as "a vector" rather than by a shape.
  if (!Rf_isMatrix(x) || static_cast<std::size_t>(Rf_nrows(x)) != n_category) {
    throw std::invalid_argument(
        "data$codes must be a matrix with length(n_outcomes) = " +
        std::to_string(n_category) + " rows, not " +
        (Rf_isMatrix(x)
             ? std::to_string(Rf_nrows(x)) + " x " + std::to_string(Rf_ncols(x))
             : std::string("a vector")));
  }
  // Each column is one observation, so there must be at least one column.
  CheckAtLeast(static_cast<std::size_t>(Rf_ncols(x)), 1,
               "the number of observations, ncol(data$codes),");
  if (TYPEOF(x) == RAWSXP) {
    // Raw codes are viewed in place. Column-major order puts each observation's n_category codes
    // next to each other.
    view.bytes =
        Span<const std::uint8_t>(RAW(x), static_cast<std::size_t>(XLENGTH(x)));
    CheckResponses("data$codes", view.bytes, n_outcomes, Missing::kZeroOnly);
    view.has_missing =
        std::find(view.bytes.begin(), view.bytes.end(), 0) != view.bytes.end();
  } else {
    // `held` keeps the converted matrix alive, so the span stays valid after this function returns
    // the view.
    view.held = Rcpp::IntegerMatrix(x);
    view.codes = VectorToConstSpan(view.held);
    CheckResponses("data$codes", view.codes, n_outcomes, Missing::kZeroOnly);
    view.has_missing =
        std::find(view.codes.begin(), view.codes.end(), 0) != view.codes.end();
  }
  return view;
}

}  // namespace

void CheckFields(SEXP list, const char* name,
                 std::initializer_list<const char*> known, Fields fields) {
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  // An empty list may have no names attribute, so the names are only demanded when there is an
  // element.
  if (TYPEOF(list) != VECSXP ||
      (Rf_xlength(list) > 0 && TYPEOF(names) != STRSXP)) {
    throw std::invalid_argument(std::string(name) + " must be a named list");
  }
  // `seen` is indexed by each name's position in `known`, which lets a repeated name be caught.
  std::vector<bool> seen(known.size(), false);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    const char* field = CHAR(STRING_ELT(names, i));
    std::size_t k = 0;
    for (const char* candidate : known) {
      if (std::strcmp(field, candidate) == 0) {
        break;
      }
      ++k;
    }
    // When the search finds no match, k ends at known.size(), which marks the name as unknown.
    if (k == known.size() || seen[k]) {
      throw std::invalid_argument(
          std::string(name) + " holds " +
          (k == known.size() ? "an unknown" : "a repeated") + " element \"" +
          field + "\"");
    }
    seen[k] = true;
  }
  // An absent field and a NULL field both give R_NilValue from Field, so kRequired refuses either
  // one.
  if (fields == Fields::kRequired) {
    for (const char* field : known) {
      if (Rf_isNull(Field(list, field))) {
        throw std::invalid_argument(std::string(name) + "$" + field +
                                    " is missing");
      }
    }
  }
}

// Returns the first element whose name matches. It relies on CheckFields having ensured there are
// string names.
SEXP Field(SEXP list, const char* field) {
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), field) == 0) {
      return VECTOR_ELT(list, i);
    }
  }
  return R_NilValue;
}

void CheckFrequencies(const char* name, Span<const double> freq,
                      std::size_t n_data) {
  CheckLength(name, freq.size(), n_data, "n_data");
  CheckFinite(name, freq);
  double total = 0.0;
  for (std::size_t i = 0; i < freq.size(); ++i) {
    // Comparing with floor refuses fractions; for example, 2.5 fails. Non-finite values were
    // already refused by CheckFinite.
    if (freq[i] < 0.0 || freq[i] != std::floor(freq[i])) {
      throw std::invalid_argument(
          std::string(name) + " must hold whole non-negative numbers; value " +
          std::to_string(i + 1) + " is " + std::to_string(freq[i]));
    }
    total += freq[i];
  }
  // Written as !(total >= 1.0) so that a NaN total is refused too. All-zero frequencies give a
  // total of 0 and are refused.
  if (!(total >= 1.0) || total > 0x1p53) {
    throw std::invalid_argument(
        std::string(name) + " must add up to at least 1 and at most 2^53, not " +
        std::to_string(total));
  }
}

DataBundle ReadDataBundle(SEXP data, BundleWeights weight_kind,
                          BundleLayout layout) {
  CheckFields(data, "data",
              {"responses", "codes", "features", "n_outcomes", "weights", "psu",
               "psu_stratum", "values", "normal"});
  // With kByCategory the answers are `responses`. Otherwise a non-NULL `values` makes the model
  // mixed and `values` is read; without it, `codes` is read.
  const bool by_category = layout == BundleLayout::kByCategory;
  const bool is_mixed = !by_category && !Rf_isNull(Field(data, "values"));
  const char* answers =
      by_category ? "responses" : (is_mixed ? "values" : "codes");
  for (const char* required : {answers, "features", "n_outcomes"}) {
    if (Rf_isNull(Field(data, required))) {
      throw std::invalid_argument(std::string("data$") + required +
                                  " is missing");
    }
  }
  // Exactly one answer field may be given. For example, a kByObservation read of `codes` refuses a
  // non-NULL `responses` or `values`.
  for (const char* other : {"responses", "codes", "values"}) {
    if (std::strcmp(other, answers) != 0 && !Rf_isNull(Field(data, other))) {
      throw std::invalid_argument(std::string("data$") + other +
                                  " must be NULL here: this routine reads "
                                  "data$" +
                                  answers);
    }
  }
  // `normal` must be present exactly when the model is mixed. Under kByCategory the model is never
  // mixed, so `normal` must be NULL there.
  if (Rf_isNull(Field(data, "normal")) != !is_mixed) {
    throw std::invalid_argument(
        "data$normal is given with data$values, and only with it");
  }
  DataBundle bundle;
  // `counts` is read first because every later shape check is measured against it.
  bundle.counts = ReadNOutcomes(Rcpp::IntegerVector(Field(data, "n_outcomes")),
                                "data$n_outcomes");
  if (by_category) {
    bundle.responses = Rcpp::IntegerMatrix(Field(data, "responses"));
    // n_data is taken from this matrix's own row count, so only the column count can disagree with
    // `counts`.
    bundle.n_row = static_cast<std::size_t>(bundle.responses.nrow());
    if (static_cast<std::size_t>(bundle.responses.ncol()) !=
        bundle.counts.size()) {
      RefuseShape("responses", bundle.responses.nrow(), bundle.responses.ncol(),
                  bundle.n_row, "n_data x length(n_outcomes)");
    }
    CheckAtLeast(bundle.n_row, 1,
                 "the number of observations, nrow(data$responses),");
    CheckResponsesByCategory("data$responses",
                             VectorToConstSpan(bundle.responses), bundle.n_row,
                             bundle.n_outcomes(), Missing::kZeroOnly);
  } else if (is_mixed) {
    const SEXP values = Field(data, "values");
    // Only the type and shape of `values` are checked here. The matrix may have fewer rows than
    // `counts` has entries.
    if (TYPEOF(values) != REALSXP || !Rf_isMatrix(values) ||
        static_cast<std::size_t>(Rf_nrows(values)) > bundle.counts.size() ||
        Rf_ncols(values) < 1) {
      throw std::invalid_argument(
          "data$values must be a double matrix with a row per item (at most "
          "length(n_outcomes)) and a column per observation");
    }
    bundle.is_mixed = true;
    bundle.values = Rcpp::NumericMatrix(values);
    bundle.normal = Field(data, "normal");
    // Each column of `values` is one observation.
    bundle.n_row = static_cast<std::size_t>(bundle.values.ncol());
  } else {
    bundle.codes = ReadObservationCodes(Field(data, "codes"), bundle.counts);
    // Only one of the two spans is non-empty, so their summed size is the element count. For
    // example, 5 items by 100 observations in raw form gives 500 / 5 = 100 observations.
    bundle.n_row = bundle.codes.codes.size() + bundle.codes.bytes.size();
    bundle.n_row /= bundle.counts.size();
  }
  const std::size_t n_data = bundle.n_data();
  bundle.features = Rcpp::NumericMatrix(Field(data, "features"));
  // At least one feature column is required, because the intercept column is always included.
  if (static_cast<std::size_t>(bundle.features.nrow()) != n_data ||
      bundle.features.ncol() < 1) {
    RefuseShape("features", bundle.features.nrow(), bundle.features.ncol(),
                n_data, "n_data x n_feature (n_feature at least 1)");
  }
  CheckFinite("data$features", VectorToConstSpan(bundle.features));
  const SEXP weights = Field(data, "weights");
  if (!Rf_isNull(weights)) {
    // Frequencies must already be doubles, while positive weights go through Rcpp's conversion.
    if (weight_kind == BundleWeights::kFrequencies) {
      if (TYPEOF(weights) != REALSXP) {
        throw std::invalid_argument("data$weights must be a double vector");
      }
      bundle.weights = Rcpp::NumericVector(weights);
      CheckFrequencies("data$weights", VectorToConstSpan(bundle.weights),
                       n_data);
    } else {
      bundle.weights = Rcpp::NumericVector(weights);
      CheckObservationWeights("data$weights",
                              VectorToConstSpan(bundle.weights), n_data);
    }
  }
  const SEXP psu = Field(data, "psu");
  const SEXP psu_stratum = Field(data, "psu_stratum");
  // psu and psu_stratum are checked as a pair, because a sampling design needs both.
  if (Rf_isNull(psu) != Rf_isNull(psu_stratum)) {
    throw std::invalid_argument(
        "data$psu and data$psu_stratum are given together or not at all");
  }
  if (!Rf_isNull(psu)) {
    bundle.psu = Rcpp::IntegerVector(psu);
    bundle.psu_stratum = Rcpp::IntegerVector(psu_stratum);
    CheckSamplingDesign(bundle.psu, bundle.psu_stratum, n_data);
  }
  return bundle;
}

// The view borrows the bundle's arrays. Without weights, the weight span is empty.
CategoryMajorData DataBundle::CategoryMajor(std::size_t n_cluster) const {
  return CategoryMajorData::Categorical(VectorToConstSpan(responses),
                                        n_outcomes(), n_data(), n_cluster)
      .with_features(VectorToConstSpan(features), n_feature())
      .with_weights(VectorToConstSpan(weights));
}

// `responses` is column-major, n_data x n_category, so (i, j) lies at j*n_data+i and is written to
// i*n_category+j. For example, with n_data=2 and n_category=3, responses[2] (observation 0, item
// 1) goes to codes[1].
std::vector<int> DataBundle::TransposedResponses() const {
  const std::size_t n_data = this->n_data();
  const std::size_t n_category = counts.size();
  // A product equal to SIZE_MAX is refused before the buffer is allocated.
  if (Product({n_data, n_category}) == SIZE_MAX) {
    throw std::invalid_argument("n_data is too large for the working buffers");
  }
  std::vector<int> codes(n_data * n_category);
  for (std::size_t j = 0; j < n_category; ++j) {
    for (std::size_t i = 0; i < n_data; ++i) {
      codes[i * n_category + j] = responses[j * n_data + i];
    }
  }
  return codes;
}

// A mixed model gets an empty code span. Otherwise, whichever of the int or byte views
// ReadObservationCodes set is used.
FitData DataBundle::ObservationMajor(std::size_t n_cluster) const {
  // A mixed model's values are added by host/mixed_rcpp.h.
  const FitData data =
      is_mixed ? FitData::Categorical(Span<const int>(), n_outcomes(), n_data(),
                                      n_cluster)
      : codes.bytes.empty()
          ? FitData::Categorical(codes.codes, n_outcomes(), n_data(), n_cluster)
          : FitData::CategoricalBytes(codes.bytes, n_outcomes(), n_data(),
                                      n_cluster);
  return data.with_features(VectorToConstSpan(features), n_feature())
      .with_weights(VectorToConstSpan(weights));
}

// Without a design, both spans are empty, which matches has_design() being false.
SamplingDesign DataBundle::Design() const {
  return SamplingDesign{VectorToConstSpan(psu),
                        VectorToConstSpan(psu_stratum)};
}

}  // namespace host
}  // namespace quillon
