// The matrix and column views with Armadillo's size check.
#include "model/matrix_view.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace quillon {

namespace {

// Armadillo's element count, which the library keeps at 32 bits.
constexpr std::size_t kMaxElements = std::numeric_limits<arma::uword>::max();

void CheckElements(std::size_t n_rows, std::size_t n_cols) {
  if (n_rows > kMaxElements || n_cols > kMaxElements ||
      (n_cols != 0 && n_rows > kMaxElements / n_cols)) {
    throw std::length_error(
        "a matrix of " + std::to_string(n_rows) + " x " +
        std::to_string(n_cols) + " elements is more than Armadillo's " +
        std::to_string(kMaxElements) + " elements");
  }
}

template <typename T>
arma::Mat<T> View(T* memory, std::size_t n_rows, std::size_t n_cols) {
  CheckElements(n_rows, n_cols);
  return arma::Mat<T>(memory, static_cast<arma::uword>(n_rows),
                      static_cast<arma::uword>(n_cols), false, true);
}

}  // namespace

arma::Mat<double> MatrixView(Span<double> memory, std::size_t n_rows,
                             std::size_t n_cols) {
  return View(memory.data(), n_rows, n_cols);
}

arma::Col<double> ColumnView(double* memory, std::size_t n_rows) {
  CheckElements(n_rows, 1);
  return arma::Col<double>(memory, static_cast<arma::uword>(n_rows), false,
                           true);
}

arma::Mat<double> ConstMatrixView(Span<const double> memory,
                                  std::size_t n_rows, std::size_t n_cols) {
  return View(const_cast<double*>(memory.data()), n_rows, n_cols);
}

arma::Mat<int> ConstMatrixView(Span<const int> memory, std::size_t n_rows,
                               std::size_t n_cols) {
  return View(const_cast<int*>(memory.data()), n_rows, n_cols);
}

arma::Col<double> ConstColumnView(const double* memory, std::size_t n_rows) {
  return ColumnView(const_cast<double*>(memory), n_rows);
}

}  // namespace quillon
