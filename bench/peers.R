# Quillon against the latent class packages a user would pick instead, on
# the same simulated data: wall time (median of several runs), peak memory
# and the best log-likelihood reached. Not run by CI.
#
#   Rscript bench/peers.R [--runs=3] [--problems=a,b,c,d] [--packages=...]
#
# Installs into bench/.lib (kept out of git) what is missing: Quillon from
# this source tree, the peers from Debian (flexmix) or CRAN. Every fit runs
# in a fresh Rscript child (bench/peer-fit.R), first on one thread, then at
# each package's best thread setting. Writes the tables into
# bench/README.md between the PEERS markers.
`%||%` <- function(x, y) if (is.null(x)) y else x
opts <- list(runs = "3", problems = "a,b,c,d",
             packages = "Quillon,glca,mirt,depmixS4,multilevLCA,flexmix",
             timeout = "1800", install = "yes")
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- strsplit(sub("^--", "", a), "=", fixed = TRUE)[[1]]
  opts[[kv[1]]] <- kv[2]
}
runs <- as.integer(opts$runs)
problems <- strsplit(opts$problems, ",")[[1]]
packages <- strsplit(opts$packages, ",")[[1]]
timeout <- as.numeric(opts$timeout)

bench_dir <- normalizePath(dirname(sub("--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE))))
root <- dirname(bench_dir)
lib <- file.path(bench_dir, ".lib")
work <- file.path(bench_dir, ".work")
dir.create(lib, showWarnings = FALSE)
dir.create(work, showWarnings = FALSE)
.libPaths(c(lib, .libPaths()))
options(repos = c(CRAN = "https://cloud.r-project.org"))

# ---- installation -------------------------------------------------------
install_peers <- function() {
  if (!requireNamespace("flexmix", quietly = TRUE) && Sys.which("apt-get") != "") {
    system2("apt-get", c("install", "-y", "-qq", "r-cran-flexmix"))
  }
  for (p in setdiff(packages, "Quillon")) {
    if (!requireNamespace(p, quietly = TRUE)) {
      try(utils::install.packages(p, lib = lib,
            dependencies = c("Depends", "Imports", "LinkingTo")))
    }
  }
}
# The package as it stands in this tree, in the private library so that no
# other installation is touched; installed just before its first fit.
install_quillon <- function() {
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--no-test-load",
                      paste0("--library=", shQuote(lib)), shQuote(root)),
                    stdout = file.path(work, "install.log"),
                    stderr = file.path(work, "install.log"))
  if (status != 0) stop("installing Quillon failed; see bench/.work/install.log")
}
if (opts$install == "yes") install_peers()
load_start <- paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
available <- vapply(packages, requireNamespace, logical(1), quietly = TRUE)
if (opts$install == "yes" && "Quillon" %in% packages) available[["Quillon"]] <- TRUE
version_of <- function(p) {
  if (available[[p]]) as.character(utils::packageVersion(p, lib.loc = .libPaths()))
  else "cannot be installed"
}

# ---- problems -----------------------------------------------------------
# Answer probabilities of each class for an item with `n_answer` outcomes:
# the class favours one outcome (`favoured`, the others share the rest
# equally), drawn at random per class and item, so that the classes differ
# on most items. a to d: three outcomes, 0.7 against 0.15 and 0.15.
simulate_items <- function(n, n_item, nclass, class, n_answer = 3L,
                           favoured = 0.7) {
  favourite <- matrix(sample.int(n_answer, nclass * n_item, replace = TRUE),
                      nclass)
  items <- lapply(seq_len(n_item), function(j) {
    p <- matrix((1 - favoured) / (n_answer - 1), nclass, n_answer)
    p[cbind(seq_len(nclass), favourite[, j])] <- favoured
    u <- stats::runif(n)
    cum <- t(apply(p, 1, cumsum))[class, , drop = FALSE]
    1L + as.integer(rowSums(u > cum[, -n_answer, drop = FALSE]))
  })
  names(items) <- sprintf("Y%02d", seq_len(n_item))
  as.data.frame(items)
}

make_problem <- function(name, n = NULL) {
  set.seed(utf8ToInt(name))
  shape <- switch(name,
    a = list(n = 5000, n_item = 10, nclass = 3, nrep = 20),
    b = list(n = 5000, n_item = 10, nclass = 3, nrep = 20),
    c = list(n = 5000, n_item = 10, nclass = 3, nrep = 20),
    d = list(n = 1e6, n_item = 20, nclass = 5, nrep = 4),
    d100k = list(n = 1e5, n_item = 20, nclass = 5, nrep = 4),
    # Weakly separated classes: each class favours its answer only 60 % (e,
    # g) or 50 % (f) of the time.
    e = list(n = 20000, n_item = 12, nclass = 4, nrep = 20, n_answer = 4,
             favoured = 0.6),
    f = list(n = 20000, n_item = 12, nclass = 4, nrep = 20, n_answer = 4,
             favoured = 0.5),
    g = list(n = 50000, n_item = 15, nclass = 5, nrep = 20, n_answer = 3,
             favoured = 0.6))
  covariates <- NULL
  if (name == "c") {
    covariates <- data.frame(x1 = stats::rnorm(shape$n),
                             x2 = stats::rbinom(shape$n, 1, 0.4))
    eta <- cbind(0, -0.5 + 0.8 * covariates$x1 + 0.6 * covariates$x2,
                 -0.2 - 0.7 * covariates$x1 + 0.9 * covariates$x2)
    p <- exp(eta) / rowSums(exp(eta))
    u <- stats::runif(shape$n)
    class <- 1L + (u > p[, 1]) + (u > p[, 1] + p[, 2])
  } else {
    share <- seq(shape$nclass, 1) / sum(seq_len(shape$nclass))
    class <- sample(shape$nclass, shape$n, replace = TRUE, prob = share)
  }
  items <- simulate_items(shape$n, shape$n_item, shape$nclass, class,
                          shape$n_answer %||% 3L, shape$favoured %||% 0.7)
  if (name == "b") {
    for (j in seq_along(items)) items[[j]][stats::runif(shape$n) < 0.1] <- NA
  }
  list(items = items, covariates = covariates, nclass = shape$nclass,
       nrep = shape$nrep, maxiter = 5000, tol = 1e-6)
}

# ---- running ------------------------------------------------------------
run_child <- function(package, problem, nthread, data_file, extra = character()) {
  out <- tempfile(tmpdir = work, fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(file.path(bench_dir, "peer-fit.R")), shQuote(package),
                      problem, nthread, shQuote(data_file), shQuote(out),
                      shQuote(lib), extra),
                    stdout = file.path(work, "child.log"),
                    stderr = file.path(work, "child.log"), timeout = timeout)
  if (status != 0 || !file.exists(out)) {
    log <- readLines(file.path(work, "child.log"), warn = FALSE)
    reason <- if (status == 124) sprintf("over %gs", timeout)
              else if (any(grepl("not supported", log))) "not supported"
              else paste("failed:", utils::tail(grep("Error", log, value = TRUE), 1))
    return(list(failed = reason))
  }
  readRDS(out)
}

# Best thread setting of each package: those without a thread option run
# on one thread only. Quillon also runs once with standard errors.
best_threads <- c(Quillon = 2L, glca = 1L, mirt = 2L, depmixS4 = 1L,
                  multilevLCA = 1L, flexmix = 1L)
d_packages <- strsplit(opts$d_packages %||% "Quillon", ",")[[1]]
# Peers first, Quillon last, each problem in turn.
order_run <- c(setdiff(packages, "Quillon"), intersect("Quillon", packages))

results <- list()
record <- function(pname, package, nthread, rs, input_mib, result_mib) {
  ok <- Filter(function(r) is.null(r$failed), rs)
  row <- data.frame(problem = pname, package = package, nthread = nthread,
                    runs = length(ok), seconds = NA_real_, peak_mib = NA_real_,
                    added_mib = NA_real_, loglik = NA_real_,
                    input_mib = input_mib, result_mib = result_mib,
                    note = if (length(ok) < length(rs)) rs[[1]]$failed %||% "" else "",
                    stringsAsFactors = FALSE)
  if (length(ok) > 0L) {
    row$seconds <- stats::median(vapply(ok, `[[`, 0, "seconds"))
    row$peak_mib <- stats::median(vapply(ok, `[[`, 0, "peak_kib")) / 1024
    row$added_mib <- stats::median(vapply(ok, function(r) r$peak_kib - r$rss_before_kib, 0)) / 1024
    row$loglik <- max(vapply(ok, `[[`, 0, "loglik"))
  }
  results[[length(results) + 1L]] <<- row
}

for (problem in problems) {
  names_run <- if (problem == "d") c("d100k", "d") else problem
  for (pname in names_run) {
    data_file <- file.path(work, paste0("problem-", pname, ".rds"))
    prob <- make_problem(pname)
    saveRDS(prob, data_file)
    input_mib <- as.numeric(utils::object.size(prob$items) +
                            utils::object.size(prob$covariates)) / 2^20
    result_mib <- 2 * nrow(prob$items) * prob$nclass * 8 / 2^20
    rm(prob)
    invisible(gc())
    # The runs of the packages take turns (peer, Quillon, peer, Quillon,
    # ...), so that a change of the machine's load between runs touches
    # every package alike and the ratios stay fair.
    jobs <- list()
    for (package in order_run) {
      if (!available[[package]]) next
      if (problem == "d" && !(package %in% d_packages)) next
      if (package == "Quillon" && opts$install == "yes" && !exists("quillon_installed")) {
        install_quillon()
        quillon_installed <- TRUE
      }
      n_runs <- if (problem == "d") max(1L, runs - 2L)
                else if (package %in% c("Quillon", "glca")) runs
                else max(1L, runs - 2L)
      settings <- unique(c(1L, best_threads[[package]]))
      if (package == "Quillon" && problem != "d") settings <- c(settings, -1L)
      if (package == "Quillon" && problem == "d") settings <- c(settings, -1L, -2L)
      for (nthread in settings) {
        label <- if (nthread >= 0) package
                 else if (problem == "d") "Quillon 15 it"
                 else "Quillon+se"
        jobs[[length(jobs) + 1L]] <- list(label = label, nt = abs(nthread),
                                          n_runs = n_runs, rs = list())
      }
    }
    for (r in seq_len(max(0L, vapply(jobs, `[[`, 0L, "n_runs")))) {
      for (k in seq_along(jobs)) {
        job <- jobs[[k]]
        if (r > job$n_runs || (r > 1L && !is.null(job$rs[[r - 1L]]$failed))) next
        message(sprintf("%s  %s, %d thread(s), run %d of %d", pname, job$label,
                        job$nt, r, job$n_runs))
        jobs[[k]]$rs[[r]] <- run_child(job$label, pname, job$nt, data_file)
      }
    }
    for (job in jobs) {
      record(pname, job$label, job$nt, job$rs, input_mib, result_mib)
    }
  }
}
results <- do.call(rbind, results)
saveRDS(results, file.path(work, "results.rds"))

# ---- the tables ---------------------------------------------------------
fmt <- function(x, digits = 2) ifelse(is.na(x), "", formatC(x, format = "f", digits = digits))
fmt_ll <- function(x) ifelse(is.na(x), "", formatC(x, format = "f", digits = 2, big.mark = ""))

table_for <- function(rows, quillon_seconds, quillon_loglik) {
  lines <- c("| problem | package | threads | runs | wall s (median) | peer / Quillon | peak MiB | added MiB | best log-likelihood | vs Quillon's |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
  for (i in seq_len(nrow(rows))) {
    r <- rows[i, ]
    q_s <- quillon_seconds[[r$problem]]
    q_ll <- quillon_loglik[[r$problem]]
    ratio <- if (!is.na(r$seconds) && !is.null(q_s)) fmt(r$seconds / q_s, 1) else ""
    diff <- if (!is.na(r$loglik) && !is.null(q_ll)) formatC(r$loglik - q_ll, format = "g", digits = 3) else ""
    time <- if (is.na(r$seconds)) r$note else fmt(r$seconds, 3)
    lines <- c(lines, sprintf("| %s | %s | %d | %d | %s | %s | %s | %s | %s | %s |",
                              r$problem, r$package, r$nthread, r$runs, time, ratio,
                              fmt(r$peak_mib, 0), fmt(r$added_mib, 0),
                              fmt_ll(r$loglik), diff))
  }
  lines
}

quillon_1 <- results[results$package == "Quillon" & results$nthread == 1, ]
q_seconds <- stats::setNames(as.list(quillon_1$seconds), quillon_1$problem)
q_loglik <- stats::setNames(as.list(quillon_1$loglik), quillon_1$problem)

one <- results[results$nthread == 1, ]
best <- results[results$package %in% names(best_threads) &
                results$nthread == best_threads[results$package], ]
best <- best[!(best$package %in% names(best_threads)[best_threads == 1L]) |
             TRUE, ]

# Targets.
target_lines <- character()
for (p in intersect(c("a", "b", "c", "e", "f", "g"), results$problem)) {
  peers <- results[results$problem == p & results$nthread == 1 &
                   !grepl("^Quillon", results$package) &
                   !is.na(results$seconds), ]
  q <- quillon_1[quillon_1$problem == p, ]
  if (nrow(peers) == 0L || nrow(q) == 0L) next
  fastest <- peers[which.min(peers$seconds), ]
  best_peer_ll <- max(peers$loglik)
  target_lines <- c(target_lines, sprintf(
    "- (%s) one thread: fastest peer %s %.3f s, Quillon %.3f s: %.1fx (target 10x). Best peer log-likelihood %.4f, Quillon's %.4f (relative shortfall %.2g; target <= 1e-6).",
    p, fastest$package, fastest$seconds, q$seconds, fastest$seconds / q$seconds,
    best_peer_ll, q$loglik, max(0, (best_peer_ll - q$loglik) / abs(best_peer_ll))))
}
q2 <- results[results$package == "Quillon" & results$problem == "a" & results$nthread == 2, ]
if (nrow(q2) == 1L && length(q_seconds$a)) {
  target_lines <- c(target_lines, sprintf(
    "- (a) two threads against one: %.3f s against %.3f s, %.2fx (target 1.8x).",
    q2$seconds, q_seconds$a, q_seconds$a / q2$seconds))
}
for (nt in c(1L, 2L)) {
  qd <- results[results$package == "Quillon" & results$problem == "d" & results$nthread == nt, ]
  qs <- results[results$package == "Quillon" & results$problem == "d100k" & results$nthread == nt, ]
  fd <- results[results$package == "Quillon 15 it" & results$problem == "d" & results$nthread == nt, ]
  fs <- results[results$package == "Quillon 15 it" & results$problem == "d100k" & results$nthread == nt, ]
  if (nrow(fd) == 1L && nrow(fs) == 1L && !is.na(fd$seconds) && !is.na(fs$seconds)) {
    target_lines <- c(target_lines, sprintf(
      "- (d) %d thread(s), every start 15 iterations (the same work per observation): time per observation against the 100,000-observation run %.2fx (target <= 1.2x).",
      nt, (fd$seconds / 1e6) / (fs$seconds / 1e5)))
  }
  if (nrow(qd) == 1L && !is.na(qd$seconds)) {
    ratio_mem <- (qd$added_mib + qd$input_mib) / (qd$input_mib + qd$result_mib)
    target_lines <- c(target_lines, sprintf(
      "- (d) %d thread(s): input data %.0f MiB, result arrays (posterior and prior) %.0f MiB; the fit adds %.0f MiB to the process holding the data, so data plus fit = %.2fx (input + results) (target < 1.3x). Time per observation against the 100,000-observation run, each converged: %.2fx.",
      nt, qd$input_mib, qd$result_mib, qd$added_mib, ratio_mem,
      (qd$seconds / 1e6) / (qs$seconds / 1e5)))
  }
}

versions <- vapply(setdiff(names(available), character()), version_of, "")
header <- c(
  sprintf("Run of `Rscript bench/peers.R%s` on %s.", 
          if (length(commandArgs(TRUE))) paste0(" ", paste(commandArgs(TRUE), collapse = " ")) else "",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
  "",
  sprintf("Machine: %s, %d cores, %s; %s. Load average at the start: %s; at the end: %s.",
          gsub("\\s+", " ", sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
          parallel::detectCores(),
          sprintf("%.0f GiB", as.numeric(gsub("[^0-9]", "", grep("MemTotal", readLines("/proc/meminfo"), value = TRUE))) / 2^20),
          R.version.string, load_start, paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")),
  "",
  paste0("Packages: ", paste(sprintf("%s %s", names(versions), versions), collapse = ", "), "."),
  "")
body <- c(header, "Targets:", "", target_lines, "",
          "### One thread", "", table_for(one, q_seconds, q_loglik), "",
          "### Each package at its best thread setting", "",
          table_for(results[results$nthread > 1, ], q_seconds, q_loglik), "")
readme <- file.path(bench_dir, "README.md")
text <- if (file.exists(readme)) readLines(readme) else character()
# The weakly separated problems, and the large one, run on their own, have
# a table of their own, so that a run of them leaves that of a to d as it
# is.
marker <- if (all(problems %in% c("e", "f", "g"))) {
  "PEERS WEAK"
} else if (identical(problems, "d")) {
  "PEERS LARGE"
} else {
  "PEERS"
}
begin <- grep(sprintf("<!-- %s BEGIN -->", marker), text, fixed = TRUE)
end <- grep(sprintf("<!-- %s END -->", marker), text, fixed = TRUE)
if (length(begin) == 1L && length(end) == 1L) {
  text <- c(text[seq_len(begin)], body, text[end:length(text)])
} else {
  text <- c(text, sprintf("<!-- %s BEGIN -->", marker), body,
            sprintf("<!-- %s END -->", marker))
}
writeLines(text, readme)
message("wrote ", readme)
