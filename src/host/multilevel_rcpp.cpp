#include "host/multilevel_rcpp.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/check.h"
#include "host/data_bundle.h"
#include "host/fit_options.h"
#include "host/interrupt.h"
#include "host/mixed_rcpp.h"
#include "host/vector_to_span.h"
#include "multilevel/multilevel_em.h"

namespace quillon {
namespace host {

namespace {

[[noreturn]] void Refuse(const std::string& message) {
  throw std::invalid_argument(message);
}

// The bundle without its `group` and `group_features`, which the common
// reader does not know.
Rcpp::List WithoutGroup(SEXP data) {
  const Rcpp::List list(data);
  const Rcpp::CharacterVector names = list.names();
  Rcpp::List kept;
  std::vector<std::string> kept_names;
  for (R_xlen_t k = 0; k < list.size(); ++k) {
    const std::string name = Rcpp::as<std::string>(names[k]);
    if (name != "group" && name != "group_features") {
      kept.push_back(list[k]);
      kept_names.push_back(name);
    }
  }
  kept.names() = Rcpp::wrap(kept_names);
  return kept;
}

// data$group: n_data codes from 0, every code up to the largest used.
std::size_t CheckGroups(const Rcpp::IntegerVector& group, std::size_t n_data) {
  CheckLength("data$group", static_cast<std::size_t>(group.size()), n_data,
              "n_data");
  int largest = -1;
  for (R_xlen_t i = 0; i < group.size(); ++i) {
    const int code = group[i];
    if (code == NA_INTEGER || code < 0) {
      Refuse("data$group must hold codes from 0: entry " +
             std::to_string(i + 1) + " is " +
             (code == NA_INTEGER ? std::string("NA") : std::to_string(code)));
    }
    largest = std::max(largest, code);
  }
  // Every code used needs an observation of its own: a code past n_data
  // leaves some unused, and is refused before its table is made.
  if (static_cast<std::size_t>(largest) >= n_data) {
    Refuse("data$group must use every code from 0 to its largest, " +
           std::to_string(largest) + ", but holds only " +
           std::to_string(n_data) + " observations");
  }
  const std::size_t n_group = static_cast<std::size_t>(largest) + 1;
  std::vector<char> used(n_group, 0);
  for (const int code : group) {
    used[static_cast<std::size_t>(code)] = 1;
  }
  for (std::size_t j = 0; j < n_group; ++j) {
    if (!used[j]) {
      Refuse("data$group must use every code from 0 to " +
             std::to_string(n_group - 1) + "; " + std::to_string(j) +
             " has no observation");
    }
  }
  return n_group;
}

}  // namespace

bool AsksMultilevel(SEXP options) {
  if (TYPEOF(options) != VECSXP ||
      TYPEOF(Rf_getAttrib(options, R_NamesSymbol)) != STRSXP) {
    return false;
  }
  return !Rf_isNull(Field(options, "ncluster"));
}

SEXP FitMultilevelRcpp(SEXP data_sexp, SEXP options, SEXP staging) {
  CheckFields(options, "options",
              {"nclass", "ncluster", "nrep", "maxiter", "tol", "seed",
               "nthread", "start"});
  for (const char* required :
       {"nclass", "ncluster", "nrep", "maxiter", "tol", "seed", "nthread"}) {
    if (Rf_isNull(Field(options, required))) {
      Refuse(std::string("options$") + required + " is missing");
    }
  }
  if (!Rf_isNull(staging)) {
    Refuse("the multilevel fit runs its starts in one stage: staging must be "
           "NULL");
  }
  // Its names are read before the common reader sees the list.
  if (TYPEOF(data_sexp) != VECSXP ||
      (Rf_xlength(data_sexp) > 0 &&
       TYPEOF(Rf_getAttrib(data_sexp, R_NamesSymbol)) != STRSXP)) {
    Refuse("data must be a named list");
  }
  const SEXP group_sexp = Field(data_sexp, "group");
  if (Rf_isNull(group_sexp) || TYPEOF(group_sexp) != INTSXP) {
    Refuse("data$group must be an integer vector for the multilevel fit");
  }
  const Rcpp::List rest = WithoutGroup(data_sexp);
  const DataBundle bundle = ReadDataBundle(rest, BundleWeights::kPositive,
                                           BundleLayout::kByObservation);
  if (bundle.has_design()) {
    Refuse("the multilevel fit reads no sampling design: data$psu and "
           "data$psu_stratum must be NULL");
  }
  const Rcpp::IntegerVector group(group_sexp);
  const std::size_t n_data = bundle.n_data();
  const std::size_t n_group = CheckGroups(group, n_data);

  const std::size_t n_class = AsCount(Field(options, "nclass"), "options$nclass");
  const std::size_t n_level =
      AsCount(Field(options, "ncluster"), "options$ncluster");
  CheckAtLeast(n_class, 1, "options$nclass");
  CheckAtLeast(n_level, 1, "options$ncluster");
  if (bundle.n_feature() >= 2) {
    CheckAtLeast(n_class, 2, "options$nclass",
                 " with covariates (ncol(data$features) >= 2)");
  }
  if (n_level > n_group) {
    Refuse("options$ncluster (" + std::to_string(n_level) +
           ") must be at most the number of groups (" +
           std::to_string(n_group) + ")");
  }
  AsRDimension(n_data, "n_data");
  AsRDimension(n_class, "options$nclass");
  AsRDimension(n_level, "options$ncluster");

  MultilevelData data{bundle.ObservationMajor(n_class),
                      VectorToConstSpan(group), n_group, n_level,
                      bundle.codes.has_missing};
  // Continuous and count items: the values read and checked as for the
  // one-level fit (no start drawn there: every start draws its own). A
  // start given (finite, checked below) whose variances, covariance
  // matrices or rates are impossible has no finite log-likelihood: it is
  // drawn again, or with maxiter 0 its -Inf is returned.
  MixedInputs mixed;
  if (bundle.is_mixed) {
    ReadMixedInputs(bundle, data.items, Span<const double>(), 0,
                    AsSeedValues(Field(options, "seed"), "options$seed"),
                    &mixed);
    data.items = data.items.with_mixed(&mixed.values);
    data.has_missing = mixed.has_missing;
  }
  // data$group_features: NULL, or a double matrix of a row per group, its
  // first column the intercept.
  const SEXP group_features = Field(data_sexp, "group_features");
  if (!Rf_isNull(group_features)) {
    if (TYPEOF(group_features) != REALSXP || !Rf_isMatrix(group_features)) {
      Refuse("data$group_features must be a double matrix");
    }
    const std::size_t rows =
        static_cast<std::size_t>(Rf_nrows(group_features));
    const std::size_t cols =
        static_cast<std::size_t>(Rf_ncols(group_features));
    CheckLength("nrow(data$group_features)", rows, n_group, "the number of groups");
    CheckAtLeast(cols, 1, "ncol(data$group_features)");
    data.group_features =
        Span<const double>(REAL(group_features), rows * cols);
    CheckFinite("data$group_features", data.group_features);
    for (std::size_t j = 0; j < rows; ++j) {
      if (data.group_features[j] != 1.0) {
        Refuse("data$group_features must have the intercept (all 1) as its "
               "first column");
      }
    }
    data.n_group_feature = cols;
    if (cols >= 2) {
      CheckAtLeast(n_level, 2, "options$ncluster",
                   " with group covariates (ncol(data$group_features) >= 2)");
    }
  }

  MultilevelControl control;
  control.n_rep = AsCount(Field(options, "nrep"), "options$nrep");
  control.n_thread = AsCount(Field(options, "nthread"), "options$nthread");
  control.max_iter = AsCount32(Field(options, "maxiter"), "options$maxiter");
  control.tolerance = AsNumber(Field(options, "tol"), "options$tol");
  CheckAtLeast(control.n_rep, 1, "options$nrep");
  CheckAtLeast(control.n_thread, 1, "options$nthread");
  AsRDimension(control.n_rep, "options$nrep");
  const std::size_t n_parameter = data.n_parameter();
  const SEXP start = Field(options, "start");
  if (!Rf_isNull(start)) {
    if (TYPEOF(start) != REALSXP) {
      Refuse("options$start must be a double vector");
    }
    control.start = Span<const double>(REAL(start),
                                       static_cast<std::size_t>(XLENGTH(start)));
    CheckLength("options$start", control.start.size(), n_parameter,
                "sum(n_outcomes) * nclass + the block of P(x | m) + the "
                "block of the group class shares");
    CheckFinite("options$start", control.start);
  }
  const std::vector<std::uint32_t> seed =
      AsSeedValues(Field(options, "seed"), "options$seed");

  Rcpp::NumericVector parameters(static_cast<R_xlen_t>(n_parameter));
  Rcpp::NumericMatrix group_posterior(static_cast<int>(n_group),
                                      static_cast<int>(n_level));
  Rcpp::NumericMatrix posterior(static_cast<int>(n_data),
                                static_cast<int>(n_class));
  Rcpp::NumericVector ln_l_array(static_cast<R_xlen_t>(control.n_rep));
  Rcpp::NumericVector n_iter_array(static_cast<R_xlen_t>(control.n_rep));
  Rcpp::NumericVector collapsed_array(static_cast<R_xlen_t>(control.n_rep));
  const MultilevelResults results{
      VectorToSpan(parameters), VectorToSpan(group_posterior),
      VectorToSpan(posterior), VectorToSpan(ln_l_array),
      VectorToSpan(n_iter_array), VectorToSpan(collapsed_array)};
  MultilevelSummary summary;
  RunInterruptible([&] {
    summary = FitMultilevel(data, control, seed, results, UserInterruptCheck());
  });
  return Rcpp::List::create(
      Rcpp::Named("parameters") = parameters,
      Rcpp::Named("group_posterior") = group_posterior,
      Rcpp::Named("posterior") = posterior,
      Rcpp::Named("loglik_rep") = ln_l_array,
      Rcpp::Named("niter_rep") = n_iter_array,
      Rcpp::Named("best_rep") = static_cast<double>(summary.best_rep + 1),
      Rcpp::Named("loglik") = summary.ln_l,
      Rcpp::Named("niter") = static_cast<double>(summary.n_iter),
      Rcpp::Named("converged") = summary.converged,
      Rcpp::Named("restarted") = summary.restarted,
      Rcpp::Named("collapsed_rep") = collapsed_array,
      Rcpp::Named("kept_collapsed") = summary.kept_collapsed);
}

}  // namespace host
}  // namespace quillon
