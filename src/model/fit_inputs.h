// The inputs of a fit as two small bundles: what describes the data and what
// steers the fitting. Fitters, drivers, standard errors, goodness of fit and
// the bootstrap test take these instead of a dozen positional arguments, so
// that a new input is one new field here.
#ifndef QUILLON_MODEL_FIT_INPUTS_H_
#define QUILLON_MODEL_FIT_INPUTS_H_

#include <cstddef>
#include <cstdint>

#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// The values of a model with continuous items (em/em_algorithm_mixed.h).
struct MixedValues;

// How the response codes of a data bundle are laid out: observation-major
// (the n_category codes of observation i start at i * n_category), as the
// fitters, the goodness of fit and the bootstrap test read them, or
// category-major (n_data x n_category, column-major), as the standard error
// calculators read them. Each layout is its own type of data (FitData,
// CategoryMajorData), so that the compiler refuses the one where the other
// is read.
enum class CodeLayout { kObservationMajor, kCategoryMajor };

// The data of one fit, viewed, never owned: the caller keeps the memory
// alive for as long as anything holds the bundle. Made by the named
// constructors and completed by the with_ helpers, e.g.
//   FitData::Categorical(codes, n_outcomes, n_data, n_cluster)
//       .with_features(features, n_feature).with_weights(weights)
template <CodeLayout kLayout>
struct ResponseData {
  // n_data x n_feature, column-major, intercept column included; empty
  // without covariates.
  Span<const double> features;
  // Outcome codes 1..n_outcomes[j], below 1 for missing, in kLayout.
  Span<const int> responses;
  // Outcome counts per item (n_category of them) and their sum.
  NOutcomes n_outcomes;
  std::size_t n_data;
  // 1 without covariates (the intercept alone).
  std::size_t n_feature;
  std::size_t n_cluster;
  // One positive weight per observation, or empty for every weight 1. The
  // fitters, the standard errors and the goodness of fit count observation
  // i w_i times (the log-likelihood is sum_i w_i log L_i).
  Span<const double> weights;
  // The fitters' alternative to `responses`, one byte per code: 0 for
  // missing, 1..n_outcomes[j] (at most 255), observation-major. A fit reads
  // whichever of the two is not empty (never both); it costs a quarter of
  // the memory traffic of int codes, which the E- and M-steps stream every
  // iteration. Only the fitters and their drivers read it; always empty in
  // the category-major layout.
  Span<const std::uint8_t> compact_responses;
  // A model with continuous items: the values of every item, one row of
  // doubles per observation, read in place of the codes (which are then
  // empty); n_outcomes lists the categorical items and then the rows of
  // each continuous item. Null for categorical items alone.
  const MixedValues* mixed = nullptr;

  // Categorical items, int codes: no covariates (n_feature 1), every
  // weight 1.
  static ResponseData Categorical(Span<const int> responses,
                                  NOutcomes n_outcomes, std::size_t n_data,
                                  std::size_t n_cluster) {
    return ResponseData(responses, Span<const std::uint8_t>(), n_outcomes,
                        n_data, n_cluster);
  }
  // The same with one-byte codes (observation-major only).
  static ResponseData CategoricalBytes(Span<const std::uint8_t> responses,
                                       NOutcomes n_outcomes, std::size_t n_data,
                                       std::size_t n_cluster) {
    static_assert(kLayout == CodeLayout::kObservationMajor,
                  "one-byte codes are observation-major");
    return ResponseData(Span<const int>(), responses, n_outcomes, n_data,
                        n_cluster);
  }

  // A copy with covariates `features` (n_data x n_feature; n_feature 1 for
  // the intercept alone, whose column may then be given or left empty).
  ResponseData with_features(Span<const double> features,
                             std::size_t n_feature) const {
    ResponseData data = *this;
    data.features = features;
    data.n_feature = n_feature;
    return data;
  }
  // A copy with observation weights (empty for every weight 1).
  ResponseData with_weights(Span<const double> weights) const {
    ResponseData data = *this;
    data.weights = weights;
    return data;
  }

  // A copy whose items are read from `values` (kept alive by the caller).
  ResponseData with_mixed(const MixedValues* values) const {
    ResponseData data = *this;
    data.mixed = values;
    return data;
  }

  std::size_t n_category() const { return n_outcomes.size(); }

 private:
  ResponseData(Span<const int> codes, Span<const std::uint8_t> bytes,
               NOutcomes outcomes, std::size_t n_rows, std::size_t n_classes)
      : responses(codes),
        n_outcomes(outcomes),
        n_data(n_rows),
        n_feature(1),
        n_cluster(n_classes),
        compact_responses(bytes) {}
};

// The data as the fitters, the goodness of fit and the bootstrap test read
// it.
using FitData = ResponseData<CodeLayout::kObservationMajor>;
// The data as the standard error calculators read it.
using CategoryMajorData = ResponseData<CodeLayout::kCategoryMajor>;

// How the starts of a fit, or of a bootstrap refit, are run: n_long = 0 in
// one stage, every start to the end; n_long >= 1 in two, every start first
// short_iter iterations (at least 1), then the n_long best (at most n_rep)
// on to the end. The fit runs them with EmAlgorithmArray::FitTwoStage, the
// bootstrap test with BlrtModelFit::FitStaged, which also draws a sample
// before its starts (see BootstrapTest). One meaning for both, read from R
// by one reader (host/fit_options.h).
struct Staging {
  std::size_t n_long = 0;
  std::uint32_t short_iter = 20;

  bool is_staged() const { return n_long > 0; }
};

// How one fit is run.
struct FitControl {
  // Largest number of M-steps of one attempt.
  std::uint32_t max_iter;
  // A fit stops when an E-step raises the log-likelihood by less than this.
  double tolerance;
  // Repetitions from different starting probabilities.
  std::size_t n_rep = 1;
  // Worker threads of a driver; at most n_rep are used.
  std::size_t n_thread = 1;
  // Whether the fitters without covariates take SQUAREM steps (see
  // EmAlgorithm::set_accelerate); the regression kinds ignore it.
  bool accelerate = false;
  // One stage or two (see Staging).
  Staging staging = Staging();
};

// The estimates of a fitted model, read by what comes after the fit.
struct FitEstimates {
  Span<const double> probs;      // sum x n_cluster
  Span<const double> prior;      // n_data x n_cluster
  Span<const double> posterior;  // n_data x n_cluster
};

// Where a fit writes its estimates: views of the caller's memory.
struct FitResults {
  Span<double> posterior;       // n_data x n_cluster
  Span<double> prior;           // n_data x n_cluster
  Span<double> estimated_prob;  // sum x n_cluster
  Span<double> regress_coeff;   // n_feature x (n_cluster - 1), regression only
};

}  // namespace quillon

#endif  // QUILLON_MODEL_FIT_INPUTS_H_
