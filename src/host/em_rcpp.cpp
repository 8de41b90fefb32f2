// R's entry to the fit: checks what the core takes on trust, runs every
// repetition with the threaded driver and returns the kept one's estimates.
#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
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
#include "host/interrupt.h"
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

// How the starts run: n_long = 0 in one stage (Fit), else in two
// (FitTwoStage(n_long, short_iter)); with `accelerate` the fitters without
// covariates take SQUAREM steps. `is_staged`: whether the result also
// carries every repetition's iteration count and whether it ran its course.
struct Staging {
  std::size_t n_long = 0;
  std::uint32_t short_iter = 0;
  bool accelerate = false;
  bool is_staged = false;
  // One stage only: starts in batches of this many until the best value is
  // settled (0: all n_rep at once).
  std::size_t batch_size = 0;
  // One stage only: abandon the starts that cannot reach the best value of
  // those before them (EmAlgorithmArray::set_abandon).
  bool abandon = false;
};

// The fit of every registered routine, with observation weights when
// `weights` is not empty.
Rcpp::List FitRcpp(Rcpp::NumericMatrix features, const ResponseView& responses,
                   Rcpp::NumericVector initial_prob, std::size_t n_data,
                   std::size_t n_feature, Rcpp::IntegerVector n_outcomes,
                   std::size_t n_cluster, std::size_t n_rep, bool is_complete,
                   std::size_t n_thread, std::uint32_t max_iter,
                   double tolerance, Rcpp::IntegerVector seed,
                   quillon::Span<const double> weights,
                   const Staging& staging) {
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(n_outcomes);
  const quillon::NOutcomes outcomes(counts.data(), counts.size());
  CheckFitArguments(features, responses, initial_prob, n_data, n_feature,
                    outcomes, n_cluster, n_rep, is_complete, n_thread);

  const int n_row = static_cast<int>(n_data);
  const int n_col = static_cast<int>(n_cluster);
  Rcpp::NumericMatrix posterior(n_row, n_col);
  Rcpp::NumericMatrix prior(n_row, n_col);
  Rcpp::NumericVector estimated_prob(
      static_cast<R_xlen_t>(outcomes.sum() * n_cluster));
  Rcpp::NumericVector regress_coeff(
      static_cast<R_xlen_t>((n_cluster - 1) * n_feature));
  Rcpp::NumericVector ln_l_array(static_cast<R_xlen_t>(n_rep));
  Rcpp::NumericVector best_initial_prob(
      static_cast<R_xlen_t>(outcomes.sum() * n_cluster));

  quillon::FitData data{quillon::VectorToConstSpan(features),
                        responses.codes,
                        outcomes,
                        n_data,
                        n_feature,
                        n_cluster,
                        weights};
  data.compact_responses = responses.bytes;
  if (staging.n_long > n_rep) {
    Refuse("n_long must be at most n_rep = " + std::to_string(n_rep) +
           ", not " + std::to_string(staging.n_long));
  }
  if (staging.n_long > 0) {
    CheckAtLeast(staging.short_iter, 1, "short_iter");
  }
  if (staging.batch_size > 0 && staging.n_long > 0) {
    Refuse("n_batch must be 0 with two-stage starts (n_long = " +
           std::to_string(staging.n_long) + ")");
  }
  if (staging.abandon && staging.n_long > 0) {
    Refuse("abandon must be FALSE with two-stage starts (n_long = " +
           std::to_string(staging.n_long) + ")");
  }
  const quillon::FitControl control{max_iter, tolerance, n_rep, n_thread,
                                    staging.accelerate};
  quillon::EmAlgorithmArray driver(
      data, quillon::VectorToConstSpan(initial_prob), control,
      quillon::FitResults{quillon::VectorToSpan(posterior),
                          quillon::VectorToSpan(prior),
                          quillon::VectorToSpan(estimated_prob),
                          quillon::VectorToSpan(regress_coeff)});
  // Each int enters the sequence modulo 2^32.
  std::seed_seq seed_seq(seed.begin(), seed.end());
  driver.SetSeed(seed_seq);
  driver.set_best_initial_prob(quillon::VectorToSpan(best_initial_prob));
  driver.set_ln_l_array(quillon::VectorToSpan(ln_l_array));
  Rcpp::NumericVector n_iter_array(static_cast<R_xlen_t>(n_rep));
  std::vector<int> finished(n_rep, 0);
  if (staging.is_staged) {
    driver.set_n_iter_array(quillon::VectorToSpan(n_iter_array));
    driver.set_finished_array(quillon::Span<int>(finished));
  }

  driver.set_batch_size(staging.batch_size);
  driver.set_abandon(staging.abandon);
  driver.set_stop_check(quillon::host::UserInterruptCheck());

  const bool is_regress = n_feature >= 2;
  quillon::host::RunInterruptible([&driver, is_regress, is_complete,
                                    &staging] {
    auto fit = [&driver, &staging](auto kind) {
      using T = typename decltype(kind)::type;
      if (staging.n_long == 0) {
        driver.Fit<T>();
      } else {
        driver.FitTwoStage<T>(staging.n_long, staging.short_iter);
      }
    };
    quillon::WithFitterKind(is_regress, !is_complete, fit);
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
  if (staging.is_staged) {
    result.push_back(n_iter_array);
    result.push_back(Rcpp::IntegerVector(finished.begin(), finished.end()));
    result.push_back(static_cast<double>(driver.get_n_rep_run()));
  }
  return result;
}

}  // namespace

namespace {

// Reads the arguments every registered fit shares; `weights_sexp` is R's
// NULL for an unweighted fit, `staging` what the staged routine read of its
// own arguments.
SEXP FitSexp(SEXP featuresSEXP, SEXP responsesSEXP, SEXP initial_probSEXP,
             SEXP n_dataSEXP, SEXP n_featureSEXP, SEXP n_outcomesSEXP,
             SEXP n_clusterSEXP, SEXP n_repSEXP, SEXP is_completeSEXP,
             SEXP n_threadSEXP, SEXP max_iterSEXP, SEXP toleranceSEXP,
             SEXP seedSEXP, SEXP weights_sexp,
             const Staging& staging = Staging()) {
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type features(
      featuresSEXP);
  Rcpp::IntegerMatrix coerced_responses;
  const ResponseView responses =
      ViewResponses(responsesSEXP, coerced_responses);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type initial_prob(
      initial_probSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::size_t n_feature =
      quillon::host::AsCount(n_featureSEXP, "n_feature");
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  const std::size_t n_rep = quillon::host::AsCount(n_repSEXP, "n_rep");
  Rcpp::traits::input_parameter<bool>::type is_complete(is_completeSEXP);
  const std::size_t n_thread =
      quillon::host::AsCount(n_threadSEXP, "n_thread");
  const std::uint32_t max_iter =
      quillon::host::AsCount32(max_iterSEXP, "max_iter");
  const double tolerance = quillon::host::AsNumber(toleranceSEXP, "tolerance");
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type seed(seedSEXP);
  // The weighted routine has refused NULL before coming here.
  quillon::Span<const double> weight_span;
  Rcpp::NumericVector weights;
  if (!Rf_isNull(weights_sexp)) {
    weights = Rcpp::NumericVector(weights_sexp);
    weight_span = quillon::VectorToConstSpan(weights);
    quillon::host::CheckObservationWeights("weights", weight_span, n_data);
  }
  return Rcpp::wrap(FitRcpp(features, responses, initial_prob, n_data,
                            n_feature, n_outcomes, n_cluster, n_rep,
                            is_complete, n_thread, max_iter, tolerance, seed,
                            weight_span, staging));
}

}  // namespace

RcppExport SEXP _Quillon_EmAlgorithmRcpp(
    SEXP featuresSEXP, SEXP responsesSEXP, SEXP initial_probSEXP,
    SEXP n_dataSEXP, SEXP n_featureSEXP, SEXP n_outcomesSEXP,
    SEXP n_clusterSEXP, SEXP n_repSEXP, SEXP is_completeSEXP,
    SEXP n_threadSEXP, SEXP max_iterSEXP, SEXP toleranceSEXP,
    SEXP seedSEXP) {
  BEGIN_RCPP
  return FitSexp(featuresSEXP, responsesSEXP, initial_probSEXP, n_dataSEXP,
                 n_featureSEXP, n_outcomesSEXP, n_clusterSEXP, n_repSEXP,
                 is_completeSEXP, n_threadSEXP, max_iterSEXP, toleranceSEXP,
                 seedSEXP, R_NilValue);
  END_RCPP
}

// As the unweighted fit, with n_data positive observation weights last.
RcppExport SEXP _Quillon_EmAlgorithmWeightedRcpp(
    SEXP featuresSEXP, SEXP responsesSEXP, SEXP initial_probSEXP,
    SEXP n_dataSEXP, SEXP n_featureSEXP, SEXP n_outcomesSEXP,
    SEXP n_clusterSEXP, SEXP n_repSEXP, SEXP is_completeSEXP,
    SEXP n_threadSEXP, SEXP max_iterSEXP, SEXP toleranceSEXP,
    SEXP seedSEXP, SEXP weightsSEXP) {
  BEGIN_RCPP
  if (Rf_isNull(weightsSEXP)) {
    throw std::invalid_argument(
        "weights must be a numeric vector of n_data positive values, not "
        "NULL");
  }
  return FitSexp(featuresSEXP, responsesSEXP, initial_probSEXP, n_dataSEXP,
                 n_featureSEXP, n_outcomesSEXP, n_clusterSEXP, n_repSEXP,
                 is_completeSEXP, n_threadSEXP, max_iterSEXP, toleranceSEXP,
                 seedSEXP, weightsSEXP);
  END_RCPP
}

// The fit with a choice of stages and acceleration: the arguments of the
// unweighted fit, then n_long (0: every repetition to convergence; else the
// number that go on after short_iter iterations), short_iter, accelerate,
// and the observation weights or NULL. Returns the unweighted fit's list and
// every repetition's iteration count and status (1 ran its course, 0
// stopped by the short stage, 2 abandoned), and how many repetitions ran.
// n_batch: 0 runs all n_rep repetitions; more, in one stage only, runs them
// in batches of n_batch until the best log-likelihood is settled, n_rep at
// most, and only the entries of those that ran are meaningful. abandon
// (last; one stage only): stop the starts that cannot reach the best value
// of the starts before them.
RcppExport SEXP _Quillon_EmAlgorithmStagedRcpp(
    SEXP featuresSEXP, SEXP responsesSEXP, SEXP initial_probSEXP,
    SEXP n_dataSEXP, SEXP n_featureSEXP, SEXP n_outcomesSEXP,
    SEXP n_clusterSEXP, SEXP n_repSEXP, SEXP is_completeSEXP,
    SEXP n_threadSEXP, SEXP max_iterSEXP, SEXP toleranceSEXP,
    SEXP seedSEXP, SEXP n_longSEXP, SEXP short_iterSEXP,
    SEXP accelerateSEXP, SEXP weightsSEXP, SEXP n_batchSEXP,
    SEXP abandonSEXP) {
  BEGIN_RCPP
  Staging staging;
  staging.batch_size = quillon::host::AsCount(n_batchSEXP, "n_batch");
  Rcpp::traits::input_parameter<bool>::type abandon(abandonSEXP);
  staging.abandon = abandon;
  staging.n_long = quillon::host::AsCount(n_longSEXP, "n_long");
  staging.short_iter = quillon::host::AsCount32(short_iterSEXP, "short_iter");
  Rcpp::traits::input_parameter<bool>::type accelerate(accelerateSEXP);
  staging.accelerate = accelerate;
  staging.is_staged = true;
  return FitSexp(featuresSEXP, responsesSEXP, initial_probSEXP, n_dataSEXP,
                 n_featureSEXP, n_outcomesSEXP, n_clusterSEXP, n_repSEXP,
                 is_completeSEXP, n_threadSEXP, max_iterSEXP, toleranceSEXP,
                 seedSEXP, weightsSEXP, staging);
  END_RCPP
}
