// Evaluation of a model the caller already holds, without running EM.
#include "model/likelihood.h"

#include "model/matrix_view.h"

namespace {

// A view of column `cluster` of probs that shares its memory.
arma::Col<double> ProbsColumn(const arma::Mat<double>& probs,
                              std::size_t cluster) {
  return quillon::ConstColumnView(
      probs.colptr(static_cast<arma::uword>(cluster)), probs.n_rows);
}

}  // namespace

void Likelihood(quillon::Span<const int> responses,
                const arma::Mat<double>& probs,
                quillon::Span<const std::size_t> n_outcomes, std::size_t n_data,
                std::size_t n_cluster, quillon::Span<double> likelihood) {
  if (n_data == 0 || n_cluster == 0) {
    return;
  }
  const std::size_t n_category = n_outcomes.size();
  double* output = likelihood.data();
  for (std::size_t k = 0; k < n_cluster; ++k) {
    const arma::Col<double> column = ProbsColumn(probs, k);
    for (std::size_t i = 0; i < n_data; ++i) {
      *output++ = quillon::Likelihood<false>(
          responses.subspan(i * n_category, n_category), n_outcomes, column);
    }
  }
}

void Posterior(quillon::Span<const int> responses,
               const arma::Mat<double>& probs,
               quillon::Span<const std::size_t> n_outcomes,
               quillon::Span<const double> prior, std::size_t n_data,
               std::size_t n_cluster, arma::Mat<double>& posterior) {
  if (n_data != 0 && n_cluster != 0) {
    const std::size_t n_category = n_outcomes.size();
    const double* prior_value = prior.data();
    double* output = posterior.memptr();
    for (std::size_t k = 0; k < n_cluster; ++k) {
      const arma::Col<double> column = ProbsColumn(probs, k);
      for (std::size_t i = 0; i < n_data; ++i) {
        *output++ = quillon::Likelihood<true>(
                        responses.subspan(i * n_category, n_category),
                        n_outcomes, column) *
                    *prior_value++;
      }
    }
  }
  // Row sums first, then the division: no rescaling against underflow, so an
  // all-zero row stays 0 / 0.
  const arma::Col<double> row_sum = arma::sum(posterior, 1);
  posterior.each_col() /= row_sum;
}
