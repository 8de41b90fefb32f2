// R's entry to the evaluation of a given model: class-conditional likelihoods
// and posterior class probabilities, without running EM.
#include <Rcpp.h>

#include <cstddef>
#include <vector>

#include "arma.h"
#include "host/check.h"
#include "host/vector_to_span.h"
#include "model/likelihood.h"
#include "model/matrix_view.h"
#include "model/n_outcomes.h"

namespace {

using quillon::host::CheckLength;
using quillon::host::Missing;
using quillon::host::Product;

// The parts both routines share: counts, dimensions, the probs matrix view.
struct Model {
  std::vector<std::size_t> counts;
  quillon::NOutcomes n_outcomes;
  arma::Mat<double> probs;
};

Model CheckModel(const Rcpp::IntegerVector& responses,
                 const Rcpp::NumericVector& probs,
                 const Rcpp::IntegerVector& n_outcomes, std::size_t n_data,
                 std::size_t n_cluster, Missing missing) {
  std::vector<std::size_t> counts = quillon::host::ReadNOutcomes(n_outcomes);
  quillon::NOutcomes outcomes(counts.data(), counts.size());
  quillon::host::AsRDimension(n_data, "n_data");
  quillon::host::AsRDimension(n_cluster, "n_cluster");
  CheckLength("responses", static_cast<std::size_t>(responses.size()),
              Product({n_data, counts.size()}), "n_data * length(n_outcomes)");
  CheckLength("probs", static_cast<std::size_t>(probs.size()),
              Product({outcomes.sum(), n_cluster}),
              "sum(n_outcomes) * n_cluster");
  quillon::host::CheckResponses("responses",
                                quillon::VectorToConstSpan(responses),
                                outcomes, missing);
  arma::Mat<double> probs_view = quillon::ConstMatrixView(
      quillon::VectorToConstSpan(probs), outcomes.sum(), n_cluster);
  return Model{std::move(counts), outcomes, std::move(probs_view)};
}

}  // namespace

Rcpp::NumericMatrix LikelihoodRcpp(Rcpp::IntegerVector responses,
                                   Rcpp::NumericVector probs,
                                   Rcpp::IntegerVector n_outcomes,
                                   std::size_t n_data, std::size_t n_cluster) {
  // The non-checking kernel reads every response as an outcome code.
  Model model = CheckModel(responses, probs, n_outcomes, n_data, n_cluster,
                           Missing::kNone);
  Rcpp::NumericMatrix likelihood(static_cast<int>(n_data),
                                 static_cast<int>(n_cluster));
  Likelihood(quillon::VectorToConstSpan(responses), model.probs,
             model.n_outcomes, n_data, n_cluster,
             quillon::VectorToSpan(likelihood));
  return likelihood;
}

Rcpp::NumericMatrix PosteriorRcpp(Rcpp::IntegerVector responses,
                                  Rcpp::NumericVector probs,
                                  Rcpp::IntegerVector n_outcomes,
                                  Rcpp::NumericVector prior,
                                  std::size_t n_data, std::size_t n_cluster) {
  Model model = CheckModel(responses, probs, n_outcomes, n_data, n_cluster,
                           Missing::kBelowOne);
  CheckLength("prior", static_cast<std::size_t>(prior.size()),
              Product({n_data, n_cluster}), "n_data * n_cluster");
  Rcpp::NumericMatrix posterior(static_cast<int>(n_data),
                                static_cast<int>(n_cluster));
  arma::Mat<double> posterior_view =
      quillon::MatrixView(quillon::VectorToSpan(posterior), n_data, n_cluster);
  Posterior(quillon::VectorToConstSpan(responses), model.probs,
            model.n_outcomes, quillon::VectorToConstSpan(prior), n_data,
            n_cluster, posterior_view);
  return posterior;
}

RcppExport SEXP _Quillon_LikelihoodRcpp(SEXP responsesSEXP, SEXP probsSEXP,
                                        SEXP n_outcomesSEXP, SEXP n_dataSEXP,
                                        SEXP n_clusterSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type responses(
      responsesSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type probs(probsSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  rcpp_result_gen = Rcpp::wrap(
      LikelihoodRcpp(responses, probs, n_outcomes, n_data, n_cluster));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _Quillon_PosteriorRcpp(SEXP responsesSEXP, SEXP probsSEXP,
                                       SEXP n_outcomesSEXP, SEXP priorSEXP,
                                       SEXP n_dataSEXP, SEXP n_clusterSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type responses(
      responsesSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type probs(probsSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type prior(priorSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  rcpp_result_gen = Rcpp::wrap(
      PosteriorRcpp(responses, probs, n_outcomes, prior, n_data, n_cluster));
  return rcpp_result_gen;
  END_RCPP
}
