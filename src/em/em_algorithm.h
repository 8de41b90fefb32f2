// One EM fit of a latent class model from one set of starting outcome
// probabilities, with restarts from random probabilities when an attempt
// fails. Base of the missing-response and the regression fitters.
#ifndef QUILLON_EM_EM_ALGORITHM_H_
#define QUILLON_EM_EM_ALGORITHM_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "arma.h"
#include "model/categorical_item.h"
#include "model/fit_inputs.h"
#include "model/matrix_view.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// The statistics of the categorical item kind (model/categorical_item.h)
// over a whole data set. Adds the posterior weights of every class to its
// column of estimated_prob: posterior(i, c) goes to the row of every
// outcome that observation i gave. With is_check_zero, responses below 1 are missing and
// add nothing; the weights of class c's observed responses of category j are
// then also summed into posterior_sum[j * n_cluster + c] (n_cluster x
// n_category entries, cleared first), the category's own normaliser. Every
// entry gets its terms in the order of the observations. `scratch` holds
// (sum + 1) x n_cluster values. With `observation_weights` (n_data positive
// values) observation i adds w_i times its posterior instead. For int codes
// and for one-byte codes (0 missing), with the same sums to the bit; both
// flavours of each are instantiated in the .cpp.
template <bool is_check_zero>
void AddPosteriorWeights(Span<const int> responses,
                         Span<const std::size_t> n_outcomes,
                         const arma::Mat<double>& posterior,
                         arma::Mat<double>& estimated_prob,
                         double* posterior_sum, double* scratch,
                         const double* observation_weights = nullptr);
template <bool is_check_zero>
void AddPosteriorWeights(Span<const std::uint8_t> responses,
                         Span<const std::size_t> n_outcomes,
                         const arma::Mat<double>& posterior,
                         arma::Mat<double>& estimated_prob,
                         double* posterior_sum, double* scratch,
                         const double* observation_weights = nullptr);

// Giving up on a start that cannot reach the best log-likelihood found by
// others. EM converges linearly near a maximum: when successive gains shrink
// by a ratio r, the gains still to come after the last one, d, add up to
// d r / (1 - r). SQUAREM makes the gains irregular, so r is the largest
// ratio over the last kWindow gains, and the bound on the final value is
// the log-likelihood plus kSafety times that remainder. The same is done
// with the gains of the last two intervals between checkpoints, and the
// larger bound counts. No bound (+inf) before the third checkpoint or while
// fewer than kWindow gains are known, when a gain is not positive or when r
// reaches kMaxRatio (no sign of linear convergence yet).
struct AbandonRule {
  // EM steps between checkpoints: a start is looked at when its step count
  // first reaches a multiple of this.
  static constexpr std::uint32_t kInterval = 50;
  static constexpr std::size_t kWindow = 8;
  static constexpr double kMaxRatio = 0.999;
  static constexpr double kSafety = 10.0;
  // `gains`: successive gains, oldest first (at least 2, else +inf).
  static double Bound(const double* gains, std::size_t n_gain, double ln_l);
  // A bound below this cannot reach `reference`: the value lies further
  // below it than two starts at the same maximum (1e-6 of its magnitude,
  // 1e-6 absolute near 0). -inf for a reference of -inf or NaN.
  static double Threshold(double reference);
};

// What a start that may be abandoned leaves at each checkpoint: its
// log-likelihood and iteration count there, the bound on its final value,
// and whether it had restarted by then.
struct Checkpoint {
  double ln_l;
  double bound;
  std::uint32_t n_iter;
  bool has_restarted;
};

// The variation points of the E- and M-step kernels. Each fitter kind names
// its two at compile time (the types Items and Prior below), so that the
// loops over the observations are instantiated for it and stay inlined; the
// kernels, and the reference forms GetPrior and Likelihood, read the items
// and the prior only through these. Items is an item kind
// (model/item_kind.h): the categorical items with every answer given
// (CategoricalItems<AllAnswers>) or with answers missing
// (CategoricalItems<SkipMissingAnswers>).

// Where the prior of observation i and class c is in the prior memory: one
// vector for all observations in the first n_cluster entries, or the
// n_data x n_cluster matrix.
struct SharedPrior {
  static constexpr std::size_t Index(std::size_t, std::size_t c,
                                     std::size_t) {
    return c;
  }
};
struct PriorPerObservation {
  static constexpr std::size_t Index(std::size_t i, std::size_t c,
                                     std::size_t n_data) {
    return c * n_data + i;
  }
};

// The fitter. A subclass may override these steps, each of which must leave
// behind what is said here:
// - Reset: new starting probabilities in estimated_prob, has_restarted set,
//   and whatever else the model must start again from;
// - InitPrior: the prior of the first E-step of an attempt;
// - FinalPrior: prior in its n_data x n_cluster matrix form;
// - RunEStep: EStepKernel<Prior>(items) with the kind's own Items;
// - GetPrior: the prior of one observation and class, as InitPrior and
//   MStep left it, through the kind's Prior;
// - Likelihood: P(responses of one observation | class), the kind's Items'
//   reference form, one overload per code type (int, one byte);
// - IsInvalidLikelihood: true when the attempt must restart;
// - MStep: new prior and estimated_prob; true when the step failed and the
//   attempt must restart;
// - WeightedSumProb / NormalWeightedSumProb: the Items' statistics from the
//   posterior weights in estimated_prob (ItemStatistics), then the Items'
//   update of column c from them (UpdateItems);
// - ClassWeight: the total posterior weight of a class, which the Items'
//   update of a kind with kUsesClassWeight divides by.
// GetPrior and Likelihood are the reference forms of one entry of the
// E-step: the kernel computes GetPrior(i, c) * Likelihood(i, c) for all
// classes of an observation at once, without a call per entry, and
// test_em_kernels.cpp holds the two to the same results for every kind.
// Every output lives in the caller's memory; a fitter is used for one Fit.
// With FitData::weights, observation i counts w_i times: the log-likelihood
// is sum_i w_i log L_i and every sum of the M-step weighs its terms so, which
// for whole numbers is the fit of the data with each row repeated w_i times.
// The E-step is the same either way (the posterior of an observation does
// not depend on its weight).
// The answers are FitData::responses or FitData::compact_responses: every
// loop over them is a template on the code type, picked once per step, and
// a fit gives the same results to the bit from either.
class EmAlgorithm {
 public:
  // Attempts that may follow a failed one in a single Fit. Data on which
  // every attempt fails (likelihoods that underflow in every class, say)
  // would otherwise never finish; past this many restarts the fit gives up
  // with a NaN log-likelihood.
  static constexpr std::uint32_t kMaxRestart = 1000;

  // The kind's variation points; a subclass that changes Prior redefines it
  // and overrides RunEStep; one that changes Items redefines it and its
  // items(), and overrides every step that reads the items (RunEStep,
  // Likelihood, WeightedSumProb, NormalWeightedSumProb).
  using Items = CategoricalItems<AllAnswers>;
  using Prior = SharedPrior;

  // The fit of `data` from `initial_prob` (one block of sum x n_cluster
  // starting probabilities), run as `control` says (n_rep and n_thread are
  // the drivers'), estimates written to `outputs` (regress_coeff is the
  // regression fitter's). `ln_l_per_data`: n_data values of the caller's
  // for the log-likelihood of each observation, or empty for the fitter's
  // own.
  EmAlgorithm(const FitData& data, Span<const double> initial_prob,
              const FitControl& control, FitResults outputs,
              Span<double> ln_l_per_data = Span<double>());
  // The same inputs one by one: the argument list every fitter kind shares,
  // and its short form without covariates.
  EmAlgorithm(Span<const double> features, Span<const int> responses,
              Span<const double> initial_prob, std::size_t n_data,
              std::size_t n_feature, NOutcomes n_outcomes,
              std::size_t n_cluster, std::uint32_t max_iter, double tolerance,
              Span<double> posterior, Span<double> prior,
              Span<double> estimated_prob, Span<double> regress_coeff,
              Span<double> ln_l_per_data = Span<double>());
  EmAlgorithm(Span<const int> responses, Span<const double> initial_prob,
              std::size_t n_data, NOutcomes n_outcomes, std::size_t n_cluster,
              std::uint32_t max_iter, double tolerance, Span<double> posterior,
              Span<double> prior, Span<double> estimated_prob);
  virtual ~EmAlgorithm();

  EmAlgorithm(const EmAlgorithm&) = delete;
  EmAlgorithm& operator=(const EmAlgorithm&) = delete;

  void Fit();
  // Continues a fit that an earlier Fit or Resume of the same kind stopped
  // at its max_iter: from initial_prob and `state` (the prior vector of
  // n_cluster values for the kinds with one prior vector, the n_feature x
  // (n_cluster - 1) coefficients for the regression kinds), counting
  // iterations on from `n_iter_done`. A resumed fit that fails restarts from
  // random probabilities as Fit does; best_initial_prob is then written,
  // and only then.
  void Resume(Span<const double> state, std::uint32_t n_iter_done);
  // For the kinds whose prior is one vector: the outputs a fit leaves when
  // it ends on initial_prob and `prior_vector` (n_cluster values), without
  // iterating: one E-step (posterior, ln_l) and the prior's matrix form.
  // initial_prob may be estimated_prob's own memory.
  void Evaluate(Span<const double> prior_vector);

  void set_best_initial_prob(Span<double> best_initial_prob);
  double get_ln_l() const { return ln_l; }
  std::uint32_t get_n_iter() const { return n_iter; }
  bool get_has_restarted() const { return has_restarted; }
  // Whether the last Fit or Resume stopped because an iteration gained less
  // than the tolerance (not at max_iter, not failed).
  bool get_is_converged() const { return is_converged; }
  // SQUAREM (Varadhan and Roland's squared extrapolation, step length
  // -|r| / |v|, at most -1): each accelerated iteration takes two EM steps
  // from theta0 to theta1 and theta2, extrapolates to theta0 - 2 alpha r +
  // alpha^2 v with r = theta1 - theta0 and v = theta2 - 2 theta1 + theta0,
  // and takes one more EM step from there. Where the extrapolation leaves
  // the parameter space (IsAdmissibleStep) or its log-likelihood is below theta1's, theta2 is kept instead,
  // so the log-likelihood never falls from one iteration to the next. The
  // parameters are the outcome probabilities and the prior vector; the
  // regression kinds (IsAccelerable false) stay on plain EM. n_iter counts
  // the EM steps (two or three per accelerated iteration) and never exceeds
  // max_iter; the tolerance applies to the gain of one accelerated
  // iteration. Allocates its buffers here, nothing while fitting. Off by
  // default.
  void set_accelerate(bool is_accelerated);
  void set_seed(std::uint32_t seed);
  void set_rng(std::unique_ptr<std::mt19937_64> rng);
  std::unique_ptr<std::mt19937_64> move_rng();
  // A signal looked at once per iteration: when raised, Fit throws
  // Interrupted and leaves its outputs half-written. None by default.
  void set_stop_flag(const std::atomic<bool>* stop_flag) {
    this->stop_flag = stop_flag;
  }
  // Fit may abandon the start: at every checkpoint (AbandonRule) the bound
  // is added to `history` (emptied at every attempt, the caller's, which
  // should reserve max_iter / kInterval + 1 entries), and once the lowest
  // bound so far lies below AbandonRule::Threshold(reference()), asked
  // there, the fit stops with get_is_abandoned() true and its outputs as
  // after max_iter. Reading the bound changes nothing in the fit, so a start
  // not abandoned ends exactly as without. Off by default.
  void set_abandon(std::function<double()> reference,
                   std::vector<Checkpoint>* history) {
    abandon_reference = std::move(reference);
    abandon_history = history;
  }
  bool get_is_abandoned() const { return is_abandoned; }
  // Whether the E-step of the answer codes also adds each observation's
  // posterior weights to the item statistics and the class totals as its
  // posterior row is made, so that the M-step reads neither the codes nor
  // the posterior again (one pass over the data per iteration). The sums
  // get the same terms in the same order either way, so a fit is the same
  // to the bit with or without; off, the M-step makes its own pass (kept for
  // comparison). On by default.
  void set_one_pass(bool is_one_pass) { this->is_one_pass = is_one_pass; }
  // Fit and Resume may also stop a start once what it can still gain is
  // negligible: when AbandonRule::Bound over the last kWindow gains (kSafety
  // times the extrapolated remainder), looked at after every iteration, or
  // over the gains of the last two intervals between checkpoints, looked at
  // every kInterval steps, lies less than `settle` above the
  // log-likelihood. The start then counts as converged. The rule reads this start's own gains only, so where it
  // stops does not depend on other starts or threads. A start whose gains
  // shrink too slowly for a bound (see AbandonRule) goes on to the tolerance
  // or max_iter. 0 (the default): off.
  void set_settle(double settle) { this->settle = settle; }
  // SQUAREM steps whose extrapolation leaves the parameter space, or falls
  // below theta1's log-likelihood, go half the way back towards theta2 and
  // try again (up to kMaxBacktrack halvings, kMaxBacktrackEvaluation of
  // them with an E-step) before keeping theta2. Set before set_accelerate.
  // Off by default (the fits of lca()).
  void set_squarem_backtrack(bool is_on) { squarem_backtrack = is_on; }
  static constexpr std::uint32_t kMaxBacktrack = 12;
  static constexpr std::uint32_t kMaxBacktrackEvaluation = 2;

 protected:
  virtual void Reset();
  virtual void InitPrior();
  virtual void FinalPrior();
  virtual double GetPrior(std::size_t data_index,
                          std::size_t cluster_index) const;
  virtual double Likelihood(Span<const int> responses_i,
                            const arma::Col<double>& prob_column) const;
  virtual double Likelihood(Span<const std::uint8_t> responses_i,
                            const arma::Col<double>& prob_column) const;
  virtual bool IsInvalidLikelihood(double ln_l_difference) const;
  virtual bool MStep();
  virtual void WeightedSumProb();
  virtual void NormalWeightedSumProb(std::size_t cluster_index);
  virtual double ClassWeight(std::size_t cluster_index) const;

  virtual void RunEStep();
  // Puts Resume's `state` in place of InitPrior's start.
  virtual void RestoreState(Span<const double> state);
  virtual bool IsAccelerable() const { return true; }
  // Whether SQUAREM's extrapolated point `params` (SaveParams' layout) may
  // be taken: every entry of the item kind's block as Items::IsAdmissible
  // allows and the prior in [0, 1]. A kind whose block holds parameters of
  // several sorts overrides it with a check per block.
  virtual bool IsAdmissibleStep(const double* params) const;

  // RunEStep; the regression kinds also settle a trial step there.
  virtual void EStep();
  // The E-step of the item kind `items` with the prior KindPrior.
  template <typename KindPrior, typename KindItems>
  void EStepKernel(const KindItems& items);
  // The same over rows of values of the fitter's own (n_data rows of
  // items.n_value() values, observation-major): the kinds whose values are
  // not the answer codes.
  // Its posterior makes no statistics: the M-step makes them
  // (ItemStatisticsOver).
  template <typename KindPrior, typename KindItems, typename Code>
  void EStepOver(const KindItems& items, const Code* rows);
  // What an E-step adds up besides the posterior: nothing, or (one pass)
  // the item statistics and the class totals, of the posterior weights or
  // of the weights times the observation weights.
  enum class Sums { kNone, kPosterior, kWeighted };
  template <typename KindPrior, Sums kSums, typename KindItems, typename Code>
  void EStepWith(const KindItems& items, const Code* rows);
  template <typename Code, typename KindItems, typename KindPrior,
            std::size_t kCluster, Sums kSums>
  void EStepRows(const KindItems& items, const double* probs,
                 const Code* response);
  // The item kind's statistics from the posterior weights, into
  // estimated_prob (cleared first): those the last E-step added up in one
  // pass, or else a pass of their own over the codes and the posterior
  // (ItemStatisticsOver); and the kind's update of class c's column.
  template <typename KindItems>
  void ItemStatistics(const KindItems& items);
  template <typename KindItems, typename Code>
  void ItemStatisticsOver(const KindItems& items, Span<const Code> rows);
  template <typename KindItems>
  void UpdateItems(const KindItems& items, std::size_t cluster_index) {
    items.Update(cluster_index,
                 KindItems::kUsesClassWeight ? ClassWeight(cluster_index)
                                             : 0.0,
                 estimated_prob);
  }
  // The items of this kind over the fitter's data.
  Items items() const { return Items(n_outcomes); }
  // Calls visit(codes) with the answers' view: Span<const int> or
  // Span<const std::uint8_t>, so that visit's loops are compiled for each.
  template <typename Visit>
  decltype(auto) WithResponses(Visit&& visit) const {
    if (compact_responses.empty()) {
      return visit(responses);
    }
    return visit(compact_responses);
  }
  void EstimateProbability();
  // The iterations of Fit and Resume.
  void Run(Span<const double> state, std::uint32_t n_iter_done);
  // One accelerated iteration after the E-step at theta0; true when an
  // M-step failed and the attempt must restart.
  bool SquaremStep();
  // Parameters (estimated_prob, then the prior vector) to and from one of
  // the SQUAREM buffers.
  void SaveParams(double* to) const;
  void LoadParams(const double* from);
  // sum_i w_i ln_l_per_data[i] (plain sum without weights).
  double TotalLnL() const;
  // sum_i w_i column[i] (plain sum without weights).
  double WeightedTotal(const double* column) const;
  bool is_weighted() const { return !weights.empty(); }

  // One of the two is empty (see FitData).
  Span<const int> responses;
  Span<const std::uint8_t> compact_responses;
  // Empty, or n_data positive observation weights and their sum.
  Span<const double> weights;
  double total_weight;
  Span<const double> initial_prob;
  std::size_t n_data;
  NOutcomes n_outcomes;
  std::size_t n_cluster;
  std::uint32_t max_iter;
  double tolerance;
  arma::Mat<double> posterior;
  // Without covariates the prior vector lives in the first n_cluster
  // entries until FinalPrior spreads it over the matrix.
  arma::Mat<double> prior;
  arma::Mat<double> estimated_prob;
  Span<double> best_initial_prob;
  double ln_l;
  // Owned, or over the last constructor argument's memory when one is given
  // (n_data values, which a driver reuses for every repetition it runs).
  arma::Col<double> ln_l_per_data;
  std::uint32_t n_iter;
  bool has_restarted;
  std::unique_ptr<std::mt19937_64> rng;
  const std::atomic<bool>* stop_flag = nullptr;
  // Scratch of the E- and M-steps, allocated once: (2 sum + 3) x n_cluster
  // values. First sum x n_cluster for the probabilities (E-step) or the
  // weighted counts of the M-step's own pass, both with the classes of one
  // outcome side by side, and n_cluster for one observation's class values;
  // then the one-pass E-step's sums (OnePassSums).
  std::vector<double> scratch;
  bool is_one_pass = true;
  // Whether the last E-step made the sums below for the posterior it left,
  // which the M-step then reads instead of the codes and the posterior.
  bool has_one_pass_sums = false;
  // The one-pass E-step's sums in scratch: the item statistics
  // (sum x n_cluster, as the kind's AddStatistics leaves them), then the
  // class totals: without observation weights those of the even-numbered
  // and of the odd-numbered observations apart (n_cluster each, which
  // added give the sum in the order Armadillo's mean takes it), with them
  // the weighted total in the first n_cluster, in the observations' order.
  double* OnePassSums() {
    return scratch.data() + (n_outcomes.sum() + 1) * n_cluster;
  }
  double* ClassTotals() {
    return OnePassSums() + n_outcomes.sum() * n_cluster;
  }
  bool is_converged = false;
  bool is_accelerated = false;
  // Abandonment (set_abandon): the last gains (a ring of kWindow), the next
  // checkpoint and the lowest bound of the attempt.
  std::function<double()> abandon_reference;
  std::vector<Checkpoint>* abandon_history = nullptr;
  bool is_abandoned = false;
  double settle = 0.0;
  bool squarem_backtrack = false;
  bool SquaremBacktrack(double alpha, double ln_l1);
  // The settle rule's log-likelihoods at the last two checkpoints (as many
  // as known) and its next checkpoint.
  std::array<double, 2> settle_marks{};
  std::size_t n_settle_mark = 0;
  std::uint32_t next_settle_mark = 0;
  std::array<double, AbandonRule::kWindow> recent_gains{};
  std::size_t n_recent_gain = 0;
  std::uint32_t next_checkpoint = 0;
  double lowest_bound = 0.0;
  // Adds the gain of the iteration just made to recent_gains.
  void RecordGain(double gain);
  // At a checkpoint, records the bound; true when the start is to be
  // abandoned.
  bool IsAbandonedAt();
  // Whether the extrapolated remaining gain is below `settle`.
  bool IsSettled();
  // theta0, theta1 and theta2 of a SQUAREM iteration, one after the other,
  // n_param values each; empty without acceleration.
  std::vector<double> squarem_buffer;
  std::size_t n_param = 0;
};

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_H_
