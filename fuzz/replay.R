# Calls one saved case in this process, for a debugger or valgrind:
#   R -d gdb --vanilla -f fuzz/replay.R --args fuzz/out/crash-....rds
args <- commandArgs(trailingOnly = TRUE)
source(file.path("fuzz", "cases.R"))
library(Quillon)
case <- readRDS(args[1])
str(case)
print(try(call_case(case)))
