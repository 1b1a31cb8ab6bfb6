#pragma once
// One error type for the whole program, carried inside std::expected.
//
// An Error holds the message exactly as it is shown to users, peers and logs. Wrapping
// adds context in the "context: cause" form and keeps the cause's text intact, so a
// caller can still recognise the original message with `Error::contains`.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] bool contains(std::string_view text) const noexcept {
    return message_.find(text) != std::string::npos;
  }
  bool operator==(const Error& other) const noexcept { return message_ == other.message_; }

  /// "context: cause".
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_));
  }

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

/// An unexpected Error with a formatted message: `return fail("bad port {}", p);`
template <typename... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

/// Wraps the error of a failed result: `return wrapped(r, "failed to bind HTTP server");`
template <typename T>
[[nodiscard]] std::unexpected<Error> wrapped(const Result<T>& r, std::string_view context) {
  return std::unexpected<Error>(r.error().wrap(context));
}

inline constexpr Status ok() { return {}; }

}  // namespace quorvane

template <>
struct fmt::formatter<quorvane::Error> : fmt::formatter<std::string_view> {
  auto format(const quorvane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
