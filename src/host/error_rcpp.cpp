// R's entry to the standard errors of a fitted model: checks, the choice of
// calculator, and the result arrays; from the score outer product
// (StandardErrorRcpp) or from the observed information
// (ObservedInformationRcpp), and the same with observation weights and,
// for a sample drawn under a complex design, the design-based sandwich
// (WeightedStandardErrorRcpp, WeightedObservedInformationRcpp).
#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "error/design_covariance.h"
#include "error/init_standard_error.h"
#include "error/observed_information.h"
#include "host/check.h"
#include "host/vector_to_span.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"

namespace {

using quillon::host::CheckLength;
using quillon::host::Product;

void CheckMatrixShape(const char* name, R_xlen_t n_row, R_xlen_t n_col,
                      std::size_t expected_rows, std::size_t expected_cols,
                      const char* shape) {
  if (static_cast<std::size_t>(n_row) != expected_rows ||
      static_cast<std::size_t>(n_col) != expected_cols) {
    throw std::invalid_argument(
        std::string(name) + " must be an " + shape + " matrix (" +
        std::to_string(expected_rows) + " x " + std::to_string(expected_cols) +
        "), not " + std::to_string(n_row) + " x " + std::to_string(n_col));
  }
}

// Everything the calculators would otherwise read out of bounds, or decompose
// unseen as NaN, is refused here. A single class and a one-outcome category
// would stop inside the calculation too, with Armadillo's index messages;
// here they are refused by name first.
void CheckStandardErrorArguments(const Rcpp::NumericVector& features,
                                 const Rcpp::IntegerMatrix& responses,
                                 const Rcpp::NumericVector& probs,
                                 const Rcpp::NumericMatrix& prior,
                                 std::size_t n_data, std::size_t n_feature,
                                 const quillon::NOutcomes& n_outcomes,
                                 std::size_t n_cluster) {
  quillon::host::AsRDimension(n_data, "n_data");
  quillon::host::AsRDimension(n_cluster, "n_cluster");
  quillon::host::CheckAtLeast(n_data, 1, "n_data",
                              " (standard errors need observations)");
  quillon::host::CheckAtLeast(
      n_cluster, 2, "n_cluster",
      " (with one class there is no class prior to estimate, so no standard "
      "error)");
  quillon::host::CheckAtLeast(n_feature, 1, "n_feature",
                              " (the intercept column counts)");
  for (std::size_t j = 0; j < n_outcomes.size(); ++j) {
    if (n_outcomes[j] < 2) {
      throw std::invalid_argument(
          "n_outcomes must be at least 2 for every category: category " +
          std::to_string(j + 1) +
          " has a single outcome, whose probability has no free parameter");
    }
  }
  quillon::host::AsRDimension(
      Product({n_feature, n_cluster - 1}),
      "the size of regress_coeff_error, n_feature * (n_cluster - 1),");
  if (n_feature != 1) {
    CheckLength("features", static_cast<std::size_t>(features.size()),
                Product({n_data, n_feature}), "n_data * n_feature");
    quillon::host::CheckFinite("features",
                               quillon::VectorToConstSpan(features));
  }
  CheckMatrixShape("responses", responses.nrow(), responses.ncol(), n_data,
                   n_outcomes.size(), "n_data x length(n_outcomes)");
  quillon::host::CheckResponsesByCategory(
      "responses", quillon::VectorToConstSpan(responses), n_data, n_outcomes,
      quillon::host::Missing::kBelowOne);
  CheckLength("probs", static_cast<std::size_t>(probs.size()),
              Product({n_cluster, n_outcomes.sum()}),
              "n_cluster * sum(n_outcomes)");
  quillon::host::CheckFinite("probs", quillon::VectorToConstSpan(probs));
  CheckMatrixShape("prior", prior.nrow(), prior.ncol(), n_data, n_cluster,
                   "n_data x n_cluster");
  quillon::host::CheckFinite("prior", quillon::VectorToConstSpan(prior));
}

void CheckPosterior(const Rcpp::NumericMatrix& posterior, std::size_t n_data,
                    std::size_t n_cluster) {
  CheckMatrixShape("posterior", posterior.nrow(), posterior.ncol(), n_data,
                   n_cluster, "n_data x n_cluster");
  quillon::host::CheckFinite("posterior",
                             quillon::VectorToConstSpan(posterior));
}

// n_data weights, each finite and above 0: the calculators divide by none
// of them, but a zero or negative weight would make the information of an
// observation vanish or change sign unseen (rows of weight 0 are left out
// by the caller).
void CheckObservationWeights(const Rcpp::NumericVector& weights,
                             std::size_t n_data) {
  CheckLength("weights", static_cast<std::size_t>(weights.size()), n_data,
              "n_data");
  for (R_xlen_t i = 0; i < weights.size(); ++i) {
    const double weight = weights[i];
    if (!std::isfinite(weight) || !(weight > 0.0)) {
      throw std::invalid_argument(
          "weights must be finite and above 0: entry " + std::to_string(i + 1) +
          " is " + std::to_string(weight));
    }
  }
}

// The design of the design-based sandwich: `psu` (n_data codes from 0 to
// length(psu_stratum) - 1) and `psu_stratum` (a code from 0 to
// length(psu_stratum) - 1 per unit, so that no more strata than units can
// be asked for).
void CheckSamplingDesign(const Rcpp::IntegerVector& psu,
                         const Rcpp::IntegerVector& psu_stratum,
                         std::size_t n_data) {
  CheckLength("psu", static_cast<std::size_t>(psu.size()), n_data, "n_data");
  const R_xlen_t n_psu = psu_stratum.size();
  if (n_psu < 1) {
    throw std::invalid_argument(
        "psu_stratum must hold the stratum of at least one sampling unit");
  }
  auto check_codes = [n_psu](const Rcpp::IntegerVector& codes,
                             const char* name) {
    for (R_xlen_t i = 0; i < codes.size(); ++i) {
      const int code = codes[i];
      if (code == NA_INTEGER || code < 0 || code >= n_psu) {
        throw std::invalid_argument(
            std::string(name) + " must hold codes from 0 to " +
            std::to_string(n_psu - 1) + " (length(psu_stratum) - 1): entry " +
            std::to_string(i + 1) + " is " +
            (code == NA_INTEGER ? std::string("NA") : std::to_string(code)));
      }
    }
  };
  check_codes(psu, "psu");
  check_codes(psu_stratum, "psu_stratum");
}

}  // namespace

Rcpp::List StandardErrorRcpp(
    Rcpp::NumericVector features, Rcpp::IntegerMatrix responses,
    Rcpp::NumericVector probs, Rcpp::NumericMatrix prior,
    Rcpp::NumericMatrix posterior, std::size_t n_data, std::size_t n_feature,
    Rcpp::IntegerVector n_outcomes, std::size_t n_cluster, bool use_smooth) {
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(n_outcomes);
  const quillon::NOutcomes outcomes(counts.data(), counts.size());
  CheckStandardErrorArguments(features, responses, probs, prior, n_data,
                              n_feature, outcomes, n_cluster);
  CheckPosterior(posterior, n_data, n_cluster);

  const std::size_t n_prior_parameter = n_feature * (n_cluster - 1);
  Rcpp::NumericVector prior_error(static_cast<R_xlen_t>(n_cluster));
  Rcpp::NumericVector probs_error(
      static_cast<R_xlen_t>(n_cluster * outcomes.sum()));
  Rcpp::NumericMatrix regress_coeff_error(static_cast<int>(n_prior_parameter),
                                          static_cast<int>(n_prior_parameter));

  std::unique_ptr<quillon::StandardError> calculator =
      quillon::InitStandardError(
          quillon::UnweightedFitData(features, responses, outcomes, n_data,
                                     n_feature, n_cluster),
          quillon::FitEstimates{quillon::VectorToConstSpan(probs),
                                quillon::VectorToConstSpan(prior),
                                quillon::VectorToConstSpan(posterior)},
          quillon::ErrorResults{quillon::VectorToSpan(prior_error),
                                quillon::VectorToSpan(probs_error),
                                quillon::VectorToSpan(regress_coeff_error)},
          use_smooth);
  calculator->Calc();

  Rcpp::List result;
  result.push_back(prior_error);
  result.push_back(probs_error);
  result.push_back(regress_coeff_error);
  return result;
}

RcppExport SEXP _Quillon_StandardErrorRcpp(
    SEXP featuresSEXP, SEXP responsesSEXP, SEXP probsSEXP, SEXP priorSEXP,
    SEXP posteriorSEXP, SEXP n_dataSEXP, SEXP n_featureSEXP,
    SEXP n_outcomesSEXP, SEXP n_clusterSEXP, SEXP use_smoothSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type features(
      featuresSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type responses(
      responsesSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type probs(probsSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type prior(priorSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type posterior(
      posteriorSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::size_t n_feature =
      quillon::host::AsCount(n_featureSEXP, "n_feature");
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  Rcpp::traits::input_parameter<bool>::type use_smooth(use_smoothSEXP);
  rcpp_result_gen = Rcpp::wrap(
      StandardErrorRcpp(features, responses, probs, prior, posterior, n_data,
                        n_feature, n_outcomes, n_cluster, use_smooth));
  return rcpp_result_gen;
  END_RCPP
}

// The posterior is not an argument: the observed information recomputes it
// from probs and prior, at the smoothed probabilities too.
Rcpp::List ObservedInformationRcpp(
    Rcpp::NumericVector features, Rcpp::IntegerMatrix responses,
    Rcpp::NumericVector probs, Rcpp::NumericMatrix prior, std::size_t n_data,
    std::size_t n_feature, Rcpp::IntegerVector n_outcomes,
    std::size_t n_cluster, bool use_smooth, bool use_sandwich) {
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(n_outcomes);
  const quillon::NOutcomes outcomes(counts.data(), counts.size());
  CheckStandardErrorArguments(features, responses, probs, prior, n_data,
                              n_feature, outcomes, n_cluster);

  const quillon::FitData data = quillon::UnweightedFitData(
      features, responses, outcomes, n_data, n_feature, n_cluster);
  quillon::ObservedInformation calculator(
      data, quillon::VectorToConstSpan(probs),
      quillon::VectorToConstSpan(prior));
  const std::size_t n_parameter = calculator.get_n_parameter();
  quillon::host::AsRDimension(n_parameter,
                              "the number of free parameters");
  const std::size_t n_prior_parameter = n_feature * (n_cluster - 1);
  Rcpp::NumericVector prior_error(static_cast<R_xlen_t>(n_cluster));
  Rcpp::NumericVector probs_error(
      static_cast<R_xlen_t>(n_cluster * outcomes.sum()));
  Rcpp::NumericMatrix regress_coeff_error(static_cast<int>(n_prior_parameter),
                                          static_cast<int>(n_prior_parameter));
  Rcpp::NumericMatrix information(static_cast<int>(n_parameter),
                                  static_cast<int>(n_parameter));
  if (use_smooth) {
    calculator.Smooth();
  }
  calculator.Calc(use_sandwich, quillon::VectorToSpan(prior_error),
                  quillon::VectorToSpan(probs_error),
                  quillon::VectorToSpan(regress_coeff_error),
                  quillon::VectorToSpan(information));

  Rcpp::List result;
  result.push_back(prior_error);
  result.push_back(probs_error);
  result.push_back(regress_coeff_error);
  result.push_back(information);
  return result;
}

RcppExport SEXP _Quillon_ObservedInformationRcpp(
    SEXP featuresSEXP, SEXP responsesSEXP, SEXP probsSEXP, SEXP priorSEXP,
    SEXP n_dataSEXP, SEXP n_featureSEXP, SEXP n_outcomesSEXP,
    SEXP n_clusterSEXP, SEXP use_smoothSEXP, SEXP use_sandwichSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type features(
      featuresSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type responses(
      responsesSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type probs(probsSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type prior(priorSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::size_t n_feature =
      quillon::host::AsCount(n_featureSEXP, "n_feature");
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  Rcpp::traits::input_parameter<bool>::type use_smooth(use_smoothSEXP);
  Rcpp::traits::input_parameter<bool>::type use_sandwich(use_sandwichSEXP);
  rcpp_result_gen = Rcpp::wrap(ObservedInformationRcpp(
      features, responses, probs, prior, n_data, n_feature, n_outcomes,
      n_cluster, use_smooth, use_sandwich));
  return rcpp_result_gen;
  END_RCPP
}

// As StandardErrorRcpp, with n_data observation weights: the information is
// sum_i w_i s_i s_i^T.
Rcpp::List WeightedStandardErrorRcpp(
    Rcpp::NumericVector features, Rcpp::IntegerMatrix responses,
    Rcpp::NumericVector probs, Rcpp::NumericMatrix prior,
    Rcpp::NumericMatrix posterior, std::size_t n_data, std::size_t n_feature,
    Rcpp::IntegerVector n_outcomes, std::size_t n_cluster, bool use_smooth,
    Rcpp::NumericVector weights) {
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(n_outcomes);
  const quillon::NOutcomes outcomes(counts.data(), counts.size());
  CheckStandardErrorArguments(features, responses, probs, prior, n_data,
                              n_feature, outcomes, n_cluster);
  CheckPosterior(posterior, n_data, n_cluster);
  CheckObservationWeights(weights, n_data);

  const std::size_t n_prior_parameter = n_feature * (n_cluster - 1);
  Rcpp::NumericVector prior_error(static_cast<R_xlen_t>(n_cluster));
  Rcpp::NumericVector probs_error(
      static_cast<R_xlen_t>(n_cluster * outcomes.sum()));
  Rcpp::NumericMatrix regress_coeff_error(static_cast<int>(n_prior_parameter),
                                          static_cast<int>(n_prior_parameter));

  quillon::FitData data = quillon::UnweightedFitData(
      features, responses, outcomes, n_data, n_feature, n_cluster);
  data.weights = quillon::VectorToConstSpan(weights);
  std::unique_ptr<quillon::StandardError> calculator =
      quillon::InitStandardError(
          data,
          quillon::FitEstimates{quillon::VectorToConstSpan(probs),
                                quillon::VectorToConstSpan(prior),
                                quillon::VectorToConstSpan(posterior)},
          quillon::ErrorResults{quillon::VectorToSpan(prior_error),
                                quillon::VectorToSpan(probs_error),
                                quillon::VectorToSpan(regress_coeff_error)},
          use_smooth);
  calculator->Calc();

  Rcpp::List result;
  result.push_back(prior_error);
  result.push_back(probs_error);
  result.push_back(regress_coeff_error);
  return result;
}

RcppExport SEXP _Quillon_WeightedStandardErrorRcpp(
    SEXP featuresSEXP, SEXP responsesSEXP, SEXP probsSEXP, SEXP priorSEXP,
    SEXP posteriorSEXP, SEXP n_dataSEXP, SEXP n_featureSEXP,
    SEXP n_outcomesSEXP, SEXP n_clusterSEXP, SEXP use_smoothSEXP,
    SEXP weightsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type features(
      featuresSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type responses(
      responsesSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type probs(probsSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type prior(priorSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type posterior(
      posteriorSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::size_t n_feature =
      quillon::host::AsCount(n_featureSEXP, "n_feature");
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  Rcpp::traits::input_parameter<bool>::type use_smooth(use_smoothSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(
      weightsSEXP);
  rcpp_result_gen = Rcpp::wrap(WeightedStandardErrorRcpp(
      features, responses, probs, prior, posterior, n_data, n_feature,
      n_outcomes, n_cluster, use_smooth, weights));
  return rcpp_result_gen;
  END_RCPP
}

// As ObservedInformationRcpp, with n_data observation weights and the
// middle of the sandwich named: "none" (the inverse information), "score"
// (sum_i w_i s_i s_i^T) or "design" (the design-based covariance of the
// weighted score total over the sampling units `psu` in the strata
// `psu_stratum`, which only this one reads). Also returns the covariance of
// all parameters.
Rcpp::List WeightedObservedInformationRcpp(
    Rcpp::NumericVector features, Rcpp::IntegerMatrix responses,
    Rcpp::NumericVector probs, Rcpp::NumericMatrix prior, std::size_t n_data,
    std::size_t n_feature, Rcpp::IntegerVector n_outcomes,
    std::size_t n_cluster, bool use_smooth, std::string middle,
    Rcpp::NumericVector weights, Rcpp::IntegerVector psu,
    Rcpp::IntegerVector psu_stratum) {
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(n_outcomes);
  const quillon::NOutcomes outcomes(counts.data(), counts.size());
  CheckStandardErrorArguments(features, responses, probs, prior, n_data,
                              n_feature, outcomes, n_cluster);
  CheckObservationWeights(weights, n_data);
  const bool is_design = middle == "design";
  if (!is_design && middle != "none" && middle != "score") {
    throw std::invalid_argument(
        "middle must be \"none\", \"score\" or \"design\", not \"" +
        middle + "\"");
  }
  if (is_design) {
    CheckSamplingDesign(psu, psu_stratum, n_data);
  } else if (psu.size() > 0 || psu_stratum.size() > 0) {
    throw std::invalid_argument(
        "psu and psu_stratum are read only with middle = \"design\": pass "
        "them empty otherwise");
  }

  quillon::FitData data = quillon::UnweightedFitData(
      features, responses, outcomes, n_data, n_feature, n_cluster);
  data.weights = quillon::VectorToConstSpan(weights);
  quillon::ObservedInformation calculator(
      data, quillon::VectorToConstSpan(probs),
      quillon::VectorToConstSpan(prior));
  const std::size_t n_parameter = calculator.get_n_parameter();
  quillon::host::AsRDimension(n_parameter,
                              "the number of free parameters");
  const std::size_t n_prior_parameter = n_feature * (n_cluster - 1);
  Rcpp::NumericVector prior_error(static_cast<R_xlen_t>(n_cluster));
  Rcpp::NumericVector probs_error(
      static_cast<R_xlen_t>(n_cluster * outcomes.sum()));
  Rcpp::NumericMatrix regress_coeff_error(static_cast<int>(n_prior_parameter),
                                          static_cast<int>(n_prior_parameter));
  Rcpp::NumericMatrix information(static_cast<int>(n_parameter),
                                  static_cast<int>(n_parameter));
  Rcpp::NumericMatrix covariance(static_cast<int>(n_parameter),
                                 static_cast<int>(n_parameter));
  if (use_smooth) {
    calculator.Smooth();
  }
  arma::Mat<double> middle_matrix;
  if (middle == "score") {
    middle_matrix = calculator.CalcScoreOuterProduct();
  } else if (is_design) {
    middle_matrix = calculator.CalcDesignCovariance(quillon::SamplingDesign{
        quillon::VectorToConstSpan(psu),
        quillon::VectorToConstSpan(psu_stratum)});
  }
  calculator.Calc(middle == "none" ? nullptr : &middle_matrix,
                  quillon::InformationResults{
                      quillon::VectorToSpan(prior_error),
                      quillon::VectorToSpan(probs_error),
                      quillon::VectorToSpan(regress_coeff_error),
                      quillon::VectorToSpan(information),
                      quillon::VectorToSpan(covariance)});

  Rcpp::List result;
  result.push_back(prior_error);
  result.push_back(probs_error);
  result.push_back(regress_coeff_error);
  result.push_back(information);
  result.push_back(covariance);
  return result;
}

RcppExport SEXP _Quillon_WeightedObservedInformationRcpp(
    SEXP featuresSEXP, SEXP responsesSEXP, SEXP probsSEXP, SEXP priorSEXP,
    SEXP n_dataSEXP, SEXP n_featureSEXP, SEXP n_outcomesSEXP,
    SEXP n_clusterSEXP, SEXP use_smoothSEXP, SEXP middleSEXP,
    SEXP weightsSEXP, SEXP psuSEXP, SEXP psu_stratumSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type features(
      featuresSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type responses(
      responsesSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type probs(probsSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type prior(priorSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::size_t n_feature =
      quillon::host::AsCount(n_featureSEXP, "n_feature");
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  Rcpp::traits::input_parameter<bool>::type use_smooth(use_smoothSEXP);
  if (TYPEOF(middleSEXP) != STRSXP || Rf_length(middleSEXP) != 1 ||
      STRING_ELT(middleSEXP, 0) == NA_STRING) {
    throw std::invalid_argument(
        "middle must be one string: \"none\", \"score\" or \"design\"");
  }
  const std::string middle = CHAR(STRING_ELT(middleSEXP, 0));
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(
      weightsSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type psu(psuSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type psu_stratum(
      psu_stratumSEXP);
  rcpp_result_gen = Rcpp::wrap(WeightedObservedInformationRcpp(
      features, responses, probs, prior, n_data, n_feature, n_outcomes,
      n_cluster, use_smooth, middle, weights, psu, psu_stratum));
  return rcpp_result_gen;
  END_RCPP
}
