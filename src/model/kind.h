// A type carried as a value, so that a choice made at run time can pick a
// template's argument: `choose(Kind<A>())` or `choose(Kind<B>())` calls one
// generic lambda, which reads the type back as
// `typename decltype(kind)::type`.
#ifndef QUILLON_MODEL_KIND_H_
#define QUILLON_MODEL_KIND_H_

namespace quillon {

template <typename T>
struct Kind {
  using type = T;
};

}  // namespace quillon

#endif  // QUILLON_MODEL_KIND_H_
