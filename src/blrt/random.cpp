// The bootstrap sample draw; the generator outputs it consumes are part of
// the contract, so every step below follows the discrete-draw rule exactly.
#include "blrt/random.h"

#include <algorithm>

#include "model/random_prob.h"

namespace quillon {

DiscreteTable::DiscreteTable(Span<const double> weights) {
  if (weights.size() < 2) {
    return;
  }
  // Summed in index order from 0.0, then each weight divided by the total
  // and the running sum formed: the same rounding as libstdc++, so the
  // table is bit-identical to its.
  double total = 0.0;
  for (double weight : weights) {
    total += weight;
  }
  cumulative_.reserve(weights.size());
  double running = 0.0;
  for (double weight : weights) {
    running += weight / total;
    cumulative_.push_back(running);
  }
  // Rounding may leave the running sum just below 1, and a draw above it
  // would fall off the table.
  cumulative_.back() = 1.0;
}

std::size_t DiscreteTable::Draw(std::mt19937_64& rng) const {
  if (cumulative_.empty()) {
    return 0;
  }
  const double u = UniformDraw(rng);
  return static_cast<std::size_t>(
      std::lower_bound(cumulative_.begin(), cumulative_.end(), u) -
      cumulative_.begin());
}

namespace {

// The outcome table of every (class, category), class by class.
std::vector<DiscreteTable> OutcomeTables(Span<const double> probs,
                                         std::size_t n_cluster,
                                         NOutcomes n_outcomes) {
  const std::size_t sum = n_outcomes.sum();
  std::vector<DiscreteTable> tables;
  tables.reserve(n_cluster * n_outcomes.size());
  for (std::size_t k = 0; k < n_cluster; ++k) {
    std::size_t offset = k * sum;
    for (std::size_t n_outcome : n_outcomes) {
      tables.emplace_back(probs.subspan(offset, n_outcome));
      offset += n_outcome;
    }
  }
  return tables;
}

}  // namespace

void Random(Span<const double> prior, Span<const double> probs,
            std::size_t n_data, NOutcomes n_outcomes, std::mt19937_64& rng,
            Span<int> responses) {
  const std::size_t n_category = n_outcomes.size();
  const DiscreteTable class_table(prior);
  // A table depends only on its class's probabilities, so building each
  // (class, category) table once draws the same as building it per draw.
  const std::vector<DiscreteTable> outcome_tables =
      OutcomeTables(probs, prior.size(), n_outcomes);
  int* response = responses.data();
  for (std::size_t i = 0; i < n_data; ++i) {
    const DiscreteTable* table =
        outcome_tables.data() + class_table.Draw(rng) * n_category;
    for (std::size_t j = 0; j < n_category; ++j) {
      *response++ = static_cast<int>(table[j].Draw(rng)) + 1;
    }
  }
}

DesignSampler::DesignSampler(Span<const double> prior,
                             Span<const double> probs, std::size_t n_data,
                             std::size_t n_cluster, NOutcomes n_outcomes,
                             Span<const int> observed)
    : n_data_(n_data),
      n_category_(n_outcomes.size()),
      observed_(observed),
      outcome_tables_(OutcomeTables(probs, n_cluster, n_outcomes)) {
  has_missing_ = std::any_of(observed.begin(), observed.end(),
                             [](int code) { return code < 1; });
  class_tables_.reserve(n_data);
  std::vector<double> row(n_cluster);
  for (std::size_t i = 0; i < n_data; ++i) {
    for (std::size_t k = 0; k < n_cluster; ++k) {
      row[k] = prior[k * n_data + i];
    }
    class_tables_.emplace_back(row);
  }
}

void DesignSampler::Draw(std::mt19937_64& rng, Span<int> responses) const {
  int* response = responses.data();
  const int* observed = observed_.data();
  for (std::size_t i = 0; i < n_data_; ++i) {
    const DiscreteTable* table =
        outcome_tables_.data() + class_tables_[i].Draw(rng) * n_category_;
    for (std::size_t j = 0; j < n_category_; ++j) {
      // A missing answer stays missing and takes no generator output, so
      // the draws of the answers given do not depend on how many are not.
      *response++ =
          *observed++ < 1 ? 0 : static_cast<int>(table[j].Draw(rng)) + 1;
    }
  }
}

}  // namespace quillon
