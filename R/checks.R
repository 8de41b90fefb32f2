# Argument checks shared by the user-facing functions. Each stops with a
# message that names the argument and says what was expected, before any
# native routine runs.

# A short rendering of a bad value for an error message.
describe <- function(x) {
  if (is.null(x)) {
    return("NULL")
  }
  if (is.atomic(x) && length(x) == 1L) {
    return(if (is.character(x)) sprintf("\"%s\"", x) else format(x))
  }
  kind <- class(x)[1L]
  if (length(x) == 0L) {
    return(sprintf("an empty %s vector", kind))
  }
  article <- if (grepl("^[aeiou]", kind)) "an" else "a"
  sprintf("%s %s of length %d", article, kind, length(x))
}

# Stops with the error of an argument that is not what was expected:
# `arg` must be `expected`, not (a description of) `x`. `expected` is plain
# text, never read as cli markup.
refuse <- function(arg, expected, x) {
  actual <- describe(x)
  abort_input("{.arg {arg}} must be {expected}, not {actual}.")
}

# For a `data` argument left out: R's own error would be unclassed.
abort_missing_data <- function() {
  abort_input("{.arg data} is missing: give the data frame that holds the items (and covariates) of {.arg formula}.")
}

check_whole <- function(x, arg, min = 0, max = Inf) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= min && x <= max
  if (!ok) {
    range <- if (is.finite(max)) sprintf("from %s to %s", format(min), format(max))
             else sprintf("of at least %s", format(min))
    refuse(arg, paste("a single whole number", range), x)
  }
  x
}

check_number <- function(x, arg, min = 0) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < min) {
    refuse(arg, sprintf("a single finite number of at least %s", format(min)), x)
  }
  x
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    refuse(arg, "TRUE or FALSE", x)
  }
  x
}

check_data_frame <- function(x, arg) {
  if (!is.data.frame(x)) {
    refuse(arg, "a data frame", x)
  }
  x
}

# Stops unless `x` is a fit of lca() that the caller takes: fits without
# invariance only where `groups`, multilevel fits only where `multilevel`
# (functions that read no more than the log-likelihood, the parameter count
# and the posterior).
check_fit <- function(x, arg, groups = FALSE, multilevel = FALSE) {
  if (!inherits(x, "lca")) {
    refuse(arg, "a fit returned by lca()", x)
  }
  if (!groups && identical(x$invariance, "none")) {
    refuse_no_invariance(x, paste0("{.arg ", arg, "} must not be"))
  }
  if (!multilevel && inherits(x, "lca_multilevel")) {
    refuse_multilevel(paste0("{.arg ", arg, "} must not be"))
  }
  x
}

# The largest int R and the native seed sequence both take.
max_seed <- .Machine$integer.max

# A seed given by the user, or one drawn from R's generator so that
# set.seed() reproduces the call.
resolve_seed <- function(seed, arg = "seed") {
  if (is.null(seed)) {
    return(sample.int(max_seed, 1L))
  }
  as.integer(check_whole(seed, arg, min = -max_seed, max = max_seed))
}

# A number of threads the user gave; `is_default` when it is the default
# detectCores(), which may not know the cores (NA): then one thread. An NA
# the user gave is refused like any other bad value.
resolve_nthread <- function(nthread, arg = "nthread", is_default = FALSE) {
  if (is_default && length(nthread) == 1L && is.na(nthread)) {
    return(1L)
  }
  as.integer(check_whole(nthread, arg, min = 1, max = 1024))
}

# Covariates that model.matrix() would turn into an obscure failure, named:
# infinite values, and a factor, character or logical covariate with a
# single value in the rows used (it has no contrast to estimate).
check_covariates <- function(frame) {
  check_finite_covariates(frame, "give finite values, or NA to drop those rows.")
  for (name in names(frame)) {
    x <- frame[[name]]
    if (is.factor(x) || is.character(x) || is.logical(x)) {
      values <- unique(as.character(x[!is.na(x)]))
      if (length(values) == 1L) {
        abort_data("covariate {.arg {name}} is constant (\"{values}\" in every row used), so its effect cannot be estimated; drop it from {.arg formula}.")
      }
    }
  }
}

# Refuses infinite values of a numeric covariate of `frame` (a matrix
# column, as poly() makes, included), the first one found, with `advice`:
# lca() and predict() read covariates alike.
check_finite_covariates <- function(frame, advice, prefix = "") {
  for (name in names(frame)) {
    x <- frame[[name]]
    if (is.numeric(x) && any(is.infinite(x))) {
      count <- sum(is.infinite(x))
      abort_input(paste0(prefix, "covariate {.arg {name}} holds infinite values ({count}); ", advice))
    }
  }
}

# Runs `code` with R's generator seeded from `seed` and leaves the caller's
# generator state as it was.
with_seed <- function(seed, code) {
  env <- globalenv()
  had_state <- exists(".Random.seed", envir = env, inherits = FALSE)
  old_state <- if (had_state) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had_state) {
    assign(".Random.seed", old_state, envir = env)
  } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    rm(".Random.seed", envir = env)
  })
  # The generator's kinds are fixed too, so that the draws do not depend on
  # the session's choice (nor on that of a future's worker).
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  code
}
