# One child of the fuzz campaign: calls the cases of a batch from a given
# index on and appends one line per case to the results file, flushed before
# the next call, so the driver knows which case was running if this process
# dies. Usage: Rscript child.R cases.R batch.rds first results.tsv
args <- commandArgs(trailingOnly = TRUE)
source(args[1])
batch <- readRDS(args[2])
first <- as.integer(args[3])
out <- file(args[4], open = "a")
suppressPackageStartupMessages(library(Quillon))

for (i in seq(first, length.out = max(0, length(batch) - first + 1))) {
  outcome <- tryCatch(
    withCallingHandlers({ call_case(batch[[i]]); "returned" },
                        warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) {
      message <- gsub("[\t\n]", " ", conditionMessage(e))
      paste0("error\t", substr(message, 1, 300))
    })
  if (!grepl("\t", outcome)) outcome <- paste0(outcome, "\t")
  writeLines(paste0(i, "\t", outcome), out)
  flush(out)
}
close(out)
