# Fixtures of the R interface: small data sets, and fits made by hand from
# given parameters (no EM), so that methods can be checked against plain
# calculations.

# Eight people answering three items of different types, one answer missing.
mixed_answers <- function() {
  data.frame(
    colour = factor(c("red", "blue", "red", "green", "blue", "red", "green", "blue"),
                    levels = c("red", "green", "blue", "purple")),
    agree = c(TRUE, FALSE, TRUE, TRUE, FALSE, NA, FALSE, TRUE),
    score = c(3L, 1L, 3L, 2L, 1L, 3L, 2L, 1L),
    size = c("small", "large", "small", "large", "large", "small", "small", "large"),
    age = c(20, 35, 50, 41, 29, 62, 33, 45),
    stringsAsFactors = FALSE
  )
}

# P(answers of each row | class) from per-item matrices (a row per class),
# skipping missing answers; codes are the columns of `codes`.
plain_likelihood <- function(codes, probs) {
  nclass <- nrow(probs[[1]])
  out <- matrix(1, nrow(codes), nclass)
  for (j in seq_along(probs)) {
    for (i in seq_len(nrow(codes))) {
      if (!is.na(codes[i, j])) {
        out[i, ] <- out[i, ] * probs[[j]][, codes[i, j]]
      }
    }
  }
  out
}

plain_softmax <- function(eta) {
  e <- exp(eta)
  e / rowSums(e)
}

# A fitted object built from given parameters: shares (or logit
# coefficients, a row per design column and a column per class 2..K) and
# per-item probability matrices in the order of the items' answers.
hand_fit <- function(formula, data, probs, share = NULL, coef = NULL,
                     na.rm = FALSE) {
  design <- Quillon:::lca_design(formula, data, na.rm)
  nclass <- nrow(probs[[1]])
  n <- nrow(Quillon:::design_codes(design))
  prior <- if (is.null(coef)) {
    matrix(share, n, nclass, byrow = TRUE)
  } else {
    plain_softmax(cbind(0, design$features %*% coef))
  }
  joint <- plain_likelihood(Quillon:::design_codes(design), probs) * prior
  # As lca() hands them over: posterior and prior with the classes by
  # decreasing share, and named.
  share <- colMeans(prior)
  ord <- order(share, decreasing = TRUE)
  names <- list(design$rows, Quillon:::class_labels(nclass))
  estimate <- list(posterior = Quillon:::arrange_columns(joint / rowSums(joint), ord, names),
                   prior = Quillon:::arrange_columns(prior, ord, names),
                   probs = unlist(lapply(seq_len(nclass), function(k) {
                     unlist(lapply(probs, function(p) p[k, ]))
                   })),
                   coef = if (is.null(coef)) matrix(0, 1, nclass - 1) else coef,
                   share = share, ord = ord,
                   loglik = sum(log(rowSums(joint))))
  Quillon:::new_lca(design, estimate, se = FALSE)
}

# A two-class hand fit of the mixed answers: class 1 the larger.
mixed_fit <- function() {
  hand_fit(cbind(colour, agree, score) ~ 1, mixed_answers(),
           share = c(0.6, 0.4),
           probs = list(colour = rbind(c(0.5, 0.3, 0.2), c(0.1, 0.2, 0.7)),
                        agree = rbind(c(0.2, 0.8), c(0.9, 0.1)),
                        score = rbind(c(0.1, 0.3, 0.6), c(0.7, 0.2, 0.1))))
}

# Class 2 answers A with "yes" always, and is well separated by the other
# items, so its P(A = yes) goes to 1.
boundary_data <- function() {
  set.seed(5)
  n <- 400
  class <- rbinom(n, 1, 0.5)
  answer <- function(p1, p2) {
    ifelse(runif(n) < ifelse(class == 1, p2, p1), "yes", "no")
  }
  data.frame(A = ifelse(class == 1, "yes", answer(0.1, 1)),
             B = answer(0.1, 0.9), C = answer(0.15, 0.85),
             D = answer(0.1, 0.9), E = answer(0.2, 0.8))
}
