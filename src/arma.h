// The one way the numerical core reaches Armadillo. It fixes the library's
// configuration so that the R package (RcppArmadillo's bundled headers, R's
// LAPACK and BLAS) and the standalone build (Debian's headers) compute alike.
#ifndef QUILLON_ARMA_H_
#define QUILLON_ARMA_H_

// R's dimensions are 32-bit ints; RcppArmadillo keeps Armadillo's element
// indices at 32 bits for the same reason, and so do we in every build.
#ifndef ARMA_32BIT_WORD
#define ARMA_32BIT_WORD 1
#endif
// LAPACK and BLAS are linked directly (R's own in the package), never through
// Armadillo's run-time wrapper library.
#ifndef ARMA_DONT_USE_WRAPPER
#define ARMA_DONT_USE_WRAPPER
#endif
#ifndef ARMA_USE_LAPACK
#define ARMA_USE_LAPACK
#endif
#ifndef ARMA_USE_BLAS
#define ARMA_USE_BLAS
#endif
// Failures reach the caller as exceptions; the core writes nothing to any
// console, least of all from a worker thread.
// Nothing beyond dense LAPACK and BLAS, in either build.
#ifndef ARMA_DONT_USE_ARPACK
#define ARMA_DONT_USE_ARPACK
#endif
#ifndef ARMA_DONT_USE_SUPERLU
#define ARMA_DONT_USE_SUPERLU
#endif
#ifndef ARMA_DONT_USE_HDF5
#define ARMA_DONT_USE_HDF5
#endif
#ifndef ARMA_WARN_LEVEL
#define ARMA_WARN_LEVEL 0
#endif
#ifndef ARMA_DONT_USE_OPENMP
#define ARMA_DONT_USE_OPENMP
#endif

#include <armadillo>

#endif  // QUILLON_ARMA_H_
