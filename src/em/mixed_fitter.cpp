// The continuous items' start draw for every repetition of a mixed fit.
#include "em/mixed_fitter.h"

#include <vector>

namespace quillon {

// A fitter only to reach the kind's draw over the values (its outputs are
// never written), the generator and the blocks to fill.
struct MixedStartDraws::Drawer {
  virtual ~Drawer() = default;
  virtual void Draw(std::size_t rep) = 0;
};

namespace {

template <bool is_missing>
class DrawerOf : public MixedStartDraws::Drawer {
 public:
  DrawerOf(const FitData& data, std::seed_seq& seed, Span<double> initial_prob)
      : n_row(data.n_outcomes.sum()),
        n_cluster(data.n_cluster),
        initial_prob(initial_prob),
        posterior(data.n_data * data.n_cluster),
        prior(posterior.size()),
        block(n_row * n_cluster),
        drawer(data, *data.mixed, initial_prob.subspan(0, n_row * n_cluster),
               FitControl{1, 0.0},
               FitResults{Span<double>(posterior), Span<double>(prior),
                          Span<double>(block), Span<double>()}),
        rng(seed) {}

  void Draw(std::size_t rep) override {
    arma::Mat<double> start(initial_prob.data() + rep * n_row * n_cluster,
                            static_cast<arma::uword>(n_row),
                            static_cast<arma::uword>(n_cluster), false, true);
    drawer.DrawStart(rng, start);
  }

 private:
  std::size_t n_row;
  std::size_t n_cluster;
  Span<double> initial_prob;
  std::vector<double> posterior;
  std::vector<double> prior;
  std::vector<double> block;
  EmAlgorithmMixed<is_missing> drawer;
  std::mt19937_64 rng;
};

}  // namespace

MixedStartDraws::MixedStartDraws(const FitData& data, bool is_missing,
                                 std::seed_seq& seed,
                                 Span<double> initial_prob) {
  if (data.mixed == nullptr) {
    throw std::invalid_argument("a mixed fit needs the values of its items");
  }
  const std::size_t block_size = data.n_outcomes.sum() * data.n_cluster;
  if (block_size == 0 || initial_prob.size() % block_size != 0 ||
      initial_prob.empty()) {
    throw std::invalid_argument(
        "the starts must hold n_rep blocks of sum(n_outcomes) x n_cluster");
  }
  n_block_ = initial_prob.size() / block_size;
  if (is_missing) {
    drawer_ = std::make_unique<DrawerOf<true>>(data, seed, initial_prob);
  } else {
    drawer_ = std::make_unique<DrawerOf<false>>(data, seed, initial_prob);
  }
}

MixedStartDraws::~MixedStartDraws() = default;

void MixedStartDraws::DrawUpTo(std::size_t n) {
  if (n > n_block_) {
    throw std::invalid_argument("more starts asked for than the blocks hold");
  }
  for (; n_drawn_ < n; ++n_drawn_) {
    drawer_->Draw(n_drawn_);
  }
}

void DrawMixedStarts(const FitData& data, bool is_missing, std::size_t n_rep,
                     std::seed_seq& seed, Span<double> initial_prob) {
  if (data.mixed == nullptr) {
    throw std::invalid_argument("a mixed fit needs the values of its items");
  }
  const std::size_t block_size = data.n_outcomes.sum() * data.n_cluster;
  if (initial_prob.size() != n_rep * block_size) {
    throw std::invalid_argument(
        "the starts must hold n_rep blocks of sum(n_outcomes) x n_cluster");
  }
  MixedStartDraws draws(data, is_missing, seed, initial_prob);
  draws.DrawUpTo(n_rep);
}

}  // namespace quillon
