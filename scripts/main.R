# Quillon's main job on a built-in data set: latent classes of role
# conflict (Stouffer and Toby's four situations). Fits one to three
# classes, compares them, summarises the two-class model, checks its fit
# and draws its answer probabilities.
#
#   Rscript scripts/main.R [plot.png]
library(Quillon)

args <- commandArgs(trailingOnly = TRUE)
png_path <- if (length(args) >= 1L) args[[1L]] else "quillon-classes.png"

fits <- lca_range(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 1:3,
                  seed = 2024)
cat("Choosing the number of classes:\n")
print(fits, digits = 4)

fit <- fits[["2 classes"]]
cat("\nThe two-class model: ", length(fit$loglik_rep), " random starts on ",
    parallel::detectCores(), " cores; log-likelihood of every start:\n", sep = "")
print(round(fit$loglik_rep, 4))
cat("\n")
print(summary(fit))

cat("\n")
print(lca_gof(fit))

grDevices::png(png_path, width = 900, height = 700, res = 110)
plot(fit)
invisible(grDevices::dev.off())
cat("\nAnswer probabilities by class drawn to", png_path, "\n")
