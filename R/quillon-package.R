#' @keywords internal
#' @useDynLib Quillon, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
