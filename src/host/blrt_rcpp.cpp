// R's entries to the bootstrap likelihood ratio test: one statistic per
// bootstrap sample, reproducible from the seed whatever the thread count,
// with the attribute "unconverged" (an integer per sample: 1 where the
// null refit's kept start stopped at max_iter, 2 the alternative's, 3
// both, 0 neither) and "steps" (nboot x 2: the EM steps of each sample's
// staged null and alternative refits, 0 in one stage). BootstrapTestRcpp
// is the one R calls, for every sampler; BlrtRcpp takes the plain test's
// arguments one by one and runs the same path.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "blrt/bootstrap_test.h"
#include "blrt/random.h"
#include "blrt/samplers.h"
#include "host/check.h"
#include "host/data_bundle.h"
#include "host/fit_options.h"
#include "host/interrupt.h"
#include "host/vector_to_span.h"
#include "model/n_outcomes.h"

namespace {

using quillon::host::Product;

// A model's prior and probabilities: weights a sample can be drawn from.
void CheckModel(const char* prior_name, const Rcpp::NumericVector& prior,
                const char* probs_name, const Rcpp::NumericVector& probs,
                const quillon::NOutcomes& n_outcomes) {
  const std::size_t n_cluster = static_cast<std::size_t>(prior.size());
  quillon::host::CheckWeights(prior_name, quillon::VectorToConstSpan(prior));
  const std::string formula =
      std::string("sum(n_outcomes) * length(") + prior_name + ")";
  quillon::host::CheckLength(probs_name, static_cast<std::size_t>(probs.size()),
                             Product({n_outcomes.sum(), n_cluster}),
                             formula.c_str());
  quillon::host::CheckProbs(probs_name, quillon::VectorToConstSpan(probs),
                            n_outcomes, n_cluster);
}

// Each thread allocates buffers of these sizes; a product that overflows
// would make them too short for the loops that fill them.
void CheckBufferSize(std::initializer_list<std::size_t> factors,
                     const char* name) {
  if (Product(factors) == SIZE_MAX) {
    throw std::invalid_argument(std::string(name) +
                                " is too large for the working buffers");
  }
}

// Every observation's class prior: a row of weights a class can be drawn
// from.
void CheckPersonPriors(const char* name, const Rcpp::NumericMatrix& prior) {
  const std::size_t n_data = static_cast<std::size_t>(prior.nrow());
  const std::size_t n_cluster = static_cast<std::size_t>(prior.ncol());
  quillon::host::CheckFinite(name, quillon::VectorToConstSpan(prior));
  std::vector<double> row(n_cluster);
  for (std::size_t i = 0; i < n_data; ++i) {
    double total = 0.0;
    bool is_negative = false;
    for (std::size_t k = 0; k < n_cluster; ++k) {
      row[k] = prior[k * n_data + i];
      total += row[k];
      is_negative = is_negative || row[k] < 0.0;
    }
    if (is_negative || !(total > 0.0)) {
      const std::string row_name =
          "row " + std::to_string(i + 1) + " of " + name;
      quillon::host::CheckWeights(row_name.c_str(), row);
    }
  }
}

// What the samples are drawn from and how the refits run, however R gave
// them: the number of samples, the refits' control (n_rep, n_thread,
// max_iter, tolerance, accelerate and the stages) and the values of the
// samples' seed sequence.
struct TestSettings {
  std::size_t n_bootstrap = 0;
  quillon::FitControl control{0, 0.0};
  quillon::RefitRules rules;
  std::vector<std::uint32_t> seed;
};

// At least one start and one thread (one stage: the positional routine).
void CheckSettings(const TestSettings& settings) {
  quillon::host::CheckAtLeast(settings.control.n_rep, 1, "n_rep");
  quillon::host::CheckAtLeast(settings.control.n_thread, 1, "n_thread");
}

// The one path of every bootstrap test: the samples of `sampler` refitted
// with both models, seeded and interruptible from R. Returns the
// statistics with the attribute "unconverged".
template <typename Sampler>
Rcpp::NumericVector RunTest(Sampler sampler, quillon::BlrtModel null_model,
                            quillon::BlrtModel alt_model,
                            const TestSettings& settings) {
  const R_xlen_t n_bootstrap = static_cast<R_xlen_t>(settings.n_bootstrap);
  Rcpp::NumericVector bootstrap_ratio(n_bootstrap);
  Rcpp::IntegerVector unconverged(n_bootstrap);
  quillon::BootstrapTest<Sampler> test(
      std::move(sampler), null_model, alt_model, settings.n_bootstrap,
      settings.control, quillon::VectorToSpan(bootstrap_ratio));
  test.set_unconverged(quillon::VectorToSpan(unconverged));
  Rcpp::NumericMatrix steps(n_bootstrap, 2);
  test.set_steps(quillon::VectorToSpan(steps));
  test.set_refit_rules(settings.rules);
  std::seed_seq seed_seq(settings.seed.begin(), settings.seed.end());
  test.SetSeed(seed_seq);
  test.set_stop_check(quillon::host::UserInterruptCheck());
  quillon::host::RunInterruptible([&test] { test.Run(); });
  bootstrap_ratio.attr("unconverged") = unconverged;
  bootstrap_ratio.attr("steps") = steps;
  return bootstrap_ratio;
}

// The complete samples of n_data people from the class shares `prior_null`
// (see quillon::PlainSampler): checks both models and the buffers, then
// runs the test.
Rcpp::NumericVector RunPlainTest(const Rcpp::NumericVector& prior_null,
                                 const Rcpp::NumericVector& prob_null,
                                 const Rcpp::NumericVector& prior_alt,
                                 const Rcpp::NumericVector& prob_alt,
                                 std::size_t n_data,
                                 quillon::NOutcomes outcomes,
                                 const TestSettings& settings) {
  CheckModel("prior_null", prior_null, "prob_null", prob_null, outcomes);
  CheckModel("prior_alt", prior_alt, "prob_alt", prob_alt, outcomes);
  // The refits need at least one observation to estimate anything from.
  quillon::host::CheckAtLeast(n_data, 1, "n_data");
  CheckSettings(settings);
  const std::size_t n_cluster_max = static_cast<std::size_t>(
      std::max(prior_null.size(), prior_alt.size()));
  CheckBufferSize({n_data, outcomes.size()}, "n_data");
  CheckBufferSize({n_data, n_cluster_max}, "n_data");
  CheckBufferSize({settings.control.n_rep, n_cluster_max, outcomes.sum()},
                  "n_rep");
  const quillon::BlrtModel null_model{quillon::VectorToConstSpan(prior_null),
                                      quillon::VectorToConstSpan(prob_null)};
  return RunTest(quillon::PlainSampler(null_model.prior, null_model.probs,
                                       n_data, outcomes),
                 null_model,
                 quillon::BlrtModel{quillon::VectorToConstSpan(prior_alt),
                                    quillon::VectorToConstSpan(prob_alt)},
                 settings);
}

using quillon::host::Field;

// Where the samples come from (see blrt/samplers.h).
enum class SamplerKind { kPlain, kDesign, kCounts };

SamplerKind ReadSamplerKind(SEXP x) {
  if (TYPEOF(x) == STRSXP && Rf_xlength(x) == 1 &&
      STRING_ELT(x, 0) != NA_STRING) {
    const char* kind = CHAR(STRING_ELT(x, 0));
    if (std::strcmp(kind, "plain") == 0) return SamplerKind::kPlain;
    if (std::strcmp(kind, "design") == 0) return SamplerKind::kDesign;
    if (std::strcmp(kind, "counts") == 0) return SamplerKind::kCounts;
  }
  throw std::invalid_argument(
      "options$sampler must be \"plain\", \"design\" or \"counts\"");
}

// The refit rules in options (quillon::RefitRules), each optional: settle
// (a finite number, at least 0), abandon (TRUE or FALSE) and null_nrep
// (1 to nrep); absent or NULL, a rule is off.
quillon::RefitRules ReadRefitRules(SEXP options, std::size_t n_rep) {
  quillon::RefitRules rules;
  const SEXP settle = Field(options, "settle");
  if (!Rf_isNull(settle)) {
    rules.settle = quillon::host::AsNumber(settle, "options$settle");
    if (!std::isfinite(rules.settle) || rules.settle < 0.0) {
      throw std::invalid_argument(
          "options$settle must be a finite number of at least 0");
    }
  }
  const SEXP abandon = Field(options, "abandon");
  if (!Rf_isNull(abandon)) {
    rules.abandon = quillon::host::AsFlag(abandon, "options$abandon");
  }
  const SEXP backtrack = Field(options, "backtrack");
  if (!Rf_isNull(backtrack)) {
    rules.backtrack = quillon::host::AsFlag(backtrack, "options$backtrack");
  }
  const SEXP null_n_rep = Field(options, "null_nrep");
  if (!Rf_isNull(null_n_rep)) {
    rules.null_n_rep =
        quillon::host::AsCount(null_n_rep, "options$null_nrep");
    if (rules.null_n_rep < 1 || rules.null_n_rep > n_rep) {
      throw std::invalid_argument(
          "options$null_nrep must be from 1 to options$nrep = " +
          std::to_string(n_rep) + ", not " +
          std::to_string(rules.null_n_rep));
    }
  }
  return rules;
}

// options: list(sampler, nboot, nrep, maxiter, tol, seed, nthread,
// accelerate) and the optional refit rules (ReadRefitRules) and output;
// staging: NULL or list(nlong, short_iter), read as a fit reads them
// (host/fit_options.h).
TestSettings ReadSettings(SEXP options, SEXP staging) {
  quillon::host::CheckFields(options, "options",
                             {"sampler", "nboot", "nrep", "maxiter", "tol",
                              "seed", "nthread", "accelerate", "output",
                              "settle", "abandon", "null_nrep", "backtrack"});
  for (const char* field : {"sampler", "nboot", "nrep", "maxiter", "tol",
                            "seed", "nthread", "accelerate"}) {
    if (Rf_isNull(Field(options, field))) {
      throw std::invalid_argument(std::string("options$") + field +
                                  " is missing");
    }
  }
  TestSettings settings;
  settings.n_bootstrap =
      quillon::host::AsCount(Field(options, "nboot"), "options$nboot");
  settings.control = quillon::host::ReadFitControl(options);
  quillon::host::ReadStaging(staging, &settings.control);
  settings.rules = ReadRefitRules(options, settings.control.n_rep);
  settings.seed =
      quillon::host::AsSeedValues(Field(options, "seed"), "options$seed");
  return settings;
}

// The data bundle as the samplers read it (host/data_bundle.h, with the
// weights the frequencies of a table of counts): its responses turned
// observation-major once (the bundle's are n_data x n_category), its
// features (not read without covariates) and weights viewed. The bootstrap
// test draws independent people, so the bundle has no sampling units.
struct ObservedData {
  quillon::host::DataBundle bundle;
  std::vector<int> responses;

  explicit ObservedData(SEXP data)
      : bundle(quillon::host::ReadDataBundle(
            data, quillon::host::BundleWeights::kFrequencies)) {
    if (bundle.has_design()) {
      throw std::invalid_argument(
          "the bootstrap test draws independent people: data$psu and "
          "data$psu_stratum must be NULL");
    }
    responses = bundle.TransposedResponses();
  }

  // Views of the members, valid while they live.
  quillon::FitData View() const {
    const std::size_t n_feature = bundle.n_feature();
    return quillon::FitData::Categorical(responses, bundle.n_outcomes(),
                                         bundle.n_data(), 0)
        .with_features(n_feature >= 2
                           ? quillon::VectorToConstSpan(bundle.features)
                           : quillon::Span<const double>(),
                       n_feature)
        .with_weights(quillon::VectorToConstSpan(bundle.weights));
  }
};

// The models of the samplers that keep the design: `prior_null`, each
// person's class prior (n_data x n_cluster_null), and both models' probs.
// With covariates both models need two classes at least.
std::size_t CheckDesignModels(const quillon::FitData& observed,
                              const Rcpp::NumericMatrix& prior_null,
                              const Rcpp::NumericVector& prob_null,
                              const Rcpp::NumericVector& prob_alt) {
  using quillon::host::CheckAtLeast;
  using quillon::host::CheckLength;
  const quillon::NOutcomes outcomes = observed.n_outcomes;
  const std::size_t sum = outcomes.sum();
  CheckLength("rows of models$prior_null",
              static_cast<std::size_t>(prior_null.nrow()), observed.n_data,
              "n_data");
  const std::size_t n_cluster_null =
      static_cast<std::size_t>(prior_null.ncol());
  CheckAtLeast(n_cluster_null, 1, "n_cluster_null (columns of prior_null)");
  CheckPersonPriors("models$prior_null", prior_null);
  CheckLength("models$probs_null", static_cast<std::size_t>(prob_null.size()),
              Product({sum, n_cluster_null}),
              "sum(n_outcomes) * ncol(prior_null)");
  quillon::host::CheckProbs("models$probs_null",
                            quillon::VectorToConstSpan(prob_null), outcomes,
                            n_cluster_null);
  const std::size_t n_cluster_alt =
      static_cast<std::size_t>(prob_alt.size()) / sum;
  CheckAtLeast(n_cluster_alt, 1, "length(probs_alt) / sum(n_outcomes)");
  CheckLength("models$probs_alt", static_cast<std::size_t>(prob_alt.size()),
              Product({sum, n_cluster_alt}),
              "a whole multiple of sum(n_outcomes)");
  quillon::host::CheckProbs("models$probs_alt",
                            quillon::VectorToConstSpan(prob_alt), outcomes,
                            n_cluster_alt);
  if (observed.n_feature >= 2) {
    CheckAtLeast(n_cluster_null, 2, "n_cluster_null",
                 " for the regression model (n_feature >= 2)");
    CheckAtLeast(n_cluster_alt, 2, "n_cluster_alt",
                 " for the regression model (n_feature >= 2)");
  }
  return std::max(n_cluster_null, n_cluster_alt);
}

// One sample of a table of counts, as the test with sampler "counts" draws
// each of its samples before refitting it, from a generator seeded with
// `options$seed` alone: what options$output = "sample" returns.
// list(patterns, counts): the distinct patterns (one row each, 0 where
// missing) and how many people have each.
Rcpp::List DrawCountSample(const quillon::FitData& data,
                           const Rcpp::NumericMatrix& prior_null,
                           const Rcpp::NumericVector& prob_null,
                           const std::vector<std::uint32_t>& seed) {
  const std::size_t n_cluster =
      CheckDesignModels(data, prior_null, prob_null, prob_null);
  CheckBufferSize({data.n_data, n_cluster}, "n_data");
  const quillon::CountSampling sampler(data,
                                       quillon::VectorToConstSpan(prior_null),
                                       quillon::VectorToConstSpan(prob_null));
  std::seed_seq seed_seq(seed.begin(), seed.end());
  std::mt19937_64 rng(seed_seq);
  quillon::CountSampling::Sample drawn = sampler.NewSample();
  sampler.Draw(rng, false, drawn);
  const quillon::CountedSample& sample = drawn.counted;

  const std::size_t n_category = data.n_category();
  const std::size_t n_pattern = sample.n_pattern();
  Rcpp::IntegerMatrix patterns(
      quillon::host::AsRDimension(n_pattern, "the patterns"),
      quillon::host::AsRDimension(n_category, "the patterns"));
  for (std::size_t p = 0; p < n_pattern; ++p) {
    for (std::size_t j = 0; j < n_category; ++j) {
      patterns[j * n_pattern + p] = sample.patterns[p * n_category + j];
    }
  }
  return Rcpp::List::create(Rcpp::Named("patterns") = patterns,
                            Rcpp::Named("counts") = Rcpp::NumericVector(
                                sample.counts.begin(), sample.counts.end()));
}

// options$output: "statistics" (the test, also without the field) or
// "sample" (one drawn sample).
bool IsSampleOutput(SEXP options) {
  quillon::host::CheckFields(options, "options",
                             {"sampler", "nboot", "nrep", "maxiter", "tol",
                              "seed", "nthread", "accelerate", "output",
                              "settle", "abandon", "null_nrep", "backtrack"});
  const SEXP output = Field(options, "output");
  if (Rf_isNull(output)) {
    return false;
  }
  if (TYPEOF(output) == STRSXP && Rf_xlength(output) == 1 &&
      STRING_ELT(output, 0) != NA_STRING) {
    const char* value = CHAR(STRING_ELT(output, 0));
    if (std::strcmp(value, "statistics") == 0) return false;
    if (std::strcmp(value, "sample") == 0) return true;
  }
  throw std::invalid_argument(
      "options$output must be \"statistics\" or \"sample\"");
}

}  // namespace

// The bootstrap likelihood ratio test, one routine for every sampler:
// `data` the data bundle (responses n_data x n_category, 0 where missing;
// features n_data x n_feature; n_outcomes; weights, the frequencies of a
// table of counts for options$sampler = "counts", otherwise NULL);
// `models` list(prior_null, probs_null, probs_alt): the null model's class
// shares for "plain" (complete answers, no covariates, every person
// alike), each person's class prior (n_data x n_cluster_null) otherwise,
// and both models' probabilities; `options` list(sampler, nboot, nrep,
// maxiter, tol, seed, nthread, accelerate); `staging` NULL or list(nlong,
// short_iter) (see quillon::Staging; nlong = 0 is one stage). With
// options$output = "sample", list(sampler = "counts", seed, output) is all
// the options read, models list(prior_null, probs_null), and the result
// one sample drawn as the test draws its samples (see DrawCountSample).
RcppExport SEXP _Quillon_BootstrapTestRcpp(SEXP dataSEXP, SEXP modelsSEXP,
                                           SEXP optionsSEXP,
                                           SEXP stagingSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  if (IsSampleOutput(optionsSEXP)) {
    quillon::host::CheckFields(optionsSEXP, "options",
                               {"sampler", "seed", "output"},
                               quillon::host::Fields::kRequired);
    if (ReadSamplerKind(Field(optionsSEXP, "sampler")) !=
        SamplerKind::kCounts) {
      throw std::invalid_argument(
          "options$output = \"sample\" draws from a table of counts: "
          "options$sampler must be \"counts\"");
    }
    if (!Rf_isNull(stagingSEXP)) {
      throw std::invalid_argument(
          "staging must be NULL with options$output = \"sample\"");
    }
    quillon::host::CheckFields(modelsSEXP, "models",
                               {"prior_null", "probs_null"},
                               quillon::host::Fields::kRequired);
    const ObservedData observed(dataSEXP);
    const quillon::FitData data = observed.View();
    if (data.weights.empty() || data.n_feature >= 2) {
      throw std::invalid_argument(
          "a sample of a table of counts needs data$weights, the "
          "frequencies, and no covariates");
    }
    return DrawCountSample(data,
                           Rcpp::NumericMatrix(Field(modelsSEXP, "prior_null")),
                           Rcpp::NumericVector(Field(modelsSEXP, "probs_null")),
                           quillon::host::AsSeedValues(
                               Field(optionsSEXP, "seed"), "options$seed"));
  }
  const TestSettings settings = ReadSettings(optionsSEXP, stagingSEXP);
  const SamplerKind kind = ReadSamplerKind(Field(optionsSEXP, "sampler"));
  quillon::host::CheckFields(modelsSEXP, "models",
                             {"prior_null", "probs_null", "probs_alt"},
                             quillon::host::Fields::kRequired);
  const Rcpp::NumericVector prob_null(Field(modelsSEXP, "probs_null"));
  const Rcpp::NumericVector prob_alt(Field(modelsSEXP, "probs_alt"));
  const ObservedData observed(dataSEXP);
  const quillon::FitData data = observed.View();
  const bool has_weights = !data.weights.empty();
  if (has_weights != (kind == SamplerKind::kCounts)) {
    throw std::invalid_argument(
        "data$weights must be the frequencies of a table of counts with "
        "options$sampler = \"counts\", and NULL otherwise");
  }
  if (kind == SamplerKind::kPlain) {
    if (data.n_feature >= 2 ||
        std::find(observed.responses.begin(), observed.responses.end(), 0) !=
            observed.responses.end()) {
      throw std::invalid_argument(
          "options$sampler = \"plain\" draws complete answers without "
          "covariates: use \"design\" for these data");
    }
    const Rcpp::NumericVector prior_null(Field(modelsSEXP, "prior_null"));
    // The alternative model's prior only gives its number of classes.
    const Rcpp::NumericVector prior_alt(
        static_cast<R_xlen_t>(prob_alt.size() / data.n_outcomes.sum()), 1.0);
    return RunPlainTest(prior_null, prob_null, prior_alt, prob_alt,
                        data.n_data, data.n_outcomes, settings);
  }
  const Rcpp::NumericMatrix prior_null(Field(modelsSEXP, "prior_null"));
  const std::size_t n_cluster_max =
      CheckDesignModels(data, prior_null, prob_null, prob_alt);
  CheckBufferSize({data.n_data, n_cluster_max}, "n_data");
  CheckBufferSize({data.n_feature, n_cluster_max}, "n_feature");
  CheckBufferSize({settings.control.n_rep, n_cluster_max, data.n_outcomes.sum()},
                  "n_rep");
  const quillon::BlrtModel null_model{quillon::VectorToConstSpan(prior_null),
                                      quillon::VectorToConstSpan(prob_null)};
  const quillon::BlrtModel alt_model{quillon::Span<const double>(),
                                     quillon::VectorToConstSpan(prob_alt)};
  if (kind == SamplerKind::kCounts) {
    return RunTest(
        quillon::CountSampling(data, null_model.prior, null_model.probs),
        null_model, alt_model, settings);
  }
  return RunTest(
      quillon::DesignSampling(data, null_model.prior, null_model.probs),
      null_model, alt_model, settings);
  END_RCPP
}

// The complete samples from one class prior with every start of a refit
// run to the end, as BootstrapTestRcpp runs them with options$sampler =
// "plain" and no staging; the arguments one by one.
RcppExport SEXP _Quillon_BlrtRcpp(SEXP prior_nullSEXP, SEXP prob_nullSEXP,
                                  SEXP prior_altSEXP, SEXP prob_altSEXP,
                                  SEXP n_dataSEXP, SEXP n_outcomesSEXP,
                                  SEXP n_bootstrapSEXP, SEXP n_repSEXP,
                                  SEXP n_threadSEXP, SEXP max_iterSEXP,
                                  SEXP toleranceSEXP, SEXP seedSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  using quillon::host::AsCount;
  const Rcpp::NumericVector prior_null(prior_nullSEXP);
  const Rcpp::NumericVector prob_null(prob_nullSEXP);
  const Rcpp::NumericVector prior_alt(prior_altSEXP);
  const Rcpp::NumericVector prob_alt(prob_altSEXP);
  const std::size_t n_data = AsCount(n_dataSEXP, "n_data");
  const Rcpp::IntegerVector n_outcomes(n_outcomesSEXP);
  TestSettings settings;
  settings.n_bootstrap = AsCount(n_bootstrapSEXP, "n_bootstrap");
  settings.control.n_rep = AsCount(n_repSEXP, "n_rep");
  settings.control.n_thread = AsCount(n_threadSEXP, "n_thread");
  settings.control.max_iter = quillon::host::AsCount32(max_iterSEXP, "max_iter");
  settings.control.tolerance =
      quillon::host::AsNumber(toleranceSEXP, "tolerance");
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(n_outcomes);
  settings.seed =
      quillon::host::AsSeedValues(Rcpp::IntegerVector(seedSEXP), "seed");
  return RunPlainTest(prior_null, prob_null, prior_alt, prob_alt, n_data,
                      quillon::NOutcomes(counts.data(), counts.size()),
                      settings);
  END_RCPP
}
