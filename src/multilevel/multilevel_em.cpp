#include "multilevel/multilevel_em.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "arma.h"
#include "model/categorical_item.h"
#include "model/random_prob.h"

namespace quillon {

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// Attempts of one start: a start whose log-likelihood is not finite (an
// answer impossible under every class, a class emptied) is drawn again.
constexpr int kMaxAttempt = 20;

// One worker's parameters and buffers, made once and used for every start
// it runs. Items is the categorical kind with or without missing answers.
template <typename Items>
class MultilevelEm {
 public:
  MultilevelEm(const MultilevelData& data, const MultilevelControl& control,
               const std::atomic<bool>& stop)
      : data_(data),
        control_(control),
        stop_(stop),
        n_class_(data.n_class()),
        n_level_(data.n_level),
        n_data_(data.items.n_data),
        n_category_(data.items.n_category()),
        n_prob_(data.items.n_outcomes.sum()),
        answered_(n_category_ * n_class_),
        items_(data.items.n_outcomes, answered_.data()),
        probs_(n_prob_, n_class_),
        class_given_level_(n_class_ * n_level_),
        level_share_(n_level_),
        laid_out_(n_prob_ * n_class_),
        density_(n_data_ * n_class_),
        mixture_(n_data_ * n_level_),
        group_term_(data.n_group * n_level_),
        term_exponent_(data.n_group * n_level_),
        group_scale_(data.n_group),
        scale_exponent_(data.n_group),
        group_posterior_(data.n_group * n_level_),
        counts_(n_prob_ * n_class_),
        class_level_count_(n_class_ * n_level_),
        class_weight_(n_class_),
        weight_(n_class_) {}

  // Runs one start from `rng` (or from control.start for the start that
  // asks for it) to convergence; the log-likelihood of the parameters the
  // worker then holds, -Inf if every attempt failed.
  double Run(std::mt19937_64& rng, bool from_given, std::uint32_t* n_iter,
             bool* converged, bool* restarted) {
    for (int attempt = 0; attempt < kMaxAttempt; ++attempt) {
      if (from_given && attempt == 0) {
        Unpack(control_.start.data());
      } else {
        Draw(rng);
      }
      if (attempt > 0) {
        *restarted = true;
      }
      double previous = kMinusInf;
      std::uint32_t iter = 0;
      *converged = false;
      double ln_l = kMinusInf;
      for (;;) {
        ln_l = EStep();
        if (!std::isfinite(ln_l)) {
          break;
        }
        if (iter > 0 && ln_l - previous < control_.tolerance) {
          *converged = true;
          break;
        }
        if (iter >= control_.max_iter) {
          break;
        }
        if (stop_.load(std::memory_order_relaxed)) {
          throw Interrupted();
        }
        MStep();
        previous = ln_l;
        ++iter;
      }
      *n_iter = iter;
      if (std::isfinite(ln_l)) {
        return ln_l;
      }
      // A given start that fails is not drawn again: its value is asked for.
      if (from_given && control_.max_iter == 0) {
        return ln_l;
      }
    }
    return kMinusInf;
  }

  // The E-step at the parameters held: every person's density (scaled so
  // that its largest class value is 1) and mixture over the group classes,
  // every group's posterior of its class; returns the log-likelihood, or
  // -Inf (or NaN) where it is not finite.
  double EStep() {
    double ln_l = kMinusInf;
    WithCodes([&](auto codes) { ln_l = EStepOver(codes); });
    return ln_l;
  }

  void MStep() {
    WithCodes([&](auto codes) { StatisticsOver(codes); });
    const std::size_t n_group = data_.n_group;
    for (std::size_t m = 0; m < n_level_; ++m) {
      double total = 0.0;
      for (std::size_t j = 0; j < n_group; ++j) {
        total += group_posterior_[j * n_level_ + m];
      }
      level_share_[m] = total / static_cast<double>(n_group);
      const double* count = class_level_count_.data() + m * n_class_;
      double level_total = 0.0;
      for (std::size_t c = 0; c < n_class_; ++c) {
        level_total += count[c];
      }
      // A group class nobody belongs to keeps its P(x | m): it adds nothing.
      if (level_total > 0.0) {
        double* column = class_given_level_.data() + m * n_class_;
        for (std::size_t c = 0; c < n_class_; ++c) {
          column[c] = count[c] / level_total;
        }
      }
    }
    probs_.zeros();
    items_.EndStatistics(counts_.data(), n_class_, probs_);
    for (std::size_t c = 0; c < n_class_; ++c) {
      items_.Update(c, class_weight_[c], probs_);
    }
  }

  // The parameters in MultilevelData::n_parameter()'s layout.
  void Pack(double* out) const {
    std::memcpy(out, probs_.memptr(), n_prob_ * n_class_ * sizeof(double));
    out += n_prob_ * n_class_;
    std::copy(class_given_level_.begin(), class_given_level_.end(), out);
    out += n_class_ * n_level_;
    std::copy(level_share_.begin(), level_share_.end(), out);
  }
  void Unpack(const double* in) {
    std::memcpy(probs_.memptr(), in, n_prob_ * n_class_ * sizeof(double));
    in += n_prob_ * n_class_;
    std::copy(in, in + n_class_ * n_level_, class_given_level_.begin());
    in += n_class_ * n_level_;
    std::copy(in, in + n_level_, level_share_.begin());
  }

  // After an E-step: the posteriors of the groups' classes and of the
  // persons' classes, column-major.
  void WritePosteriors(Span<double> group_posterior,
                       Span<double> posterior) const {
    const std::size_t n_group = data_.n_group;
    for (std::size_t j = 0; j < n_group; ++j) {
      for (std::size_t m = 0; m < n_level_; ++m) {
        group_posterior[m * n_group + j] = group_posterior_[j * n_level_ + m];
      }
    }
    for (std::size_t i = 0; i < n_data_; ++i) {
      JointWeights(i, 1.0, nullptr, weight_.data());
      for (std::size_t c = 0; c < n_class_; ++c) {
        posterior[c * n_data_ + i] = weight_[c];
      }
    }
  }

 private:
  template <typename F>
  void WithCodes(F f) const {
    if (data_.items.compact_responses.empty()) {
      f(data_.items.responses);
    } else {
      f(data_.items.compact_responses);
    }
  }

  double Weight(std::size_t i) const {
    return data_.items.weights.empty() ? 1.0 : data_.items.weights[i];
  }

  void Draw(std::mt19937_64& rng) {
    items_.DrawStart(n_class_, rng, probs_);
    auto draw_simplex = [&rng](double* value, std::size_t n) {
      double total = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        value[k] = UniformDraw(rng);
        total += value[k];
      }
      for (std::size_t k = 0; k < n; ++k) {
        value[k] /= total;
      }
    };
    for (std::size_t m = 0; m < n_level_; ++m) {
      draw_simplex(class_given_level_.data() + m * n_class_, n_class_);
    }
    draw_simplex(level_share_.data(), n_level_);
  }

  template <typename Code>
  double EStepOver(Span<const Code> codes) {
    items_.LayOut(probs_, laid_out_.data());
    const bool is_weighted = !data_.items.weights.empty();
    if (is_weighted) {
      std::fill(group_term_.begin(), group_term_.end(), 0.0);
    } else {
      std::fill(group_term_.begin(), group_term_.end(), 1.0);
      std::fill(term_exponent_.begin(), term_exponent_.end(), 0);
    }
    std::fill(group_scale_.begin(), group_scale_.end(), 1.0);
    std::fill(scale_exponent_.begin(), scale_exponent_.end(), 0);
    for (std::size_t i = 0; i < n_data_; ++i) {
      double* density = density_.data() + i * n_class_;
      std::fill(density, density + n_class_, 1.0);
      items_.template MultiplyDensity<0>(codes.data() + i * n_category_,
                                         laid_out_.data(), density, n_class_);
      double scale = density[0];
      for (std::size_t c = 1; c < n_class_; ++c) {
        scale = std::max(scale, density[c]);
      }
      if (!(scale > 0.0)) {
        return kMinusInf;
      }
      const double inverse = 1.0 / scale;
      for (std::size_t c = 0; c < n_class_; ++c) {
        density[c] *= inverse;
      }
      const std::size_t g = static_cast<std::size_t>(data_.group[i]);
      double* mixture = mixture_.data() + i * n_level_;
      double* term = group_term_.data() + g * n_level_;
      for (std::size_t m = 0; m < n_level_; ++m) {
        const double* p = class_given_level_.data() + m * n_class_;
        double sum = 0.0;
        for (std::size_t c = 0; c < n_class_; ++c) {
          sum += p[c] * density[c];
        }
        mixture[m] = sum;
      }
      if (is_weighted) {
        // Weights need powers: the log scale, a person at a time.
        const double w = data_.items.weights[i];
        const double log_scale = std::log(scale);
        for (std::size_t m = 0; m < n_level_; ++m) {
          term[m] += w * (std::log(mixture[m]) + log_scale);
        }
      } else {
        // Products with the binary exponent kept apart: one logarithm per
        // group and class instead of one per person.
        std::int64_t* exponent = term_exponent_.data() + g * n_level_;
        for (std::size_t m = 0; m < n_level_; ++m) {
          MultiplyInto(mixture[m], term + m, exponent + m);
        }
        MultiplyInto(scale, group_scale_.data() + g, scale_exponent_.data() + g);
      }
    }
    constexpr double kLog2 = 0.69314718055994530942;
    double ln_l = 0.0;
    for (std::size_t j = 0; j < data_.n_group; ++j) {
      double* term = group_term_.data() + j * n_level_;
      if (!is_weighted) {
        const std::int64_t* exponent = term_exponent_.data() + j * n_level_;
        for (std::size_t m = 0; m < n_level_; ++m) {
          term[m] = std::log(term[m]) + static_cast<double>(exponent[m]) * kLog2;
        }
        ln_l += std::log(group_scale_[j]) +
                static_cast<double>(scale_exponent_[j]) * kLog2;
      }
      double* posterior = group_posterior_.data() + j * n_level_;
      double largest = kMinusInf;
      for (std::size_t m = 0; m < n_level_; ++m) {
        posterior[m] = std::log(level_share_[m]) + term[m];
        largest = std::max(largest, posterior[m]);
      }
      if (!(largest > kMinusInf) || !std::isfinite(largest)) {
        return kMinusInf;
      }
      double sum = 0.0;
      for (std::size_t m = 0; m < n_level_; ++m) {
        posterior[m] = std::exp(posterior[m] - largest);
        sum += posterior[m];
      }
      for (std::size_t m = 0; m < n_level_; ++m) {
        posterior[m] /= sum;
      }
      ln_l += largest + std::log(sum);
    }
    return ln_l;
  }

  // *mantissa * 2^*exponent times `value` (in [0, 1]), the mantissa kept
  // from underflowing: a value or product below 2^-256 is split into its
  // mantissa and binary exponent.
  static void MultiplyInto(double value, double* mantissa,
                           std::int64_t* exponent) {
    int shift = 0;
    if (value < 0x1p-256 && value > 0.0) {
      value = std::frexp(value, &shift);
      *exponent += shift;
    }
    *mantissa *= value;
    if (*mantissa < 0x1p-256 && *mantissa > 0.0) {
      *mantissa = std::frexp(*mantissa, &shift);
      *exponent += shift;
    }
  }

  // Person i's joint posterior of (m, x) summed over m into out[x], times
  // w; with `level_count`, each term also added to level_count[m][x].
  void JointWeights(std::size_t i, double w, double* level_count,
                    double* out) const {
    const double* q = group_posterior_.data() + data_.group[i] * n_level_;
    const double* mixture = mixture_.data() + i * n_level_;
    const double* density = density_.data() + i * n_class_;
    std::fill(out, out + n_class_, 0.0);
    for (std::size_t m = 0; m < n_level_; ++m) {
      // q is exactly 0 where the mixture is 0 (its log-term is -Inf).
      if (q[m] == 0.0) {
        continue;
      }
      const double ratio = w * q[m] / mixture[m];
      const double* p = class_given_level_.data() + m * n_class_;
      for (std::size_t c = 0; c < n_class_; ++c) {
        const double term = ratio * p[c] * density[c];
        out[c] += term;
        if (level_count != nullptr) {
          level_count[m * n_class_ + c] += term;
        }
      }
    }
  }

  template <typename Code>
  void StatisticsOver(Span<const Code> codes) {
    items_.BeginStatistics(counts_.data(), n_class_);
    std::fill(class_level_count_.begin(), class_level_count_.end(), 0.0);
    std::fill(class_weight_.begin(), class_weight_.end(), 0.0);
    for (std::size_t i = 0; i < n_data_; ++i) {
      JointWeights(i, Weight(i), class_level_count_.data(), weight_.data());
      items_.template AddStatistics<0>(codes.data() + i * n_category_,
                                       weight_.data(), counts_.data(),
                                       n_class_);
      for (std::size_t c = 0; c < n_class_; ++c) {
        class_weight_[c] += weight_[c];
      }
    }
  }

  const MultilevelData& data_;
  const MultilevelControl& control_;
  const std::atomic<bool>& stop_;
  const std::size_t n_class_;
  const std::size_t n_level_;
  const std::size_t n_data_;
  const std::size_t n_category_;
  const std::size_t n_prob_;
  // The kind's answered weights (missing answers), before the kind made
  // over them.
  std::vector<double> answered_;
  CategoricalItems<Items> items_;
  arma::Mat<double> probs_;
  std::vector<double> class_given_level_;
  std::vector<double> level_share_;
  std::vector<double> laid_out_;
  std::vector<double> density_;
  std::vector<double> mixture_;
  // Per group and group class: the log of prod_i a_im^{w_i}, or without
  // weights that product as a mantissa and a binary exponent; per group,
  // the product of the persons' density scales likewise.
  std::vector<double> group_term_;
  std::vector<std::int64_t> term_exponent_;
  std::vector<double> group_scale_;
  std::vector<std::int64_t> scale_exponent_;
  std::vector<double> group_posterior_;
  std::vector<double> counts_;
  std::vector<double> class_level_count_;
  std::vector<double> class_weight_;
  // One person's class weights; mutable for WritePosteriors.
  mutable std::vector<double> weight_;
};

// A worker's best start so far.
struct BestStart {
  double ln_l = kMinusInf;
  std::size_t rep = 0;
  std::uint32_t n_iter = 0;
  bool converged = false;
  bool found = false;
  std::vector<double> parameters;
};

template <typename Items>
MultilevelSummary FitWith(const MultilevelData& data,
                          const MultilevelControl& control,
                          const std::vector<std::uint32_t>& seed,
                          const MultilevelResults& results,
                          const StopCheck& should_stop) {
  const std::size_t n_rep = control.n_rep;
  std::vector<std::uint32_t> start_seeds(n_rep);
  std::seed_seq seed_seq(seed.begin(), seed.end());
  seed_seq.generate(start_seeds.begin(), start_seeds.end());

  const std::size_t n_worker = std::min(control.n_thread, n_rep);
  std::vector<BestStart> bests(n_worker);
  std::vector<char> restarted(n_worker, 0);
  std::atomic<std::size_t> next_rep{0};
  std::atomic<std::size_t> next_worker{0};
  WorkerErrors errors;
  auto work = [&]() {
    const std::size_t id = next_worker.fetch_add(1);
    MultilevelEm<Items> em(data, control, errors.stop_flag());
    BestStart& best = bests[id];
    best.parameters.resize(data.n_parameter());
    bool any_restart = false;
    for (;;) {
      if (errors.is_stopping()) {
        return;
      }
      const std::size_t r = next_rep.fetch_add(1);
      if (r >= n_rep) {
        break;
      }
      std::mt19937_64 rng(start_seeds[r]);
      std::uint32_t n_iter = 0;
      bool converged = false;
      const double ln_l = em.Run(rng, r == 0 && !control.start.empty(),
                                 &n_iter, &converged, &any_restart);
      results.ln_l_array[r] = ln_l;
      results.n_iter_array[r] = n_iter;
      if (ln_l > best.ln_l || (ln_l == best.ln_l && best.found && r < best.rep)) {
        best.ln_l = ln_l;
        best.rep = r;
        best.n_iter = n_iter;
        best.converged = converged;
        best.found = true;
        em.Pack(best.parameters.data());
      }
    }
    restarted[id] = any_restart;
  };
  RunWorkers(n_worker, errors, work, should_stop);

  MultilevelSummary summary;
  const BestStart* kept = nullptr;
  for (std::size_t w = 0; w < n_worker; ++w) {
    const BestStart& best = bests[w];
    summary.restarted = summary.restarted || restarted[w];
    if (!best.found) {
      continue;
    }
    if (kept == nullptr || best.ln_l > kept->ln_l ||
        (best.ln_l == kept->ln_l && best.rep < kept->rep)) {
      kept = &best;
    }
  }
  if (kept == nullptr) {
    summary.ln_l = kMinusInf;
    return summary;
  }
  summary.best_rep = kept->rep;
  summary.ln_l = kept->ln_l;
  summary.n_iter = kept->n_iter;
  summary.converged = kept->converged;
  std::copy(kept->parameters.begin(), kept->parameters.end(),
            results.parameters.begin());
  // The posteriors at the kept parameters, by one more E-step.
  const std::atomic<bool> never(false);
  MultilevelEm<Items> em(data, control, never);
  em.Unpack(kept->parameters.data());
  em.EStep();
  em.WritePosteriors(results.group_posterior, results.posterior);
  return summary;
}

}  // namespace

MultilevelSummary FitMultilevel(const MultilevelData& data,
                                const MultilevelControl& control,
                                const std::vector<std::uint32_t>& seed,
                                const MultilevelResults& results,
                                const StopCheck& should_stop) {
  if (data.has_missing) {
    return FitWith<SkipMissingAnswers>(data, control, seed, results,
                                       should_stop);
  }
  return FitWith<AllAnswers>(data, control, seed, results, should_stop);
}

}  // namespace quillon
