// The views of caller memory: every form refuses a size that Armadillo's
// 32-bit element count cannot index, and shares the caller's memory.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/matrix_view.h"

namespace quillon {
namespace {

TEST(MatrixView, EveryFormRefusesMoreElementsThanArmadilloCounts) {
  // (rows, columns) just past 2^32 - 1 elements, and one that fits.
  struct Size {
    std::size_t n_rows, n_cols;
    bool is_refused;
  };
  const std::vector<Size> sizes = {{1ull << 32, 1, true},
                                   {1ull << 16, 1ull << 16, true},
                                   {1, 1ull << 32, true},
                                   {0, 1ull << 20, false}};
  const std::vector<std::pair<std::string,
                              std::function<std::size_t(std::size_t,
                                                        std::size_t)>>>
      forms = {
          {"MatrixView",
           [](std::size_t r, std::size_t c) {
             return static_cast<std::size_t>(
                 MatrixView(Span<double>(), r, c).n_elem);
           }},
          {"ConstMatrixView of double",
           [](std::size_t r, std::size_t c) {
             return static_cast<std::size_t>(
                 ConstMatrixView(Span<const double>(), r, c).n_elem);
           }},
          {"ConstMatrixView of int",
           [](std::size_t r, std::size_t c) {
             return static_cast<std::size_t>(
                 ConstMatrixView(Span<const int>(), r, c).n_elem);
           }},
      };
  for (const auto& [name, make] : forms) {
    for (const Size& size : sizes) {
      const std::string where = name + " " + std::to_string(size.n_rows) +
                                " x " + std::to_string(size.n_cols);
      if (size.is_refused) {
        EXPECT_THROW(make(size.n_rows, size.n_cols), std::length_error)
            << where;
      } else {
        EXPECT_EQ(make(size.n_rows, size.n_cols), 0u) << where;
      }
    }
  }
  EXPECT_THROW(ColumnView(nullptr, 1ull << 32), std::length_error);
  EXPECT_THROW(ConstColumnView(nullptr, 1ull << 32), std::length_error);
}

TEST(MatrixView, SharesTheCallersMemoryColumnMajor) {
  std::vector<double> memory = {1, 2, 3, 4, 5, 6};
  arma::Mat<double> view = MatrixView(Span<double>(memory), 2, 3);
  view(1, 2) = 60;
  EXPECT_EQ(memory[5], 60);
  const std::vector<int> codes = {1, 2, 3, 4};
  const arma::Mat<int> read = ConstMatrixView(Span<const int>(codes), 2, 2);
  EXPECT_EQ(read.memptr(), codes.data());
  EXPECT_EQ(read(0, 1), 3);
  const arma::Col<double> column = ConstColumnView(memory.data() + 2, 2);
  EXPECT_EQ(column.memptr(), memory.data() + 2);
  EXPECT_EQ(column(1), 4);
}

}  // namespace
}  // namespace quillon
