// Confirms, once in every build, that Armadillo came in with the
// configuration that src/arma.h sets, whatever headers the build found first.
#include "arma.h"

static_assert(sizeof(arma::uword) == 4,
              "Armadillo must use 32-bit element indices, as R's dimensions do");
#if defined(ARMA_USE_WRAPPER)
#error "Armadillo must call LAPACK and BLAS directly, not through its wrapper"
#endif
