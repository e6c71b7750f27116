// The one error type of the program: a message, an optional wrapped cause, a kind that callers
// can test without parsing text, an errno where the cause was a system call, and an optional
// typed payload (for errors that carry fields, such as a service's status code).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace zorv::base {

enum class ErrorKind {
  other,
  not_exist,   // a file or directory that is not there (ENOENT)
  exist,       // already there (EEXIST)
  permission,  // EACCES / EPERM
  cancelled,   // the context was cancelled
  deadline,    // the context's deadline passed
  timeout,     // a time limit of an exchange, not of a context
  permanent,   // retrying cannot help
  transport,   // a connection could not be made or broke
  eof,         // input ended
  invalid,     // bad input
};

class Error {
 public:
  // A new error with the text `message`.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other, int err_no = 0);

  // The full text, as "%v" prints it (for a wrapping error: its own text, which already holds
  // the cause's text where the format put it).
  const std::string& message() const { return node_->message; }
  const std::string& what() const { return node_->message; }

  // The error this one wraps, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // The kind of this error itself (not of its causes).
  ErrorKind own_kind() const { return node_->kind; }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;

  // The errno of the first error in the chain that carries one, else 0.
  int err_no() const;

  // A copy of this error that wraps `cause`: the text stays, `Is` and `As` also look at cause.
  Error Wrapping(Error cause) const;

  // A copy of this error with a kind.
  Error WithKind(ErrorKind kind) const;

  // An error that carries a typed value, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload, ErrorKind kind = ErrorKind::other) {
    Error e(std::move(message), kind);
    e.node_->payload = std::make_shared<const std::any>(std::move(payload));
    return e;
  }

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->node_->payload) {
        if (const T* p = std::any_cast<T>(e->node_->payload.get())) return p;
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    ErrorKind kind = ErrorKind::other;
    int err_no = 0;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const std::any> payload;
  };
  std::shared_ptr<Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Wraps an error for return from a function whose result is Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// An error from a failed system call, worded as Go's os package words it:
// "<op> <path>: <lower-case strerror>", e.g. "open a.txt: no such file or directory".
Error SysError(std::string_view op, std::string_view path, int err_no);

// The text Go gives an errno ("no such file or directory").
std::string ErrnoText(int err_no);

}  // namespace zorv::base

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise the
// expression has the value. For Result<void> use ZORV_CHECK.
//
// A GNU statement expression (`({ ... })`, which g++ and clang++ accept, not standard C++): its
// value is that of its last statement, here the Result's value moved out. Its `return` leaves the
// innermost function or lambda it is written in, whose return type must take the error; outside
// a function body (a default argument, a default member initializer) it does not compile.
#define ZORV_TRY(...)                                                             \
  ({                                                                              \
    auto zorv_try_r_ = (__VA_ARGS__);                                             \
    if (!zorv_try_r_) return ::std::unexpected(::std::move(zorv_try_r_).error()); \
    ::std::move(*zorv_try_r_);                                                    \
  })

#define ZORV_CHECK(...)                                                               \
  do {                                                                                \
    auto zorv_check_r_ = (__VA_ARGS__);                                               \
    if (!zorv_check_r_) return ::std::unexpected(::std::move(zorv_check_r_).error()); \
  } while (0)
