// A non-owning view of contiguous memory (pointer and length). Every array
// that passes between the parts of the library travels as one of these; the
// memory always belongs to the caller, as a rule to R's own vectors.
#ifndef QUILLON_MODEL_SPAN_H_
#define QUILLON_MODEL_SPAN_H_

#include <cstddef>
#include <type_traits>
#include <vector>

#include "arma.h"

namespace quillon {

template <typename T>
class Span {
 public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;
  using size_type = std::size_t;
  using pointer = T*;
  using reference = T&;
  using iterator = T*;

  constexpr Span() noexcept = default;
  constexpr Span(T* data, std::size_t size) noexcept : data_(data), size_(size) {}

  // A view of mutable elements converts to a view of const ones.
  template <typename U, typename = std::enable_if_t<
                            std::is_convertible<U (*)[], T (*)[]>::value>>
  constexpr Span(const Span<U>& other) noexcept  // NOLINT: implicit by design
      : data_(other.data()), size_(other.size()) {}

  template <typename Alloc>
  Span(std::vector<value_type, Alloc>& vector) noexcept  // NOLINT
      : data_(vector.data()), size_(vector.size()) {}

  template <typename Alloc, typename U = T,
            typename = std::enable_if_t<std::is_const<U>::value>>
  Span(const std::vector<value_type, Alloc>& vector) noexcept  // NOLINT
      : data_(vector.data()), size_(vector.size()) {}

  constexpr T* data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr T& operator[](std::size_t index) const noexcept {
    return data_[index];
  }
  constexpr T* begin() const noexcept { return data_; }
  constexpr T* end() const noexcept { return data_ + size_; }

  // The `count` elements starting at `offset`; the caller keeps them in range.
  constexpr Span subspan(std::size_t offset, std::size_t count) const noexcept {
    return Span(data_ + offset, count);
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

// A view of an Armadillo matrix's elements in storage order.
inline Span<const double> VectorToConstSpan(const arma::Mat<double>& x) {
  return Span<const double>(x.memptr(), x.n_elem);
}

}  // namespace quillon

#endif  // QUILLON_MODEL_SPAN_H_
