// The answers of a fit as the fitters read them, one byte per answer, and
// how many each row gave; the grouping of identical rows into weighted
// patterns; the fitters' results put in class order and spread from the
// patterns back to the rows. Each runs once over data that may hold millions of
// rows, so each is one pass that allocates no more than its result.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/check.h"

namespace {

[[noreturn]] void Refuse(const std::string& message) {
  throw std::invalid_argument(message);
}

// `ord`, a permutation of 1..n_col as an integer vector; its values.
const int* CheckOrder(SEXP ord, std::size_t n_col) {
  if (TYPEOF(ord) != INTSXP ||
      static_cast<std::size_t>(Rf_xlength(ord)) != n_col) {
    Refuse("ord must be an integer vector with one entry per column (" +
           std::to_string(n_col) + ")");
  }
  const int* order = INTEGER(ord);
  std::vector<char> seen(n_col, 0);
  for (std::size_t k = 0; k < n_col; ++k) {
    const int column = order[k];
    if (column == NA_INTEGER || column < 1 ||
        static_cast<std::size_t>(column) > n_col || seen[column - 1]) {
      Refuse("ord must be a permutation of 1 to " + std::to_string(n_col));
    }
    seen[column - 1] = 1;
  }
  return order;
}

// `dimnames` of an n_row x n_col matrix (`what` in the message): NULL, or a
// list of two, each NULL or as many strings as that extent.
void CheckDimnames(SEXP dimnames, std::size_t n_row, std::size_t n_col,
                   const std::string& what) {
  if (dimnames == R_NilValue) {
    return;
  }
  const std::size_t extents[2] = {n_row, n_col};
  bool ok = TYPEOF(dimnames) == VECSXP && Rf_xlength(dimnames) == 2;
  for (int d = 0; ok && d < 2; ++d) {
    SEXP names = VECTOR_ELT(dimnames, d);
    ok = names == R_NilValue ||
         (TYPEOF(names) == STRSXP &&
          static_cast<std::size_t>(Rf_xlength(names)) == extents[d]);
  }
  if (!ok) {
    Refuse("dimnames must be NULL or a list of two, each NULL or as many "
           "strings as " + what + " has rows and columns");
  }
}

std::string Item(std::size_t j) { return "item " + std::to_string(j + 1); }

// How one item's answers become codes: `lookup` for integer answers (factor
// level numbers, logicals, integers), code = table[x - offset]; `sorted` for
// double answers, code = position of x among the sorted distinct values. A
// code of 0 is a missing answer.
struct ItemCoding {
  const int* ints = nullptr;
  const double* doubles = nullptr;
  const int* table = nullptr;
  const double* values = nullptr;
  std::int64_t offset = 0;
  std::size_t size = 0;  // entries of table or values
};

ItemCoding ReadItem(SEXP answer, SEXP table, SEXP offsets, std::size_t j,
                    std::size_t n_data) {
  ItemCoding coding;
  const std::size_t length = static_cast<std::size_t>(Rf_xlength(answer));
  if (length != n_data) {
    Refuse("answers: " + Item(j) + " has " + std::to_string(length) +
           " answers, item 1 has " + std::to_string(n_data));
  }
  coding.size = static_cast<std::size_t>(Rf_xlength(table));
  if (TYPEOF(table) == INTSXP) {
    if (TYPEOF(answer) != INTSXP && TYPEOF(answer) != LGLSXP) {
      Refuse("answers: " + Item(j) +
             " must be integer or logical for an integer table");
    }
    const int offset = INTEGER(offsets)[j];
    if (offset == NA_INTEGER) {
      Refuse("offsets: " + Item(j) + " has NA");
    }
    coding.ints = INTEGER(answer);
    coding.table = INTEGER(table);
    coding.offset = offset;
    for (std::size_t k = 0; k < coding.size; ++k) {
      const int code = coding.table[k];
      if (code != NA_INTEGER && (code < 1 || code > 255)) {
        Refuse("tables: " + Item(j) + " has code " + std::to_string(code) +
               "; codes run from 1 to 255 (NA for none)");
      }
    }
  } else if (TYPEOF(table) == REALSXP) {
    if (TYPEOF(answer) != REALSXP) {
      Refuse("answers: " + Item(j) + " must be double for a table of values");
    }
    if (coding.size > 255) {
      Refuse("tables: " + Item(j) + " has " + std::to_string(coding.size) +
             " values; at most 255 fit in a byte");
    }
    coding.doubles = REAL(answer);
    coding.values = REAL(table);
    for (std::size_t k = 0; k < coding.size; ++k) {
      if (std::isnan(coding.values[k]) ||
          (k > 0 && !(coding.values[k - 1] < coding.values[k]))) {
        Refuse("tables: the values of " + Item(j) +
               " must be increasing and not NA");
      }
    }
  } else {
    Refuse("tables: " + Item(j) + " must be an integer or double vector");
  }
  return coding;
}

unsigned char Code(const ItemCoding& coding, std::size_t i) {
  if (coding.ints != nullptr) {
    const int x = coding.ints[i];
    if (x == NA_INTEGER) {
      return 0;
    }
    const std::int64_t k = static_cast<std::int64_t>(x) - coding.offset;
    if (k < 0 || k >= static_cast<std::int64_t>(coding.size)) {
      return 0;
    }
    const int code = coding.table[k];
    return code == NA_INTEGER ? 0 : static_cast<unsigned char>(code);
  }
  const double x = coding.doubles[i];
  const double* end = coding.values + coding.size;
  const double* at = std::lower_bound(coding.values, end, x);
  // NaN compares false with everything: it lands at `end` or fails ==.
  if (at == end || !(*at == x)) {
    return 0;
  }
  return static_cast<unsigned char>(at - coding.values + 1);
}

// A 64-bit mix of one word into a running hash.
inline std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) {
  hash ^= word + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  word = hash * 0xff51afd7ed558ccdULL;
  return word ^ (word >> 33);
}

// The rows to group: a column of `responses` (bytes or ints) and a row of
// `features` each.
class Rows {
 public:
  Rows(SEXP responses, SEXP features, std::size_t n_item, std::size_t n_data,
       std::size_t n_feature)
      : bytes_(TYPEOF(responses) == RAWSXP ? RAW(responses) : nullptr),
        ints_(TYPEOF(responses) == INTSXP ? INTEGER(responses) : nullptr),
        features_(REAL(features)),
        n_item_(n_item),
        n_data_(n_data),
        width_(n_item * (bytes_ != nullptr ? 1 : sizeof(int))) {
    // A column that holds one value in every row (the intercept) tells no
    // rows apart: it is left out of the hash and the comparison.
    for (std::size_t p = 0; p < n_feature; ++p) {
      const double first = n_data > 0 ? Feature(0, p) : 0.0;
      for (std::size_t i = 1; i < n_data; ++i) {
        const double x = Feature(i, p);
        if (std::memcmp(&x, &first, 8) != 0) {
          varying_.push_back(p);
          break;
        }
      }
    }
  }

  const unsigned char* Bytes() const { return bytes_; }
  std::size_t NItem() const { return n_item_; }
  std::size_t NVarying() const { return varying_.size(); }

  const unsigned char* Answers(std::size_t i) const {
    return bytes_ != nullptr
               ? bytes_ + i * n_item_
               : reinterpret_cast<const unsigned char*>(ints_ + i * n_item_);
  }

  // 0 for -0 so that the two zeros, equal as numbers, hash alike.
  double Feature(std::size_t i, std::size_t p) const {
    const double x = features_[p * n_data_ + i];
    return x == 0.0 ? 0.0 : x;
  }

  std::uint64_t Hash(std::size_t i) const {
    const unsigned char* answers = Answers(i);
    std::uint64_t hash = 0;
    std::size_t k = 0;
    for (; k + 8 <= width_; k += 8) {
      std::uint64_t word;
      std::memcpy(&word, answers + k, 8);
      hash = Mix(hash, word);
    }
    if (k < width_) {
      std::uint64_t word = 0;
      std::memcpy(&word, answers + k, width_ - k);
      hash = Mix(hash, word);
    }
    for (const std::size_t p : varying_) {
      const double x = Feature(i, p);
      std::uint64_t word;
      std::memcpy(&word, &x, 8);
      hash = Mix(hash, word);
    }
    return hash;
  }

  bool Same(std::size_t a, std::size_t b) const {
    if (std::memcmp(Answers(a), Answers(b), width_) != 0) {
      return false;
    }
    for (const std::size_t p : varying_) {
      const double x = Feature(a, p);
      const double y = Feature(b, p);
      // Bit for bit, so that a NaN matches its own kind of NaN.
      if (std::memcmp(&x, &y, 8) != 0) {
        return false;
      }
    }
    return true;
  }

 private:
  const unsigned char* bytes_;
  const int* ints_;
  const double* features_;
  std::size_t n_item_;
  std::size_t n_data_;
  std::size_t width_;
  std::vector<std::size_t> varying_;  // the feature columns that differ
};

// The two passes of AnswerCountsRcpp() over an item's answers, each a tight
// loop over one typed pointer: whether any answer is missing (stopping at
// the first), and taking 1 off the count of every row that lacks it.
struct AnyMissing {
  template <typename T, typename IsNa>
  bool operator()(const T* v, std::size_t n, IsNa is_na) const {
    for (std::size_t i = 0; i < n; ++i) {
      if (is_na(v[i])) {
        return true;
      }
    }
    return false;
  }
};

struct Uncount {
  int* count;
  template <typename T, typename IsNa>
  bool operator()(const T* v, std::size_t n, IsNa is_na) const {
    for (std::size_t i = 0; i < n; ++i) {
      count[i] -= is_na(v[i]) ? 1 : 0;
    }
    return false;
  }
};

// `pass` over the answers `x` (integer, logical, double or character) with
// is.na()'s notion of a missing answer.
template <typename Pass>
bool ForMissing(SEXP x, std::size_t n, Pass pass) {
  switch (TYPEOF(x)) {
    case INTSXP:
      return pass(INTEGER(x), n, [](int v) { return v == NA_INTEGER; });
    case LGLSXP:
      return pass(LOGICAL(x), n, [](int v) { return v == NA_LOGICAL; });
    case REALSXP:
      return pass(REAL(x), n, [](double v) { return std::isnan(v); });
    default:
      return pass(STRING_PTR_RO(x), n, [](SEXP v) { return v == NA_STRING; });
  }
}

// list(first, group) of RowPatternsRcpp(), `first` from 1.
SEXP PatternList(const std::vector<int>& first, SEXP group) {
  Rcpp::IntegerVector first_out(first.size());
  for (std::size_t k = 0; k < first.size(); ++k) {
    first_out[k] = first[k] + 1;
  }
  return Rcpp::List::create(first_out, group);
}

// The grouping of RowPatternsRcpp() without a hash, where every pattern has
// a slot of its own: one-byte codes, no feature that tells rows apart, and
// few possible patterns (the product over the items of their largest code
// + 1, at most one per row and 2^20). A row's slot is its codes read as the
// digits of a mixed-radix number. The patterns come in the order of their
// first rows, as the hashed grouping finds them. Returns false, touching
// nothing, where it does not apply; else fills `first` (from 0; one more
// than `most` when there are too many) and `group` (from 1).
bool DirectPatterns(const Rows& rows, std::size_t n_data, std::size_t most,
                    std::vector<int>& first, int* group) {
  const unsigned char* codes = rows.Bytes();
  const std::size_t n_item = rows.NItem();
  if (codes == nullptr || rows.NVarying() > 0 || n_item == 0 ||
      n_data < 4096) {
    return false;
  }
  std::vector<unsigned char> largest(n_item, 0);
  for (std::size_t i = 0; i < n_data; ++i) {
    const unsigned char* row = codes + i * n_item;
    for (std::size_t j = 0; j < n_item; ++j) {
      largest[j] = std::max(largest[j], row[j]);
    }
  }
  const std::size_t limit = std::min<std::size_t>(n_data, std::size_t{1} << 20);
  std::vector<std::uint32_t> stride(n_item);
  std::size_t slots = 1;
  for (std::size_t j = n_item; j-- > 0;) {
    stride[j] = static_cast<std::uint32_t>(slots);
    slots *= static_cast<std::size_t>(largest[j]) + 1;
    if (slots > limit) {
      return false;
    }
  }
  std::vector<int> slot(slots, -1);
  for (std::size_t i = 0; i < n_data; ++i) {
    const unsigned char* row = codes + i * n_item;
    std::uint32_t key = 0;
    for (std::size_t j = 0; j < n_item; ++j) {
      key += row[j] * stride[j];
    }
    int pattern = slot[key];
    if (pattern < 0) {
      if (first.size() == most) {
        first.push_back(static_cast<int>(i));
        return true;
      }
      pattern = static_cast<int>(first.size());
      slot[key] = pattern;
      first.push_back(static_cast<int>(i));
    }
    group[i] = pattern + 1;
  }
  return true;
}

}  // namespace

// `answers`: one vector per item; `tables` and `offsets` say how each
// becomes codes (see ItemCoding). Returns list(codes, is_complete): the
// items x observations raw matrix of codes (0 for a missing answer) and
// whether no code is 0.
Rcpp::List ItemCodesRcpp(SEXP answers, SEXP tables, SEXP offsets) {
  if (TYPEOF(answers) != VECSXP || TYPEOF(tables) != VECSXP) {
    Refuse("answers and tables must be lists");
  }
  const std::size_t n_item = static_cast<std::size_t>(Rf_xlength(answers));
  if (n_item == 0) {
    Refuse("answers must hold at least one item");
  }
  if (static_cast<std::size_t>(Rf_xlength(tables)) != n_item ||
      TYPEOF(offsets) != INTSXP ||
      static_cast<std::size_t>(Rf_xlength(offsets)) != n_item) {
    Refuse("tables and offsets must have one entry per item (" +
           std::to_string(n_item) + ")");
  }
  const std::size_t n_data =
      static_cast<std::size_t>(Rf_xlength(VECTOR_ELT(answers, 0)));
  quillon::host::AsRDimension(n_data, "n_data");
  std::vector<ItemCoding> items;
  items.reserve(n_item);
  for (std::size_t j = 0; j < n_item; ++j) {
    items.push_back(ReadItem(VECTOR_ELT(answers, j), VECTOR_ELT(tables, j),
                             offsets, j, n_data));
  }
  // Not filled with zeros first: every code is written below.
  Rcpp::RawMatrix codes(Rcpp::no_init_matrix(static_cast<int>(n_item),
                                             static_cast<int>(n_data)));
  unsigned char* out = RAW(codes);
  unsigned char any_missing = 0;
  // A block of observations at a time, item by item within it: each item's
  // answers are read in order and the block's codes stay in cache.
  constexpr std::size_t kBlock = 4096;
  for (std::size_t first = 0; first < n_data; first += kBlock) {
    const std::size_t last = std::min(n_data, first + kBlock);
    for (std::size_t j = 0; j < n_item; ++j) {
      const ItemCoding& coding = items[j];
      for (std::size_t i = first; i < last; ++i) {
        const unsigned char code = Code(coding, i);
        any_missing |= static_cast<unsigned char>(code == 0);
        out[i * n_item + j] = code;
      }
    }
  }
  return Rcpp::List::create(codes, Rcpp::LogicalVector::create(!any_missing));
}

// Identical rows of `responses` (items x observations, raw or integer) and
// `features` (observations x covariates, double) as patterns, in the order
// of their first row: list(first, group), the first row of each pattern and
// each row's pattern (both from 1). NULL once there are more than
// `max_patterns` patterns.
SEXP RowPatternsRcpp(SEXP responses, SEXP features, SEXP max_patternsSEXP) {
  const std::size_t max_patterns =
      quillon::host::AsCount(max_patternsSEXP, "max_patterns");
  if (TYPEOF(responses) != RAWSXP && TYPEOF(responses) != INTSXP) {
    Refuse("responses must be a raw or integer matrix");
  }
  if (TYPEOF(features) != REALSXP) {
    Refuse("features must be a double matrix");
  }
  SEXP response_dim = Rf_getAttrib(responses, R_DimSymbol);
  SEXP feature_dim = Rf_getAttrib(features, R_DimSymbol);
  if (Rf_length(response_dim) != 2 || Rf_length(feature_dim) != 2) {
    Refuse("responses and features must be matrices");
  }
  const std::size_t n_item = static_cast<std::size_t>(INTEGER(response_dim)[0]);
  const std::size_t n_data = static_cast<std::size_t>(INTEGER(response_dim)[1]);
  if (static_cast<std::size_t>(INTEGER(feature_dim)[0]) != n_data) {
    Refuse("features must have one row per column of responses (" +
           std::to_string(n_data) + "), not " +
           std::to_string(INTEGER(feature_dim)[0]));
  }
  const std::size_t n_feature =
      static_cast<std::size_t>(INTEGER(feature_dim)[1]);
  const Rows rows(responses, features, n_item, n_data, n_feature);

  // Open addressing, at most half full. The table grows with the patterns
  // found, so that for few patterns it stays in cache however many rows
  // there are.
  const std::size_t most = std::min(max_patterns, n_data);
  std::size_t capacity = 64;
  std::vector<int> slots(capacity, -1);
  std::vector<std::uint64_t> hashes;
  std::vector<int> first;
  Rcpp::IntegerVector group(Rcpp::no_init(static_cast<R_xlen_t>(n_data)));
  int* group_out = group.begin();
  if (DirectPatterns(rows, n_data, most, first, group_out)) {
    return first.size() > most ? R_NilValue : PatternList(first, group);
  }
  for (std::size_t i = 0; i < n_data; ++i) {
    const std::uint64_t hash = rows.Hash(i);
    std::size_t mask = capacity - 1;
    std::size_t slot = hash & mask;
    int pattern = -1;
    while (slots[slot] >= 0) {
      const int seen = slots[slot];
      if (hashes[seen] == hash &&
          rows.Same(static_cast<std::size_t>(first[seen]), i)) {
        pattern = seen;
        break;
      }
      slot = (slot + 1) & mask;
    }
    if (pattern < 0) {
      if (first.size() == most) {
        return R_NilValue;
      }
      pattern = static_cast<int>(first.size());
      hashes.push_back(hash);
      first.push_back(static_cast<int>(i));
      if (2 * first.size() > capacity) {
        capacity *= 2;
        mask = capacity - 1;
        slots.assign(capacity, -1);
        for (std::size_t k = 0; k < first.size(); ++k) {
          std::size_t at = hashes[k] & mask;
          while (slots[at] >= 0) {
            at = (at + 1) & mask;
          }
          slots[at] = static_cast<int>(k);
        }
      } else {
        slots[slot] = pattern;
      }
    }
    group_out[i] = pattern + 1;
  }
  return PatternList(first, group);
}

// Puts the columns of the double matrix `x` in the order `ord` (a
// permutation of 1..ncol: column k becomes what column ord[k] was, as
// x[, ord] orders them) and sets its dimnames, in place: the columns move along the cycles of `ord` with one
// column held aside, so a matrix of millions of rows is never copied. R's
// values are otherwise never changed in place; this is only for a matrix
// that nothing else can see, such as the posterior the fitters have just
// made. Returns `x`.
SEXP ArrangeColumnsRcpp(SEXP x, SEXP ord, SEXP dimnames) {
  if (TYPEOF(x) != REALSXP) {
    Refuse("x must be a double matrix");
  }
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_length(dim) != 2) {
    Refuse("x must be a matrix");
  }
  const std::size_t n_row = static_cast<std::size_t>(INTEGER(dim)[0]);
  const std::size_t n_col = static_cast<std::size_t>(INTEGER(dim)[1]);
  const int* order = CheckOrder(ord, n_col);
  CheckDimnames(dimnames, n_row, n_col, "x");
  double* values = REAL(x);
  std::vector<double> held(n_row);
  std::vector<char> done(n_col, 0);
  const std::size_t bytes = n_row * sizeof(double);
  for (std::size_t start = 0; start < n_col; ++start) {
    if (done[start] || static_cast<std::size_t>(order[start] - 1) == start) {
      continue;
    }
    if (n_row > 0) {
      std::memcpy(held.data(), values + start * n_row, bytes);
    }
    std::size_t k = start;
    while (true) {
      done[k] = 1;
      const std::size_t from = static_cast<std::size_t>(order[k] - 1);
      if (from == start) {
        if (n_row > 0) {
          std::memcpy(values + k * n_row, held.data(), bytes);
        }
        break;
      }
      if (n_row > 0) {
        std::memcpy(values + k * n_row, values + from * n_row, bytes);
      }
      k = from;
    }
  }
  Rf_setAttrib(x, R_DimNamesSymbol, dimnames);
  return x;
}

// How many items each row answered, for the rows that lack an answer:
// `answers` one vector per item (integer or logical, NA_integer_ for none;
// double, NaN or NA for none; character, NA for none), as is.na() reads
// them, but without R's logical vector per item. NULL when every answer was
// given, which is found in one pass that stops at nothing else; else the
// integer count of every row.
SEXP AnswerCountsRcpp(SEXP answers) {
  if (TYPEOF(answers) != VECSXP || Rf_xlength(answers) == 0) {
    Refuse("answers must be a list of at least one item");
  }
  const std::size_t n_item = static_cast<std::size_t>(Rf_xlength(answers));
  const std::size_t n_data =
      static_cast<std::size_t>(Rf_xlength(VECTOR_ELT(answers, 0)));
  quillon::host::AsRDimension(n_data, "n_data");
  for (std::size_t j = 0; j < n_item; ++j) {
    SEXP x = VECTOR_ELT(answers, j);
    const int type = TYPEOF(x);
    if (type != INTSXP && type != LGLSXP && type != REALSXP &&
        type != STRSXP) {
      Refuse("answers: " + Item(j) +
             " must be an integer, logical, double or character vector");
    }
    if (static_cast<std::size_t>(Rf_xlength(x)) != n_data) {
      Refuse("answers: " + Item(j) + " has " +
             std::to_string(Rf_xlength(x)) + " answers, item 1 has " +
             std::to_string(n_data));
    }
  }
  std::size_t first_item = n_item;
  for (std::size_t j = 0; j < n_item && first_item == n_item; ++j) {
    if (ForMissing(VECTOR_ELT(answers, j), n_data, AnyMissing())) {
      first_item = j;
    }
  }
  if (first_item == n_item) {
    return R_NilValue;
  }
  Rcpp::IntegerVector counts(static_cast<R_xlen_t>(n_data),
                             static_cast<int>(n_item));
  for (std::size_t j = first_item; j < n_item; ++j) {
    ForMissing(VECTOR_ELT(answers, j), n_data, Uncount{counts.begin()});
  }
  return counts;
}

// The n x K matrices of every row from those of its pattern, columns in
// class order: for `posterior` and `prior` (patterns x classes, double),
// out[i, k] = x[group[i], ord[k]], with `dimnames`. One pass over the rows
// for both, writing each result once. Returns list(posterior, prior).
SEXP SpreadColumnsRcpp(SEXP posterior, SEXP prior, SEXP ord, SEXP group,
                       SEXP dimnames) {
  SEXP inputs[2] = {posterior, prior};
  const char* names[2] = {"posterior", "prior"};
  std::size_t n_pattern = 0;
  std::size_t n_col = 0;
  for (int m = 0; m < 2; ++m) {
    SEXP x = inputs[m];
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(x) != REALSXP || Rf_length(dim) != 2) {
      Refuse(std::string(names[m]) + " must be a double matrix");
    }
    const std::size_t rows = static_cast<std::size_t>(INTEGER(dim)[0]);
    const std::size_t cols = static_cast<std::size_t>(INTEGER(dim)[1]);
    if (m == 0) {
      n_pattern = rows;
      n_col = cols;
    } else if (rows != n_pattern || cols != n_col) {
      Refuse("prior must have the shape of posterior (" +
             std::to_string(n_pattern) + " x " + std::to_string(n_col) + ")");
    }
  }
  const int* order = CheckOrder(ord, n_col);
  if (TYPEOF(group) != INTSXP) {
    Refuse("group must be an integer vector");
  }
  const std::size_t n_data = static_cast<std::size_t>(Rf_xlength(group));
  quillon::host::AsRDimension(n_data, "n_data");
  const int* rows = INTEGER(group);
  for (std::size_t i = 0; i < n_data; ++i) {
    if (rows[i] == NA_INTEGER || rows[i] < 1 ||
        static_cast<std::size_t>(rows[i]) > n_pattern) {
      Refuse("group must hold pattern numbers from 1 to " +
             std::to_string(n_pattern));
    }
  }
  CheckDimnames(dimnames, n_data, n_col, "the result");
  // Not filled with zeros first: every entry is written below.
  Rcpp::NumericMatrix posterior_out(Rcpp::no_init(static_cast<int>(n_data),
                                                  static_cast<int>(n_col)));
  Rcpp::NumericMatrix prior_out(Rcpp::no_init(static_cast<int>(n_data),
                                              static_cast<int>(n_col)));
  const double* posterior_in = REAL(posterior);
  const double* prior_in = REAL(prior);
  double* posterior_to = posterior_out.begin();
  double* prior_to = prior_out.begin();
  // Column by column: the pattern's column read is small enough to stay in
  // cache, and both results are written in order.
  for (std::size_t k = 0; k < n_col; ++k) {
    const std::size_t from = static_cast<std::size_t>(order[k] - 1) * n_pattern;
    const double* posterior_col = posterior_in + from;
    const double* prior_col = prior_in + from;
    double* posterior_dest = posterior_to + k * n_data;
    double* prior_dest = prior_to + k * n_data;
    for (std::size_t i = 0; i < n_data; ++i) {
      const std::size_t pattern = static_cast<std::size_t>(rows[i] - 1);
      posterior_dest[i] = posterior_col[pattern];
      prior_dest[i] = prior_col[pattern];
    }
  }
  if (dimnames != R_NilValue) {
    Rf_setAttrib(posterior_out, R_DimNamesSymbol, dimnames);
    Rf_setAttrib(prior_out, R_DimNamesSymbol, dimnames);
  }
  return Rcpp::List::create(posterior_out, prior_out);
}

RcppExport SEXP _Quillon_ItemCodesRcpp(SEXP answersSEXP, SEXP tablesSEXP,
                                       SEXP offsetsSEXP) {
  BEGIN_RCPP
  return ItemCodesRcpp(answersSEXP, tablesSEXP, offsetsSEXP);
  END_RCPP
}

RcppExport SEXP _Quillon_RowPatternsRcpp(SEXP responsesSEXP,
                                         SEXP featuresSEXP,
                                         SEXP max_patternsSEXP) {
  BEGIN_RCPP
  return RowPatternsRcpp(responsesSEXP, featuresSEXP, max_patternsSEXP);
  END_RCPP
}

RcppExport SEXP _Quillon_ArrangeColumnsRcpp(SEXP xSEXP, SEXP ordSEXP,
                                            SEXP dimnamesSEXP) {
  BEGIN_RCPP
  return ArrangeColumnsRcpp(xSEXP, ordSEXP, dimnamesSEXP);
  END_RCPP
}

RcppExport SEXP _Quillon_AnswerCountsRcpp(SEXP answersSEXP) {
  BEGIN_RCPP
  return AnswerCountsRcpp(answersSEXP);
  END_RCPP
}

RcppExport SEXP _Quillon_SpreadColumnsRcpp(SEXP posteriorSEXP,
                                           SEXP priorSEXP, SEXP ordSEXP,
                                           SEXP groupSEXP,
                                           SEXP dimnamesSEXP) {
  BEGIN_RCPP
  return SpreadColumnsRcpp(posteriorSEXP, priorSEXP, ordSEXP, groupSEXP,
                           dimnamesSEXP);
  END_RCPP
}
