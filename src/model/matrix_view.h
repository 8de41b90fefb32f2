// Armadillo matrices and columns over the caller's memory, never copied or
// reallocated: the one way every part of the library wraps a view.
#ifndef QUILLON_MODEL_MATRIX_VIEW_H_
#define QUILLON_MODEL_MATRIX_VIEW_H_

#include <cstddef>

#include "arma.h"
#include "model/span.h"

namespace quillon {

// Armadillo counts elements in 32 bits here and does not check the size of
// a matrix over foreign memory, so a size it cannot index is refused with
// std::length_error rather than wrapped around.
arma::Mat<double> MatrixView(Span<double> memory, std::size_t n_rows,
                             std::size_t n_cols);
arma::Col<double> ColumnView(double* memory, std::size_t n_rows);

// The same over memory that is only read: Armadillo's views of foreign
// memory are mutable, so the const is cast away, and nothing may write
// through the result.
arma::Mat<double> ConstMatrixView(Span<const double> memory,
                                  std::size_t n_rows, std::size_t n_cols);
arma::Mat<int> ConstMatrixView(Span<const int> memory, std::size_t n_rows,
                               std::size_t n_cols);
arma::Col<double> ConstColumnView(const double* memory, std::size_t n_rows);

}  // namespace quillon

#endif  // QUILLON_MODEL_MATRIX_VIEW_H_
