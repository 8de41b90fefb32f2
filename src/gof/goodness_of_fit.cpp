// Response-pattern frequencies and the two fit statistics.
#include "gof/goodness_of_fit.h"

#include <algorithm>
#include <cmath>

#include "arma.h"
#include "model/matrix_view.h"
#include "model/likelihood.h"

namespace quillon {

void GoodnessOfFit::Calc(const FitData& data, Span<const double> prior,
                         Span<const double> probs) {
  CalcUniqueObserved(data.responses, data.n_data, data.n_outcomes,
                     data.weights);
  CalcExpected(prior, probs, data.n_outcomes, data.n_cluster);
}

void GoodnessOfFit::Calc(Span<const int> responses, Span<const double> prior,
                         Span<const double> probs, std::size_t n_data,
                         NOutcomes n_outcomes, std::size_t n_cluster) {
  Calc(FitData::Categorical(responses, n_outcomes, n_data, n_cluster), prior,
       probs);
}

void GoodnessOfFit::CalcUniqueObserved(Span<const int> responses,
                                       std::size_t n_data,
                                       Span<const std::size_t> n_outcomes,
                                       Span<const double> weights) {
  const std::size_t n_category = n_outcomes.size();
  const bool is_weighted = !weights.empty();
  for (std::size_t i = 0; i < n_data; ++i) {
    const int* begin = responses.data() + i * n_category;
    const int* end = begin + n_category;
    // Only 0 marks a missing response here; the pattern is an outcome list.
    if (std::find(begin, end, 0) != end) {
      continue;
    }
    ++n_complete_;
    const double weight = is_weighted ? weights[i] : 1.0;
    complete_weight_ += weight;
    // emplace leaves an existing entry alone and reports it.
    auto [entry, is_new] = frequency_map_.emplace(std::vector<int>(begin, end),
                                                  Frequency());
    if (!is_new) {
      ++entry->second.observed;
    }
    entry->second.weighted += weight;
  }
}

void GoodnessOfFit::CalcExpected(Span<const double> prior,
                                 Span<const double> probs,
                                 NOutcomes n_outcomes, std::size_t n_cluster) {
  const arma::Mat<double> probs_matrix =
      ConstMatrixView(probs, n_outcomes.sum(), n_cluster);
  for (auto& [pattern, frequency] : frequency_map_) {
    double probability = 0.0;
    for (std::size_t k = 0; k < n_cluster; ++k) {
      const arma::Col<double> column = ConstColumnView(
          probs_matrix.colptr(static_cast<arma::uword>(k)),
          probs_matrix.n_rows);
      // Every tabulated pattern is complete, so the kernel need not skip.
      probability += prior[k] * Likelihood<false>(pattern, n_outcomes, column);
    }
    frequency.expected = complete_weight_ * probability;
  }
}

std::pair<double, double> GoodnessOfFit::GetStatistics() const {
  const arma::uword n_pattern = static_cast<arma::uword>(frequency_map_.size());
  arma::Col<double> expected(n_pattern);
  arma::Col<double> pearson(n_pattern);
  arma::Col<double> ratio(n_pattern);
  arma::uword row = 0;
  for (const auto& [pattern, frequency] : frequency_map_) {
    // Unweighted, `weighted` sums ones and so equals `observed` exactly.
    const double o = frequency.weighted;
    const double e = frequency.expected;
    expected[row] = e;
    // An observed pattern that the model makes impossible (e = 0) gives
    // +infinity in both terms, and so in both statistics: the model is
    // refuted by the data, and no finite value would say so.
    pearson[row] = (e - o) * (e - o) / e;
    ratio[row] = o * std::log(o / e);
    ++row;
  }
  // The patterns nobody gave contribute (0 - E)^2 / E = E each to Pearson's
  // sum; since a model's pattern probabilities sum to 1, their expected
  // counts total the complete weight minus those of the observed patterns,
  // so they are accounted for without enumerating them. They add nothing to
  // G².
  const double chi_squared =
      (complete_weight_ - arma::sum(expected)) + arma::sum(pearson);
  const double g_squared = 2.0 * arma::sum(ratio);
  return {chi_squared, g_squared};
}

}  // namespace quillon
