#include "host/fit_options.h"

#include <stdexcept>
#include <string>

#include "host/check.h"
#include "host/data_bundle.h"

namespace quillon {
namespace host {

bool AsFlag(SEXP x, const char* name) {
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 ||
      LOGICAL(x)[0] == NA_LOGICAL) {
    throw std::invalid_argument(std::string(name) + " must be TRUE or FALSE");
  }
  return LOGICAL(x)[0] != 0;
}

std::vector<std::uint32_t> AsSeedValues(SEXP x, const char* name) {
  if (TYPEOF(x) != INTSXP) {
    throw std::invalid_argument(std::string(name) +
                                " must be an integer vector");
  }
  const R_xlen_t n = Rf_xlength(x);
  const int* seed = INTEGER(x);
  std::vector<std::uint32_t> values;
  values.reserve(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    if (seed[i] == NA_INTEGER) {
      throw std::invalid_argument(std::string(name) +
                                  " must not hold NA; value " +
                                  std::to_string(i + 1) + " is NA");
    }
    values.push_back(static_cast<std::uint32_t>(seed[i]));
  }
  return values;
}

FitControl ReadFitControl(SEXP options) {
  FitControl control{AsCount32(Field(options, "maxiter"), "options$maxiter"),
                     AsNumber(Field(options, "tol"), "options$tol")};
  control.n_rep = AsCount(Field(options, "nrep"), "options$nrep");
  control.n_thread = AsCount(Field(options, "nthread"), "options$nthread");
  control.accelerate =
      AsFlag(Field(options, "accelerate"), "options$accelerate");
  CheckAtLeast(control.n_rep, 1, "options$nrep");
  CheckAtLeast(control.n_thread, 1, "options$nthread");
  return control;
}

void ReadStaging(SEXP staging, FitControl* control) {
  control->staging = Staging();
  if (Rf_isNull(staging)) {
    return;
  }
  CheckFields(staging, "staging", {"nlong", "short_iter"}, Fields::kRequired);
  Staging read;
  read.n_long = AsCount(Field(staging, "nlong"), "staging$nlong");
  read.short_iter =
      AsCount32(Field(staging, "short_iter"), "staging$short_iter");
  if (read.is_staged()) {
    if (read.n_long > control->n_rep) {
      throw std::invalid_argument(
          "staging$nlong must be at most options$nrep = " +
          std::to_string(control->n_rep) + ", not " +
          std::to_string(read.n_long));
    }
    CheckAtLeast(read.short_iter, 1, "staging$short_iter");
  }
  control->staging = read;
}

}  // namespace host
}  // namespace quillon
