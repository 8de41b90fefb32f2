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
  # The package as it stands in this tree, in the private library so that
  # no other installation is touched.
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load",
                      paste0("--library=", shQuote(lib)), shQuote(root)),
                    stdout = file.path(work, "install.log"),
                    stderr = file.path(work, "install.log"))
  if (status != 0) stop("installing Quillon failed; see bench/.work/install.log")
}
if (opts$install == "yes") install_peers()
available <- vapply(packages, requireNamespace, logical(1), quietly = TRUE)
version_of <- function(p) {
  if (available[[p]]) as.character(utils::packageVersion(p, lib.loc = .libPaths()))
  else "cannot be installed"
}

# ---- problems -----------------------------------------------------------
# Answer probabilities of each class for an item with three outcomes: the
# class favours one outcome (0.7, the others 0.15), drawn at random per class
# and item, so that the classes differ on most items.
simulate_items <- function(n, n_item, nclass, class) {
  favourite <- matrix(sample.int(3L, nclass * n_item, replace = TRUE), nclass)
  items <- lapply(seq_len(n_item), function(j) {
    p <- matrix(0.15, nclass, 3)
    p[cbind(seq_len(nclass), favourite[, j])] <- 0.7
    u <- stats::runif(n)
    cum <- t(apply(p, 1, cumsum))[class, , drop = FALSE]
    1L + (u > cum[, 1]) + (u > cum[, 2])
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
    d100k = list(n = 1e5, n_item = 20, nclass = 5, nrep = 4))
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
  items <- simulate_items(shape$n, shape$n_item, shape$nclass, class)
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
                    c(shQuote(file.path(bench_dir, "peer-fit.R")), package,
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

# Best thread setting of each package: those with no thread option run on
# one thread in both rounds.
best_threads <- c(Quillon = 2L, glca = 1L, mirt = 2L, depmixS4 = 1L,
                  multilevLCA = 1L, flexmix = 1L)

results <- list()
for (problem in problems) {
  names_run <- if (problem == "d") c("d100k", "d") else problem
  for (pname in names_run) {
    data_file <- file.path(work, paste0("problem-", pname, ".rds"))
    prob <- make_problem(pname)
    saveRDS(prob, data_file)
    input_mib <- as.numeric(utils::object.size(prob$items) +
                            utils::object.size(prob$covariates)) / 2^20
    rm(prob)
    runs_here <- if (problem == "d") max(1L, runs - 1L) else runs
    for (package in packages) {
      if (!available[[package]]) next
      if (problem == "d" && !(package %in% strsplit(opts$d_packages %||% "Quillon", ",")[[1]])) next
      threads <- unique(c(1L, best_threads[[package]]))
      for (nthread in threads) {
        message(sprintf("%s %s, %d thread(s)", pname, package, nthread))
        rs <- lapply(seq_len(if (package == "Quillon") runs_here else max(1L, runs_here - 1L)),
                     function(r) run_child(package, pname, nthread, data_file))
        results[[length(results) + 1L]] <- list(problem = pname, package = package,
                                                nthread = nthread, runs = rs,
                                                input_mib = input_mib)
        if (!is.null(rs[[1]]$failed)) break
      }
    }
  }
}
saveRDS(results, file.path(work, "results.rds"))
