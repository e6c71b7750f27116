// Work that must happen on every way out of a scope, early returns included.
#pragma once

#include <utility>

namespace zorv::base {

// Runs `f` when the scope ends, whichever way it ends.
template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

}  // namespace zorv::base
