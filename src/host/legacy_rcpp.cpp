// R's object-passing forms of the legacy likelihood and posterior. Unlike the
// raw-pointer routines they see R's lengths, so they check them first.
#include <Rcpp.h>

#include <cstddef>
#include <vector>

#include "host/check.h"
#include "host/vector_to_span.h"
#include "legacy/legacy.h"

namespace {

using quillon::host::CheckLength;
using quillon::host::Product;

// Lengths and response codes of the legacy layouts, which the raw routines
// read without bounds. All their index arithmetic is 32-bit.
void CheckLegacyModel(const Rcpp::NumericVector& probs,
                      const Rcpp::IntegerVector& responses, int n_data,
                      int n_category, const Rcpp::IntegerVector& n_outcomes,
                      int n_cluster) {
  CheckLength("n_outcomes", static_cast<std::size_t>(n_outcomes.size()),
              static_cast<std::size_t>(n_category), "n_category");
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(n_outcomes);
  std::size_t sum = 0;
  for (std::size_t count : counts) {
    sum += count;
  }
  const std::size_t n_responses = Product(
      {static_cast<std::size_t>(n_data), static_cast<std::size_t>(n_category)});
  const std::size_t n_probs = Product({sum, static_cast<std::size_t>(n_cluster)});
  const std::size_t n_cells = Product(
      {static_cast<std::size_t>(n_data), static_cast<std::size_t>(n_cluster)});
  for (std::size_t length : {n_responses, n_probs, n_cells}) {
    if (length > static_cast<std::size_t>(INT_MAX)) {
      throw std::invalid_argument(
          "the legacy routines index in 32-bit ints: every array must have "
          "fewer than 2^31 values");
    }
  }
  CheckLength("responses", static_cast<std::size_t>(responses.size()),
              n_responses, "n_data * n_category");
  CheckLength("probs", static_cast<std::size_t>(probs.size()), n_probs,
              "sum(n_outcomes) * n_cluster");
  quillon::host::CheckResponses("responses",
                                quillon::VectorToConstSpan(responses), counts,
                                quillon::host::Missing::kBelowOne);
}

}  // namespace

Rcpp::NumericVector ylik(Rcpp::NumericVector probs,
                         Rcpp::IntegerVector responses, int n_data,
                         int n_category, Rcpp::IntegerVector n_outcomes,
                         int n_cluster) {
  CheckLegacyModel(probs, responses, n_data, n_category, n_outcomes,
                   n_cluster);
  Rcpp::NumericVector lik(static_cast<R_xlen_t>(n_data) * n_cluster);
  ylik(probs.begin(), responses.begin(), &n_data, &n_category,
       n_outcomes.begin(), &n_cluster, lik.begin());
  return lik;
}

void postclass(Rcpp::NumericVector prior, Rcpp::NumericVector probs,
               Rcpp::IntegerVector responses, int n_category, int n_data,
               Rcpp::IntegerVector n_outcomes, int n_cluster,
               Rcpp::NumericVector posterior) {
  CheckLegacyModel(probs, responses, n_data, n_category, n_outcomes,
                   n_cluster);
  const std::size_t n_cells = Product(
      {static_cast<std::size_t>(n_data), static_cast<std::size_t>(n_cluster)});
  CheckLength("prior", static_cast<std::size_t>(prior.size()), n_cells,
              "n_data * n_cluster");
  CheckLength("posterior", static_cast<std::size_t>(posterior.size()), n_cells,
              "n_data * n_cluster");
  postclass(prior.begin(), probs.begin(), responses.begin(), &n_category,
            &n_data, n_outcomes.begin(), &n_cluster, posterior.begin());
}

RcppExport SEXP _Quillon_ylik(SEXP probsSEXP, SEXP responsesSEXP,
                              SEXP n_dataSEXP, SEXP n_categorySEXP,
                              SEXP n_outcomesSEXP, SEXP n_clusterSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type probs(probsSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type responses(
      responsesSEXP);
  const int n_data = quillon::host::AsIntCount(n_dataSEXP, "n_data");
  const int n_category =
      quillon::host::AsIntCount(n_categorySEXP, "n_category");
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  const int n_cluster = quillon::host::AsIntCount(n_clusterSEXP, "n_cluster");
  rcpp_result_gen = Rcpp::wrap(
      ylik(probs, responses, n_data, n_category, n_outcomes, n_cluster));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _Quillon_postclass(SEXP priorSEXP, SEXP probsSEXP,
                                   SEXP responsesSEXP, SEXP n_categorySEXP,
                                   SEXP n_dataSEXP, SEXP n_outcomesSEXP,
                                   SEXP n_clusterSEXP, SEXP posteriorSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type prior(priorSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type probs(probsSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type responses(
      responsesSEXP);
  const int n_category =
      quillon::host::AsIntCount(n_categorySEXP, "n_category");
  const int n_data = quillon::host::AsIntCount(n_dataSEXP, "n_data");
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  const int n_cluster = quillon::host::AsIntCount(n_clusterSEXP, "n_cluster");
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type posterior(
      posteriorSEXP);
  postclass(prior, probs, responses, n_category, n_data, n_outcomes,
            n_cluster, posterior);
  return R_NilValue;
  END_RCPP
}
