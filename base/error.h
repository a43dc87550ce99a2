// Errors as returned values.
//
// An empty Error means success. A failure has a message, optionally a typed
// payload, a cause and the stack where it was made. Sentinels are created once
// and recognised by identity through the whole cause chain:
//
//   inline const base::Error ErrObjectNotFound = base::Error::New("object not found");
//   if (base::Is(err, ErrObjectNotFound)) ...
//
// Result<T> is std::expected<T, Error>. Error converts from
// std::unexpected<Error>, so `return std::unexpected(err);` works both in
// functions returning Result<T> and in functions returning Error.
#pragma once

#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/core.h>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::unexpected<Error> u) : Error(std::move(u).error()) {}  // NOLINT: implicit by design

  // A new failure with a fixed text; the stack is captured here. The form for
  // a literal copies it here rather than in every caller: each file that
  // includes a header of sentinels runs their initialisers at start-up.
  static Error New(std::string message);
  static Error New(const char* message);

  // A failure that carries a typed payload, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e = New(std::move(message));
    e.SetPayload(std::make_shared<const T>(std::move(payload)), typeid(T));
    return e;
  }

  // "context: <cause's message>", with `cause` as the cause. An empty cause
  // stays empty, so `return Wrap(DoIt(), "doing it");` is safe.
  static Error Wrap(Error cause, std::string_view context);

  // A failure with its own message and a cause, for steps whose text does not
  // follow the "context: cause" form.
  static Error WithCause(std::string message, Error cause);

  bool ok() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }

  // The whole text ("" for success).
  const std::string& Message() const;
  // The cause this failure wraps, or an empty Error.
  Error Cause() const;
  // The stack where the failure was made, one frame a line.
  std::string Stack() const;

  // Identity: two Errors are equal when they are the same failure value.
  bool operator==(const Error& other) const { return data_ == other.data_; }

  // The payload of this very failure (not of its causes), or nullptr.
  template <class T>
  const T* Payload() const {
    const void* p = PayloadOf(typeid(T));
    return static_cast<const T*>(p);
  }

 private:
  struct Data;
  static Error Bare(std::string message);
  void SetPayload(std::shared_ptr<const void> payload, const std::type_info& type);
  const void* PayloadOf(const std::type_info& type) const;

  std::shared_ptr<Data> data_;
};

template <class T>
using Result = std::expected<T, Error>;

// True when `err` or any of its causes is `target`.
bool Is(const Error& err, const Error& target);

// The first payload of type T along the cause chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const T* p = e.Payload<T>()) return p;
  }
  return nullptr;
}

inline Error Wrap(Error cause, std::string_view context) { return Error::Wrap(std::move(cause), context); }

// A new failure with a formatted text: Errorf("unsupported scheme {}", Quote(s)).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Wrap with a formatted context.
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// What the design calls a panic: a broken invariant. Thrown, and caught only at
// the recovery points that are designed as such.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keeps the first failure: `first = First(first, Close())`.
inline Error First(Error first, Error next) { return first ? std::move(first) : std::move(next); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e ? std::string_view(e.Message()) : std::string_view("<nil>"));
  }
};

// Propagation helpers. Both work in functions returning Error or Result<T>.
#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)

#define RETURN_IF_ERROR(expr)                                              \
  do {                                                                     \
    if (::base::Error base_err_ = (expr); base_err_) {                     \
      return std::unexpected(std::move(base_err_));                        \
    }                                                                      \
  } while (0)

#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                             \
  auto tmp = (expr);                                                       \
  if (!tmp) return std::unexpected(std::move(tmp).error());                \
  lhs = std::move(*tmp)

// ASSIGN_OR_RETURN(auto x, Compute()); ASSIGN_OR_RETURN(x, Compute());
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_result_, __LINE__), lhs, expr)
