// The library's face towards R: the routine table, registered once when R
// loads the library, with dynamic lookup switched off so that R finds only
// these routines and only under these names.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "legacy/legacy.h"

extern "C" {

SEXP _Quillon_BlrtRcpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                       SEXP, SEXP, SEXP);
SEXP _Quillon_BootstrapTestRcpp(SEXP, SEXP, SEXP, SEXP);
SEXP _Quillon_EmAlgorithmRcpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                              SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Quillon_FitRcpp(SEXP, SEXP, SEXP);
SEXP _Quillon_ylik(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Quillon_postclass(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Quillon_GoodnessFitRcpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Quillon_GoodnessFitDataRcpp(SEXP, SEXP, SEXP);
SEXP _Quillon_PosteriorRcpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Quillon_LikelihoodRcpp(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Quillon_ErrorsRcpp(SEXP, SEXP, SEXP);
SEXP _Quillon_StandardErrorRcpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                SEXP, SEXP);
SEXP _Quillon_ThreeStepRcpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                            SEXP, SEXP);
SEXP _Quillon_EqualityTestRcpp(SEXP, SEXP, SEXP);
SEXP _Quillon_ItemCodesRcpp(SEXP, SEXP, SEXP);
SEXP _Quillon_ArrangeColumnsRcpp(SEXP, SEXP, SEXP);
SEXP _Quillon_RowPatternsRcpp(SEXP, SEXP, SEXP);

static const R_CallMethodDef kCallEntries[] = {
    {"_Quillon_BlrtRcpp", (DL_FUNC)&_Quillon_BlrtRcpp, 12},
    {"_Quillon_BootstrapTestRcpp", (DL_FUNC)&_Quillon_BootstrapTestRcpp, 4},
    {"_Quillon_EmAlgorithmRcpp", (DL_FUNC)&_Quillon_EmAlgorithmRcpp, 13},
    {"_Quillon_FitRcpp", (DL_FUNC)&_Quillon_FitRcpp, 3},
    {"_Quillon_ylik", (DL_FUNC)&_Quillon_ylik, 6},
    {"_Quillon_postclass", (DL_FUNC)&_Quillon_postclass, 8},
    {"_Quillon_GoodnessFitRcpp", (DL_FUNC)&_Quillon_GoodnessFitRcpp, 6},
    {"_Quillon_GoodnessFitDataRcpp", (DL_FUNC)&_Quillon_GoodnessFitDataRcpp, 3},
    {"_Quillon_PosteriorRcpp", (DL_FUNC)&_Quillon_PosteriorRcpp, 6},
    {"_Quillon_LikelihoodRcpp", (DL_FUNC)&_Quillon_LikelihoodRcpp, 5},
    {"_Quillon_StandardErrorRcpp", (DL_FUNC)&_Quillon_StandardErrorRcpp, 10},
    {"_Quillon_ErrorsRcpp", (DL_FUNC)&_Quillon_ErrorsRcpp, 3},
    {"_Quillon_ThreeStepRcpp", (DL_FUNC)&_Quillon_ThreeStepRcpp, 10},
    {"_Quillon_EqualityTestRcpp", (DL_FUNC)&_Quillon_EqualityTestRcpp, 3},
    {"_Quillon_ItemCodesRcpp", (DL_FUNC)&_Quillon_ItemCodesRcpp, 3},
    {"_Quillon_ArrangeColumnsRcpp", (DL_FUNC)&_Quillon_ArrangeColumnsRcpp, 3},
    {"_Quillon_RowPatternsRcpp", (DL_FUNC)&_Quillon_RowPatternsRcpp, 3},
    {nullptr, nullptr, 0}};

static const R_CMethodDef kCEntries[] = {
    {"d2lldbeta2", (DL_FUNC)&d2lldbeta2, 8, nullptr},
    {"probhat", (DL_FUNC)&probhat, 7, nullptr},
    {nullptr, nullptr, 0, nullptr}};

void R_init_Quillon(DllInfo* dll) {
  R_registerRoutines(dll, kCEntries, kCallEntries, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
