# A small two-class model over two categories with 2 and 3 outcomes, in the
# fitters' layouts: probs is one column per class, categories in order.
small_model <- function() {
  list(
    n_outcomes = c(2L, 3L),
    probs = c(0.3, 0.7, 0.2, 0.5, 0.3,
              0.6, 0.4, 0.1, 0.1, 0.8),
    # Observations in rows, categories in columns.
    responses = rbind(c(1L, 1L), c(2L, 3L), c(2L, 2L))
  )
}

# P(responses of row i | class k), computed directly from the formula.
direct_likelihood <- function(model, responses = model$responses) {
  offsets <- c(0L, cumsum(model$n_outcomes))[seq_along(model$n_outcomes)]
  sum_outcomes <- sum(model$n_outcomes)
  n_cluster <- length(model$probs) / sum_outcomes
  out <- matrix(1, nrow(responses), n_cluster)
  for (i in seq_len(nrow(responses))) {
    for (k in seq_len(n_cluster)) {
      for (j in seq_along(model$n_outcomes)) {
        y <- responses[i, j]
        if (y >= 1) {
          out[i, k] <- out[i, k] *
            model$probs[(k - 1) * sum_outcomes + offsets[j] + y]
        }
      }
    }
  }
  out
}
