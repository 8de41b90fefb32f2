# Methods of multiple-group fits: printing, summaries, tidy tables and
# predictions by group; under full invariance the methods of lca() serve,
# with the shares by group added, and what needs one set of answer
# probabilities refuses a fit without invariance.

#' @rdname lca_group
#' @export
print.lca_group <- function(x, digits = 3, ...) {
  ngroup <- length(x$groups)
  what <- if (x$invariance == "full") {
    "full invariance (answer probabilities equal across groups)"
  } else {
    "no invariance (every parameter by group)"
  }
  cat(sprintf("Multiple-group model by `%s` (%d groups), %s\n", x$group,
              ngroup, what))
  if (x$invariance == "full") {
    NextMethod()
  } else {
    print_none(x, digits)
  }
  cat("\nClass shares by group:\n")
  print(round(x$group_share, digits))
  invisible(x)
}

# The body of print() for a fit without invariance: the statistics of all
# groups together, then each group's answer probabilities.
print_none <- function(x, digits) {
  print_fit_header(x, length(x$design$items), digits)
  if (!x$converged) {
    cat("The fit of some group did not converge within `maxiter` iterations.\n")
  }
  cat("\nAnswer probabilities by group and class:\n")
  for (item in x$design$items) {
    cat("\n", item, ":\n", sep = "")
    p <- do.call(rbind, lapply(x$groups, function(g) {
      m <- x$group_probs[[g]][[item]]
      rownames(m) <- paste0(g, ": ", rownames(m))
      m
    }))
    p[] <- formatC(p, digits = digits, format = "f")
    print(p, quote = FALSE, right = TRUE)
  }
}

#' @rdname lca_group
#' @export
summary.lca_group <- function(object, ...) {
  groups <- if (object$invariance == "none") {
    lapply(object$group_fits, function(fit) if (!is.null(fit)) summary.lca(fit))
  }
  summary <- if (object$invariance == "full") summary.lca(object) else {
    list(call = object$call, nclass = object$nclass,
         statistics = fit_statistics(object))
  }
  summary$group <- object$group
  summary$invariance <- object$invariance
  summary$group_share <- object$group_share
  summary$group_share_se <- group_share_se(object)
  summary$group_nobs <- object$group_nobs
  summary$groups <- groups
  class(summary) <- c("summary.lca_group", "summary.lca")
  summary
}

#' @rdname lca_group
#' @export
print.summary.lca_group <- function(x, digits = 3, ...) {
  cat(sprintf("Multiple-group model by `%s`, %s invariance\n\n", x$group,
              if (x$invariance == "none") "no" else "full"))
  if (x$invariance == "full") {
    NextMethod()
  } else {
    if (!is.null(x$call)) {
      cat("Call: ", deparse1(x$call), "\n", sep = "")
    }
    for (g in names(x$groups)) {
      cat("\n== Group ", g, " ==\n", sep = "")
      if (is.null(x$groups[[g]])) {
        cat("One person: nothing is identified in this group.\n")
      } else {
        print(x$groups[[g]], digits = digits)
      }
    }
    s <- x$statistics
    cat(sprintf("\nAll groups: log-likelihood %s on %d parameters, %s observations\n",
                format(s[["loglik"]], digits = digits + 4), s[["npar"]],
                format(s[["nobs"]])))
    cat(sprintf("AIC: %s  BIC: %s\n", format(s[["AIC"]], digits = digits + 4),
                format(s[["BIC"]], digits = digits + 4)))
  }
  cat("\nClass shares by group (standard errors):\n")
  shares <- x$group_share
  shares[] <- if (is.null(x$group_share_se)) {
    formatC(x$group_share, digits = digits, format = "f")
  } else {
    sprintf("%s (%s)", formatC(x$group_share, digits = digits, format = "f"),
            formatC(x$group_share_se, digits = digits, format = "f"))
  }
  print(cbind(shares, n = format(x$group_nobs)), quote = FALSE, right = TRUE)
  invisible(x)
}

# Standard errors of the shares by group, a row per group, or NULL when the
# fit has none: under full invariance by the delta method, without
# invariance each group's own.
group_share_se <- function(fit) {
  if (fit$invariance == "full") {
    return(fit$se$group_share)
  }
  errors <- lapply(fit$group_fits, function(group) {
    if (is.null(group$se)) rep(NA_real_, fit$nclass) else group$se$share
  })
  if (all(is.na(unlist(errors)))) {
    return(NULL)
  }
  errors <- do.call(rbind, errors)
  dimnames(errors) <- dimnames(fit$group_share)
  errors
}

#' @rdname lca_group
#' @export
tidy.lca_group <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  if (x$invariance == "full") {
    table <- tidy.lca(x, conf.int = conf.int, conf.level = conf.level)
    table <- cbind(group = NA_character_, table, stringsAsFactors = FALSE)
    classes <- seq_len(x$nclass)
    shares <- data.frame(
      group = rep(x$groups, each = x$nclass), type = "share",
      term = "group share", class = rep(classes, length(x$groups)),
      item = NA_character_, answer = NA_character_,
      estimate = as.vector(t(x$group_share)),
      std.error = if (is.null(x$se$group_share)) NA_real_
                  else as.vector(t(x$se$group_share)),
      stringsAsFactors = FALSE)
    shares <- test_columns(shares, rep(FALSE, nrow(shares)), conf.int,
                           conf.level)
    table <- rbind(table, shares)
  } else {
    table <- do.call(rbind, lapply(x$groups, function(g) {
      group_table(x$group_fits[[g]], x$group_probs[[g]], x$group_share[g, ],
                  g, conf.int, conf.level)
    }))
  }
  rownames(table) <- NULL
  table
}

# tidy() of one group's fit under no invariance, its probabilities over
# every answer of any group: those the group never gave (0) or an item it
# answered alike (1) have no standard error.
group_table <- function(fit, probs, share, g, conf.int, conf.level) {
  classes <- seq_along(share)
  rows <- lapply(names(probs), function(item) {
    p <- probs[[item]]
    parameter_rows("probability", "probability",
                   rep(classes, each = ncol(p)), item,
                   rep(colnames(p), nrow(p)), as.vector(t(p)), NA_real_)
  })
  table <- rbind(parameter_rows("share", "share", classes, NA_character_,
                                NA_character_, unname(share), NA_real_),
                 do.call(rbind, rows))
  if (!is.null(fit)) {
    own <- tidy.lca(fit)
    key <- function(t) paste(t$type, t$term, t$class, t$item, t$answer)
    at <- match(key(table), key(own))
    table$std.error <- own$std.error[at]
    table <- rbind(table, own[own$type == "coefficient", names(table)])
  }
  table <- test_columns(table, table$type == "coefficient", conf.int,
                        conf.level)
  cbind(group = g, table, stringsAsFactors = FALSE)
}

#' @rdname lca_group
#' @export
predict.lca_group <- function(object, newdata = NULL,
                              type = c("posterior", "class"), ...) {
  type <- match.arg(type)
  if (is.null(newdata)) {
    return(predict.lca(object, type = type))
  }
  check_data_frame(newdata, "newdata")
  name <- object$group
  if (!name %in% names(newdata)) {
    abort_input("{.arg newdata} lacks the group column {.field {name}} of the model.")
  }
  labels <- as.character(newdata[[name]])
  unknown <- setdiff(labels[!is.na(labels)], object$groups)
  if (length(unknown) > 0L) {
    abort_input("{.arg newdata} has groups the model was not fitted to: {.val {unknown}}.")
  }
  if (object$invariance == "full") {
    newdata[[name]] <- factor(labels, levels = object$groups)
    return(predict.lca(object, newdata, type = type))
  }
  posterior <- matrix(NA_real_, nrow(newdata), object$nclass,
                      dimnames = list(rownames(newdata),
                                      class_labels(object$nclass)))
  for (g in intersect(object$groups, labels)) {
    rows <- which(labels == g)
    fit <- object$group_fits[[g]]
    posterior[rows, ] <- if (is.null(fit)) {
      probs_posterior(object$group_probs[[g]], object$group_share[g, ],
                      newdata[rows, , drop = FALSE])
    } else {
      predict.lca(fit, newdata[rows, , drop = FALSE])
    }
  }
  if (type == "class") {
    return(most_probable(posterior))
  }
  posterior
}

# Posterior class probabilities of the rows of `newdata` from answer
# probabilities and shares alone (a group of one person has no fit).
probs_posterior <- function(probs, share, newdata) {
  codes <- encode_new_items(newdata, lapply(probs, colnames))
  native_posterior(observation_major(codes), probs_vector(probs),
                   vapply(probs, ncol, 1L),
                   matrix(share, nrow(codes), length(share), byrow = TRUE))
}

# A fit without invariance has no single set of answer probabilities,
# coefficients or standard errors: what needs them is sent to the groups'
# own fits. Full invariance is a regression fit, and the methods of lca()
# serve it.
refuse_no_invariance <- function(x, what) {
  if (identical(x$invariance, "none")) {
    abort_input(c(paste(what, "a multiple-group fit without invariance: it has no single set of answer probabilities."),
                  i = "Use a group's own fit ({.code fit$group_fits[[\"group\"]]}) or a fit with {.code invariance = \"full\"}."))
  }
}

#' @rdname lca_group
#' @export
coef.lca_group <- function(object, ...) {
  refuse_no_invariance(object, "{.fn coef} does not take")
  NextMethod()
}

#' @rdname lca_group
#' @export
vcov.lca_group <- function(object, ...) {
  refuse_no_invariance(object, "{.fn vcov} does not take")
  NextMethod()
}

#' @rdname lca_group
#' @export
simulate.lca_group <- function(object, nsim = 1, seed = NULL, ...) {
  refuse_no_invariance(object, "{.fn simulate} does not take")
  NextMethod()
}

#' @rdname lca_group
#' @export
plot.lca_group <- function(x, ...) {
  refuse_no_invariance(x, "{.fn plot} does not take")
  NextMethod()
}

# Under full invariance the shares by group follow the classes.
#' @rdname lca_group
#' @export
reorder.lca_group <- function(x, order, ...) {
  refuse_no_invariance(x, "{.fn reorder} does not take")
  fit <- reorder.lca(x, order)
  fit$group_share <- fit$group_share[, order, drop = FALSE]
  colnames(fit$group_share) <- names(fit$share)
  if (!is.null(fit$se$group_share)) {
    fit$se$group_share <- fit$se$group_share[, order, drop = FALSE]
    colnames(fit$se$group_share) <- names(fit$share)
  }
  fit
}

#' @rdname lca_group
#' @export
relevel.lca_group <- function(x, ref, ...) {
  refuse_no_invariance(x, "{.fn relevel} does not take")
  reorder.lca_group(x, c(ref, setdiff(seq_len(x$nclass), ref)))
}
