// The legacy diagnostic greeting: the one place outside the R glue that
// writes to R's console.
#include <R_ext/Print.h>

#include "legacy/legacy.h"

extern "C" void hello() { Rprintf("Hello World\n"); }
