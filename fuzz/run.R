# The fuzz driver: draws malformed calls of every registered routine, runs
# them in batches in child R processes, and counts for each routine how many
# returned, raised an R error, or ended the child. A child that dies is
# replaced by a fresh one that carries on after the case that killed it; that
# case is saved for reproduction (see README.md).
# Usage: Rscript run.R calls-per-routine seed crash-dir [batch-size]
args <- commandArgs(trailingOnly = TRUE)
n_per_routine <- as.integer(args[1])
seed <- as.integer(args[2])
crash_dir <- args[3]
batch_size <- if (length(args) >= 4) as.integer(args[4]) else 250L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
cases_file <- normalizePath(file.path(here, "cases.R"))
child_file <- normalizePath(file.path(here, "child.R"))
source(cases_file)

# Each child may not map more than this (KiB): a case that would allocate
# more gets an allocation failure, never the machine's memory.
memory_limit_kib <- 4 * 1024^2
# A batch that runs longer than this has a case that hangs; it is reported.
batch_seconds <- 600

set.seed(seed)
# Breaking a value coerces it now and then with a warning (NA from a huge
# number made an integer): that is what the case is meant to carry.
cases <- suppressWarnings(unlist(lapply(routines, function(r) {
  replicate(n_per_routine, draw_case(r), simplify = FALSE)
}), recursive = FALSE))
cases <- cases[sample.int(length(cases))]

work <- tempfile("fuzz")
dir.create(work)
dir.create(crash_dir, showWarnings = FALSE, recursive = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")

outcome <- character(length(cases))
message_of <- character(length(cases))
batches <- split(seq_along(cases), ceiling(seq_along(cases) / batch_size))
for (batch in batches) {
  batch_file <- file.path(work, "batch.rds")
  results <- file.path(work, "results.tsv")
  saveRDS(cases[batch], batch_file)
  unlink(results)
  first <- 1L
  while (first <= length(batch)) {
    command <- sprintf("ulimit -v %d; exec %s --vanilla %s %s %s %d %s",
                       memory_limit_kib, shQuote(rscript), shQuote(child_file),
                       shQuote(cases_file), shQuote(batch_file), first,
                       shQuote(results))
    status <- suppressWarnings(system2("bash", c("-c", shQuote(command)),
                                       stdout = file.path(work, "child.out"),
                                       stderr = file.path(work, "child.err"),
                                       timeout = batch_seconds))
    done <- if (file.exists(results)) {
      read.delim(results, header = FALSE, quote = "", colClasses = "character",
                 col.names = c("index", "outcome", "message"))
    } else {
      data.frame(index = character(), outcome = character(), message = character())
    }
    idx <- as.integer(done$index)
    outcome[batch[idx]] <- done$outcome
    message_of[batch[idx]] <- done$message
    last <- if (length(idx)) max(idx) else 0L
    if (last >= length(batch)) break
    # The child ended during case last + 1.
    victim <- last + 1L
    global <- batch[victim]
    kind <- if (identical(status, 124L)) "timeout" else "crash"
    outcome[global] <- kind
    err <- readLines(file.path(work, "child.err"), warn = FALSE)
    message_of[global] <- paste(tail(err, 3), collapse = " | ")
    saved <- file.path(crash_dir, sprintf("%s-%s-seed%d-case%d.rds", kind,
                                           cases[[global]]$routine, seed, global))
    saveRDS(cases[[global]], saved)
    cat(sprintf("%s: %s (broken: %s), status %s, saved to %s\n", kind,
                cases[[global]]$routine,
                paste(cases[[global]]$broken, collapse = ", "),
                format(status), saved))
    cat(paste0("  ", tail(err, 5)), sep = "\n")
    first <- victim + 1L
  }
}

routine_of <- vapply(cases, `[[`, "", "routine")
tab <- table(factor(routine_of, routines),
             factor(outcome, c("returned", "error", "crash", "timeout")))
counts <- data.frame(routine = routines, calls = as.vector(rowSums(tab)),
                     returned = tab[, "returned"], errors = tab[, "error"],
                     crashes = tab[, "crash"], timeouts = tab[, "timeout"],
                     row.names = NULL)
counts <- rbind(counts, data.frame(routine = "total",
                                   t(colSums(counts[, -1]))))
print(counts, row.names = FALSE)
write.csv(data.frame(routine = routine_of, outcome = outcome,
                     broken = vapply(cases, function(x) paste(x$broken, collapse = " "), ""),
                     message = message_of),
          file.path(crash_dir, sprintf("outcomes-seed%d.csv", seed)),
          row.names = FALSE)
bad <- sum(counts$crashes[counts$routine == "total"],
           counts$timeouts[counts$routine == "total"])
cat(sprintf("%d calls: %d returned, %d errors, %d crashes, %d timeouts\n",
            length(cases), sum(outcome == "returned"), sum(outcome == "error"),
            sum(outcome == "crash"), sum(outcome == "timeout")))
quit(status = if (bad > 0) 1 else 0)
