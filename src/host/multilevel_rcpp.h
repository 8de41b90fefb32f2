// R's entry to the multilevel latent class fit (multilevel/multilevel_em.h),
// reached through the one fit routine, FitRcpp, when its options name a
// number of group classes.
#ifndef QUILLON_HOST_MULTILEVEL_RCPP_H_
#define QUILLON_HOST_MULTILEVEL_RCPP_H_

#include <Rcpp.h>

namespace quillon {
namespace host {

// Whether `options` is a named list with a non-NULL element `ncluster`.
bool AsksMultilevel(SEXP options);

// The fit of the multilevel model. `data` the data bundle with `codes` (as
// FitRcpp reads it; features the intercept column and any person
// covariates (multilevel_em.h), weights NULL or positive
// frequency weights, no sampling design) and `group`, an integer vector of
// every observation's group, codes 0 to n_group - 1, each used (or the
// bundle with `values` and `normal` of continuous and count items, read as
// host/mixed_rcpp.h reads them); `options`
// list(nclass, ncluster, nrep, maxiter, tol, seed, nthread, start), start
// NULL or the parameters of the first start (multilevel_em.h's layout);
// `staging` NULL. Returns list(parameters, group_posterior, posterior,
// loglik_rep, niter_rep, best_rep (from 1), loglik, niter, converged,
// restarted, collapsed_rep (1 for a start that ended with a class variance
// on its floor), kept_collapsed).
SEXP FitMultilevelRcpp(SEXP data, SEXP options, SEXP staging);

}  // namespace host
}  // namespace quillon

#endif  // QUILLON_HOST_MULTILEVEL_RCPP_H_
