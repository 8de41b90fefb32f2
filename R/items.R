# Label mapping between the user's answers and the outcome codes 1..m that
# the fitters read. The fit keeps the labels of every item, so tables,
# predictions and simulations speak the user's own words.

# The observed answers of one item in their natural order: factor levels as
# the factor orders them (unused ones dropped), FALSE before TRUE, numbers
# and strings sorted.
item_levels <- function(x, name) {
  # Written to make no copy of x, which may hold a million answers.
  if (is.factor(x)) {
    return(levels(x)[tabulate(x, nlevels(x)) > 0L])
  }
  if (is.logical(x)) {
    return(c("FALSE", "TRUE")[c(any(!x, na.rm = TRUE), any(x, na.rm = TRUE))])
  }
  if (is.integer(x)) {
    return(as.character(integer_values(x)))
  }
  if (is.numeric(x)) {
    whole <- x[!is.na(x)]
    if (any(is.infinite(whole))) {
      count <- sum(is.infinite(whole))
      abort_input("item {.arg {name}} holds infinite values ({count}); an answer is a whole-number code, or NA for none.")
    }
    if (any(whole != round(whole))) {
      abort_input("item {.arg {name}} holds numbers that are not whole; code answers as whole numbers, factors, characters or logicals.")
    }
    # Beyond 2^53 neighbouring whole numbers are no longer all doubles, so
    # different codes may already have become one number.
    huge <- abs(whole) > 2^53
    if (any(huge)) {
      example <- format(whole[huge][1L], digits = 17)
      abort_input("item {.arg {name}} holds codes beyond 2^53 in magnitude (e.g. {example}), where different whole numbers cannot be told apart; code its answers as characters or a factor.")
    }
    return(number_labels(sort(unique(whole))))
  }
  if (is.character(x)) {
    return(sort(unique(x[!is.na(x)])))
  }
  kind <- class(x)[1L]
  abort_input("item {.arg {name}} must be a factor, character, logical or whole-number vector, not a {kind}.")
}

# Outcome codes of `x` under `levels`: NA stays NA (a missing answer).
item_codes <- function(x, levels) {
  match(if (is.double(x)) number_labels(x) else as.character(x), levels)
}

# Labels of numbers: whole numbers up to 2^53 written out in full, so that
# different codes never share a label (as.character() keeps 15 significant
# digits: 1e15 + 1 and 1e15 + 2 would both be "1e+15"); -0 is 0.
number_labels <- function(x) {
  labels <- as.character(x)
  whole <- !is.na(x) & is.finite(x) & x == round(x) & abs(x) <= 2^53
  labels[whole] <- formatC(x[whole] + 0, format = "f", digits = 0)
  labels
}

# The labels of every item's outcomes; an item needs two of them.
answer_levels <- function(answers) {
  levels <- Map(item_levels, answers, names(answers))
  single <- lengths(levels) < 2L
  if (any(single)) {
    j <- which(single)[1L]
    seen <- if (length(levels[[j]]) == 0L) "no answer at all"
            else sprintf("the single answer \"%s\"", levels[[j]])
    item <- names(answers)[j]
    abort_data("item {.arg {item}} has {seen}; every item needs at least two different observed answers.")
  }
  levels
}

# item_codes(x, levels) for the levels that item_levels() found in x, without
# turning every answer into a string: factors by their level numbers,
# logicals and numbers by their values.
fitted_codes <- function(x, levels) {
  if (is.factor(x)) {
    return(match(as.integer(x), match(levels, levels(x))))
  }
  if (is.logical(x)) {
    return(match(x, as.logical(levels)))
  }
  if (is.integer(x)) {
    values <- integer_values(x)
    # Codes that are 1..m already are their own codes.
    if (identical(values, seq_along(values))) {
      return(x)
    }
    return(match(x, values))
  }
  if (is.numeric(x)) {
    return(match(x, sort(unique(x[!is.na(x)]))))
  }
  item_codes(x, levels)
}

# How the native coder of compact_responses() turns the answers `x` into
# the codes fitted_codes() gives them: list(table, offset). For integer
# answers (factor level numbers, logicals, integers) the code of the answer
# v is table[v - offset + 1], NA for none; for numbers `table` holds the
# sorted answers, whose positions are the codes. NULL for answers left to
# fitted_codes(): strings, and integers over a range wider than 2^20.
code_table <- function(x, levels) {
  if (is.factor(x)) {
    return(list(table = match(seq_len(nlevels(x)), match(levels, levels(x))),
                offset = 1L))
  }
  if (is.logical(x)) {
    return(list(table = match(c(FALSE, TRUE), as.logical(levels)),
                offset = 0L))
  }
  if (is.integer(x)) {
    # The labels of integer answers are their values, in order.
    values <- as.integer(levels)
    low <- values[1L]
    high <- values[length(values)]
    if (anyNA(values) || as.double(high) - low >= 2^20) {
      return(NULL)
    }
    return(list(table = match(low:high, values), offset = low))
  }
  if (is.numeric(x) && is.double(x)) {
    # Whole numbers up to 2^53, written out in full: read back exactly.
    values <- as.double(levels)
    if (anyNA(values) || is.unsorted(values, strictly = TRUE)) {
      return(NULL)
    }
    return(list(table = values, offset = 0L))
  }
  NULL
}

# The sorted distinct values of an integer vector, NA left out: counted by
# tabulate() when they are positive (no copy of x), else by unique().
integer_values <- function(x) {
  low <- suppressWarnings(min(x, na.rm = TRUE))
  if (!is.finite(low)) {
    return(integer(0))
  }
  high <- max(x, na.rm = TRUE)
  if (low >= 1L && high <= 1e6) {
    return(which(tabulate(x, high) > 0L))
  }
  values <- unique(x)
  sort(values[!is.na(values)])
}

# Blank answers, "" or only white space (read.csv() leaves an empty text
# cell as ""), are no answer: they become NA, and a message says how many of
# each item's. Character items and factor levels are checked; a factor keeps
# its levels (item_levels() drops the blank one, now unused). A factor's NA
# level, as addNA() makes, is no answer either: it is dropped from the
# levels, its answers become NA, and a message of its own says so.
blank_as_missing <- function(answers) {
  blanks <- integer(length(answers))
  na_level <- integer(length(answers))
  for (j in seq_along(answers)) {
    x <- answers[[j]]
    if (is.factor(x)) {
      # The levels are looked at first: the answers' codes (a copy of a
      # million of them) are read only when a level is NA or blank.
      level_na <- which(is.na(levels(x)))
      if (length(level_na) > 0L) {
        na_level[j] <- sum(as.integer(x) %in% level_na)
        x <- drop_na_level(x, level_na)
      }
      blank <- which(is_blank(levels(x)))
      if (length(blank) > 0L) {
        hit <- as.integer(x) %in% blank
        blanks[j] <- sum(hit)
        x[hit] <- NA
      }
    } else if (is.character(x)) {
      # The distinct values first: a million answers hold few of them.
      values <- unique(x)
      blank <- values[!is.na(values) & is_blank(values)]
      if (length(blank) > 0L) {
        hit <- x %in% blank
        blanks[j] <- sum(hit)
        x[hit] <- NA
      }
    }
    if (blanks[j] > 0L || na_level[j] > 0L) {
      answers[[j]] <- x
    }
  }
  items <- names(answers)
  if (any(blanks > 0L)) {
    total <- sum(blanks)
    where <- counts_by_item(blanks, items)
    inform_quillon("Treated {total} blank answer(s) (empty or white space only) as missing: {where}.",
                   kind = "blank_answers")
  }
  if (any(na_level > 0L)) {
    total <- sum(na_level)
    where <- counts_by_item(na_level, items)
    inform_quillon("Treated {total} answer(s) of the factor level NA (as {.fn addNA} makes it) as missing: {where}. Give the level a name if it is a real answer.",
                   kind = "blank_answers")
  }
  answers
}

# "2 in item `A`, 1 in item `C`" for the items with a count above 0.
counts_by_item <- function(counts, items) {
  hit <- which(counts > 0L)
  paste(sprintf("%d in item `%s`", counts[hit], items[hit]), collapse = ", ")
}

# The factor `x` without its NA level(s) `level_na` (positions among its
# levels): their answers become NA. Assigning NA to such a factor would
# select the NA level again, so the codes are renumbered instead.
drop_na_level <- function(x, level_na) {
  kept <- seq_along(levels(x))[-level_na]
  codes <- match(as.integer(x), kept)
  attributes(codes) <- attributes(x)
  attr(codes, "levels") <- levels(x)[kept]
  codes
}

is_blank <- function(x) grepl("^[[:space:]]*$", x)

# Codes of new answers under the levels a fit learnt; a blank answer is
# missing, as in the fit; an answer the fit never saw is an error naming the
# item, since the model has no probability for it.
encode_new_items <- function(newdata, levels, arg = "newdata") {
  lacking <- setdiff(names(levels), names(newdata))
  if (length(lacking) > 0L) {
    lacking <- paste0("`", lacking, "`", collapse = ", ")
    abort_input("{.arg {arg}} lacks the item(s) {lacking} that the model was fitted to.")
  }
  if (nrow(newdata) == 0L) {
    return(matrix(integer(0), 0L, length(levels),
                  dimnames = list(NULL, names(levels))))
  }
  answers <- blank_as_missing(labelled_items(as.list(newdata)[names(levels)]))
  codes <- vapply(names(levels), function(item) {
    x <- answers[[item]]
    code <- item_codes(x, levels[[item]])
    unseen <- unique(as.character(x)[is.na(code) & !is.na(x)])
    if (length(unseen) > 0L) {
      unseen <- paste0("\"", unseen, "\"", collapse = ", ")
      known <- paste0("\"", levels[[item]], "\"", collapse = ", ")
      abort_input("{.arg {arg}} has the answer(s) {unseen} in item {.arg {item}} that the fit never saw; the fit knows {known}.")
    }
    code
  }, integer(nrow(newdata)))
  matrix(codes, nrow = nrow(newdata), dimnames = list(NULL, names(levels)))
}

# Answers back from codes, as factors with the fit's labels.
decode_items <- function(codes, levels) {
  answers <- lapply(names(levels), function(item) {
    factor(levels[[item]][codes[, item]], levels = levels[[item]])
  })
  names(answers) <- names(levels)
  as.data.frame(answers, optional = TRUE)
}
