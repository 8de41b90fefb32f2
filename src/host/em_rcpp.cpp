// R's entry to the fit: checks what the core takes on trust, runs every
// repetition with the threaded driver and returns the kept one's estimates.
#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "em/em_algorithm.h"
#include "em/em_algorithm_array.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
#include "em/fitter_kind.h"
#include "host/check.h"
#include "host/data_bundle.h"
#include "host/fit_options.h"
#include "host/interrupt.h"
#include "host/multilevel_rcpp.h"
#include "host/mixed_rcpp.h"
#include "host/vector_to_span.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"

namespace {

using quillon::host::CheckAtLeast;
using quillon::host::CheckLength;
using quillon::host::Product;

[[noreturn]] void Refuse(const std::string& message) {
  throw std::invalid_argument(message);
}

void CheckRows(const char* name, int actual, std::size_t expected,
               const char* formula) {
  if (static_cast<std::size_t>(actual) != expected) {
    Refuse(std::string(name) + " must have " + formula + " = " +
           std::to_string(expected) + " rows, not " + std::to_string(actual));
  }
}

// The response codes of a fit as R gave them, viewed where they are: int
// codes (an integer matrix) or one-byte codes (a raw matrix or vector, 0
// for missing); exactly one of the two views is set. n_row is the matrix's
// row count, -1 for a raw vector, whose length alone is checked.
struct ResponseView {
  quillon::Span<const int> codes;
  quillon::Span<const std::uint8_t> bytes;
  std::size_t size = 0;
  int n_row = -1;
};

// Anything but raw goes through Rcpp's conversion to an integer matrix (a
// view of an integer matrix, a copy of other types; a vector is refused),
// into `coerced`, which holds the codes for as long as the view is used.
ResponseView ViewResponses(SEXP x, Rcpp::IntegerMatrix& coerced) {
  ResponseView view;
  if (TYPEOF(x) != RAWSXP) {
    coerced = Rcpp::IntegerMatrix(x);
    view.codes = quillon::VectorToConstSpan(coerced);
    view.size = view.codes.size();
    view.n_row = coerced.nrow();
    return view;
  }
  if (!Rf_isNull(Rf_getAttrib(x, R_DimSymbol))) {
    if (!Rf_isMatrix(x)) {
      Refuse("responses must be a matrix or a vector, not an array of " +
             std::to_string(Rf_length(Rf_getAttrib(x, R_DimSymbol))) +
             " dimensions");
    }
    view.n_row = Rf_nrows(x);
  }
  view.size = static_cast<std::size_t>(XLENGTH(x));
  view.bytes = quillon::Span<const std::uint8_t>(RAW(x), view.size);
  return view;
}

// Everything the driver and the fitters index without looking: the lengths
// and shapes of the arrays, the response codes, finite numbers.
void CheckFitArguments(const Rcpp::NumericMatrix& features,
                       const ResponseView& responses,
                       const Rcpp::NumericVector& initial_prob,
                       std::size_t n_data, std::size_t n_feature,
                       quillon::NOutcomes n_outcomes, std::size_t n_cluster,
                       std::size_t n_rep, bool is_complete,
                       std::size_t n_thread) {
  CheckAtLeast(n_data, 1, "n_data");
  CheckAtLeast(n_cluster, 1, "n_cluster");
  if (n_feature >= 2) {
    CheckAtLeast(n_cluster, 2, "n_cluster",
                 " for the regression model (n_feature >= 2)");
  }
  CheckAtLeast(n_rep, 1, "n_rep");
  CheckAtLeast(n_thread, 1, "n_thread");
  quillon::host::AsRDimension(n_data, "n_data");
  quillon::host::AsRDimension(n_cluster, "n_cluster");

  const std::size_t n_category = n_outcomes.size();
  if (responses.n_row >= 0) {
    CheckRows("responses", responses.n_row, n_category, "length(n_outcomes)");
  }
  CheckLength("responses", responses.size, Product({n_data, n_category}),
              "n_data * length(n_outcomes)");
  const quillon::host::Missing missing =
      is_complete ? quillon::host::Missing::kNone
                  : quillon::host::Missing::kBelowOne;
  if (responses.bytes.empty()) {
    quillon::host::CheckResponses("responses", responses.codes, n_outcomes,
                                  missing);
  } else {
    quillon::host::CheckResponses("responses", responses.bytes, n_outcomes,
                                  missing);
  }

  CheckLength("initial_prob", static_cast<std::size_t>(initial_prob.size()),
              Product({n_rep, n_outcomes.sum(), n_cluster}),
              "n_rep * sum(n_outcomes) * n_cluster");
  quillon::host::CheckFinite("initial_prob",
                             quillon::VectorToConstSpan(initial_prob));

  // Without regression the covariates are never read.
  if (n_feature >= 2) {
    CheckRows("features", features.nrow(), n_data, "n_data");
    CheckLength("features", static_cast<std::size_t>(features.size()),
                Product({n_data, n_feature}), "n_data * n_feature");
    quillon::host::CheckFinite("features",
                               quillon::VectorToConstSpan(features));
  }
}

// A fit as every routine of the family hands it to RunFit with its data
// (the responses observation-major): whether any answer is missing, the
// starting probabilities of every repetition, the control with its staging, the
// batch size (0: all n_rep starts at once; more, in one stage only, batches
// of that many until the best log-likelihood is settled), the values of
// the seed sequence, and whether the result also carries every
// repetition's iteration count and whether it ran its course.
struct FitRequest {
  bool is_complete = true;
  quillon::Span<const double> initial_prob;
  quillon::FitControl control{0, 0.0};
  std::size_t batch_size = 0;
  // One stage only: stop the starts that cannot reach the best value of
  // those before them (EmAlgorithmArray::set_abandon).
  bool abandon = false;
  std::vector<std::uint32_t> seed;
  bool has_rep_results = false;
  // Starts drawn as the driver comes to them (MixedStartDraws), or none:
  // initial_prob holds them all.
  std::function<void(std::size_t)> start_draw;
};

// The checks every fit shares, after each routine has checked its own
// reading of the data: the classes, the sizes R's results take, the
// starting probabilities and the staging.
void CheckFitRequest(const quillon::FitData& data, const FitRequest& request) {
  const std::size_t n_cluster = data.n_cluster;
  CheckAtLeast(n_cluster, 1, "n_cluster");
  if (data.n_feature >= 2) {
    CheckAtLeast(n_cluster, 2, "n_cluster",
                 " for the regression model (n_feature >= 2)");
  }
  quillon::host::AsRDimension(data.n_data, "n_data");
  quillon::host::AsRDimension(n_cluster, "n_cluster");
  CheckLength(
      "initial_prob", request.initial_prob.size(),
      Product({request.control.n_rep, data.n_outcomes.sum(), n_cluster}),
      "n_rep * sum(n_outcomes) * n_cluster");
  quillon::host::CheckFinite("initial_prob", request.initial_prob);
  const quillon::Staging& staging = request.control.staging;
  if (request.batch_size > 0 && staging.is_staged()) {
    Refuse("n_batch must be 0 with two-stage starts (n_long = " +
           std::to_string(staging.n_long) + ")");
  }
  if (request.abandon && staging.is_staged()) {
    Refuse("abandon must be FALSE with two-stage starts (n_long = " +
           std::to_string(staging.n_long) + ")");
  }
}

// The one body of every fit routine: runs every repetition with the
// threaded driver and returns the kept one's estimates.
Rcpp::List RunFit(const quillon::FitData& data, const FitRequest& request) {
  CheckFitRequest(data, request);
  const quillon::FitControl& control = request.control;
  const std::size_t n_cluster = data.n_cluster;
  const std::size_t n_rep = control.n_rep;
  const std::size_t n_prob = data.n_outcomes.sum() * n_cluster;
  const int n_row = static_cast<int>(data.n_data);
  const int n_col = static_cast<int>(n_cluster);
  Rcpp::NumericMatrix posterior(n_row, n_col);
  Rcpp::NumericMatrix prior(n_row, n_col);
  Rcpp::NumericVector estimated_prob(static_cast<R_xlen_t>(n_prob));
  Rcpp::NumericVector regress_coeff(
      static_cast<R_xlen_t>((n_cluster - 1) * data.n_feature));
  Rcpp::NumericVector ln_l_array(static_cast<R_xlen_t>(n_rep));
  Rcpp::NumericVector best_initial_prob(static_cast<R_xlen_t>(n_prob));

  quillon::EmAlgorithmArray driver(
      data, request.initial_prob, control,
      quillon::FitResults{quillon::VectorToSpan(posterior),
                          quillon::VectorToSpan(prior),
                          quillon::VectorToSpan(estimated_prob),
                          quillon::VectorToSpan(regress_coeff)});
  std::seed_seq seed_seq(request.seed.begin(), request.seed.end());
  driver.SetSeed(seed_seq);
  driver.set_best_initial_prob(quillon::VectorToSpan(best_initial_prob));
  driver.set_ln_l_array(quillon::VectorToSpan(ln_l_array));
  Rcpp::NumericVector n_iter_array(static_cast<R_xlen_t>(n_rep));
  std::vector<int> finished(n_rep, 0);
  if (request.has_rep_results) {
    driver.set_n_iter_array(quillon::VectorToSpan(n_iter_array));
    driver.set_finished_array(quillon::Span<int>(finished));
  }

  driver.set_batch_size(request.batch_size);
  driver.set_start_draw(request.start_draw);
  driver.set_abandon(request.abandon);
  driver.set_stop_check(quillon::host::UserInterruptCheck());

  const bool is_regress = data.n_feature >= 2;
  const quillon::Staging& staging = control.staging;
  const bool is_mixed = data.mixed != nullptr;
  quillon::host::RunInterruptible([&driver, is_regress, is_mixed, &request,
                                   &staging] {
    auto fit = [&driver, &staging](auto kind) {
      using T = typename decltype(kind)::type;
      if (staging.is_staged()) {
        driver.FitTwoStage<T>(staging.n_long, staging.short_iter);
      } else {
        driver.Fit<T>();
      }
    };
    if (is_mixed) {
      quillon::WithMixedFitterKind(is_regress, !request.is_complete, fit);
    } else {
      quillon::WithFitterKind(is_regress, !request.is_complete, fit);
    }
  });

  // A failed repetition is never kept; with none kept the outputs would be
  // the zeros they were allocated with, not estimates.
  if (!(driver.get_optimal_ln_l() >
        -std::numeric_limits<double>::infinity())) {
    throw std::runtime_error(
        "no repetition of the fit succeeded: every one ended with a "
        "log-likelihood of -Inf or NaN (at most " +
        std::to_string(quillon::EmAlgorithm::kMaxRestart) +
        " restarts each); the responses may be impossible under every "
        "class, or too many categories make every likelihood underflow");
  }

  Rcpp::List result;
  result.push_back(posterior);
  result.push_back(prior);
  result.push_back(estimated_prob);
  result.push_back(regress_coeff);
  result.push_back(ln_l_array);
  result.push_back(static_cast<double>(driver.get_best_rep_index() + 1));
  result.push_back(static_cast<double>(driver.get_n_iter()));
  result.push_back(best_initial_prob);
  result.push_back(driver.get_has_restarted());
  if (request.has_rep_results) {
    result.push_back(n_iter_array);
    result.push_back(Rcpp::IntegerVector(finished.begin(), finished.end()));
    result.push_back(static_cast<double>(driver.get_n_rep_run()));
    // The starts that ended with a class collapsed onto a point (a
    // variance on its floor), ranked below every sound one; 0 without
    // continuous items.
    result.push_back(static_cast<double>(driver.get_n_collapsed()));
  }
  return result;
}

}  // namespace

// The fit, the one routine R calls: `data` the data bundle with `codes`
// (host/data_bundle.h; features n_data x n_feature, a column of 1 without
// covariates; weights NULL or positive observation weights), `options`
// list(nclass, nrep, start, maxiter, tol, seed, nthread, accelerate, batch,
// abandon)
// (start: the starting probabilities of every repetition, nrep blocks of
// sum(n_outcomes) x nclass; batch: 0 for all nrep starts at once, more, in
// one stage only, starts in batches of that many until the best
// log-likelihood is settled, nrep at most; abandon: TRUE, in one stage only,
// stops the starts that cannot reach the best value of the starts before
// them), `staging` NULL or list(nlong,
// short_iter) (host/fit_options.h). The model has missing answers where any
// code is 0; a bundle with `values` in place of `codes` has continuous
// items (host/mixed_rcpp.h), missing where a value is NaN. Returns EmAlgorithmRcpp's list, then every repetition's
// iteration count and status (1 ran its course, 0 stopped by the short
// stage, 2 abandoned), how many repetitions
// ran (with batches, only the entries of those are meaningful) and how many
// of them ended with a class collapsed onto a point. Options with
// `ncluster` fit the multilevel model instead (host/multilevel_rcpp.h).
RcppExport SEXP _Quillon_FitRcpp(SEXP dataSEXP, SEXP optionsSEXP,
                                 SEXP stagingSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  // Options naming group classes ask for the multilevel model.
  if (quillon::host::AsksMultilevel(optionsSEXP)) {
    return quillon::host::FitMultilevelRcpp(dataSEXP, optionsSEXP,
                                            stagingSEXP);
  }
  using quillon::host::Field;
  quillon::host::CheckFields(optionsSEXP, "options",
                             {"nclass", "nrep", "start", "maxiter", "tol",
                              "seed", "nthread", "accelerate", "batch",
                              "abandon"},
                             quillon::host::Fields::kRequired);
  const quillon::host::DataBundle bundle = quillon::host::ReadDataBundle(
      dataSEXP, quillon::host::BundleWeights::kPositive,
      quillon::host::BundleLayout::kByObservation);
  if (bundle.has_design()) {
    Refuse(
        "the fit reads no sampling design: data$psu and "
        "data$psu_stratum must be NULL");
  }
  const SEXP start = Field(optionsSEXP, "start");
  if (TYPEOF(start) != REALSXP) {
    Refuse("options$start must be a double vector");
  }
  quillon::FitData data = bundle.ObservationMajor(
      quillon::host::AsCount(Field(optionsSEXP, "nclass"), "options$nclass"));
  FitRequest request;
  request.is_complete = !bundle.codes.has_missing;
  request.initial_prob = quillon::Span<const double>(
      REAL(start), static_cast<std::size_t>(XLENGTH(start)));
  request.control = quillon::host::ReadFitControl(optionsSEXP);
  quillon::host::ReadStaging(stagingSEXP, &request.control);
  request.batch_size =
      quillon::host::AsCount(Field(optionsSEXP, "batch"), "options$batch");
  request.seed =
      quillon::host::AsSeedValues(Field(optionsSEXP, "seed"), "options$seed");
  request.abandon =
      quillon::host::AsFlag(Field(optionsSEXP, "abandon"), "options$abandon");
  request.has_rep_results = true;
  // Continuous items: the fitters read the bundle's values, and every start
  // is drawn by the item kinds, as their restarts are.
  quillon::host::MixedInputs mixed;
  if (bundle.is_mixed) {
    quillon::host::ReadMixedInputs(bundle, data, request.initial_prob,
                                   request.control.n_rep, request.seed, &mixed);
    data = data.with_mixed(&mixed.values);
    request.initial_prob = quillon::Span<const double>(mixed.starts);
    request.is_complete = !mixed.has_missing;
    quillon::MixedStartDraws* draws = mixed.draws.get();
    request.start_draw = [draws](std::size_t n) { draws->DrawUpTo(n); };
  }
  return RunFit(data, request);
  END_RCPP
}

// The fit by positional arguments, unweighted and in one stage, with R's
// conversions of each: the same path as FitRcpp, and its first nine
// results.
RcppExport SEXP _Quillon_EmAlgorithmRcpp(
    SEXP featuresSEXP, SEXP responsesSEXP, SEXP initial_probSEXP,
    SEXP n_dataSEXP, SEXP n_featureSEXP, SEXP n_outcomesSEXP,
    SEXP n_clusterSEXP, SEXP n_repSEXP, SEXP is_completeSEXP, SEXP n_threadSEXP,
    SEXP max_iterSEXP, SEXP toleranceSEXP, SEXP seedSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  const Rcpp::NumericMatrix features(featuresSEXP);
  Rcpp::IntegerMatrix coerced_responses;
  const ResponseView responses =
      ViewResponses(responsesSEXP, coerced_responses);
  const Rcpp::NumericVector initial_prob(initial_probSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::size_t n_feature =
      quillon::host::AsCount(n_featureSEXP, "n_feature");
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(Rcpp::IntegerVector(n_outcomesSEXP));
  const quillon::NOutcomes outcomes(counts.data(), counts.size());
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  const bool is_complete = Rcpp::as<bool>(is_completeSEXP);
  FitRequest request;
  request.control.n_rep = quillon::host::AsCount(n_repSEXP, "n_rep");
  request.control.n_thread = quillon::host::AsCount(n_threadSEXP, "n_thread");
  request.control.max_iter = quillon::host::AsCount32(max_iterSEXP, "max_iter");
  request.control.tolerance =
      quillon::host::AsNumber(toleranceSEXP, "tolerance");
  CheckFitArguments(features, responses, initial_prob, n_data, n_feature,
                    outcomes, n_cluster, request.control.n_rep, is_complete,
                    request.control.n_thread);
  // Each int enters the seed sequence modulo 2^32, NA as any other.
  const Rcpp::IntegerVector seed(seedSEXP);
  request.seed.assign(seed.begin(), seed.end());
  const quillon::FitData data =
      (responses.bytes.empty()
           ? quillon::FitData::Categorical(responses.codes, outcomes, n_data,
                                           n_cluster)
           : quillon::FitData::CategoricalBytes(responses.bytes, outcomes,
                                                n_data, n_cluster))
          .with_features(quillon::VectorToConstSpan(features), n_feature);
  request.is_complete = is_complete;
  request.initial_prob = quillon::VectorToConstSpan(initial_prob);
  return RunFit(data, request);
  END_RCPP
}
