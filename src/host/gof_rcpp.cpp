// R's entries to the goodness of fit of a fitted model without regression:
// the table of complete response patterns and the G² and chi-squared
// statistics, and, with observation weights, the saturated model of all
// observations under missing at random.
#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "gof/goodness_of_fit.h"
#include "gof/saturated_mar.h"
#include "host/check.h"
#include "host/data_bundle.h"
#include "host/fit_options.h"
#include "host/vector_to_span.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"

namespace {

// The pattern table of a finished GoodnessOfFit: one row per pattern, its
// outcomes, then its (weighted) observed and its expected count.
Rcpp::NumericMatrix PatternTable(quillon::GoodnessOfFit& gof,
                                 std::size_t n_category) {
  const auto& frequency_map = gof.GetFrequencyMap();
  const int n_pattern =
      quillon::host::AsRDimension(frequency_map.size(), "the pattern table");
  const int n_column =
      quillon::host::AsRDimension(n_category + 2, "the pattern table");
  Rcpp::NumericMatrix table(n_pattern, n_column);
  int row = 0;
  for (const auto& [pattern, frequency] : frequency_map) {
    for (std::size_t j = 0; j < n_category; ++j) {
      table(row, static_cast<int>(j)) = pattern[j];
    }
    table(row, n_column - 2) = frequency.weighted;
    table(row, n_column - 1) = frequency.expected;
    ++row;
  }
  return table;
}

// The model: `prior` the class shares, `probs` sum(n_outcomes) x n_cluster.
void CheckModel(const char* prior_name, const Rcpp::NumericVector& prior,
                const char* probs_name, const Rcpp::NumericVector& probs,
                quillon::NOutcomes outcomes) {
  using quillon::host::CheckLength;
  using quillon::host::Product;
  const std::size_t n_cluster = static_cast<std::size_t>(prior.size());
  quillon::host::CheckAtLeast(n_cluster, 1, "n_cluster");
  CheckLength(probs_name, static_cast<std::size_t>(probs.size()),
              Product({outcomes.sum(), n_cluster}),
              "sum(n_outcomes) * n_cluster");
  quillon::host::CheckWeights(prior_name, quillon::VectorToConstSpan(prior));
  quillon::host::CheckProbs(probs_name, quillon::VectorToConstSpan(probs),
                            outcomes, n_cluster);
}

// The table of complete patterns and the two statistics of `data`
// (observation-major, weighted or not) under the model, and the saturated
// model of every observation under missing at random, fitted by EM from the
// model's own pattern probabilities, when `saturated` is true (`control`:
// its max_iter and tolerance). The one body of both routines; the model is
// checked.
Rcpp::List GoodnessFit(const quillon::FitData& data,
                       const Rcpp::NumericVector& prior,
                       const Rcpp::NumericVector& probs, bool saturated,
                       const quillon::FitControl& control) {
  const quillon::Span<const double> prior_view =
      quillon::VectorToConstSpan(prior);
  const quillon::Span<const double> probs_view =
      quillon::VectorToConstSpan(probs);
  quillon::GoodnessOfFit gof;
  gof.Calc(data, prior_view, probs_view);
  const auto [chi_squared, g_squared] = gof.GetStatistics();

  double loglik_saturated = NA_REAL;
  double loglik_model = NA_REAL;
  double total_weight = NA_REAL;
  int n_iter = NA_INTEGER;
  int is_converged = NA_LOGICAL;
  if (saturated) {
    // Refuses more cells than the model holds, before any is made.
    quillon::SaturatedMar model(data);
    const std::vector<double> cells = quillon::SaturatedMar::ModelCells(
        prior_view, probs_view, data.n_outcomes, data.n_cluster);
    loglik_model = model.LogLikelihood(cells);
    model.Fit(cells, quillon::FitControl{control.max_iter, control.tolerance});
    loglik_saturated = model.get_loglik();
    total_weight = model.get_total_weight();
    n_iter = quillon::host::AsRDimension(model.get_n_iter(), "n_iter");
    is_converged = model.is_converged() ? 1 : 0;
  }

  return Rcpp::List::create(
      Rcpp::Named("patterns") = PatternTable(gof, data.n_category()),
      Rcpp::Named("g2") = Rcpp::NumericVector::create(g_squared),
      Rcpp::Named("chi2") = Rcpp::NumericVector::create(chi_squared),
      Rcpp::Named("complete_weight") =
          Rcpp::NumericVector::create(gof.get_complete_weight()),
      Rcpp::Named("loglik_saturated") =
          Rcpp::NumericVector::create(loglik_saturated),
      Rcpp::Named("loglik_model") = Rcpp::NumericVector::create(loglik_model),
      Rcpp::Named("total_weight") = Rcpp::NumericVector::create(total_weight),
      Rcpp::Named("niter") = Rcpp::IntegerVector::create(n_iter),
      Rcpp::Named("converged") = Rcpp::LogicalVector::create(is_converged));
}

}  // namespace

// The goodness of fit, the one routine R calls: `data` the data bundle
// (host/data_bundle.h: responses, features, which are not read, n_outcomes
// and weights, NULL or positive observation weights; no sampling design),
// `model` list(share, probs), the class shares and the probabilities
// (sum(n_outcomes) x classes), `options` list(saturated, maxiter, tol).
// Returns list(patterns, g2, chi2, complete_weight, loglik_saturated,
// loglik_model, total_weight, niter, converged), the last five NA without
// the saturated model.
RcppExport SEXP _Quillon_GoodnessFitDataRcpp(SEXP dataSEXP, SEXP modelSEXP,
                                             SEXP optionsSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  using quillon::host::Field;
  quillon::host::CheckFields(modelSEXP, "model", {"share", "probs"},
                             quillon::host::Fields::kRequired);
  quillon::host::CheckFields(optionsSEXP, "options",
                             {"saturated", "maxiter", "tol"},
                             quillon::host::Fields::kRequired);
  const quillon::host::DataBundle bundle =
      quillon::host::ReadDataBundle(dataSEXP);
  if (bundle.has_design()) {
    throw std::invalid_argument(
        "the goodness of fit reads no sampling design: data$psu and "
        "data$psu_stratum must be NULL");
  }
  const Rcpp::NumericVector share(Field(modelSEXP, "share"));
  const Rcpp::NumericVector probs(Field(modelSEXP, "probs"));
  CheckModel("model$share", share, "model$probs", probs, bundle.n_outcomes());
  const bool saturated = quillon::host::AsFlag(Field(optionsSEXP, "saturated"),
                                               "options$saturated");
  const quillon::FitControl control{
      quillon::host::AsCount32(Field(optionsSEXP, "maxiter"),
                               "options$maxiter"),
      quillon::host::AsNumber(Field(optionsSEXP, "tol"), "options$tol")};
  const std::vector<int> responses = bundle.TransposedResponses();
  const quillon::FitData data =
      quillon::FitData::Categorical(responses, bundle.n_outcomes(),
                                    bundle.n_data(),
                                    static_cast<std::size_t>(share.size()))
          .with_weights(quillon::VectorToConstSpan(bundle.weights));
  return GoodnessFit(data, share, probs, saturated, control);
  END_RCPP
}

// The table and the two statistics of unweighted observation-major
// responses (n_category x n_data, 0 for missing), without the saturated
// model: the same path as GoodnessFitDataRcpp, and its first three results,
// unnamed.
RcppExport SEXP _Quillon_GoodnessFitRcpp(SEXP responsesSEXP, SEXP priorSEXP,
                                         SEXP probsSEXP, SEXP n_dataSEXP,
                                         SEXP n_outcomesSEXP,
                                         SEXP n_clusterSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  using quillon::host::CheckLength;
  using quillon::host::Product;
  const Rcpp::IntegerMatrix responses(responsesSEXP);
  const Rcpp::NumericVector prior(priorSEXP);
  const Rcpp::NumericVector probs(probsSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(Rcpp::IntegerVector(n_outcomesSEXP));
  const quillon::NOutcomes outcomes(counts.data(), counts.size());
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  CheckLength("responses", static_cast<std::size_t>(responses.size()),
              Product({n_data, outcomes.size()}),
              "n_data * length(n_outcomes)");
  CheckLength("prior", static_cast<std::size_t>(prior.size()), n_cluster,
              "n_cluster");
  quillon::host::CheckResponses("responses",
                                quillon::VectorToConstSpan(responses), outcomes,
                                quillon::host::Missing::kZeroOnly);
  CheckModel("prior", prior, "probs", probs, outcomes);
  const quillon::FitData data = quillon::FitData::Categorical(
      quillon::VectorToConstSpan(responses), outcomes, n_data, n_cluster);
  const Rcpp::List all =
      GoodnessFit(data, prior, probs, false, quillon::FitControl{0, 0.0});
  // G² before chi-squared, the order R's callers read.
  return Rcpp::List::create(all[0], all[1], all[2]);
  END_RCPP
}
