// R's entries to the goodness of fit of a fitted model without regression:
// the table of complete response patterns and the G² and chi-squared
// statistics, and, with observation weights, the saturated model of all
// observations under missing at random.
#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gof/goodness_of_fit.h"
#include "gof/saturated_mar.h"
#include "host/check.h"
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

// The model and the responses, checked.
void CheckModel(const Rcpp::IntegerMatrix& responses,
                const Rcpp::NumericVector& prior,
                const Rcpp::NumericVector& probs, std::size_t n_data,
                quillon::NOutcomes outcomes, std::size_t n_cluster) {
  using quillon::host::CheckLength;
  using quillon::host::Product;
  CheckLength("responses", static_cast<std::size_t>(responses.size()),
              Product({n_data, outcomes.size()}),
              "n_data * length(n_outcomes)");
  CheckLength("prior", static_cast<std::size_t>(prior.size()), n_cluster,
              "n_cluster");
  CheckLength("probs", static_cast<std::size_t>(probs.size()),
              Product({outcomes.sum(), n_cluster}),
              "sum(n_outcomes) * n_cluster");
  quillon::host::CheckResponses("responses",
                                quillon::VectorToConstSpan(responses), outcomes,
                                quillon::host::Missing::kZeroOnly);
  quillon::host::CheckWeights("prior", quillon::VectorToConstSpan(prior));
  quillon::host::CheckProbs("probs", quillon::VectorToConstSpan(probs),
                            outcomes, n_cluster);
}

}  // namespace

// The table of complete patterns and the two statistics, with observation
// weights (empty for every weight 1), and the saturated model of every
// observation under missing at random, fitted by EM from the model's own
// pattern probabilities, when `saturated` is true. The one body of both
// routines.
Rcpp::List GoodnessFitMarRcpp(Rcpp::IntegerMatrix responses,
                              Rcpp::NumericVector prior,
                              Rcpp::NumericVector probs, std::size_t n_data,
                              Rcpp::IntegerVector n_outcomes,
                              std::size_t n_cluster,
                              Rcpp::NumericVector weights, bool saturated,
                              std::uint32_t max_iter, double tolerance) {
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(n_outcomes);
  const quillon::NOutcomes outcomes(counts.data(), counts.size());
  CheckModel(responses, prior, probs, n_data, outcomes, n_cluster);
  const quillon::Span<const double> weights_view =
      quillon::VectorToConstSpan(weights);
  quillon::host::CheckObservationWeights("weights", weights_view, n_data);
  const quillon::Span<const double> prior_view =
      quillon::VectorToConstSpan(prior);
  const quillon::Span<const double> probs_view =
      quillon::VectorToConstSpan(probs);
  const quillon::FitData data{quillon::Span<const double>(),
                              quillon::VectorToConstSpan(responses),
                              outcomes,
                              n_data,
                              1,
                              n_cluster,
                              weights_view};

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
        prior_view, probs_view, outcomes, n_cluster);
    loglik_model = model.LogLikelihood(cells);
    model.Fit(cells, quillon::FitControl{max_iter, tolerance});
    loglik_saturated = model.get_loglik();
    total_weight = model.get_total_weight();
    n_iter = quillon::host::AsRDimension(model.get_n_iter(), "n_iter");
    is_converged = model.is_converged() ? 1 : 0;
  }

  return Rcpp::List::create(
      PatternTable(gof, counts.size()),
      Rcpp::NumericVector::create(g_squared),
      Rcpp::NumericVector::create(chi_squared),
      Rcpp::NumericVector::create(gof.get_complete_weight()),
      Rcpp::NumericVector::create(loglik_saturated),
      Rcpp::NumericVector::create(loglik_model),
      Rcpp::NumericVector::create(total_weight),
      Rcpp::IntegerVector::create(n_iter),
      Rcpp::LogicalVector::create(is_converged));
}

// The table and the two statistics of the unweighted data, without the
// saturated model: GoodnessFitMarRcpp's first three results.
Rcpp::List GoodnessFitRcpp(Rcpp::IntegerMatrix responses,
                           Rcpp::NumericVector prior, Rcpp::NumericVector probs,
                           std::size_t n_data, Rcpp::IntegerVector n_outcomes,
                           std::size_t n_cluster) {
  const Rcpp::List all =
      GoodnessFitMarRcpp(responses, prior, probs, n_data, n_outcomes,
                         n_cluster, Rcpp::NumericVector(0), false, 0, 0.0);
  // G² before chi-squared, the order R's callers read.
  Rcpp::List result;
  result.push_back(all[0]);
  result.push_back(all[1]);
  result.push_back(all[2]);
  return result;
}

namespace {

// The six arguments both routines begin with, converted as the frame
// converts them.
struct ModelArgs {
  Rcpp::IntegerMatrix responses;
  Rcpp::NumericVector prior;
  Rcpp::NumericVector probs;
  std::size_t n_data;
  Rcpp::IntegerVector n_outcomes;
  std::size_t n_cluster;
};

ModelArgs ReadModelArgs(SEXP responses, SEXP prior, SEXP probs, SEXP n_data,
                        SEXP n_outcomes, SEXP n_cluster) {
  return ModelArgs{Rcpp::IntegerMatrix(responses),
                   Rcpp::NumericVector(prior),
                   Rcpp::NumericVector(probs),
                   quillon::host::AsCount(n_data, "n_data"),
                   Rcpp::IntegerVector(n_outcomes),
                   quillon::host::AsCount(n_cluster, "n_cluster")};
}

}  // namespace

RcppExport SEXP _Quillon_GoodnessFitRcpp(SEXP responsesSEXP, SEXP priorSEXP,
                                         SEXP probsSEXP, SEXP n_dataSEXP,
                                         SEXP n_outcomesSEXP,
                                         SEXP n_clusterSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  const ModelArgs a = ReadModelArgs(responsesSEXP, priorSEXP, probsSEXP,
                                    n_dataSEXP, n_outcomesSEXP, n_clusterSEXP);
  return Rcpp::wrap(GoodnessFitRcpp(a.responses, a.prior, a.probs, a.n_data,
                                    a.n_outcomes, a.n_cluster));
  END_RCPP
}

RcppExport SEXP _Quillon_GoodnessFitMarRcpp(
    SEXP responsesSEXP, SEXP priorSEXP, SEXP probsSEXP, SEXP n_dataSEXP,
    SEXP n_outcomesSEXP, SEXP n_clusterSEXP, SEXP weightsSEXP,
    SEXP saturatedSEXP, SEXP max_iterSEXP, SEXP toleranceSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  const ModelArgs a = ReadModelArgs(responsesSEXP, priorSEXP, probsSEXP,
                                    n_dataSEXP, n_outcomesSEXP, n_clusterSEXP);
  const Rcpp::NumericVector weights(weightsSEXP);
  const bool saturated = Rcpp::as<bool>(saturatedSEXP);
  const std::uint32_t max_iter =
      quillon::host::AsCount32(max_iterSEXP, "max_iter");
  const double tolerance = quillon::host::AsNumber(toleranceSEXP, "tolerance");
  return Rcpp::wrap(GoodnessFitMarRcpp(a.responses, a.prior, a.probs, a.n_data,
                                       a.n_outcomes, a.n_cluster, weights,
                                       saturated, max_iter, tolerance));
  END_RCPP
}
