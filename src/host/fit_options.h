// The named lists that steer the native routines, read once here for every
// family that takes them: the fit (FitRcpp), the bootstrap test
// (BootstrapTestRcpp) and the goodness of fit (GoodnessFitDataRcpp).
//   options  a named list; the fields a family reads are its own, those of
//            the fit control (nrep, maxiter, tol, nthread, accelerate) mean
//            the same everywhere;
//   staging  NULL for one stage, or list(nlong, short_iter): nlong = 0 is
//            one stage too (see quillon::Staging).
#ifndef QUILLON_HOST_FIT_OPTIONS_H_
#define QUILLON_HOST_FIT_OPTIONS_H_

#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "model/fit_inputs.h"

namespace quillon {
namespace host {

// TRUE or FALSE, nothing else.
bool AsFlag(SEXP x, const char* name);

// The values of a seed sequence: an integer vector without NA, each value
// taken modulo 2^32 as std::seed_seq takes it.
std::vector<std::uint32_t> AsSeedValues(SEXP x, const char* name);

// options$nrep, $maxiter, $tol, $nthread and $accelerate of a list that
// CheckFields has accepted, with at least one start and one thread; the
// staging is one stage (see ReadStaging).
FitControl ReadFitControl(SEXP options);

// `staging` as control->staging, checked against control->n_rep: n_long at
// most n_rep, and a short stage of at least one iteration where there are
// stages.
void ReadStaging(SEXP staging, FitControl* control);

}  // namespace host
}  // namespace quillon

#endif  // QUILLON_HOST_FIT_OPTIONS_H_
