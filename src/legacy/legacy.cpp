// Legacy likelihood, posterior and outcome-probability routines.
#include "legacy/legacy.h"

#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

// Class likelihoods of one observation into lik[0 .. n_cluster - 1].
void ObservationLikelihood(const double* probs, const int* responses,
                           int n_category, const int* n_outcomes,
                           int n_cluster, double* lik) {
  for (int c = 0; c < n_cluster; ++c) {
    lik[c] = 1.0;
  }
  int offset = 0;
  for (int j = 0; j < n_category; ++j) {
    const int y = responses[j];
    if (y > 0) {
      for (int c = 0; c < n_cluster; ++c) {
        lik[c] *= probs[n_cluster * offset + c * n_outcomes[j] + y - 1];
      }
    }
    offset += n_outcomes[j];
  }
}

}  // namespace

extern "C" {

void ylik(double* probs, int* responses, int* n_data, int* n_category,
          int* n_outcomes, int* n_cluster, double* lik) {
  for (int i = 0; i < *n_data; ++i) {
    ObservationLikelihood(probs, responses + i * *n_category, *n_category,
                          n_outcomes, *n_cluster, lik + i * *n_cluster);
  }
}

void postclass(double* prior, double* probs, int* responses, int* n_category,
               int* n_data, int* n_outcomes, int* n_cluster,
               double* posterior) {
  if (*n_data <= 0) {
    return;
  }
  const int n_class = *n_cluster;
  std::vector<double> lik(static_cast<std::size_t>(n_class > 0 ? n_class : 0));
  for (int i = 0; i < *n_data; ++i) {
    ObservationLikelihood(probs, responses + i * *n_category, *n_category,
                          n_outcomes, n_class, lik.data());
    const double* prior_i = prior + i * n_class;
    double total = 0.0;
    for (int c = 0; c < n_class; ++c) {
      total += prior_i[c] * lik[c];
    }
    // Nothing guards total == 0: such a row is 0 / 0, as the layout's
    // earlier users expect.
    for (int c = 0; c < n_class; ++c) {
      posterior[i * n_class + c] = (prior_i[c] * lik[c]) / total;
    }
  }
}

void probhat(int* responses, double* posterior, int* n_category, int* n_data,
             int* n_outcomes, int* n_cluster, double* probs) {
  const int n_class = *n_cluster;
  int sum = 0;
  for (int j = 0; j < *n_category; ++j) {
    sum += n_outcomes[j];
  }
  if (*n_category > 0 && n_class * sum > 0) {
    for (int e = 0; e < n_class * sum; ++e) {
      probs[e] = 0.0;
    }
  }
  // R calls this through .C, which has no way to report a failure and
  // through which no C++ exception may pass. Without memory for the scratch
  // array every estimate is undefined, so every entry becomes NaN.
  const int n_cell = *n_category * n_class;
  std::unique_ptr<double[]> denominator(
      new (std::nothrow) double[n_cell > 0 ? n_cell : 1]());
  if (!denominator) {
    for (int e = 0; e < n_class * sum; ++e) {
      probs[e] = std::numeric_limits<double>::quiet_NaN();
    }
    return;
  }
  for (int i = 0; i < *n_data; ++i) {
    for (int c = 0; c < n_class; ++c) {
      const double w = posterior[i * n_class + c];
      int offset = 0;
      for (int j = 0; j < *n_category; ++j) {
        const int y = responses[i * *n_category + j];
        if (y > 0) {
          probs[n_class * offset + c * n_outcomes[j] + y - 1] += w;
          denominator[c * *n_category + j] += w;
        }
        offset += n_outcomes[j];
      }
    }
  }
  for (int c = 0; c < n_class; ++c) {
    int offset = 0;
    for (int j = 0; j < *n_category; ++j) {
      if (n_outcomes[j] > 0) {
        double* block = probs + n_class * offset + c * n_outcomes[j];
        for (int y = 0; y < n_outcomes[j]; ++y) {
          block[y] /= denominator[c * *n_category + j];
        }
      }
      offset += n_outcomes[j];
    }
  }
}

}  // extern "C"
