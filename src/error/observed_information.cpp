// The analytic observed information and the errors it gives.
#include "error/observed_information.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "error/error_solver.h"
#include "error/smoother.h"
#include "model/multinomial_logit.h"

namespace quillon {

namespace {

// Rows of scores formed at a time where a pass needs them (the design-based
// middle, CalcScore): memory of a block, not of the data.
constexpr std::size_t kBlockRows = 512;

// The (L - 1) x L derivatives of a softmax of L probabilities with respect
// to its L - 1 log-ratios against the first, into `block`.
void SoftmaxJacobian(const double* prob, std::size_t length,
                     arma::subview<double> block) {
  for (std::size_t i = 0; i < length; ++i) {
    for (std::size_t j = 1; j < length; ++j) {
      const double indicator = i == j ? 1.0 : 0.0;
      block(static_cast<arma::uword>(j - 1), static_cast<arma::uword>(i)) =
          prob[i] * (indicator - prob[j]);
    }
  }
}

}  // namespace

ObservedInformation::ObservedInformation(const CategoryMajorData& data,
                                         Span<const double> probs,
                                         Span<const double> prior)
    // Without covariates the intercept is the only column, which the
    // caller need not pass; every input is viewed, never copied.
    : features(data.n_feature == 1 ? Span<const double>() : data.features),
      responses(data.responses),
      probs(probs.begin(), probs.end()),
      prior(prior),
      weights(data.weights),
      n_data(data.n_data),
      n_feature(data.n_feature),
      n_outcomes(data.n_outcomes),
      n_cluster(data.n_cluster),
      n_parameter(n_feature * (n_cluster - 1) +
                  n_cluster * (n_outcomes.sum() - n_outcomes.size())) {
  std::size_t offset = 0;
  std::size_t parameter = 0;
  for (std::size_t n_outcome : n_outcomes) {
    category_offset.push_back(offset);
    parameter_offset.push_back(parameter);
    offset += n_outcome;
    parameter += n_outcome - 1;
  }
}

void ObservedInformation::PosteriorRow(std::size_t i, double* row) const {
  const std::size_t sum = n_outcomes.sum();
  // In logs: a product over many categories underflows long before any
  // posterior is negligible.
  double largest = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < n_cluster; ++k) {
    double value = std::log(prior[k * n_data + i]);
    for (std::size_t j = 0; j < n_outcomes.size(); ++j) {
      const int response = responses[j * n_data + i];
      if (response > 0) {
        value += std::log(probs[k * sum + category_offset[j] +
                                static_cast<std::size_t>(response - 1)]);
      }
    }
    row[k] = value;
    largest = std::max(largest, value);
  }
  if (!std::isfinite(largest)) {
    throw std::runtime_error(
        "observed information: observation " + std::to_string(i + 1) +
        " has zero likelihood under every class");
  }
  double total = 0.0;
  for (std::size_t k = 0; k < n_cluster; ++k) {
    row[k] = std::exp(row[k] - largest);
    total += row[k];
  }
  for (std::size_t k = 0; k < n_cluster; ++k) {
    row[k] = row[k] / total;
  }
}

arma::Mat<double> ObservedInformation::get_posterior() const {
  arma::Mat<double> posterior(static_cast<arma::uword>(n_data),
                              static_cast<arma::uword>(n_cluster));
  std::vector<double> row(n_cluster);
  for (std::size_t i = 0; i < n_data; ++i) {
    PosteriorRow(i, row.data());
    for (std::size_t k = 0; k < n_cluster; ++k) {
      posterior(static_cast<arma::uword>(i), static_cast<arma::uword>(k)) =
          row[k];
    }
  }
  return posterior;
}

void ObservedInformation::Smooth() {
  // The smoothed probabilities need only the classes' expected sizes, the
  // weighted posterior totals.
  arma::Row<double> class_size(static_cast<arma::uword>(n_cluster),
                               arma::fill::zeros);
  std::vector<double> row(n_cluster);
  for (std::size_t i = 0; i < n_data; ++i) {
    PosteriorRow(i, row.data());
    const double weight = Weight(i);
    for (std::size_t k = 0; k < n_cluster; ++k) {
      class_size(static_cast<arma::uword>(k)) += weight * row[k];
    }
  }
  const std::size_t sum = n_outcomes.sum();
  for (std::size_t k = 0; k < n_cluster; ++k) {
    for (std::size_t j = 0; j < n_outcomes.size(); ++j) {
      Smoother::Smooth(class_size(static_cast<arma::uword>(k)), 1.0,
                       static_cast<double>(n_outcomes[j]),
                       Span<double>(probs.data() + k * sum + category_offset[j],
                                    n_outcomes[j]));
    }
  }
  has_sums = false;
}

void ObservedInformation::ScoreRow(std::size_t i, const double* posterior_row,
                                   double* row) const {
  // d log prior_ik / d beta(l, f) = x_if ([k = l] - prior_il), so the prior
  // part of s_i is x_if (posterior_il - prior_il).
  // The posterior is the response, of total 1.
  for (std::size_t l = 1; l < n_cluster; ++l) {
    const double residual =
        LogitScoreWeight(posterior_row[l], 1.0, prior[l * n_data + i]);
    for (std::size_t f = 0; f < n_feature; ++f) {
      row[LogitIndex(l, f, n_feature)] = Feature(i, f) * residual;
    }
  }
  // d log p(k, j, y) / d theta(k, j, m) = [y = m] - p(k, j, m), nothing for a
  // missing response.
  const std::size_t sum = n_outcomes.sum();
  for (std::size_t k = 0; k < n_cluster; ++k) {
    double* block = row + ClassOffset(k);
    for (std::size_t j = 0; j < n_outcomes.size(); ++j) {
      const int response = responses[j * n_data + i];
      const double* prob = probs.data() + k * sum + category_offset[j];
      double* out = block + parameter_offset[j];
      for (std::size_t m = 1; m < n_outcomes[j]; ++m) {
        out[m - 1] =
            response > 0
                ? posterior_row[k] *
                      ((static_cast<std::size_t>(response - 1) == m ? 1.0
                                                                    : 0.0) -
                       prob[m])
                : 0.0;
      }
    }
  }
}

arma::Mat<double> ObservedInformation::CalcScore() const {
  arma::Mat<double> score(static_cast<arma::uword>(n_data),
                          static_cast<arma::uword>(n_parameter));
  std::vector<double> posterior_row(n_cluster);
  std::vector<double> row(n_parameter);
  for (std::size_t i = 0; i < n_data; ++i) {
    PosteriorRow(i, posterior_row.data());
    ScoreRow(i, posterior_row.data(), row.data());
    for (std::size_t c = 0; c < n_parameter; ++c) {
      score(static_cast<arma::uword>(i), static_cast<arma::uword>(c)) = row[c];
    }
  }
  return score;
}

// With w_i the weight, pi_ik the posterior and d_ik = e_i - p_k (e_i the
// indicators of observation i's answers, p_k class k's probabilities, both
// over outcomes 2 onwards of the answered items only), the class blocks of
// the score outer product are
//   S_kl = sum_i w_i pi_ik pi_il d_ik d_il^T,
// and those of sum_i w_i sum_k pi_ik g_ik g_ik^T are G_kk, the same with
// weight w_i pi_ik. An entry of either, for outcome a of item j and outcome
// b of item j', is a sum over the observations answering both items, which
// depends only on the two answers: with T(a, b) the weighted count of
// observations answering a and b, R(a) and C(b) its margins over the
// answers of the other item, A its total,
//   T(a, b) - p(l, j', b) R(a) - p(k, j, a) C(b) + p(k, j, a) p(l, j', b) A.
// So one pass adds each observation's class-pair weights to a table cell
// per pair of answered items (of order n_parameter^2 numbers, whatever the
// number of observations), and the matrices are made from the tables. The
// prior parameters' rows need x_i times the posterior per answer of each
// item, and their own block a few numbers per observation:
//   S: x_i (pi_i - prior_i) pi_ik;  information: x_i pi_ik (pi_i - e_k);
//   prior block of the information: x x^T (pi pi^T - diag pi + diag prior
//   - prior prior^T), of S: x x^T (pi - prior)(pi - prior)^T,
// over classes 2 onwards.
void ObservedInformation::CalcSums() const {
  if (has_sums) {
    return;
  }
  const std::size_t n_category = n_outcomes.size();
  const std::size_t n_pair_weight = n_cluster * (n_cluster + 1) / 2;
  // Per observation: w pi_k pi_l for k <= l, then w pi_k.
  const std::size_t n_weight = n_pair_weight + n_cluster;
  auto pair_index = [this](std::size_t k, std::size_t l) {
    if (k > l) {
      std::swap(k, l);
    }
    return k * n_cluster - k * (k - 1) / 2 + (l - k);
  };
  // Item pair tables (j < j'): n_outcomes[j] x n_outcomes[j'] cells of
  // n_weight sums; single item tables: n_outcomes[j] cells.
  std::vector<std::size_t> single_offset(n_category);
  std::vector<std::size_t> pair_offset(n_category * n_category, 0);
  std::size_t size = 0;
  for (std::size_t j = 0; j < n_category; ++j) {
    single_offset[j] = size;
    size += n_outcomes[j] * n_weight;
  }
  for (std::size_t j = 0; j < n_category; ++j) {
    for (std::size_t h = j + 1; h < n_category; ++h) {
      pair_offset[j * n_category + h] = size;
      size += n_outcomes[j] * n_outcomes[h] * n_weight;
    }
  }
  std::vector<double> table(size, 0.0);
  const std::size_t n_prior = n_prior_parameter();
  // Per item and answer: the prior rows' sums, n_prior x n_cluster each,
  // for S and for the information.
  const std::size_t n_cross = n_prior * n_cluster;
  std::vector<std::size_t> cross_offset(n_category);
  std::size_t cross_size = 0;
  for (std::size_t j = 0; j < n_category; ++j) {
    cross_offset[j] = cross_size;
    cross_size += n_outcomes[j] * n_cross;
  }
  std::vector<double> cross_outer(cross_size, 0.0);
  std::vector<double> cross_information(cross_size, 0.0);
  arma::Mat<double> prior_outer(static_cast<arma::uword>(n_prior),
                                static_cast<arma::uword>(n_prior),
                                arma::fill::zeros);
  arma::Mat<double> prior_information = prior_outer;

  std::vector<double> post(n_cluster);
  std::vector<double> weight_row(n_weight);
  std::vector<double> outer_row(n_cross);
  std::vector<double> information_row(n_cross);
  std::vector<double> residual(n_cluster);
  std::vector<double> feature(n_feature);
  std::vector<std::size_t> answered;
  std::vector<std::size_t> answer;
  answered.reserve(n_category);
  answer.reserve(n_category);
  arma::Mat<double> middle(static_cast<arma::uword>(n_cluster - 1),
                           static_cast<arma::uword>(n_cluster - 1));
  for (std::size_t i = 0; i < n_data; ++i) {
    PosteriorRow(i, post.data());
    const double w = Weight(i);
    for (std::size_t k = 0; k < n_cluster; ++k) {
      const double wk = w * post[k];
      for (std::size_t l = k; l < n_cluster; ++l) {
        weight_row[pair_index(k, l)] = wk * post[l];
      }
      weight_row[n_pair_weight + k] = wk;
    }
    answered.clear();
    answer.clear();
    for (std::size_t j = 0; j < n_category; ++j) {
      const int response = responses[j * n_data + i];
      if (response > 0) {
        answered.push_back(j);
        answer.push_back(static_cast<std::size_t>(response - 1));
      }
    }
    for (std::size_t u = 0; u < answered.size(); ++u) {
      const std::size_t j = answered[u];
      double* cell = table.data() + single_offset[j] + answer[u] * n_weight;
      for (std::size_t c = 0; c < n_weight; ++c) {
        cell[c] += weight_row[c];
      }
      for (std::size_t v = u + 1; v < answered.size(); ++v) {
        const std::size_t h = answered[v];
        double* pair_cell = table.data() + pair_offset[j * n_category + h] +
                            (answer[u] * n_outcomes[h] + answer[v]) * n_weight;
        for (std::size_t c = 0; c < n_weight; ++c) {
          pair_cell[c] += weight_row[c];
        }
      }
    }
    // The prior parameters: x_i (x) vectors over classes 2 onwards.
    for (std::size_t f = 0; f < n_feature; ++f) {
      feature[f] = Feature(i, f);
    }
    for (std::size_t l = 1; l < n_cluster; ++l) {
      residual[l] = LogitScoreWeight(post[l], 1.0, prior[l * n_data + i]);
    }
    for (std::size_t l = 1; l < n_cluster; ++l) {
      for (std::size_t f = 0; f < n_feature; ++f) {
        const std::size_t r = LogitIndex(l, f, n_feature);
        const double wx = w * feature[f];
        for (std::size_t k = 0; k < n_cluster; ++k) {
          outer_row[r * n_cluster + k] = wx * residual[l] * post[k];
          // (wx pi_k) (pi_l - [k = l]), the negation being exact.
          information_row[r * n_cluster + k] =
              -WeightedLogitCurvature(wx, post[k], post[l], k == l);
        }
      }
    }
    for (std::size_t u = 0; u < answered.size(); ++u) {
      const std::size_t at = cross_offset[answered[u]] + answer[u] * n_cross;
      for (std::size_t c = 0; c < n_cross; ++c) {
        cross_outer[at + c] += outer_row[c];
        cross_information[at + c] += information_row[c];
      }
    }
    // Summed term by term in this order, the posterior's and the prior's
    // curvatures mixed, which no grouping into the two curvatures keeps to
    // the last bit.
    for (std::size_t l = 1; l < n_cluster; ++l) {
      const double prior_l = prior[l * n_data + i];
      for (std::size_t m = 1; m < n_cluster; ++m) {
        const double prior_m = prior[m * n_data + i];
        middle(static_cast<arma::uword>(l - 1),
               static_cast<arma::uword>(m - 1)) =
            post[l] * post[m] - (l == m ? post[l] : 0.0) +
            (l == m ? prior_l : 0.0) - prior_l * prior_m;
      }
    }
    for (std::size_t l = 1; l < n_cluster; ++l) {
      for (std::size_t m = 1; m < n_cluster; ++m) {
        for (std::size_t f = 0; f < n_feature; ++f) {
          const double wx = w * feature[f];
          for (std::size_t g = 0; g < n_feature; ++g) {
            const auto r = static_cast<arma::uword>(LogitIndex(l, f, n_feature));
            const auto c = static_cast<arma::uword>(LogitIndex(m, g, n_feature));
            prior_outer(r, c) += wx * feature[g] * residual[l] * residual[m];
            prior_information(r, c) +=
                wx * feature[g] *
                middle(static_cast<arma::uword>(l - 1),
                       static_cast<arma::uword>(m - 1));
          }
        }
      }
    }
  }

  outer_product.zeros(static_cast<arma::uword>(n_parameter),
                      static_cast<arma::uword>(n_parameter));
  information.zeros(static_cast<arma::uword>(n_parameter),
                    static_cast<arma::uword>(n_parameter));
  if (n_prior > 0) {
    const auto last = static_cast<arma::uword>(n_prior - 1);
    outer_product.submat(0, 0, last, last) = prior_outer;
    information.submat(0, 0, last, last) = prior_information;
  }
  const std::size_t sum = n_outcomes.sum();
  auto prob = [this, sum](std::size_t k, std::size_t j, std::size_t a) {
    return probs[k * sum + category_offset[j] + a];
  };
  // Prior rows against class k's outcome parameters.
  for (std::size_t j = 0; j < n_category; ++j) {
    for (std::size_t r = 0; r < n_prior; ++r) {
      for (std::size_t k = 0; k < n_cluster; ++k) {
        double total_outer = 0.0;
        double total_information = 0.0;
        for (std::size_t a = 0; a < n_outcomes[j]; ++a) {
          const std::size_t at =
              cross_offset[j] + a * n_cross + r * n_cluster + k;
          total_outer += cross_outer[at];
          total_information += cross_information[at];
        }
        for (std::size_t a = 1; a < n_outcomes[j]; ++a) {
          const std::size_t at =
              cross_offset[j] + a * n_cross + r * n_cluster + k;
          const auto c = static_cast<arma::uword>(ClassOffset(k) +
                                                  parameter_offset[j] + a - 1);
          const auto row = static_cast<arma::uword>(r);
          const double p = prob(k, j, a);
          outer_product(row, c) = cross_outer[at] - p * total_outer;
          outer_product(c, row) = outer_product(row, c);
          information(row, c) = cross_information[at] - p * total_information;
          information(c, row) = information(row, c);
        }
      }
    }
  }
  // Class pairs, item pairs. `sums(weight, j, h, a, b)` reads T(a, b) of
  // items j and h, from the table of the pair in either order.
  auto cell = [&](std::size_t c, std::size_t j, std::size_t h, std::size_t a,
                  std::size_t b) {
    if (j < h) {
      return table[pair_offset[j * n_category + h] +
                   (a * n_outcomes[h] + b) * n_weight + c];
    }
    return table[pair_offset[h * n_category + j] +
                 (b * n_outcomes[j] + a) * n_weight + c];
  };
  std::vector<double> row_margin;
  std::vector<double> col_margin;
  // Fills block (k, l) of `target` from the sums with weight index c.
  auto fill_block = [&](arma::Mat<double>& target, std::size_t c,
                        std::size_t k, std::size_t l, double sign) {
    for (std::size_t j = 0; j < n_category; ++j) {
      const std::size_t m_j = n_outcomes[j];
      for (std::size_t h = 0; h < n_category; ++h) {
        const std::size_t m_h = n_outcomes[h];
        const auto row0 =
            static_cast<arma::uword>(ClassOffset(k) + parameter_offset[j]);
        const auto col0 =
            static_cast<arma::uword>(ClassOffset(l) + parameter_offset[h]);
        if (j == h) {
          const double* count = table.data() + single_offset[j];
          double total = 0.0;
          for (std::size_t a = 0; a < m_j; ++a) {
            total += count[a * n_weight + c];
          }
          for (std::size_t a = 1; a < m_j; ++a) {
            const double n_a = count[a * n_weight + c];
            for (std::size_t b = 1; b < m_j; ++b) {
              const double n_b = count[b * n_weight + c];
              const double value = (a == b ? n_a : 0.0) - prob(l, j, b) * n_a -
                                   prob(k, j, a) * n_b +
                                   prob(k, j, a) * prob(l, j, b) * total;
              target(row0 + a - 1, col0 + b - 1) += sign * value;
            }
          }
          continue;
        }
        row_margin.assign(m_j, 0.0);
        col_margin.assign(m_h, 0.0);
        double total = 0.0;
        for (std::size_t a = 0; a < m_j; ++a) {
          for (std::size_t b = 0; b < m_h; ++b) {
            const double t = cell(c, j, h, a, b);
            row_margin[a] += t;
            col_margin[b] += t;
            total += t;
          }
        }
        for (std::size_t a = 1; a < m_j; ++a) {
          for (std::size_t b = 1; b < m_h; ++b) {
            const double value = cell(c, j, h, a, b) -
                                 prob(l, h, b) * row_margin[a] -
                                 prob(k, j, a) * col_margin[b] +
                                 prob(k, j, a) * prob(l, h, b) * total;
            target(row0 + a - 1, col0 + b - 1) += sign * value;
          }
        }
      }
    }
  };
  for (std::size_t k = 0; k < n_cluster; ++k) {
    for (std::size_t l = k; l < n_cluster; ++l) {
      fill_block(outer_product, pair_index(k, l), k, l, 1.0);
    }
  }
  // The information's class blocks: S_kl, less G_kk on the diagonal, less
  // the posterior-weighted Hessian of log p(y | k), -N(k, j) (diag(p) -
  // p p^T) over outcomes 2 onwards of item j, N(k, j) the weighted
  // posterior total of class k among those answering j.
  const std::size_t n_class = n_class_parameter();
  for (std::size_t k = 0; k < n_cluster; ++k) {
    for (std::size_t l = k; l < n_cluster; ++l) {
      const auto r0 = static_cast<arma::uword>(ClassOffset(k));
      const auto c0 = static_cast<arma::uword>(ClassOffset(l));
      const auto width = static_cast<arma::uword>(n_class);
      information.submat(r0, c0, r0 + width - 1, c0 + width - 1) =
          outer_product.submat(r0, c0, r0 + width - 1, c0 + width - 1);
    }
    fill_block(information, n_pair_weight + k, k, k, -1.0);
    for (std::size_t j = 0; j < n_category; ++j) {
      const double* count = table.data() + single_offset[j];
      double answered_weight = 0.0;
      for (std::size_t a = 0; a < n_outcomes[j]; ++a) {
        answered_weight += count[a * n_weight + n_pair_weight + k];
      }
      const auto start =
          static_cast<arma::uword>(ClassOffset(k) + parameter_offset[j]);
      for (std::size_t a = 1; a < n_outcomes[j]; ++a) {
        for (std::size_t b = 1; b < n_outcomes[j]; ++b) {
          information(start + a - 1, start + b - 1) +=
              answered_weight * prob(k, j, a) *
              ((a == b ? 1.0 : 0.0) - prob(k, j, b));
        }
      }
    }
  }
  // Blocks (l, k) for l > k, and the symmetry rounding leaves.
  for (std::size_t k = 0; k < n_cluster; ++k) {
    for (std::size_t l = k + 1; l < n_cluster; ++l) {
      const auto r0 = static_cast<arma::uword>(ClassOffset(k));
      const auto c0 = static_cast<arma::uword>(ClassOffset(l));
      const auto width = static_cast<arma::uword>(n_class);
      outer_product.submat(c0, r0, c0 + width - 1, r0 + width - 1) =
          outer_product.submat(r0, c0, r0 + width - 1, c0 + width - 1).t();
      information.submat(c0, r0, c0 + width - 1, r0 + width - 1) =
          information.submat(r0, c0, r0 + width - 1, c0 + width - 1).t();
    }
  }
  information = 0.5 * (information + information.t());
  outer_product = 0.5 * (outer_product + outer_product.t());
  has_sums = true;
}

arma::Mat<double> ObservedInformation::CalcInformation() const {
  CalcSums();
  return information;
}

arma::Mat<double> ObservedInformation::CalcScoreOuterProduct() const {
  CalcSums();
  return outer_product;
}

// The scores are made a block of rows at a time, in the order of the
// sampling units, and each unit's weighted total is centred on its
// stratum's mean as soon as it is complete; the cross product of the
// centred totals is added a block of units at a time.
arma::Mat<double> ObservedInformation::CalcDesignCovariance(
    const SamplingDesign& design) const {
  const std::size_t n_psu = design.psu_stratum.size();
  const std::vector<std::size_t> n_unit = UnitsPerStratum(design);
  const std::size_t n_stratum = n_unit.size();
  // The rows of every unit, in the order of the data (a counting sort).
  std::vector<std::size_t> unit_start(n_psu + 1, 0);
  for (std::size_t i = 0; i < n_data; ++i) {
    ++unit_start[static_cast<std::size_t>(design.psu[i]) + 1];
  }
  for (std::size_t j = 0; j < n_psu; ++j) {
    unit_start[j + 1] += unit_start[j];
  }
  std::vector<std::size_t> unit_rows(n_data);
  {
    std::vector<std::size_t> next(unit_start.begin(), unit_start.end() - 1);
    for (std::size_t i = 0; i < n_data; ++i) {
      unit_rows[next[static_cast<std::size_t>(design.psu[i])]++] = i;
    }
  }
  std::vector<double> posterior_row(n_cluster);
  std::vector<double> score_row(n_parameter);
  const auto width = static_cast<arma::uword>(n_parameter);
  // The stratum means of the unit totals: the weighted score totals of the
  // strata over their units.
  // Hands every row of unit j, in the data's order, to `add` with its weight
  // once its score is in score_row: both passes below sum in this order.
  auto for_unit_scores = [&](std::size_t j, auto&& add) {
    for (std::size_t at = unit_start[j]; at < unit_start[j + 1]; ++at) {
      const std::size_t i = unit_rows[at];
      PosteriorRow(i, posterior_row.data());
      ScoreRow(i, posterior_row.data(), score_row.data());
      add(Weight(i));
    }
  };
  arma::Mat<double> mean(static_cast<arma::uword>(n_stratum), width,
                         arma::fill::zeros);
  for (std::size_t j = 0; j < n_psu; ++j) {
    const auto stratum = static_cast<arma::uword>(design.psu_stratum[j]);
    for_unit_scores(j, [&](double w) {
      for (arma::uword c = 0; c < width; ++c) {
        mean(stratum, c) += w * score_row[c];
      }
    });
  }
  for (std::size_t h = 0; h < n_stratum; ++h) {
    // A code no unit carries leaves an empty stratum, which adds nothing.
    if (n_unit[h] > 0) {
      mean.row(static_cast<arma::uword>(h)) /= static_cast<double>(n_unit[h]);
    }
  }
  arma::Mat<double> covariance(width, width, arma::fill::zeros);
  arma::Mat<double> block(static_cast<arma::uword>(kBlockRows), width);
  arma::Row<double> unit_total(width);
  arma::uword filled = 0;
  auto flush = [&]() {
    if (filled == 0) {
      return;
    }
    const arma::Mat<double> rows = block.rows(0, filled - 1);
    covariance += rows.t() * rows;
    filled = 0;
  };
  for (std::size_t j = 0; j < n_psu; ++j) {
    unit_total.zeros();
    for_unit_scores(j, [&](double w) {
      for (arma::uword c = 0; c < width; ++c) {
        unit_total(c) += w * score_row[c];
      }
    });
    const auto stratum = static_cast<std::size_t>(design.psu_stratum[j]);
    const double n = static_cast<double>(n_unit[stratum]);
    // Centred totals scaled by sqrt(n_h / (n_h - 1)), so that their cross
    // product is B.
    block.row(filled++) =
        (unit_total - mean.row(static_cast<arma::uword>(stratum))) *
        std::sqrt(n / (n - 1.0));
    if (filled == block.n_rows) {
      flush();
    }
  }
  flush();
  return 0.5 * (covariance + covariance.t());
}

arma::Mat<double> ObservedInformation::CalcJacobian() const {
  arma::Mat<double> jacobian(
      static_cast<arma::uword>(n_parameter),
      static_cast<arma::uword>(n_cluster * (n_outcomes.sum() + 1)),
      arma::fill::zeros);
  if (n_feature == 1) {
    // Without covariates every observation shares one prior.
    std::vector<double> first(n_cluster);
    for (std::size_t k = 0; k < n_cluster; ++k) {
      first[k] = prior[k * n_data];
    }
    SoftmaxJacobian(first.data(), n_cluster,
                    jacobian.submat(0, 0,
                                    static_cast<arma::uword>(n_cluster - 2),
                                    static_cast<arma::uword>(n_cluster - 1)));
  } else {
    // The derivative of the mean prior over observations (weighted with the
    // weights), so that prior_error describes the class sizes of the sample
    // (or the population it stands for) as a whole.
    double total_weight = 0.0;
    for (std::size_t n = 0; n < n_data; ++n) {
      total_weight += Weight(n);
    }
    for (std::size_t i = 0; i < n_cluster; ++i) {
      for (std::size_t k = 1; k < n_cluster; ++k) {
        for (std::size_t f = 0; f < n_feature; ++f) {
          double entry = 0.0;
          for (std::size_t n = 0; n < n_data; ++n) {
            entry += Weight(n) * Feature(n, f) *
                     ExpandedLogitCurvature(prior[k * n_data + n],
                                            prior[i * n_data + n], i == k);
          }
          jacobian(static_cast<arma::uword>(LogitIndex(k, f, n_feature)),
                   static_cast<arma::uword>(i)) = entry / total_weight;
        }
      }
    }
  }
  std::size_t r = n_prior_parameter();
  std::size_t c = n_cluster;
  for (std::size_t k = 0; k < n_cluster; ++k) {
    for (std::size_t n_outcome : n_outcomes) {
      SoftmaxJacobian(
          probs.data() + (c - n_cluster), n_outcome,
          jacobian.submat(static_cast<arma::uword>(r),
                          static_cast<arma::uword>(c),
                          static_cast<arma::uword>(r + n_outcome - 2),
                          static_cast<arma::uword>(c + n_outcome - 1)));
      c += n_outcome;
      r += n_outcome - 1;
    }
  }
  return jacobian;
}

void ObservedInformation::Calc(bool use_sandwich, Span<double> prior_error,
                               Span<double> probs_error,
                               Span<double> regress_coeff_error,
                               Span<double> information_out) {
  const InformationResults results{prior_error, probs_error,
                                   regress_coeff_error, information_out,
                                   Span<double>()};
  if (use_sandwich) {
    const arma::Mat<double> middle = CalcScoreOuterProduct();
    Calc(&middle, results);
  } else {
    Calc(nullptr, results);
  }
}

void ObservedInformation::Calc(const arma::Mat<double>* middle,
                               const InformationResults& results) {
  const arma::Mat<double> information = CalcInformation();
  if (!information.is_finite()) {
    throw std::runtime_error(
        "observed information: the information matrix holds NaN or infinite "
        "values and cannot be decomposed");
  }
  arma::Col<double> eigval;
  arma::Mat<double> eigvec;
  if (!arma::eig_sym(eigval, eigvec, information)) {
    throw std::runtime_error(
        "observed information: the eigen-decomposition of the information "
        "matrix failed");
  }
  const double largest = std::max(eigval.max(), 0.0);
  const double tolerance = static_cast<double>(n_parameter) * largest *
                           std::numeric_limits<double>::epsilon();
  // Negative eigenvalues, of a point that is no maximum, fall below the
  // tolerance too and are dropped rather than giving negative variances.
  arma::Col<double> inverse = eigval;
  ErrorSolver::InvertAboveTolerance(inverse, tolerance);
  arma::Mat<double> scaled = eigvec;
  scaled.each_row() %= inverse.t();
  arma::Mat<double> covariance = scaled * eigvec.t();
  if (middle != nullptr) {
    covariance = covariance * (*middle) * covariance;
  }
  covariance = 0.5 * (covariance + covariance.t());

  const arma::Mat<double> jacobian = CalcJacobian();
  const arma::Row<double> variance =
      arma::sum((covariance * jacobian) % jacobian, 0);
  for (arma::uword c = 0; c < variance.n_elem; ++c) {
    // Rounding can leave a variance of zero slightly negative.
    const double error = std::sqrt(std::max(variance(c), 0.0));
    if (c < n_cluster) {
      results.prior_error[c] = error;
    } else {
      results.probs_error[c - n_cluster] = error;
    }
  }
  const std::size_t n_prior = n_prior_parameter();
  for (std::size_t c = 0; c < n_prior; ++c) {
    for (std::size_t r = 0; r < n_prior; ++r) {
      results.regress_coeff_error[c * n_prior + r] =
          covariance(static_cast<arma::uword>(r), static_cast<arma::uword>(c));
    }
  }
  std::copy(information.begin(), information.end(),
            results.information.begin());
  if (!results.covariance.empty()) {
    std::copy(covariance.begin(), covariance.end(),
              results.covariance.begin());
  }
  if (!results.estimate_covariance.empty()) {
    const arma::Mat<double> estimates =
        EstimateCovariance(covariance, jacobian, n_prior);
    std::copy(estimates.begin(), estimates.end(),
              results.estimate_covariance.begin());
  }
}

}  // namespace quillon
