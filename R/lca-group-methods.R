# Methods of multiple-group fits: printing, summaries, tidy tables and
# predictions by group; under full invariance the methods of lca() serve,
# with the shares by group added, and what needs one set of answer
# probabilities refuses a fit without invariance.

#' @rdname lca_group
#' @export
print.lca_group <- function(x, digits = 3, ...) {
  ngroup <- length(x$groups)
  cat(sprintf("Multiple-group model by `%s` (%d groups), %s\n", x$group,
              ngroup, invariance_words(x)))
  if (x$invariance == "full") {
    NextMethod()
  } else {
    print_none(x, digits)
  }
  cat("\nClass shares by group:\n")
  print(round(x$group_share, digits))
  invisible(x)
}

# The level of invariance of a fit, in words.
invariance_words <- function(x) {
  switch(x$invariance,
         full = "full invariance (answer probabilities equal across groups)",
         none = "no invariance (every parameter by group)",
         partial = sprintf("partial invariance (%s of %s free by group)",
                           if (is.null(x$group_means) && is.null(x$group_rates))
                             "answer probabilities" else "the parameters",
                           paste(x$free, collapse = ", ")))
}

# The items of a multiple-group fit as the formula names them (a partial
# fit is fitted to copies of its free items).
group_items <- function(x) {
  if (is.null(x$item_design)) x$design$items else x$item_design$items
}

# The body of print() for a fit without invariance or with partial
# invariance: the statistics of all groups together, then the answer
# probabilities, by group where they are free.
print_none <- function(x, digits) {
  n_other <- sum(vapply(list(x$group_means, x$group_rates), function(part) {
    if (is.null(part)) 0L else ncol(part[[1L]])
  }, 0L))
  print_fit_header(x, length(group_items(x)) + n_other, digits)
  if (!x$converged) {
    cat(if (x$invariance == "none") {
      "The fit of some group did not converge within `maxiter` iterations.\n"
    } else {
      "The fit did not converge within `maxiter` iterations.\n"
    })
  }
  print_group_estimates(x, "group_means", "Means", digits)
  print_group_estimates(x, "group_variances", "Variances", digits)
  print_group_continuous_covariances(x, digits)
  print_group_estimates(x, "group_rates", "Rates", digits)
  if (length(group_items(x)) == 0L) {
    return(invisible())
  }
  cat("\nAnswer probabilities by group and class:\n")
  for (item in group_items(x)) {
    shared <- x$invariance == "partial" && !item %in% x$free
    cat("\n", item, if (shared) " (all groups)", ":\n", sep = "")
    groups <- if (shared) x$groups[1L] else x$groups
    p <- do.call(rbind, lapply(groups, function(g) {
      if (shared) {
        return(x$group_probs[[g]][[item]])
      }
      m <- x$group_probs[[g]][[item]]
      rownames(m) <- paste0(g, ": ", rownames(m))
      m
    }))
    p[] <- formatC(p, digits = digits, format = "f")
    print(p, quote = FALSE, right = TRUE)
  }
}

# The means, variances or rates (`part`, a list by group) of a fit's
# continuous or count items by group and class, in a column per item: a
# row per group and class, or a row per class for an item shared by all
# groups under partial invariance.
print_group_estimates <- function(x, part, title, digits) {
  estimates <- x[[part]]
  if (is.null(estimates)) {
    return(invisible())
  }
  items <- colnames(estimates[[1L]])
  shared <- if (x$invariance == "partial") setdiff(items, x$free)
            else character()
  free <- setdiff(items, shared)
  if (length(free) > 0L) {
    cat("\n", title, " by group and class:\n", sep = "")
    m <- do.call(rbind, lapply(x$groups, function(g) {
      m <- estimates[[g]][, free, drop = FALSE]
      rownames(m) <- paste0(g, ": ", rownames(m))
      m
    }))
    names(dimnames(m)) <- NULL
    print(signif(m, digits + 2L))
  }
  if (length(shared) > 0L) {
    cat("\n", title, " by class (all groups):\n", sep = "")
    print(signif(estimates[[1L]][, shared, drop = FALSE], digits + 2L))
  }
  invisible()
}

# The covariance matrices of the continuous items of every group's fit
# under no invariance.
print_group_continuous_covariances <- function(x, digits) {
  if (x$invariance != "none" || is.null(x$group_means)) {
    return(invisible())
  }
  for (g in x$groups) {
    fit <- x$group_fits[[g]]
    if (has_covariances(fit)) {
      cat("\nGroup ", g, ":", sep = "")
      print_covariances(fit, digits)
    }
  }
  invisible()
}

#' @rdname lca_group
#' @export
summary.lca_group <- function(object, ...) {
  groups <- if (object$invariance == "none") {
    lapply(object$group_fits, function(fit) if (!is.null(fit)) summary.lca(fit))
  }
  summary <- if (object$invariance != "none") summary.lca(object) else {
    list(call = object$call, nclass = object$nclass,
         statistics = fit_statistics(object))
  }
  summary$group <- object$group
  summary$invariance <- object$invariance
  summary$free <- object$free
  summary$group_means <- object$group_means
  summary$group_rates <- object$group_rates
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
  cat(sprintf("Multiple-group model by `%s`, %s\n", x$group,
              invariance_words(x)))
  if (x$invariance == "partial") {
    cat("The items free by group are fitted as one copy per group, named item_group below.\n")
  }
  cat("\n")
  if (x$invariance != "none") {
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
  if (fit$invariance != "none") {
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
  if (x$invariance != "none") {
    table <- tidy.lca(x, conf.int = conf.int, conf.level = conf.level)
    table <- cbind(group = NA_character_, table, stringsAsFactors = FALSE)
    if (x$invariance == "partial") {
      table <- copy_rows(x, table)
      if (any(copy_kind(x$copies) == "categorical")) {
        table <- free_rows(x, table, conf.int, conf.level)
      }
    }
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

# The rows of a partial fit's table with the probabilities of its free
# items by group: the rows of each copy become those of its item in its
# group, and the answers a group never gave (probability 0) or an item it
# answered alike (1) come in without standard error.
free_rows <- function(x, table, conf.int, conf.level) {
  copies <- x$copies[copy_kind(x$copies) == "categorical", , drop = FALSE]
  copy_rows <- table$type == "probability" & table$item %in% copies$copy
  own <- table[copy_rows, , drop = FALSE]
  own_key <- paste(own$item, own$class, own$answer)
  classes <- seq_len(x$nclass)
  free <- do.call(rbind, lapply(seq_len(nrow(copies)), function(j) {
    p <- x$group_probs[[copies$group[j]]][[copies$item[j]]]
    rows <- parameter_rows("probability", "probability",
                           rep(classes, each = ncol(p)), copies$item[j],
                           rep(colnames(p), nrow(p)), as.vector(t(p)),
                           NA_real_)
    at <- match(paste(copies$copy[j], rows$class, rows$answer), own_key)
    rows$std.error <- own$std.error[at]
    rows <- test_columns(rows, rep(FALSE, nrow(rows)), conf.int, conf.level)
    cbind(group = copies$group[j], rows, stringsAsFactors = FALSE)
  }))
  # In the order of the items, each free item's groups where it stood.
  table <- table[!copy_rows, , drop = FALSE]
  first_probability <- which(table$type == "probability")[1L]
  items <- vapply(seq_len(nrow(table)), function(i) {
    if (is.na(table$item[i])) "" else table$item[i]
  }, "")
  out <- list(table[seq_len(first_probability - 1L), , drop = FALSE])
  for (item in group_items(x)) {
    out <- c(out, list(if (item %in% x$free) {
      free[free$item == item, , drop = FALSE]
    } else {
      table[table$type == "probability" & items == item, , drop = FALSE]
    }))
  }
  rest <- seq_len(nrow(table)) >= first_probability &
    table$type != "probability"
  out <- c(out, list(table[rest, , drop = FALSE]))
  do.call(rbind, out)
}

# The kind of each copy of a partial fit ("categorical", "continuous" or
# "count").
copy_kind <- function(copies) {
  if (is.null(copies$kind)) rep("categorical", nrow(copies)) else copies$kind
}

# The rows of a partial fit's table for the copies of its free continuous
# and count items (means, variances, rates) under the item's own name with
# the copy's group.
copy_rows <- function(x, table) {
  copies <- x$copies[copy_kind(x$copies) != "categorical", , drop = FALSE]
  at <- match(table$item, copies$copy)
  own <- !is.na(at) & table$type != "probability"
  table$group[own] <- copies$group[at[own]]
  table$item[own] <- copies$item[at[own]]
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
    # Means, variances, covariances and rates of continuous and count
    # items come as the group's own fit gives them.
    continuous <- own$type %in% c("mean", "variance", "covariance", "rate")
    table <- rbind(table, own[continuous, names(table)],
                   own[own$type == "coefficient", names(table)])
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
  if (object$invariance != "none") {
    newdata[[name]] <- factor(labels, levels = object$groups)
    if (object$invariance == "partial") {
      newdata <- add_copies(object, newdata, labels)
    }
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

#' @rdname lca_group
#' @param data with `augment()`: the data frame the model was fitted to.
#' @export
augment.lca_group <- function(x, data = NULL, newdata = NULL, ...) {
  if (!identical(x$invariance, "partial")) {
    return(NextMethod())
  }
  # The copies of the free items, made as for the fit, and gone again from
  # the result.
  given <- if (!is.null(newdata)) newdata else data
  if (!is.data.frame(given) || !x$group %in% names(given)) {
    return(NextMethod())
  }
  if (!is.null(newdata)) {
    return(add_posterior(newdata, predict.lca_group(x, newdata)))
  }
  copied <- add_copies(x, data, as.character(data[[x$group]]))
  used <- fitted_rows(x, copied)
  posterior <- matrix(NA_real_, nrow(data), x$nclass)
  posterior[used, ] <- x$posterior
  add_posterior(data, posterior)
}

# `newdata` with the copies of a partial fit's free items: copy g holds
# the answers of the rows of group g, missing elsewhere.
add_copies <- function(object, newdata, labels) {
  env <- environment(object$design$terms)
  copies <- object$copies[object$copies$fitted, , drop = FALSE]
  for (j in seq_len(nrow(copies))) {
    item <- copies$item[j]
    answer <- tryCatch(eval(str2lang(item), newdata, env),
                       error = function(e) {
      abort_input("{.arg newdata} lacks the item {.field {item}} of the model.")
    })
    answer[is.na(labels) | labels != copies$group[j]] <- NA
    newdata[[copies$copy[j]]] <- answer
  }
  newdata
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

# A partial fit is fitted to copies of its free items, missing by design
# outside their group: what reads the answer patterns or simulates answers
# from one set of probabilities would take the copies for items and the
# design's gaps for missing answers, and is refused with the reason.
refuse_partial <- function(x, what) {
  if (identical(x$invariance, "partial")) {
    abort_input(c(paste(what, "a multiple-group fit with partial invariance: its items free by group are fitted as one copy per group, each missing by design outside its group, and the answer patterns of the copies are not those of the data."),
                  i = "Use a fit with {.code invariance = \"full\"}, or a group's own data."))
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
  refuse_partial(object, "{.fn simulate} does not take")
  NextMethod()
}

# What a picture of a multiple-group fit draws, checked: the answer
# probabilities of `items` (by default a partial fit's free items, or every
# item) or the class shares by group.
group_picture <- function(x, what, items) {
  choices <- c("probabilities", "shares")
  what <- tryCatch(match.arg(what, choices), error = function(e) {
    refuse("what", "\"probabilities\" or \"shares\"", what)
  })
  if (x$invariance == "full" && is_continuous_fit(x)) {
    # One fit for every group: lca()'s own pictures, the profile of the
    # continuous items by default.
    return(list(what = what, items = items))
  }
  all_items <- group_items(x)
  others <- c(colnames(x$group_means[[1L]]), colnames(x$group_rates[[1L]]))
  if (is.null(items)) {
    items <- if (x$invariance == "partial") intersect(x$free, all_items)
             else all_items
  }
  if (what == "probabilities" && length(others) > 0L &&
      (length(items) == 0L || any(items %in% others))) {
    abort_quillon(c("A picture by group of continuous or count items is not available yet: {.fn autoplot} and {.fn plot} of a multiple-group fit draw the answer probabilities of categorical items.",
                    i = "Name categorical items in {.arg items}, use {.code what = \"shares\"}, or draw a group's own fit ({.code fit$group_fits[[\"group\"]]} under {.code invariance = \"none\"})."),
                  kind = "unsupported", call = parent.frame())
  }
  if (what == "shares" && length(items) == 0L) {
    return(list(what = what, items = items))
  }
  if (!is.character(items) || length(items) == 0L ||
      !all(items %in% all_items)) {
    abort_input("{.arg items} must be names of items of the model: {.val {all_items}}.",
                call = parent.frame())
  }
  list(what = what, items = items)
}

# The answer probabilities of `items` by group, class and answer as a long
# table; under full invariance every group's are the fit's own.
group_profile <- function(x, items) {
  rows <- lapply(x$groups, function(g) {
    probs <- if (is.null(x$group_probs)) x$probs else x$group_probs[[g]]
    do.call(rbind, lapply(items, function(item) {
      p <- probs[[item]]
      data.frame(group = g, item = item,
                 key = rep(paste0(item, "\037", colnames(p)),
                           each = nrow(p)),
                 class = rep(rownames(p), ncol(p)),
                 probability = as.vector(p), stringsAsFactors = FALSE)
    }))
  })
  profile <- do.call(rbind, rows)
  shared <- x$invariance == "full" |
    (x$invariance == "partial" & !profile$item %in% x$free)
  profile$item <- ifelse(shared, paste(profile$item, "(all groups)"),
                         profile$item)
  profile$item <- factor(profile$item, levels = unique(profile$item))
  profile$group <- factor(profile$group, levels = x$groups)
  profile$answer <- factor(profile$key, levels = rev(unique(profile$key)))
  profile$class <- factor(profile$class, levels = names(x$share))
  profile
}

#' @rdname lca_group
#' @param what with `autoplot()` and `plot()`: `"probabilities"`, the
#'   answer probabilities by class in a column of panels per group, or
#'   `"shares"`, the class shares of every group.
#' @param items with `what = "probabilities"`: the items to draw, by name;
#'   by default the items free by group of a partial fit, every item
#'   otherwise (categorical items only: with continuous or count items see
#'   the section Continuous and count items).
#' @param wrap the width, in characters, at which item and answer labels
#'   are wrapped.
#' @exportS3Method ggplot2::autoplot
autoplot.lca_group <- function(object, what = c("probabilities", "shares"),
                               items = NULL, wrap = 35, ...) {
  picture <- group_picture(object, what, items)
  check_width(wrap)
  wrapped <- function(x) wrap_labels(x, wrap)
  colours <- class_colours(object$nclass)
  if (picture$what == "shares") {
    shares <- data.frame(
      group = factor(rep(object$groups, object$nclass), levels = rev(object$groups)),
      class = factor(rep(colnames(object$group_share), each = length(object$groups)),
                     levels = colnames(object$group_share)),
      share = as.vector(object$group_share))
    return(
      ggplot2::ggplot(shares, ggplot2::aes(x = .data$share, y = .data$group,
                                           fill = .data$class)) +
        ggplot2::geom_col(width = 0.7,
                          position = ggplot2::position_stack(reverse = TRUE)) +
        # Not limits: shares summing to 1 + 1e-16 would lose their last bar.
        ggplot2::coord_cartesian(xlim = c(0, 1), expand = FALSE) +
        ggplot2::scale_y_discrete(labels = wrapped) +
        ggplot2::scale_fill_manual(values = colours) +
        ggplot2::labs(x = "Share of the class in the group", y = NULL,
                      fill = "Class", title = "Class shares by group") +
        ggplot2::theme_bw())
  }
  if (object$invariance == "full") {
    # One set of answer probabilities for every group.
    if (is.null(picture$items)) {
      return(autoplot.lca(object, wrap = wrap))
    }
    return(autoplot.lca(object, items = picture$items, wrap = wrap))
  }
  profile <- group_profile(object, picture$items)
  ggplot2::ggplot(profile, ggplot2::aes(x = .data$probability,
                                        y = .data$answer,
                                        fill = .data$class)) +
    ggplot2::geom_col(width = 0.8,
                      position = ggplot2::position_dodge(width = 0.8)) +
    ggplot2::facet_grid(rows = ggplot2::vars(.data$item),
                        cols = ggplot2::vars(.data$group),
                        scales = "free_y", space = "free_y",
                        labeller = ggplot2::labeller(
                          .rows = wrapped, .cols = ggplot2::label_value)) +
    ggplot2::scale_y_discrete(labels = function(key) {
      wrapped(sub("^.*\037", "", key))
    }) +
    ggplot2::scale_x_continuous(limits = c(0, 1), expand = c(0, 0.02),
                                breaks = c(0, 0.5, 1),
                                labels = c("0", ".5", "1")) +
    ggplot2::scale_fill_manual(values = colours) +
    ggplot2::labs(x = "Probability of the answer in the class", y = NULL,
                  fill = "Class", title = "Answer probabilities by group",
                  subtitle = "Columns: groups") +
    ggplot2::theme_bw() +
    ggplot2::theme(panel.grid.major.y = ggplot2::element_blank(),
                   panel.grid.minor.x = ggplot2::element_blank(),
                   strip.text.y = ggplot2::element_text(angle = 0, hjust = 0))
}

#' @rdname lca_group
#' @param col with `plot()`: the colours of the classes.
#' @export
plot.lca_group <- function(x, what = c("probabilities", "shares"),
                           items = NULL,
                           col = grDevices::hcl.colors(x$nclass, "Dark 3"),
                           ...) {
  picture <- group_picture(x, what, items)
  if (length(col) < x$nclass) {
    refuse("col", sprintf("%d colours, one per class", x$nclass), col)
  }
  legend <- sprintf("Class %s", names(x$share))
  if (picture$what == "shares") {
    graphics::barplot(t(x$group_share), col = col, horiz = TRUE, las = 1,
                      xlim = c(0, 1), xlab = "Share of the class in the group",
                      legend.text = legend,
                      args.legend = list(x = "topright", bty = "n",
                                         inset = c(0, -0.15), horiz = TRUE,
                                         xpd = TRUE), ...)
    return(invisible(x))
  }
  items <- picture$items
  if (x$invariance == "full") {
    if (is.null(items)) {
      return(plot.lca(x, col = col, ...))
    }
    return(plot.lca(x, items = items, col = col, ...))
  }
  # A row of panels per item and a column per group; the last row holds
  # the legend.
  ngroup <- length(x$groups)
  panels <- length(items) * ngroup
  old <- graphics::par(mar = c(2.5, 4, 2, 1))
  on.exit(graphics::par(old))
  graphics::layout(rbind(matrix(seq_len(panels), ncol = ngroup, byrow = TRUE),
                         panels + 1L),
                   heights = c(rep(1, length(items)), 0.25))
  on.exit(graphics::layout(1), add = TRUE)
  for (item in items) {
    for (g in x$groups) {
      probs <- if (is.null(x$group_probs)) x$probs else x$group_probs[[g]]
      graphics::barplot(probs[[item]], beside = TRUE, col = col,
                        ylim = c(0, 1), las = 1, ylab = "Probability", ...)
      graphics::title(main = paste0(item, ", ", g), line = 0.5)
    }
  }
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  graphics::legend("center", legend = legend, fill = col, bty = "n",
                   horiz = TRUE)
  invisible(x)
}

# Under full invariance the shares by group follow the classes.
#' @rdname lca_group
#' @export
reorder.lca_group <- function(x, order, ...) {
  refuse_no_invariance(x, "{.fn reorder} does not take")
  fit <- reorder.lca(x, order)
  if (!is.null(fit$group_probs)) {
    fit$group_probs <- lapply(fit$group_probs, function(probs) {
      lapply(probs, function(p) {
        p <- p[order, , drop = FALSE]
        rownames(p) <- names(fit$share)
        p
      })
    })
  }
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
