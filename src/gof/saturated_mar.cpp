// EM for the saturated model of the answer patterns under missing at random.
#include "gof/saturated_mar.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

namespace quillon {
namespace {

std::string TooManyCells() {
  return "the items have more than " +
         std::to_string(SaturatedMar::kMaxCell) +
         " possible answer patterns, too many for the saturated model";
}

}  // namespace

std::size_t SaturatedMar::CountCells(Span<const std::size_t> n_outcomes) {
  std::size_t n_cell = 1;
  for (std::size_t n_outcome : n_outcomes) {
    // Checked before multiplying, so the product never overflows.
    if (n_outcome > kMaxCell || n_cell > kMaxCell / n_outcome) {
      return kMaxCell + 1;
    }
    n_cell *= n_outcome;
  }
  return n_cell;
}

std::vector<double> SaturatedMar::ModelCells(Span<const double> prior,
                                             Span<const double> probs,
                                             NOutcomes n_outcomes,
                                             std::size_t n_cluster) {
  const std::size_t n_cell = CountCells(n_outcomes);
  if (n_cell > kMaxCell) {
    throw std::invalid_argument(TooManyCells());
  }
  std::vector<double> cells(n_cell, 0.0);
  std::vector<double> product;
  std::vector<double> next;
  product.reserve(n_cell);
  next.reserve(n_cell);
  for (std::size_t k = 0; k < n_cluster; ++k) {
    // The class's cell probabilities built category by category: appending
    // category j multiplies the table so far by each of its outcome
    // probabilities in turn, which puts category j at stride_j.
    product.assign(1, prior[k]);
    const double* position = probs.data() + k * n_outcomes.sum();
    for (std::size_t n_outcome : n_outcomes) {
      next.clear();
      for (std::size_t outcome = 0; outcome < n_outcome; ++outcome) {
        for (double value : product) {
          next.push_back(value * position[outcome]);
        }
      }
      product.swap(next);
      position += n_outcome;
    }
    for (std::size_t cell = 0; cell < n_cell; ++cell) {
      cells[cell] += product[cell];
    }
  }
  return cells;
}

SaturatedMar::SaturatedMar(const FitData& data)
    : n_outcomes_(data.n_outcomes.begin(), data.n_outcomes.end()),
      stride_(data.n_outcomes.size()) {
  n_cell_ = CountCells(data.n_outcomes);
  if (n_cell_ > kMaxCell) {
    throw std::invalid_argument(TooManyCells());
  }
  std::size_t stride = 1;
  for (std::size_t j = 0; j < n_outcomes_.size(); ++j) {
    stride_[j] = stride;
    stride *= n_outcomes_[j];
  }
  const std::size_t n_category = n_outcomes_.size();
  const bool is_weighted = !data.weights.empty();
  // Missing answers become 0 in the key, whatever code marked them.
  std::map<std::vector<int>, double> weights;
  std::vector<int> key(n_category);
  for (std::size_t i = 0; i < data.n_data; ++i) {
    const int* response = data.responses.data() + i * n_category;
    bool is_answered = false;
    for (std::size_t j = 0; j < n_category; ++j) {
      key[j] = response[j] > 0 ? response[j] : 0;
      is_answered = is_answered || key[j] > 0;
    }
    if (!is_answered) {
      continue;
    }
    const double weight = is_weighted ? data.weights[i] : 1.0;
    weights[key] += weight;
    total_weight_ += weight;
  }
  patterns_.reserve(weights.size());
  for (const auto& [answers, weight] : weights) {
    Pattern pattern{0, {}, weight};
    for (std::size_t j = 0; j < n_category; ++j) {
      if (answers[j] > 0) {
        pattern.base += static_cast<std::size_t>(answers[j] - 1) * stride_[j];
      } else {
        pattern.missing.push_back(j);
      }
    }
    patterns_.push_back(std::move(pattern));
  }
}

template <typename Visit>
void SaturatedMar::ForEachCell(const Pattern& pattern, Visit&& visit) const {
  const std::size_t n_missing = pattern.missing.size();
  if (n_missing == 0) {
    visit(pattern.base);
    return;
  }
  // An odometer over the missing categories' outcomes.
  std::vector<std::size_t> digit(n_missing, 0);
  std::size_t cell = pattern.base;
  while (true) {
    visit(cell);
    std::size_t m = 0;
    for (; m < n_missing; ++m) {
      const std::size_t j = pattern.missing[m];
      if (++digit[m] < n_outcomes_[j]) {
        cell += stride_[j];
        break;
      }
      cell -= (n_outcomes_[j] - 1) * stride_[j];
      digit[m] = 0;
    }
    if (m == n_missing) {
      return;
    }
  }
}

double SaturatedMar::EStep(Span<const double> cells,
                           std::vector<double>* counts) const {
  double loglik = 0.0;
  for (const Pattern& pattern : patterns_) {
    double probability = 0.0;
    ForEachCell(pattern, [&](std::size_t cell) { probability += cells[cell]; });
    loglik += pattern.weight * std::log(probability);
    // A pattern of probability 0 has nothing to spread its weight by; the
    // log-likelihood, -infinity, already says so.
    if (counts != nullptr && probability > 0.0) {
      const double scale = pattern.weight / probability;
      ForEachCell(pattern, [&](std::size_t cell) {
        (*counts)[cell] += scale * cells[cell];
      });
    }
  }
  return loglik;
}

double SaturatedMar::LogLikelihood(Span<const double> cells) const {
  return EStep(cells, nullptr);
}

void SaturatedMar::Fit(Span<const double> start, const FitControl& control) {
  cells_.assign(start.begin(), start.end());
  // EM never moves weight into a cell that holds none, yet the maximum may
  // want some there (a cell the start rules out, consistent only with
  // incomplete patterns). A start with zeros is therefore mixed with a
  // trace of the uniform distribution, which costs the start's
  // log-likelihood at most total weight x 1e-9.
  if (std::find(cells_.begin(), cells_.end(), 0.0) != cells_.end()) {
    const double uniform = 1.0 / static_cast<double>(n_cell_);
    for (double& cell : cells_) {
      cell = (1.0 - 1e-9) * cell + 1e-9 * uniform;
    }
  }
  std::vector<double> counts(n_cell_);
  double previous = -std::numeric_limits<double>::infinity();
  n_iter_ = 0;
  is_converged_ = false;
  // With no answered observation the likelihood is 1 whatever the cells.
  if (patterns_.empty()) {
    loglik_ = 0.0;
    is_converged_ = true;
    return;
  }
  while (true) {
    std::fill(counts.begin(), counts.end(), 0.0);
    loglik_ = EStep(cells_, &counts);
    if (!std::isfinite(loglik_)) {
      return;
    }
    // The first E-step has nothing to compare with. EM never lowers the
    // log-likelihood, so a difference below the tolerance, rounding
    // included, means it has settled.
    if (n_iter_ > 0 && loglik_ - previous < control.tolerance) {
      is_converged_ = true;
      return;
    }
    if (n_iter_ >= control.max_iter) {
      return;
    }
    for (std::size_t cell = 0; cell < n_cell_; ++cell) {
      cells_[cell] = counts[cell] / total_weight_;
    }
    previous = loglik_;
    ++n_iter_;
  }
}

}  // namespace quillon
