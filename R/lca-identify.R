# Identification: counting a model's free parameters against the people
# and the cells of the table of answer patterns, and reading the
# information matrix at the estimates for directions the data leave flat.

# Number of free parameters: class shares or logit coefficients, and the
# outcome probabilities of every class (each item's sum to 1).
count_parameters <- function(n_outcomes, nclass, n_feature) {
  (nclass - 1L) * n_feature + nclass * sum(n_outcomes - 1L)
}

# Refuses a model with more parameters than people. People, not rows: a
# table of counts (`freq`) holds sum(freq) people in far fewer rows, and its
# fit is that of the people. Whether the table of answer patterns has cells
# enough is warn_unidentified()'s question.
check_identifiable <- function(design, nclass, weights = NULL) {
  n_feature <- ncol(design$features)
  if (n_feature > 1L && nclass < 2L) {
    abort_input("{.arg nclass} must be at least 2 for a model with covariates: with one class there is no class membership to explain.")
  }
  npar <- count_parameters(design$n_outcomes, nclass, n_feature) +
    continuous_parameters(design, nclass)
  n <- weighted_nobs(weights, design$nobs)
  if (npar > n) {
    what <- if (identical(weights$type, "freq")) {
      "people counted in {.arg freq}"
    } else {
      "observations in {.arg data}"
    }
    abort_data(paste0("{.arg nclass} = {nclass} needs {npar} parameters, more than the {format(n)} ", what, "; fit fewer classes."))
  }
}

# Warns about a model that no amount of data identifies. lca() calls it
# once the fit stands, so that errors in its arguments come first.
warn_unidentified <- function(n_outcomes, nclass) {
  if (excess_parameters(n_outcomes, nclass) > 0) {
    npar <- measurement_parameters(n_outcomes, nclass)
    cells <- format(free_cells(n_outcomes))
    patterns <- format(prod(as.numeric(n_outcomes)))
    warn_quillon("The model is not identified: its {nclass} classes need {npar} free parameters (class shares and answer probabilities), but the table of answer patterns has only {cells} free cells ({patterns} patterns less 1). Other parameter values fit the data exactly as well, whatever the sample size, so the estimates and their standard errors mean nothing. Fit fewer classes or use more items.",
                 kind = "identification")
  }
}

# Free cells of the table of answer patterns: the patterns less one, since
# their probabilities sum to 1.
free_cells <- function(n_outcomes) {
  prod(as.numeric(n_outcomes)) - 1
}

# Free parameters of the class shares and answer probabilities. The
# regression model is counted the same way: its coefficients only spread
# the shares over the covariates, and the answers alone must still
# determine the classes.
measurement_parameters <- function(n_outcomes, nclass) {
  count_parameters(n_outcomes, nclass, 1L)
}

# How many more parameters than free cells; positive for a model that no
# amount of data identifies.
excess_parameters <- function(n_outcomes, nclass) {
  measurement_parameters(n_outcomes, nclass) - free_cells(n_outcomes)
}

# What each free parameter of the native routines is, in their order: the
# prior block (log share ratios or coefficients), then per class, per item,
# the log-ratios of answers 2 onwards against answer 1. `boundary` marks
# the parameters that are infinite because a probability they describe is
# on the boundary, or within `tolerance` of it (the answer's own, or the
# reference answer's, or the class share).
parameter_table <- function(fit, tolerance = boundary_tolerance) {
  at_boundary <- function(p) p < tolerance | p > 1 - tolerance
  n_prior <- length(fit$coefficients)
  share <- fit$share
  prior <- data.frame(
    kind = rep(if (fit$has_covariates) "class-membership coefficients" else "class shares",
               n_prior),
    item = rep(NA_character_, n_prior),
    boundary = if (fit$has_covariates) rep(FALSE, n_prior)
               else at_boundary(share[-1L]) | at_boundary(share[1L]),
    stringsAsFactors = FALSE)
  outcome <- do.call(rbind, lapply(seq_len(fit$nclass), function(k) {
    do.call(rbind, lapply(names(fit$probs), function(item) {
      p <- fit$probs[[item]][k, ]
      data.frame(kind = rep("answer probabilities", length(p) - 1L),
                 item = rep(item, length(p) - 1L),
                 boundary = at_boundary(p[-1L]) | at_boundary(p[1L]) |
                   at_boundary(share[k]),
                 stringsAsFactors = FALSE)
    }))
  }))
  rbind(prior, outcome)
}

# The kinds of the parameters in rows of parameter_table(), in words, the
# items named together: "the class shares and the answer probabilities of
# items A, B and C".
parameter_kinds <- function(table) {
  others <- unique(table$kind[is.na(table$item)])
  items <- unique(table$item[!is.na(table$item)])
  answers <- if (length(items) > 0L) {
    sprintf("answer probabilities of %s %s",
            if (length(items) == 1L) "item" else "items", and_list(items))
  }
  and_list(paste("the", c(others, answers)))
}

# "A", "A and B", "A, B and C".
and_list <- function(x) {
  if (length(x) < 2L) {
    return(paste(x, collapse = ""))
  }
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

# Eigenvalues of the information below this share of the largest mark
# directions in which the log-likelihood is flat to within the accuracy of
# the fit: the parameters moving along them are not identified. An EM fit
# stopped by `tol` leaves eigenvalues of about +-1e-7 of the largest along
# such directions (3 classes on the four role-conflict items), while the
# smallest of an identified fit like their 2-class model is near 2e-3.
weak_information_tolerance <- 1e-6

# Parameters of probabilities this close to 0 or 1 are left out of the
# identification check: the information of a log-ratio parameter shrinks
# with its probability (about n p), so a probability of 1e-7 looks
# unidentified while it is only nearly on the boundary.
near_boundary_tolerance <- 1e-5

# Warns when the information at the estimates has (nearly) zero or negative
# eigenvalues, leaving out the parameters on or near the boundary, whose
# infinite values make the information vanish without any flaw of the
# model. Returns whether it warned.
check_information <- function(information, fit) {
  table <- parameter_table(fit, near_boundary_tolerance)
  keep <- !table$boundary
  if (!any(keep)) {
    return(FALSE)
  }
  e <- eigen(information[keep, keep, drop = FALSE], symmetric = TRUE)
  largest <- max(e$values)
  weak <- e$values < weak_information_tolerance * largest
  if (!any(weak)) {
    return(FALSE)
  }
  loading <- rowSums(e$vectors[, weak, drop = FALSE]^2)
  where <- parameter_kinds(table[keep, , drop = FALSE][loading > 0.01 * max(loading), ,
                                                      drop = FALSE])
  if (min(e$values) < -weak_information_tolerance * largest) {
    warn_quillon("The fit is not at a maximum of the likelihood: the information matrix has negative eigenvalues (in {where}), so the standard errors do not apply. Refit with more repetitions ({.arg nrep}) or a larger {.arg maxiter}.",
                 kind = "convergence")
  } else {
    nweak <- sum(weak)
    tolerance <- format(weak_information_tolerance)
    warn_quillon("The data do not identify all parameters: the information matrix is singular ({nweak} eigenvalue(s) below {tolerance} times the largest), so the likelihood is flat in some direction and other values of {where} fit equally well. Their estimates and standard errors mean nothing; fit fewer classes or use more items.",
                 kind = "identification")
  }
  TRUE
}
