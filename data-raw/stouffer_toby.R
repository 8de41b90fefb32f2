# Builds data/stouffer_toby.rda: the role-conflict answers of Stouffer and
# Toby (1951) as 216 rows, one per respondent, from the published counts of
# the 16 response patterns. Run from the package root:
#   Rscript data-raw/stouffer_toby.R

# Pattern of answers to situations A, B, C, D (1 = universalistic "+",
# 2 = particularistic "-") and the number of respondents who gave it.
counts <- c(
  "1111" = 42, "1112" = 23, "1121" = 6, "1122" = 25,
  "1211" = 6, "1212" = 24, "1221" = 7, "1222" = 38,
  "2111" = 1, "2112" = 4, "2121" = 1, "2122" = 6,
  "2211" = 2, "2212" = 9, "2221" = 2, "2222" = 20
)
stopifnot(sum(counts) == 216, length(counts) == 16)

patterns <- do.call(rbind, strsplit(rep(names(counts), counts), ""))
labels <- c("universalistic", "particularistic")
stouffer_toby <- as.data.frame(
  lapply(setNames(seq_len(4), c("A", "B", "C", "D")),
         function(j) factor(labels[as.integer(patterns[, j])], levels = labels))
)
stopifnot(nrow(stouffer_toby) == 216,
          sum(stouffer_toby$A == "universalistic") == 42 + 23 + 6 + 25 + 6 +
            24 + 7 + 38)

save(stouffer_toby, file = file.path("data", "stouffer_toby.rda"),
     compress = "bzip2", version = 2)
