# Quillon's main job on a built-in data set: evaluate a two-class model of
# hair and eye colour and show what it says about a few people.
library(Quillon)

people <- as.data.frame(datasets::HairEyeColor)
people <- people[rep(seq_len(nrow(people)), people$Freq), c("Hair", "Eye", "Sex")]
responses <- sapply(people, as.integer)
n_outcomes <- vapply(people, nlevels, 0L)

# Class 1 leans dark, class 2 light; probabilities per item, class by class.
probs <- c(0.45, 0.40, 0.10, 0.05,  0.60, 0.10, 0.25, 0.05,  0.5, 0.5,
           0.05, 0.25, 0.15, 0.55,  0.10, 0.55, 0.15, 0.20,  0.5, 0.5)
shown <- c(1, 100, 300, 592)
lik <- .Call(Quillon:::`_Quillon_LikelihoodRcpp`, as.vector(t(responses)),
             probs, n_outcomes, nrow(responses), 2)
post <- .Call(Quillon:::`_Quillon_PosteriorRcpp`, as.vector(t(responses)),
              probs, n_outcomes, rep(0.5, 2 * nrow(responses)),
              nrow(responses), 2)
cat("Class-conditional likelihoods and posteriors of a few of",
    nrow(people), "people:\n")
print(cbind(people[shown, ], lik = round(lik[shown, ], 4),
            posterior = round(post[shown, ], 3)))
