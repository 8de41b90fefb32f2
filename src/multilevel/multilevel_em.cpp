#include "multilevel/multilevel_em.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "arma.h"
#include "em/em_algorithm_mixed.h"
#include "model/categorical_item.h"
#include "model/random_prob.h"

namespace quillon {

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// Attempts of one start: a start whose log-likelihood is not finite (an
// answer impossible under every class, a class emptied) is drawn again.
constexpr int kMaxAttempt = 20;

// Where a worker's item kind lives and what its rows are. The categorical
// kind reads the answer codes (int or one byte), a row of n_category per
// person, and keeps the answered weights of its missing answers here.
template <typename Answers>
class CategoricalSource {
 public:
  using Kind = CategoricalItems<Answers>;
  static constexpr bool kScalesDensity = false;

  explicit CategoricalSource(const MultilevelData& data)
      : data_(data), answered_(data.items.n_category() * data.n_class()) {}

  Kind Make() { return Kind(data_.items.n_outcomes, answered_.data()); }
  std::size_t n_value() const { return data_.items.n_category(); }
  template <typename F>
  void WithRows(F f) const {
    if (data_.items.compact_responses.empty()) {
      f(data_.items.responses);
    } else {
      f(data_.items.compact_responses);
    }
  }
  // The categorical kind has no floor to collapse onto.
  bool IsCollapsed() const { return false; }

 private:
  const MultilevelData& data_;
  std::vector<double> answered_;
};

// The mixed kind (categorical, normal and count items, model/mixed_items.h)
// over the rows of doubles data.items.mixed points to. Its memory (the
// items' centres, own variances and floors, the count items' log(y!), the
// kind's scratch) is a mixed fitter's, made once per worker only for its
// kind and never run: its outputs are never written.
template <bool is_missing>
class MixedSource {
 public:
  using Fitter = EmAlgorithmMixed<is_missing>;
  using Kind = typename Fitter::Items;
  static constexpr bool kScalesDensity = Kind::kScalesDensity;

  explicit MixedSource(const MultilevelData& data)
      : values_(*data.items.mixed),
        posterior_(data.items.n_data * data.n_class()),
        prior_(posterior_.size()),
        block_(data.items.n_outcomes.sum() * data.n_class()),
        fitter_(data.items, values_, Span<const double>(block_),
                FitControl{1, 0.0},
                FitResults{Span<double>(posterior_), Span<double>(prior_),
                           Span<double>(block_), Span<double>()}) {}

  Kind Make() const { return fitter_.items(); }
  std::size_t n_value() const { return Make().n_value(); }
  template <typename F>
  void WithRows(F f) const {
    f(values_.values);
  }
  // Whether the last M-step put a class variance on its floor: the class
  // collapsed onto (nearly) one value.
  bool IsCollapsed() const { return fitter_.get_is_variance_floored(); }

 private:
  const MixedValues& values_;
  std::vector<double> posterior_;
  std::vector<double> prior_;
  std::vector<double> block_;
  Fitter fitter_;
};

// One worker's parameters and buffers, made once and used for every start
// it runs. Source is where its item kind lives (above): the categorical
// kind with or without missing answers, or the mixed kind.
template <typename Source>
class MultilevelEm {
  using Items = typename Source::Kind;

 public:
  MultilevelEm(const MultilevelData& data, const MultilevelControl& control,
               const std::atomic<bool>& stop)
      : data_(data),
        control_(control),
        stop_(stop),
        n_class_(data.n_class()),
        n_level_(data.n_level),
        n_data_(data.items.n_data),
        n_prob_(data.items.n_outcomes.sum()),
        source_(data),
        items_(source_.Make()),
        n_value_(source_.n_value()),
        probs_(n_prob_, n_class_),
        has_covariates_(data.has_covariates()),
        n_slope_(has_covariates_ ? data.n_slope() : 0),
        class_given_level_(data.n_level_block()),
        prior_(has_covariates_ ? n_data_ * n_level_ * n_class_ : 0),
        gradient_(has_covariates_ ? data.n_level_block() : 0),
        information_(has_covariates_
                         ? data.n_level_block() * data.n_level_block()
                         : 0),
        has_group_covariates_(data.has_group_covariates()),
        group_share_(has_group_covariates_ ? data.n_group * n_level_ : 0),
        share_gradient_(has_group_covariates_ ? data.n_share_block() : 0),
        share_information_(has_group_covariates_ ? data.n_share_block() *
                                                       data.n_share_block()
                                                 : 0),
        joint_(n_level_ * n_class_),
        level_share_(data.n_share_block()),
        laid_out_(n_prob_ * n_class_),
        density_(n_data_ * n_class_),
        mixture_(n_data_ * n_level_),
        group_term_(data.n_group * n_level_),
        term_exponent_(data.n_group * n_level_),
        group_scale_(data.n_group),
        scale_exponent_(data.n_group),
        group_common_(Source::kScalesDensity ? data.n_group : 0),
        group_posterior_(data.n_group * n_level_),
        counts_(items_.n_count_row() * n_class_),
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
        // With covariates the M-step takes Newton steps, which may lower
        // the log-likelihood early on; the fit goes on through a fall, and
        // stops at a gain below the tolerance.
        const double gain = ln_l - previous;
        if (iter > 0 && gain < control_.tolerance &&
            ((!has_covariates_ && !has_group_covariates_) ||
             gain > -control_.tolerance)) {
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
    source_.WithRows([&](auto codes) { ln_l = EStepOver(codes); });
    return ln_l;
  }

  void MStep() {
    source_.WithRows([&](auto codes) { StatisticsOver(codes); });
    const std::size_t n_group = data_.n_group;
    for (std::size_t m = 0; m < n_level_; ++m) {
      if (!has_group_covariates_) {
        double total = 0.0;
        for (std::size_t j = 0; j < n_group; ++j) {
          total += group_posterior_[j * n_level_ + m];
        }
        level_share_[m] = total / static_cast<double>(n_group);
      }
      if (has_covariates_) {
        continue;
      }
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
    if (has_covariates_) {
      NewtonStep(gradient_.data(), information_.data(), gradient_.size(),
                 class_given_level_.data());
    }
    if (has_group_covariates_) {
      GroupSharesStep();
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
    out += class_given_level_.size();
    std::copy(level_share_.begin(), level_share_.end(), out);
  }
  void Unpack(const double* in) {
    std::memcpy(probs_.memptr(), in, n_prob_ * n_class_ * sizeof(double));
    in += n_prob_ * n_class_;
    std::copy(in, in + class_given_level_.size(), class_given_level_.begin());
    in += class_given_level_.size();
    std::copy(in, in + level_share_.size(), level_share_.begin());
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
      JointWeights(i, 1.0, joint_.data(), weight_.data());
      for (std::size_t c = 0; c < n_class_; ++c) {
        posterior[c * n_data_ + i] = weight_[c];
      }
    }
  }

  // Whether the last M-step left a class collapsed (Source::IsCollapsed).
  bool IsCollapsed() const { return source_.IsCollapsed(); }

 private:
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
    if (has_covariates_) {
      // P(x | m) drawn as without covariates, as the intercepts' log-ratios
      // to class 1; the slopes start at 0.
      std::fill(class_given_level_.begin(), class_given_level_.end(), 0.0);
      for (std::size_t m = 0; m < n_level_; ++m) {
        double* p = joint_.data();
        draw_simplex(p, n_class_);
        for (std::size_t c = 1; c < n_class_; ++c) {
          class_given_level_[m * (n_class_ - 1) + c - 1] =
              std::log(p[c] / p[0]);
        }
      }
    } else {
      for (std::size_t m = 0; m < n_level_; ++m) {
        draw_simplex(class_given_level_.data() + m * n_class_, n_class_);
      }
    }
    if (has_group_covariates_) {
      // The shares drawn as without group covariates, as the intercepts'
      // log-ratios to group class 1; the slopes start at 0.
      double* p = group_share_.data();
      draw_simplex(p, n_level_);
      std::fill(level_share_.begin(), level_share_.end(), 0.0);
      for (std::size_t m = 1; m < n_level_; ++m) {
        level_share_[m - 1] = std::log(p[m] / p[0]);
      }
    } else {
      draw_simplex(level_share_.data(), n_level_);
    }
  }

  // With group covariates: pi_m(z_j) of every group, from the
  // coefficients, the largest linear predictor taken out.
  void FillGroupShares() {
    const std::size_t n_group = data_.n_group;
    const std::size_t n_logit = n_level_ - 1;
    const double* z = data_.group_features.data();
    for (std::size_t j = 0; j < n_group; ++j) {
      double* p = group_share_.data() + j * n_level_;
      p[0] = 0.0;
      double largest = 0.0;
      for (std::size_t m = 1; m < n_level_; ++m) {
        double eta = 0.0;
        for (std::size_t f = 0; f < data_.n_group_feature; ++f) {
          eta += level_share_[f * n_logit + m - 1] * z[f * n_group + j];
        }
        p[m] = eta;
        largest = std::max(largest, eta);
      }
      double total = 0.0;
      for (std::size_t m = 0; m < n_level_; ++m) {
        p[m] = std::exp(p[m] - largest);
        total += p[m];
      }
      for (std::size_t m = 0; m < n_level_; ++m) {
        p[m] /= total;
      }
    }
  }

  // log pi_m of group j.
  double LogShare(std::size_t j, std::size_t m) const {
    return std::log(has_group_covariates_ ? group_share_[j * n_level_ + m]
                                          : level_share_[m]);
  }

  // With group covariates: one Newton step of the logit of the group
  // classes, sum_j sum_m q_jm log pi_m(z_j), every group weighted by its
  // posterior q_j (at the shares of the last E-step).
  void GroupSharesStep() {
    const std::size_t n_group = data_.n_group;
    const std::size_t n_logit = n_level_ - 1;
    const std::size_t n_feature = data_.n_group_feature;
    const std::size_t n_coef = share_gradient_.size();
    const double* z = data_.group_features.data();
    std::fill(share_gradient_.begin(), share_gradient_.end(), 0.0);
    std::fill(share_information_.begin(), share_information_.end(), 0.0);
    for (std::size_t j = 0; j < n_group; ++j) {
      const double* q = group_posterior_.data() + j * n_level_;
      const double* p = group_share_.data() + j * n_level_;
      for (std::size_t f = 0; f < n_feature; ++f) {
        const double z_f = z[f * n_group + j];
        for (std::size_t m = 1; m < n_level_; ++m) {
          const std::size_t row = f * n_logit + m - 1;
          share_gradient_[row] += (q[m] - p[m]) * z_f;
          for (std::size_t g = 0; g < n_feature; ++g) {
            const double z_g = z[g * n_group + j];
            for (std::size_t d = 1; d < n_level_; ++d) {
              const std::size_t column = g * n_logit + d - 1;
              const double cov = p[m] * ((m == d ? 1.0 : 0.0) - p[d]);
              share_information_[column * n_coef + row] += cov * z_f * z_g;
            }
          }
        }
      }
    }
    NewtonStep(share_gradient_.data(), share_information_.data(), n_coef,
               level_share_.data());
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
    std::fill(group_common_.begin(), group_common_.end(), 0.0);
    for (std::size_t i = 0; i < n_data_; ++i) {
      double* density = density_.data() + i * n_class_;
      std::fill(density, density + n_class_, 1.0);
      const auto* row = codes.data() + i * n_value_;
      // A scaling kind leaves out a factor common to the classes and
      // returns its logarithm: the person's, times its weight, is added to
      // its group's log-likelihood.
      if constexpr (Source::kScalesDensity) {
        const double common = items_.template MultiplyDensity<0>(
            row, laid_out_.data(), density, n_class_);
        group_common_[static_cast<std::size_t>(data_.group[i])] +=
            Weight(i) * common;
      } else {
        items_.template MultiplyDensity<0>(row, laid_out_.data(), density,
                                           n_class_);
      }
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
      if (has_covariates_) {
        FillPrior(i);
      }
      for (std::size_t m = 0; m < n_level_; ++m) {
        const double* p = LevelProb(i, m);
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
    if (has_group_covariates_) {
      FillGroupShares();
    }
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
        posterior[m] = LogShare(j, m) + term[m];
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
      if constexpr (Source::kScalesDensity) {
        ln_l += group_common_[j];
      }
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

  // P(x | m) of person i: a column of class_given_level_, or with
  // covariates the person's own.
  const double* LevelProb(std::size_t i, std::size_t m) const {
    return has_covariates_ ? prior_.data() + (i * n_level_ + m) * n_class_
                           : class_given_level_.data() + m * n_class_;
  }

  // P(x | m, z_i) for every m, from the coefficients, the largest linear
  // predictor taken out before the exponentials.
  void FillPrior(std::size_t i) {
    const std::size_t n_logit = n_class_ - 1;
    const double* coef = class_given_level_.data();
    const double* features = data_.items.features.data();
    for (std::size_t m = 0; m < n_level_; ++m) {
      double* p = prior_.data() + (i * n_level_ + m) * n_class_;
      p[0] = 0.0;
      double largest = 0.0;
      for (std::size_t c = 1; c < n_class_; ++c) {
        double eta = coef[m * n_logit + c - 1];
        for (std::size_t s = 0; s < n_slope_; ++s) {
          eta += coef[(n_level_ + s) * n_logit + c - 1] *
                 features[(s + 1) * n_data_ + i];
        }
        p[c] = eta;
        largest = std::max(largest, eta);
      }
      double total = 0.0;
      for (std::size_t c = 0; c < n_class_; ++c) {
        p[c] = std::exp(p[c] - largest);
        total += p[c];
      }
      for (std::size_t c = 0; c < n_class_; ++c) {
        p[c] /= total;
      }
    }
  }

  // Person i's joint posterior of (m, x) times w into joint (n_level x
  // n_class, a row of classes per m), and summed over m into out[x].
  void JointWeights(std::size_t i, double w, double* joint,
                    double* out) const {
    const double* q = group_posterior_.data() + data_.group[i] * n_level_;
    const double* mixture = mixture_.data() + i * n_level_;
    const double* density = density_.data() + i * n_class_;
    std::fill(out, out + n_class_, 0.0);
    for (std::size_t m = 0; m < n_level_; ++m) {
      double* row = joint + m * n_class_;
      // q is exactly 0 where the mixture is 0 (its log-term is -Inf).
      if (q[m] == 0.0) {
        std::fill(row, row + n_class_, 0.0);
        continue;
      }
      const double ratio = w * q[m] / mixture[m];
      const double* p = LevelProb(i, m);
      for (std::size_t c = 0; c < n_class_; ++c) {
        row[c] = ratio * p[c] * density[c];
        out[c] += row[c];
      }
    }
  }

  // With covariates: person i's terms of the gradient and the information
  // of sum_m sum_x r_imx log P(x | m, z_i), r its joint weights. The
  // predictor of (i, m) reads the intercept of m and the slopes.
  void AddLogitTerms(std::size_t i, const double* joint) {
    const std::size_t n_logit = n_class_ - 1;
    const std::size_t n_coef = gradient_.size();
    const double* features = data_.items.features.data();
    for (std::size_t m = 0; m < n_level_; ++m) {
      const double* r = joint + m * n_class_;
      double total = 0.0;
      for (std::size_t c = 0; c < n_class_; ++c) {
        total += r[c];
      }
      if (total == 0.0) {
        continue;
      }
      const double* p = LevelProb(i, m);
      // The columns of the coefficients the predictor reads, with their
      // values: the intercept of m, then every slope.
      for (std::size_t a = 0; a <= n_slope_; ++a) {
        const std::size_t col_a = a == 0 ? m : n_level_ + a - 1;
        const double u_a = a == 0 ? 1.0 : features[a * n_data_ + i];
        for (std::size_t c = 1; c < n_class_; ++c) {
          const std::size_t row = col_a * n_logit + c - 1;
          gradient_[row] += (r[c] - total * p[c]) * u_a;
          for (std::size_t b = 0; b <= n_slope_; ++b) {
            const std::size_t col_b = b == 0 ? m : n_level_ + b - 1;
            const double u_b = b == 0 ? 1.0 : features[b * n_data_ + i];
            for (std::size_t d = 1; d < n_class_; ++d) {
              const std::size_t column = col_b * n_logit + d - 1;
              const double cov = p[c] * ((c == d ? 1.0 : 0.0) - p[d]);
              information_[column * n_coef + row] += total * cov * u_a * u_b;
            }
          }
        }
      }
    }
  }

  // The Newton step of the n coefficients `coef`: information^-1
  // gradient, by a Cholesky factorisation in place (both overwritten). A
  // group class of no weight leaves its intercepts without information; a
  // small ridge keeps them where they are. Returns false (coefficients
  // unchanged) if the information is not positive definite.
  static bool NewtonStep(double* gradient, double* information,
                         std::size_t n, double* coef) {
    double largest = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      largest = std::max(largest, information[k * n + k]);
    }
    if (!(largest > 0.0)) {
      return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
      information[k * n + k] += 1e-10 * largest;
    }
    // The information's lower triangle (column-major) is read; L(i, k),
    // k < i, is written to a[i * n + k], the upper triangle.
    double* a = information;
    for (std::size_t j = 0; j < n; ++j) {
      double diagonal = a[j * n + j];
      for (std::size_t k = 0; k < j; ++k) {
        diagonal -= a[j * n + k] * a[j * n + k];
      }
      if (!(diagonal > 0.0)) {
        return false;
      }
      const double root = std::sqrt(diagonal);
      a[j * n + j] = root;
      for (std::size_t i = j + 1; i < n; ++i) {
        double value = a[j * n + i];
        for (std::size_t k = 0; k < j; ++k) {
          value -= a[i * n + k] * a[j * n + k];
        }
        a[i * n + j] = value / root;
      }
    }
    // L y = g, then L' x = y; L(i, k) is a[i * n + k] for k <= i.
    double* x = gradient;
    for (std::size_t i = 0; i < n; ++i) {
      double value = x[i];
      for (std::size_t k = 0; k < i; ++k) {
        value -= a[i * n + k] * x[k];
      }
      x[i] = value / a[i * n + i];
    }
    for (std::size_t i = n; i-- > 0;) {
      double value = x[i];
      for (std::size_t k = i + 1; k < n; ++k) {
        value -= a[k * n + i] * x[k];
      }
      x[i] = value / a[i * n + i];
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (!std::isfinite(x[k])) {
        return false;
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      coef[k] += x[k];
    }
    return true;
  }

  template <typename Code>
  void StatisticsOver(Span<const Code> codes) {
    items_.BeginStatistics(counts_.data(), n_class_);
    std::fill(class_level_count_.begin(), class_level_count_.end(), 0.0);
    std::fill(class_weight_.begin(), class_weight_.end(), 0.0);
    if (has_covariates_) {
      std::fill(gradient_.begin(), gradient_.end(), 0.0);
      std::fill(information_.begin(), information_.end(), 0.0);
    }
    for (std::size_t i = 0; i < n_data_; ++i) {
      JointWeights(i, Weight(i), joint_.data(), weight_.data());
      if (has_covariates_) {
        AddLogitTerms(i, joint_.data());
      } else {
        for (std::size_t k = 0; k < n_level_ * n_class_; ++k) {
          class_level_count_[k] += joint_[k];
        }
      }
      items_.template AddStatistics<0>(codes.data() + i * n_value_,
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
  const std::size_t n_prob_;
  // The kind's memory, before the kind made over it.
  Source source_;
  Items items_;
  // The values of one person's row.
  const std::size_t n_value_;
  arma::Mat<double> probs_;
  const bool has_covariates_;
  const std::size_t n_slope_;
  // P(x | m), a column per group class, or with covariates the logit's
  // coefficients (MultilevelData::n_level_block()).
  std::vector<double> class_given_level_;
  // With covariates, P(x | m, z_i) of every person and group class.
  std::vector<double> prior_;
  // With covariates, the gradient and the information of the expected
  // complete-data log-likelihood in the coefficients, for a Newton step.
  std::vector<double> gradient_;
  std::vector<double> information_;
  // With group covariates: pi_m(z_j) of every group (n_group x n_level,
  // a row of group classes per group), and the gradient and information of
  // the group logit.
  const bool has_group_covariates_;
  std::vector<double> group_share_;
  std::vector<double> share_gradient_;
  std::vector<double> share_information_;
  // One person's joint posterior weights of (m, x); mutable for
  // WritePosteriors.
  mutable std::vector<double> joint_;
  // The group class shares, or with group covariates the coefficients of
  // their logit (MultilevelData::n_share_block()).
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
  // With a scaling kind, per group: the sum of its persons' log factors
  // left out of their densities, times their weights.
  std::vector<double> group_common_;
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
  bool collapsed = false;
  bool found = false;
  std::vector<double> parameters;

  // Whether start `r`, ending at (ln_l, is_collapsed), beats this one: a
  // value (not -Inf or NaN) beats none, a start that did not collapse beats
  // one that did, and among equals the larger value, then the first start.
  bool IsBeatenBy(double value, bool is_collapsed, std::size_t r) const {
    if (!(value > kMinusInf)) {
      return false;
    }
    if (!found) {
      return true;
    }
    if (is_collapsed != collapsed) {
      return !is_collapsed;
    }
    return value > ln_l || (value == ln_l && r < rep);
  }
};

template <typename Source>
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
    MultilevelEm<Source> em(data, control, errors.stop_flag());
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
      // A start that took no M-step has put nothing on a floor.
      const bool collapsed =
          n_iter > 0 && std::isfinite(ln_l) && em.IsCollapsed();
      results.ln_l_array[r] = ln_l;
      results.n_iter_array[r] = n_iter;
      if (!results.collapsed_array.empty()) {
        results.collapsed_array[r] = collapsed ? 1.0 : 0.0;
      }
      if (best.IsBeatenBy(ln_l, collapsed, r)) {
        best.ln_l = ln_l;
        best.rep = r;
        best.n_iter = n_iter;
        best.converged = converged;
        best.collapsed = collapsed;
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
    if (kept == nullptr ||
        kept->IsBeatenBy(best.ln_l, best.collapsed, best.rep)) {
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
  summary.kept_collapsed = kept->collapsed;
  std::copy(kept->parameters.begin(), kept->parameters.end(),
            results.parameters.begin());
  // The posteriors at the kept parameters, by one more E-step.
  const std::atomic<bool> never(false);
  MultilevelEm<Source> em(data, control, never);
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
  if (data.items.mixed != nullptr) {
    if (data.has_missing) {
      return FitWith<MixedSource<true>>(data, control, seed, results,
                                        should_stop);
    }
    return FitWith<MixedSource<false>>(data, control, seed, results,
                                       should_stop);
  }
  if (data.has_missing) {
    return FitWith<CategoricalSource<SkipMissingAnswers>>(
        data, control, seed, results, should_stop);
  }
  return FitWith<CategoricalSource<AllAnswers>>(data, control, seed, results,
                                                should_stop);
}

}  // namespace quillon
