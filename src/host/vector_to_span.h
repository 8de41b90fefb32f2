// Views of R's vectors and matrices. A view lives no longer than the call
// that made it; R keeps owning the memory.
#ifndef QUILLON_HOST_VECTOR_TO_SPAN_H_
#define QUILLON_HOST_VECTOR_TO_SPAN_H_

#include <Rcpp.h>

#include <cstddef>

#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

inline Span<double> VectorToSpan(Rcpp::NumericVector& x) {
  return Span<double>(x.begin(), static_cast<std::size_t>(x.size()));
}
inline Span<int> VectorToSpan(Rcpp::IntegerVector& x) {
  return Span<int>(x.begin(), static_cast<std::size_t>(x.size()));
}
inline Span<double> VectorToSpan(Rcpp::NumericMatrix& x) {
  return Span<double>(x.begin(), static_cast<std::size_t>(x.size()));
}
inline Span<int> VectorToSpan(Rcpp::IntegerMatrix& x) {
  return Span<int>(x.begin(), static_cast<std::size_t>(x.size()));
}

inline Span<const double> VectorToConstSpan(const Rcpp::NumericVector& x) {
  return Span<const double>(x.begin(), static_cast<std::size_t>(x.size()));
}
inline Span<const int> VectorToConstSpan(const Rcpp::IntegerVector& x) {
  return Span<const int>(x.begin(), static_cast<std::size_t>(x.size()));
}
inline Span<const double> VectorToConstSpan(const Rcpp::NumericMatrix& x) {
  return Span<const double>(x.begin(), static_cast<std::size_t>(x.size()));
}
inline Span<const int> VectorToConstSpan(const Rcpp::IntegerMatrix& x) {
  return Span<const int>(x.begin(), static_cast<std::size_t>(x.size()));
}

}  // namespace quillon

#endif  // QUILLON_HOST_VECTOR_TO_SPAN_H_
