# Items from labelled survey files (SPSS, Stata and SAS files read by haven):
# numeric or character codes with value labels in the `labels` attribute and,
# for SPSS, user-defined missing values in `na_values` and `na_range`. They
# are turned into factors before anything else reads them, so the labels
# become the answer labels of the fit and the user-defined missing values
# become missing answers. haven itself is not needed: only the attributes
# are read.

# `answers`, a list of item vectors, with every labelled item made a factor
# and the others as they are.
labelled_items <- function(answers) {
  for (j in seq_along(answers)) {
    if (is_labelled(answers[[j]])) {
      answers[[j]] <- labelled_factor(answers[[j]])
    }
  }
  answers
}

is_labelled <- function(x) {
  inherits(x, c("haven_labelled", "labelled"))
}

# A labelled vector as a factor: one level per distinct observed code, in
# the order of the codes (the order the questionnaire gives them), named by
# its value label, or by the code itself where it has none. Codes declared
# missing become NA. Labels that are not unique get their code appended, so
# that two codes are never merged into one answer.
labelled_factor <- function(x) {
  labels <- attr(x, "labels", exact = TRUE)
  values <- unclass(x)
  attributes(values) <- NULL
  values[labelled_missing(x, values)] <- NA
  if (is.null(labels) || length(labels) == 0L) {
    return(values)
  }
  codes <- sort(unique(values[!is.na(values)]))
  names <- names(labels)[match(codes, unname(labels))]
  names[is.na(names)] <- as.character(codes[is.na(names)])
  clash <- names %in% names[duplicated(names)]
  names[clash] <- sprintf("%s (%s)", names[clash], format(codes[clash]))
  factor(match(values, codes), levels = seq_along(codes), labels = names)
}

# Which values are user-defined missing values: listed in `na_values` or
# within `na_range` (both ends included).
labelled_missing <- function(x, values) {
  missing <- rep(FALSE, length(values))
  na_values <- attr(x, "na_values", exact = TRUE)
  if (length(na_values) > 0L) {
    missing <- missing | values %in% na_values
  }
  na_range <- attr(x, "na_range", exact = TRUE)
  if (length(na_range) == 2L && is.numeric(values)) {
    missing <- missing | (!is.na(values) & values >= na_range[1L] &
                            values <= na_range[2L])
  }
  missing
}
