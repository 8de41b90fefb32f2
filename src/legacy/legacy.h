// The routines of the earlier implementation, kept with their own array
// layouts and 32-bit int arithmetic. They take raw pointers, see no lengths
// and check nothing; their callers size the arrays.
#ifndef QUILLON_LEGACY_LEGACY_H_
#define QUILLON_LEGACY_LEGACY_H_

extern "C" {

// lik[i * n_cluster + c] = product over categories of the probability of the
// observed outcome; probs is category-major (n_cluster * off_j + c *
// n_outcomes[j] + y - 1). Responses of 0 or below are missing.
void ylik(double* probs, int* responses, int* n_data, int* n_category,
          int* n_outcomes, int* n_cluster, double* lik);

// posterior[i * n_cluster + c] from a per-observation prior in the same
// layout; a row with no probability at all becomes 0 / 0.
void postclass(double* prior, double* probs, int* responses, int* n_category,
               int* n_data, int* n_outcomes, int* n_cluster, double* posterior);

// The posterior-weighted share of every outcome among the observations that
// answered its category, in the legacy probs layout.
void probhat(int* responses, double* posterior, int* n_category, int* n_data,
             int* n_outcomes, int* n_cluster, double* probs);

// Adds the gradient of the regression log-likelihood into grad and the
// negative of its second derivatives into hess (both passed zero-filled).
void d2lldbeta2(double* posterior, double* prior, double* features,
                int* n_data, int* n_cluster, int* n_feature, double* grad,
                double* hess);

// Prints a greeting on R's console.
void hello();

}  // extern "C"

#endif  // QUILLON_LEGACY_LEGACY_H_
