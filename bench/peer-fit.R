# One timed fit in a fresh R process, called by bench/peers.R:
#
#   Rscript bench/peer-fit.R PACKAGE PROBLEM NTHREAD DATA.rds OUT.rds [LIB]
#
# Loads the package and the data, records the resident memory, fits, and
# writes the wall time, the best log-likelihood over the starts, the peak
# resident memory (VmHWM) and the resident memory just before the fit.
args <- commandArgs(trailingOnly = TRUE)
package <- args[1]
problem <- args[2]
nthread <- as.integer(args[3])
data_file <- args[4]
out_file <- args[5]
if (length(args) >= 6L) .libPaths(c(args[6], .libPaths()))

status_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) 
}

prob <- readRDS(data_file)
suppressPackageStartupMessages(library(sub("[+ ].*", "", package),
                                      character.only = TRUE))
source(file.path(dirname(sub("--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE))), "peer-models.R"))
fitter <- peer_fitters[[package]]
invisible(gc())
rss_before <- status_kib("VmRSS")
hwm_before <- status_kib("VmHWM")
time <- system.time(loglik <- fitter(prob, nthread))[["elapsed"]]
saveRDS(list(package = package, problem = problem, nthread = nthread,
             seconds = time, loglik = loglik,
             peak_kib = status_kib("VmHWM"), rss_before_kib = rss_before,
             hwm_before_kib = hwm_before),
        out_file)
