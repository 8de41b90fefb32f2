// R's entry to the goodness of fit of a fitted model without regression: the
// table of complete response patterns and the G² and chi-squared statistics.
#include <Rcpp.h>

#include <cstddef>
#include <vector>

#include "gof/goodness_of_fit.h"
#include "host/check.h"
#include "host/vector_to_span.h"
#include "model/n_outcomes.h"

Rcpp::List GoodnessFitRcpp(Rcpp::IntegerMatrix responses,
                           Rcpp::NumericVector prior, Rcpp::NumericVector probs,
                           std::size_t n_data, Rcpp::IntegerVector n_outcomes,
                           std::size_t n_cluster) {
  using quillon::host::CheckLength;
  using quillon::host::Product;
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(n_outcomes);
  const quillon::NOutcomes outcomes(counts.data(), counts.size());
  const std::size_t n_category = counts.size();
  CheckLength("responses", static_cast<std::size_t>(responses.size()),
              Product({n_data, n_category}), "n_data * length(n_outcomes)");
  CheckLength("prior", static_cast<std::size_t>(prior.size()), n_cluster,
              "n_cluster");
  CheckLength("probs", static_cast<std::size_t>(probs.size()),
              Product({outcomes.sum(), n_cluster}),
              "sum(n_outcomes) * n_cluster");
  const quillon::Span<const int> responses_view =
      quillon::VectorToConstSpan(responses);
  quillon::host::CheckResponses("responses", responses_view, outcomes,
                                quillon::host::Missing::kZeroOnly);
  quillon::host::CheckWeights("prior", quillon::VectorToConstSpan(prior));
  quillon::host::CheckProbs("probs", quillon::VectorToConstSpan(probs),
                            outcomes, n_cluster);

  quillon::GoodnessOfFit gof;
  gof.Calc(quillon::FitData{quillon::Span<const double>(), responses_view,
                            outcomes, n_data, 1, n_cluster,
                            quillon::Span<const double>()},
           quillon::VectorToConstSpan(prior),
           quillon::VectorToConstSpan(probs));
  const auto [chi_squared, g_squared] = gof.GetStatistics();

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
    table(row, n_column - 2) = static_cast<double>(frequency.observed);
    table(row, n_column - 1) = frequency.expected;
    ++row;
  }

  // G² before chi-squared, the order R's callers read.
  Rcpp::List result;
  result.push_back(table);
  result.push_back(Rcpp::NumericVector::create(g_squared));
  result.push_back(Rcpp::NumericVector::create(chi_squared));
  return result;
}

RcppExport SEXP _Quillon_GoodnessFitRcpp(SEXP responsesSEXP, SEXP priorSEXP,
                                         SEXP probsSEXP, SEXP n_dataSEXP,
                                         SEXP n_outcomesSEXP,
                                         SEXP n_clusterSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type responses(
      responsesSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type prior(priorSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type probs(probsSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  rcpp_result_gen = Rcpp::wrap(GoodnessFitRcpp(responses, prior, probs, n_data,
                                               n_outcomes, n_cluster));
  return rcpp_result_gen;
  END_RCPP
}
