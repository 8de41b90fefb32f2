// The continuous items' start draw for every repetition of a mixed fit.
#include "em/mixed_fitter.h"

#include <vector>

namespace quillon {

namespace {

template <bool is_missing>
void DrawWith(const FitData& data, std::size_t n_rep, std::seed_seq& seed,
              Span<double> initial_prob) {
  const std::size_t n_row = data.n_outcomes.sum();
  const std::size_t block_size = n_row * data.n_cluster;
  if (initial_prob.size() != n_rep * block_size) {
    throw std::invalid_argument(
        "the starts must hold n_rep blocks of sum(n_outcomes) x n_cluster");
  }
  // A fitter only to reach the kind's draw over the values; its outputs are
  // never written.
  std::vector<double> posterior(data.n_data * data.n_cluster);
  std::vector<double> prior(posterior.size());
  std::vector<double> block(block_size);
  EmAlgorithmMixed<is_missing> drawer(
      data, *data.mixed, initial_prob.subspan(0, block_size),
      FitControl{1, 0.0},
      FitResults{Span<double>(posterior), Span<double>(prior),
                 Span<double>(block), Span<double>()});
  std::mt19937_64 rng(seed);
  for (std::size_t r = 0; r < n_rep; ++r) {
    arma::Mat<double> start(initial_prob.data() + r * block_size,
                            static_cast<arma::uword>(n_row),
                            static_cast<arma::uword>(data.n_cluster), false,
                            true);
    drawer.DrawStart(rng, start);
  }
}

}  // namespace

void DrawMixedStarts(const FitData& data, bool is_missing, std::size_t n_rep,
                     std::seed_seq& seed, Span<double> initial_prob) {
  if (data.mixed == nullptr) {
    throw std::invalid_argument("a mixed fit needs the values of its items");
  }
  if (is_missing) {
    DrawWith<true>(data, n_rep, seed, initial_prob);
  } else {
    DrawWith<false>(data, n_rep, seed, initial_prob);
  }
}

}  // namespace quillon
