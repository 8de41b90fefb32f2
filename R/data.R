#' Role conflict: Stouffer and Toby's four situations
#'
#' Answers of 216 respondents to four stories in which a friend asks for a
#' favour that would break a rule (for instance, to testify that the friend
#' drove carefully). A universalistic answer keeps the rule; a
#' particularistic answer favours the friend. The classic data set of latent
#' class analysis: two classes (people who tend towards universalistic
#' answers and people who tend towards particularistic ones) fit it well,
#' with G-squared about 2.72 on 6 degrees of freedom.
#'
#' @format A data frame with 216 rows and 4 columns `A`, `B`, `C`, `D`, one
#'   per situation, each a factor with levels `"universalistic"` (the
#'   published code 1, "+") and `"particularistic"` (code 2, "-"), in this
#'   order.
#' @source Stouffer, S. A. and Toby, J. (1951). Role conflict and
#'   personality. *American Journal of Sociology*, 56, 395--406. Analysed as
#'   latent classes by Goodman, L. A. (1974). Exploratory latent structure
#'   analysis using both identifiable and unidentifiable models.
#'   *Biometrika*, 61, 215--231. The rows are rebuilt from the published
#'   counts of the 16 answer patterns by `data-raw/stouffer_toby.R` in the
#'   package sources.
#' @examples
#' summary(stouffer_toby)
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1)
#' fit$share
"stouffer_toby"
