#include "error/mixed_derivatives.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace quillon {

namespace {

constexpr double kLogTwoPi = 1.8378770664093454836;

// Entry (row, col) of a column-major position matrix with `n_row` rows.
inline int At(Span<const int> index, std::size_t row, std::size_t col,
              std::size_t n_row) {
  return index[row + n_row * col];
}

// The lower-triangle entries of a p x p factor, column by column: the
// parameter after the p log-diagonal ones that entry (a, b) has.
struct FactorEntry {
  arma::uword a;
  arma::uword b;
};

std::vector<FactorEntry> FactorEntries(arma::uword p) {
  std::vector<FactorEntry> out;
  for (arma::uword a = 0; a < p; ++a) out.push_back({a, a});
  for (arma::uword b = 0; b < p; ++b) {
    for (arma::uword a = b + 1; a < p; ++a) out.push_back({a, b});
  }
  return out;
}

// Class k's Cholesky factor L and mean from theta.
void ClassFactor(const MixedLayout& layout, Span<const double> theta,
                 std::size_t k, const std::vector<FactorEntry>& entries,
                 arma::mat& root, arma::vec& mean) {
  const std::size_t p = layout.n_value;
  root.zeros(p, p);
  mean.set_size(p);
  for (std::size_t a = 0; a < p; ++a) {
    mean[a] = theta[At(layout.mean_index, k, a, layout.n_class)];
  }
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const double v = theta[At(layout.spread_index, k, j, layout.n_class)];
    root(entries[j].a, entries[j].b) = j < p ? std::exp(v) : v;
  }
}

// log of a softmax over (0, theta at `free`): the reference answer first.
void LogSoftmax(Span<const double> theta, const std::vector<int>& free,
                std::vector<double>& out) {
  out.assign(free.size() + 1, 0.0);
  double top = 0.0;
  for (std::size_t m = 0; m < free.size(); ++m) {
    out[m + 1] = theta[free[m]];
    top = std::max(top, out[m + 1]);
  }
  double sum = 0.0;
  for (double v : out) sum += std::exp(v - top);
  const double shift = top + std::log(sum);
  for (double& v : out) v -= shift;
}

}  // namespace

MixedDerivatives::MixedDerivatives(const MixedLayout& layout)
    : layout_(layout) {
  const std::size_t n_class = layout.n_class;
  answer_offset_.resize(layout.n_item + 1, 0);
  for (std::size_t j = 0; j < layout.n_item; ++j) {
    answer_offset_[j + 1] =
        answer_offset_[j] +
        n_class * static_cast<std::size_t>(layout.n_answers[j]);
  }
  if (layout.full_covariance && layout.n_value > 0) {
    // Rows keyed by their observed items; rows with none add nothing.
    const std::size_t p = layout.n_value;
    std::vector<std::vector<bool>> keys;
    std::vector<std::vector<arma::uword>> rows;
    std::vector<bool> seen(p);
    for (std::size_t i = 0; i < layout.n_row; ++i) {
      bool any = false;
      for (std::size_t a = 0; a < p; ++a) {
        seen[a] = !std::isnan(layout.values[i + layout.n_row * a]);
        any = any || seen[a];
      }
      if (!any) continue;
      std::size_t g = 0;
      while (g < keys.size() && keys[g] != seen) ++g;
      if (g == keys.size()) {
        keys.push_back(seen);
        rows.emplace_back();
      }
      rows[g].push_back(i);
    }
    for (std::size_t g = 0; g < keys.size(); ++g) {
      Pattern pattern;
      pattern.rows = rows[g];
      std::vector<arma::uword> items;
      for (std::size_t a = 0; a < p; ++a) {
        if (keys[g][a]) items.push_back(a);
      }
      pattern.items = arma::uvec(items);
      pattern.x.set_size(items.size(), pattern.rows.size());
      for (std::size_t t = 0; t < pattern.rows.size(); ++t) {
        for (std::size_t o = 0; o < items.size(); ++o) {
          pattern.x(o, t) =
              layout.values[pattern.rows[t] + layout.n_row * items[o]];
        }
      }
      patterns_.push_back(std::move(pattern));
    }
  }
  // The positions each class's terms move with.
  const std::size_t n_spread =
      layout.full_covariance
          ? layout.n_value + layout.n_value * (layout.n_value - 1) / 2
          : layout.n_value;
  for (std::size_t k = 0; k < n_class; ++k) {
    std::vector<arma::uword> at;
    for (std::size_t e = 0; e < layout.prior_index.size(); ++e) {
      at.push_back(static_cast<arma::uword>(layout.prior_index[e]));
    }
    for (std::size_t j = 0; j < layout.n_item; ++j) {
      const std::size_t m = static_cast<std::size_t>(layout.n_answers[j]);
      for (std::size_t a = 0; a < m; ++a) {
        const int where = layout.answer_index[answer_offset_[j] + k * m + a];
        if (where >= 0) at.push_back(static_cast<arma::uword>(where));
      }
    }
    for (std::size_t a = 0; a < layout.n_value; ++a) {
      at.push_back(At(layout.mean_index, k, a, n_class));
    }
    for (std::size_t a = 0; a < n_spread; ++a) {
      at.push_back(At(layout.spread_index, k, a, n_class));
    }
    for (std::size_t a = 0; a < layout.n_count; ++a) {
      at.push_back(At(layout.rate_index, k, a, n_class));
    }
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    std::vector<int> local(layout.n_parameter, -1);
    for (std::size_t c = 0; c < at.size(); ++c) {
      local[at[c]] = static_cast<int>(c);
    }
    columns_.push_back(arma::uvec(at));
    local_.push_back(std::move(local));
  }
}

void MixedDerivatives::AddNormalDensity(Span<const double> theta, std::size_t k,
                                        double* column) const {
  const std::vector<FactorEntry> entries = FactorEntries(layout_.n_value);
  arma::mat root;
  arma::vec mean;
  ClassFactor(layout_, theta, k, entries, root, mean);
  const arma::mat sigma = root * root.t();
  for (const Pattern& pattern : patterns_) {
    arma::mat upper;
    const bool ok = arma::chol(
        upper, arma::mat(sigma.submat(pattern.items, pattern.items)));
    if (!ok) {
      for (arma::uword i : pattern.rows) {
        column[i] = std::numeric_limits<double>::quiet_NaN();
      }
      continue;
    }
    arma::mat r = pattern.x;
    r.each_col() -= mean.elem(pattern.items);
    const arma::mat z = arma::solve(arma::trimatl(upper.t()), r);
    const double constant = -arma::accu(arma::log(upper.diag())) -
                            0.5 * pattern.items.n_elem * kLogTwoPi;
    const arma::rowvec squares = arma::sum(arma::square(z), 0);
    for (std::size_t t = 0; t < pattern.rows.size(); ++t) {
      column[pattern.rows[t]] += -0.5 * squares[t] + constant;
    }
  }
}

arma::mat MixedDerivatives::ClassTerms(Span<const double> theta,
                                       arma::mat& prior) const {
  const MixedLayout& l = layout_;
  const std::size_t n = l.n_row;
  const std::size_t n_class = l.n_class;
  arma::mat terms(n, n_class, arma::fill::zeros);
  for (std::size_t c = 1; c < n_class; ++c) {
    for (std::size_t f = 0; f < l.n_feature; ++f) {
      const double coef = theta[At(l.prior_index, f, c - 1, l.n_feature)];
      const double* x = l.features.data() + n * f;
      for (std::size_t i = 0; i < n; ++i) terms(i, c) += coef * x[i];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double top = terms.row(i).max();
    double sum = 0.0;
    for (std::size_t k = 0; k < n_class; ++k)
      sum += std::exp(terms(i, k) - top);
    const double shift = top + std::log(sum);
    for (std::size_t k = 0; k < n_class; ++k) terms(i, k) -= shift;
  }
  prior = arma::exp(terms);

  std::vector<int> free;
  std::vector<double> log_q;
  std::vector<double> log_p;
  for (std::size_t j = 0; j < l.n_item; ++j) {
    const std::size_t m = static_cast<std::size_t>(l.n_answers[j]);
    for (std::size_t k = 0; k < n_class; ++k) {
      const std::size_t at = answer_offset_[j] + k * m;
      free.clear();
      double held = 0.0;
      for (std::size_t a = 0; a < m; ++a) {
        const int where = l.answer_index[at + a];
        if (where >= 0) free.push_back(where);
        if (where == kHeldAnswer) held += l.answer_value[at + a];
      }
      LogSoftmax(theta, free, log_q);
      // With an answer held at 1 nothing moves and `rest` is unused; the
      // held sum may round above 1.
      const double rest = std::log1p(-std::min(1.0, held));
      log_p.assign(m, 0.0);
      std::size_t moving = 0;
      for (std::size_t a = 0; a < m; ++a) {
        const int where = l.answer_index[at + a];
        if (where == kHeldAnswer) {
          log_p[a] = std::log(l.answer_value[at + a]);
        } else if (where == kReferenceAnswer) {
          log_p[a] = rest + log_q[0];
        } else {
          log_p[a] = rest + log_q[++moving];
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        const int code = l.responses[j + l.n_item * i];
        if (code >= 1) terms(i, k) += log_p[code - 1];
      }
    }
  }
  if (l.full_covariance) {
    for (std::size_t k = 0; k < n_class && l.n_value > 0; ++k) {
      AddNormalDensity(theta, k, terms.colptr(k));
    }
  } else {
    for (std::size_t j = 0; j < l.n_value; ++j) {
      const double* x = l.values.data() + n * j;
      for (std::size_t k = 0; k < n_class; ++k) {
        const double mu = theta[At(l.mean_index, k, j, n_class)];
        const double s = theta[At(l.spread_index, k, j, n_class)];
        const double e = std::exp(s);
        for (std::size_t i = 0; i < n; ++i) {
          if (std::isnan(x[i])) continue;
          const double d = x[i] - mu;
          terms(i, k) += -d * d / (2 * e) - 0.5 * (kLogTwoPi + s);
        }
      }
    }
  }
  for (std::size_t j = 0; j < l.n_count; ++j) {
    const double* x = l.counts.data() + n * j;
    for (std::size_t k = 0; k < n_class; ++k) {
      const double log_rate = theta[At(l.rate_index, k, j, n_class)];
      const double rate = std::exp(log_rate);
      for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) continue;
        terms(i, k) += x[i] * log_rate - rate - std::lgamma(x[i] + 1);
      }
    }
  }
  return terms;
}

arma::vec MixedDerivatives::RowLogLikelihood(Span<const double> theta) const {
  arma::mat prior;
  const arma::mat terms = ClassTerms(theta, prior);
  arma::vec out(layout_.n_row);
  for (std::size_t i = 0; i < layout_.n_row; ++i) {
    const double top = terms.row(i).max();
    out[i] = top + std::log(arma::accu(arma::exp(terms.row(i) - top)));
  }
  return out;
}

void MixedDerivatives::Calc(Span<const double> theta, Span<double> scores_out,
                            Span<double> information_out) const {
  const MixedLayout& l = layout_;
  const std::size_t n = l.n_row;
  const std::size_t n_class = l.n_class;
  const std::size_t q = l.n_parameter;
  arma::mat scores(scores_out.data(), n, q, false, true);
  arma::mat hessian(information_out.data(), q, q, false, true);
  scores.zeros();
  hessian.zeros();
  if (n == 0) return;
  const arma::vec w(const_cast<double*>(l.weights.data()), n, false, true);
  const arma::mat x(const_cast<double*>(l.features.data()), n, l.n_feature,
                    false, true);

  arma::mat prior;
  arma::mat posterior = ClassTerms(theta, prior);
  for (std::size_t i = 0; i < n; ++i) {
    const double top = posterior.row(i).max();
    posterior.row(i) = arma::exp(posterior.row(i) - top);
    posterior.row(i) /= arma::accu(posterior.row(i));
  }

  // The multinomial-logit hessian -x x' p_c (delta_cd - p_d), the same in
  // every class, so the posterior sums out.
  for (std::size_t c = 1; c < n_class; ++c) {
    for (std::size_t d = 1; d < n_class; ++d) {
      const arma::vec slope =
          w % prior.col(c) % ((c == d ? 1.0 : 0.0) - prior.col(d));
      const arma::mat block = -x.t() * (x.each_col() % slope);
      for (std::size_t f = 0; f < l.n_feature; ++f) {
        for (std::size_t g = 0; g < l.n_feature; ++g) {
          hessian(At(l.prior_index, f, c - 1, l.n_feature),
                  At(l.prior_index, g, d - 1, l.n_feature)) += block(f, g);
        }
      }
    }
  }

  const std::vector<FactorEntry> entries = FactorEntries(l.n_value);
  std::vector<int> free;
  std::vector<int> place;
  std::vector<double> log_q;
  std::vector<double> softmax;
  for (std::size_t k = 0; k < n_class; ++k) {
    const arma::uvec& columns = columns_[k];
    const std::vector<int>& local = local_[k];
    // grad t_ik, a row per row, on the columns class k moves with, and the
    // weighted sum of its block hessians there.
    arma::mat gradient(n, columns.n_elem, arma::fill::zeros);
    arma::mat block(columns.n_elem, columns.n_elem, arma::fill::zeros);
    const arma::vec weight = w % posterior.col(k);

    for (std::size_t c = 1; c < n_class; ++c) {
      const arma::vec slope = (k == c ? 1.0 : 0.0) - prior.col(c);
      for (std::size_t f = 0; f < l.n_feature; ++f) {
        gradient.col(local[At(l.prior_index, f, c - 1, l.n_feature)]) +=
            x.col(f) % slope;
      }
    }

    // Categorical: d log p_a / d eta_m = [a = m] - q_m over the free
    // answers m (nothing for a held answer), and the second derivatives
    // -(q_m [m = l] - q_m q_l) whichever free answer was given.
    for (std::size_t j = 0; j < l.n_item; ++j) {
      const std::size_t m = static_cast<std::size_t>(l.n_answers[j]);
      const std::size_t at = answer_offset_[j] + k * m;
      // Each answer's place among the free ones; the reference's and a
      // held answer's below.
      constexpr int kReference = -1;
      constexpr int kHeld = -2;
      free.clear();
      place.assign(m, kHeld);
      for (std::size_t a = 0; a < m; ++a) {
        const int where = l.answer_index[at + a];
        if (where >= 0) {
          place[a] = static_cast<int>(free.size());
          free.push_back(where);
        } else if (where == kReferenceAnswer) {
          place[a] = kReference;
        }
      }
      if (free.empty()) continue;
      LogSoftmax(theta, free, log_q);
      softmax.resize(free.size());
      for (std::size_t f = 0; f < free.size(); ++f) {
        softmax[f] = std::exp(log_q[f + 1]);
      }
      double total = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const int code = l.responses[j + l.n_item * i];
        if (code < 1 || place[code - 1] == kHeld) continue;
        total += weight[i];
        for (std::size_t f = 0; f < free.size(); ++f) {
          gradient(i, local[free[f]]) -= softmax[f];
        }
        if (place[code - 1] != kReference) {
          gradient(i, local[free[place[code - 1]]]) += 1.0;
        }
      }
      for (std::size_t f = 0; f < free.size(); ++f) {
        for (std::size_t g = 0; g < free.size(); ++g) {
          const double both = softmax[f] * softmax[g];
          block(local[free[f]], local[free[g]]) -=
              total * ((f == g ? softmax[f] : 0.0) - both);
        }
      }
    }

    if (!l.full_covariance) {
      // With d = x - mean, s the log variance: the derivatives d / e^s and
      // d^2 / (2 e^s) - 1/2; the second ones -1 / e^s, -d / e^s and
      // -d^2 / (2 e^s).
      for (std::size_t j = 0; j < l.n_value; ++j) {
        const double* xj = l.values.data() + n * j;
        const int mean_at = local[At(l.mean_index, k, j, n_class)];
        const int spread_at = local[At(l.spread_index, k, j, n_class)];
        const double mu = theta[At(l.mean_index, k, j, n_class)];
        const double e = std::exp(theta[At(l.spread_index, k, j, n_class)]);
        double c0 = 0.0;
        double c1 = 0.0;
        double c2 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          if (std::isnan(xj[i])) continue;
          const double d = xj[i] - mu;
          const double r = d / e;
          gradient(i, mean_at) += r;
          gradient(i, spread_at) += 0.5 * r * d - 0.5;
          c0 += weight[i];
          c1 += weight[i] * d;
          c2 += weight[i] * d * d;
        }
        block(mean_at, mean_at) -= c0 / e;
        block(mean_at, spread_at) -= c1 / e;
        block(spread_at, mean_at) -= c1 / e;
        block(spread_at, spread_at) -= c2 / (2 * e);
      }
    } else if (l.n_value > 0) {
      // With r = x_O - mu_O, u = Sigma_OO^-1 r and P = Sigma_OO^-1, both
      // put back among all items with 0 for the missing ones: by mu, u; by
      // Sigma, G = (u u' - P) / 2, so by L 2 G L = u (L'u)' - P L, and by
      // log L_aa, L_aa times its diagonal. Parameter j moves L_{a_j b_j}
      // by d_j (L_aa for a diagonal entry, 1 below it), so Sigma by
      // dS_j = d_j (e_a L_b' + L_b e_a'); the second derivatives summed
      // with weights c_i over a pattern's rows, C = sum c_i, the sum of
      // c_i u_i and S = sum c_i u_i u_i', g = (S - C P) / 2, are
      //   by mu, mu':  -C P
      //   by mu, j:    -P dS_j sum c_i u_i
      //   by j, l:     -tr(dS_j P dS_l S) + C tr(P dS_j P dS_l) / 2
      //                + 2 d_j d_l [b_j = b_l] g_{a_j a_l}
      //                + [j = l, a diagonal entry] tr(g dS_j),
      // and tr(dS_j X) = d_j ((X L)_{a b} + (X' L)_{a b}).
      const std::size_t p = l.n_value;
      const std::size_t n_factor = entries.size();
      arma::mat root;
      arma::vec mean;
      ClassFactor(l, theta, k, entries, root, mean);
      const arma::mat sigma = root * root.t();
      std::vector<int> mean_at(p);
      std::vector<int> factor_at(n_factor);
      std::vector<double> step(n_factor);
      for (std::size_t a = 0; a < p; ++a) {
        mean_at[a] = local[At(l.mean_index, k, a, n_class)];
      }
      std::vector<arma::mat> dsigma(n_factor);
      for (std::size_t j = 0; j < n_factor; ++j) {
        factor_at[j] = local[At(l.spread_index, k, j, n_class)];
        const arma::uword a = entries[j].a;
        const arma::uword b = entries[j].b;
        step[j] = j < p ? root(a, a) : 1.0;
        dsigma[j].zeros(p, p);
        dsigma[j].row(a) += step[j] * root.col(b).t();
        dsigma[j].col(a) += step[j] * root.col(b);
      }
      for (const Pattern& pattern : patterns_) {
        const arma::uvec& o = pattern.items;
        arma::mat upper;
        if (!arma::chol(upper, arma::mat(sigma.submat(o, o)))) {
          scores.fill(arma::datum::nan);
          hessian.fill(arma::datum::nan);
          return;
        }
        const arma::mat inverse_upper =
            arma::solve(arma::trimatu(upper), arma::eye(o.n_elem, o.n_elem));
        arma::mat precision(p, p, arma::fill::zeros);
        precision.submat(o, o) = inverse_upper * inverse_upper.t();
        arma::mat r = pattern.x;
        r.each_col() -= mean.elem(o);
        arma::mat u(p, pattern.rows.size(), arma::fill::zeros);
        u.rows(o) = precision.submat(o, o) * r;
        const arma::mat lu = root.t() * u;
        const arma::mat pl = precision * root;
        arma::vec c(pattern.rows.size());
        for (std::size_t t = 0; t < pattern.rows.size(); ++t) {
          const arma::uword i = pattern.rows[t];
          c[t] = weight[i];
          for (std::size_t a = 0; a < p; ++a)
            gradient(i, mean_at[a]) += u(a, t);
          for (std::size_t j = 0; j < n_factor; ++j) {
            const arma::uword a = entries[j].a;
            const arma::uword b = entries[j].b;
            const double by_factor = u(a, t) * lu(b, t) - pl(a, b);
            gradient(i, factor_at[j]) +=
                j < p ? by_factor * root(a, a) : by_factor;
          }
        }
        const double total = arma::accu(c);
        const arma::vec u_sum = u * c;
        const arma::mat s = u * (u.t().eval().each_col() % c);
        const arma::mat g = (s - total * precision) / 2;
        const arma::mat gl = g * root;
        for (std::size_t a = 0; a < p; ++a) {
          for (std::size_t b = 0; b < p; ++b) {
            block(mean_at[a], mean_at[b]) -= total * precision(a, b);
          }
        }
        for (std::size_t j2 = 0; j2 < n_factor; ++j2) {
          const arma::mat pd = precision * dsigma[j2];
          const arma::vec cross = -pd * u_sum;
          for (std::size_t a = 0; a < p; ++a) {
            block(mean_at[a], factor_at[j2]) += cross[a];
            block(factor_at[j2], mean_at[a]) += cross[a];
          }
          const arma::mat x1 = pd * s;
          const arma::mat y1 = x1 * root + x1.t() * root;
          const arma::mat y2 = (pd * precision) * root;
          for (std::size_t j1 = 0; j1 < n_factor; ++j1) {
            const arma::uword a = entries[j1].a;
            const arma::uword b = entries[j1].b;
            double value = step[j1] * (-y1(a, b) + total * y2(a, b));
            if (b == entries[j2].b) {
              value += 2 * step[j1] * step[j2] * g(a, entries[j2].a);
            }
            if (j1 == j2 && j1 < p) value += 2 * step[j1] * gl(a, b);
            block(factor_at[j1], factor_at[j2]) += value;
          }
        }
      }
    }

    for (std::size_t j = 0; j < l.n_count; ++j) {
      const double* xj = l.counts.data() + n * j;
      const int rate_at = local[At(l.rate_index, k, j, n_class)];
      const double rate = std::exp(theta[At(l.rate_index, k, j, n_class)]);
      double total = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(xj[i])) continue;
        gradient(i, rate_at) += xj[i] - rate;
        total += weight[i];
      }
      block(rate_at, rate_at) -= total * rate;
    }

    scores.cols(columns) += gradient.each_col() % posterior.col(k);
    hessian.submat(columns, columns) +=
        block + gradient.t() * (gradient.each_col() % weight);
  }
  hessian -= scores.t() * (scores.each_col() % w);
  hessian = arma::mat(-(hessian + hessian.t()) / 2);
}

}  // namespace quillon
