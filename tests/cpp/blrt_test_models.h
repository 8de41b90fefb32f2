// The two models the bootstrap test tests are run with: three categories
// with 2, 3 and 2 outcomes, a two-class null model and a three-class
// alternative (the null model's classes and a third one).
#ifndef QUILLON_TESTS_CPP_BLRT_TEST_MODELS_H_
#define QUILLON_TESTS_CPP_BLRT_TEST_MODELS_H_

#include <cstddef>
#include <vector>

namespace quillon {
namespace test {

inline const std::vector<std::size_t> kBlrtCounts = {2, 3, 2};
inline const std::vector<double> kBlrtPriorNull = {0.4, 0.6};
inline const std::vector<double> kBlrtProbNull = {
    0.9, 0.1, 0.7, 0.2, 0.1, 0.8, 0.2, 0.2, 0.8, 0.1, 0.3, 0.6, 0.3, 0.7};
inline const std::vector<double> kBlrtPriorAlt = {0.3, 0.3, 0.4};
inline const std::vector<double> kBlrtProbAlt = {
    0.9, 0.1, 0.7, 0.2, 0.1, 0.8, 0.2, 0.2, 0.8, 0.1, 0.3,
    0.6, 0.3, 0.7, 0.5, 0.5, 0.3, 0.4, 0.3, 0.5, 0.5};

}  // namespace test
}  // namespace quillon

#endif  // QUILLON_TESTS_CPP_BLRT_TEST_MODELS_H_
