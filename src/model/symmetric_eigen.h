// Eigenvalues and eigenvectors of a small symmetric matrix by cyclic Jacobi
// rotations, in the caller's memory: the M-step of the normal items with
// covariances floors a class covariance matrix's eigenvalues every
// iteration, and must allocate nothing there (LAPACK's routines want
// workspace of their own).
#ifndef QUILLON_MODEL_SYMMETRIC_EIGEN_H_
#define QUILLON_MODEL_SYMMETRIC_EIGEN_H_

#include <cmath>
#include <cstddef>

namespace quillon {

// `a`: n x n, symmetric, row-major, destroyed (its diagonal ends as the
// eigenvalues, copied into `value`). `vector`: n x n row-major, column k the
// unit eigenvector of value[k]. Jacobi is exact to a few units of rounding
// relative to the matrix's norm, also for the small eigenvalues of a nearly
// singular matrix, and the same arithmetic on every machine; its cost,
// about 10 n^3 per sweep and a handful of sweeps, is nothing beside an
// E-step for the item counts it serves.
inline void SymmetricEigen(double* a, std::size_t n, double* value,
                           double* vector) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      vector[i * n + k] = i == k ? 1.0 : 0.0;
    }
  }
  constexpr int kMaxSweep = 60;
  for (int sweep = 0; sweep < kMaxSweep; ++sweep) {
    double off = 0.0;
    double diagonal = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      diagonal += a[i * n + i] * a[i * n + i];
      for (std::size_t k = i + 1; k < n; ++k) {
        off += a[i * n + k] * a[i * n + k];
      }
    }
    // Off-diagonal mass below rounding of the diagonal's: converged.
    if (!(off > 1e-32 * diagonal)) {
      break;
    }
    for (std::size_t p = 0; p + 1 < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (apq == 0.0) {
          continue;
        }
        // The rotation that zeroes a(p, q): t = tan of its angle, the
        // smaller root of t^2 + 2 theta t - 1 = 0 (the stable one).
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) /
                         (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double akp = a[k * n + p];
          const double akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double apk = a[p * n + k];
          const double aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double vkp = vector[k * n + p];
          const double vkq = vector[k * n + q];
          vector[k * n + p] = c * vkp - s * vkq;
          vector[k * n + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    value[i] = a[i * n + i];
  }
}

// Whether the Cholesky factorisation of a - shift I goes through: every
// pivot positive and finite. `a`: n x n, symmetric, row-major, only its
// lower triangle read, left as it is; `factor`: n x n of scratch, its lower
// triangle the factor when it does. Cheaper than the eigenvalues by a
// factor of tens, and, the factorisation being backward stable, a proof
// that the smallest eigenvalue of `a` exceeds shift less a rounding error of
// about n (n + 1) units of rounding times the trace of `a`. A NaN or
// infinite entry fails it.
inline bool CholeskyGoesThrough(const double* a, std::size_t n, double shift,
                                double* factor) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = a[i * n + j];
      if (i == j) {
        s -= shift;
      }
      for (std::size_t k = 0; k < j; ++k) {
        s -= factor[i * n + k] * factor[j * n + k];
      }
      if (i == j) {
        if (!(s > 0.0) || !std::isfinite(s)) {
          return false;
        }
        factor[i * n + i] = std::sqrt(s);
      } else {
        factor[i * n + j] = s / factor[j * n + j];
      }
    }
  }
  return true;
}

}  // namespace quillon

#endif  // QUILLON_MODEL_SYMMETRIC_EIGEN_H_
