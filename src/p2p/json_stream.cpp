#include "p2p/json_stream.h"

#include <array>

namespace quorvane::p2p {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_scalar_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

// Finds where one JSON value ends, fed one chunk at a time. It checks only the structure
// that decides the end (brackets, strings, escapes); the parser checks the rest.
class ValueScanner {
 public:
  enum class Step { More, Done, Invalid };

  /// Scans `data`; on Done, `consumed` is the number of its bytes that belong to the
  /// value (and to the whitespace before it).
  Step feed(std::string_view data, std::size_t& consumed) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      char c = data[i];
      switch (mode_) {
        case Mode::Start:
          if (is_space(c)) continue;
          started_ = true;
          if (c == '{' || c == '[') {
            depth_ = 1;
            mode_ = Mode::Container;
          } else if (c == '"') {
            mode_ = Mode::TopString;
          } else if (is_scalar_char(c)) {
            mode_ = Mode::Scalar;
          } else {
            bad_ = c;
            return Step::Invalid;
          }
          continue;
        case Mode::Scalar:
          if (is_scalar_char(c)) continue;
          consumed = i;  // the delimiter stays unread
          return Step::Done;
        case Mode::TopString:
        case Mode::InnerString:
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            if (mode_ == Mode::TopString) {
              consumed = i + 1;
              return Step::Done;
            }
            mode_ = Mode::Container;
          }
          continue;
        case Mode::Container:
          if (c == '"') {
            mode_ = Mode::InnerString;
          } else if (c == '{' || c == '[') {
            ++depth_;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0) {
              consumed = i + 1;
              return Step::Done;
            }
          }
          continue;
      }
    }
    consumed = data.size();
    return Step::More;
  }

  /// At the end of the stream: a number or literal ends there, anything else is cut.
  [[nodiscard]] bool complete_at_eof() const { return mode_ == Mode::Scalar; }
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] char bad() const { return bad_; }

 private:
  enum class Mode { Start, Scalar, TopString, InnerString, Container };
  Mode mode_ = Mode::Start;
  std::size_t depth_ = 0;
  bool escape_ = false;
  bool started_ = false;
  char bad_ = 0;
};

template <typename T>
Status write_value(const Context& ctx, Stream& stream, const T& value, bool close_write) {
  auto text = json::write(value, {.trailing_newline = true});
  if (auto st = stream.write(ctx, text); !st) return st;
  if (close_write) return stream.close_write();
  return ok();
}

}  // namespace

Result<std::string> read_json_text(const Context& ctx, Stream& stream, std::size_t limit) {
  ValueScanner scanner;
  std::string text;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = stream.read(ctx, buf);
    if (!n) return fail(n.error());
    if (*n == 0) {
      if (scanner.complete_at_eof()) break;
      return fail(Error(scanner.started() ? "unexpected EOF" : "EOF"));
    }
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), *n);
    std::size_t used = 0;
    auto step = scanner.feed(chunk, used);
    if (step == ValueScanner::Step::Invalid) {
      return fail("invalid character '{}' looking for beginning of value", scanner.bad());
    }
    if (text.size() + used > limit) return fail("json message exceeds {} bytes", limit);
    text.append(chunk.substr(0, used));
    if (step == ValueScanner::Step::Done) {
      if (used < chunk.size()) stream.unread(std::span<const std::uint8_t>(buf.data() + used, *n - used));
      break;
    }
  }
  auto start = text.find_first_not_of(" \t\r\n");
  return start == std::string::npos ? std::string() : text.substr(start);
}

Result<json::Json> read_json(const Context& ctx, Stream& stream, std::size_t limit) {
  auto text = read_json_text(ctx, stream, limit);
  if (!text) return fail(text.error());
  return json::parse(*text);
}

Result<json::Record> read_json_record(const Context& ctx, Stream& stream, std::size_t limit) {
  auto text = read_json_text(ctx, stream, limit);
  if (!text) return fail(text.error());
  return json::parse_record(*text);
}

Status write_json(const Context& ctx, Stream& stream, const json::Json& value) {
  return write_value(ctx, stream, value, false);
}
Status write_json(const Context& ctx, Stream& stream, const json::Record& value) {
  return write_value(ctx, stream, value, false);
}
Status write_json_close_write(const Context& ctx, Stream& stream, const json::Json& value) {
  return write_value(ctx, stream, value, true);
}
Status write_json_close_write(const Context& ctx, Stream& stream, const json::Record& value) {
  return write_value(ctx, stream, value, true);
}

}  // namespace quorvane::p2p
