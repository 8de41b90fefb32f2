#' Quillon: latent class analysis and latent class regression
#'
#' Fits latent class models to categorical answers with [lca()]: many
#' random starts on all cores, reproducible from a seed, with missing
#' answers and covariates of class membership. Summaries, predictions,
#' plots and simulations come as methods of the fit; [lca_gof()],
#' [lca_bvr()], [lca_compare()], [lca_classification()],
#' [anova()][anova.lca()], [lca_blrt()] and [lca_lmr()] help choose the
#' number of classes. The [stouffer_toby] data make a first example.
#'
#' @keywords internal
#' @useDynLib Quillon, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef fitted logLik nobs predict simulate vcov relevel
#'   reorder
#' @importFrom generics tidy glance augment
#' @importFrom rlang .data
#' @importFrom graphics plot
#' @importFrom parallel detectCores
#' @importFrom cli cli_progress_bar
"_PACKAGE"
