#pragma once
// FormParser: an incremental multipart/form-data parser that fills the same part map the
// HTTP library's own reader fills, built for large uploads: a part's bytes are appended
// to its content once (no re-buffering of the whole body), the delimiter is searched
// only in the bytes that arrived, and a size hint lets the content be allocated once.
//
//   FormParser p(boundary, req.files);
//   p.expect(bodyLength);             // optional: the bytes still to come
//   while (more) if (!p.feed(data, n)) return 400;   // or read into p.room(n), p.commit
//   if (!p.finish()) return 400;      // the closing delimiter was not seen
//
// Accepted form: anything before the first "--boundary" CRLF is skipped; each part has
// header lines ending in CRLF and an empty line; its content ends at CRLF "--boundary",
// which is followed by CRLF (another part) or "--" CRLF (the end; what follows is
// ignored). A part's name and file name come from a header of the form
//   Content-Disposition: form-data; name="..."[; filename="..."][; filename*=...]
// (any case, other forms are ignored like unknown headers) and its type from
// Content-Type. Lines with a bare CR or LF, header lines over 8 KiB and more than 1024
// parts are refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

namespace quorvane::portal {

class FormParser {
 public:
  FormParser(std::string boundary, httplib::MultipartFormDataMap& out);

  /// The number of body bytes still to come (this call's next `feed` included), used to
  /// size a large part's content at once.
  void expect(std::uint64_t remaining) { remaining_ = remaining; }

  /// Takes the next bytes of the body. False once the body is malformed.
  bool feed(const char* data, std::size_t n);

  /// Room for the next `want` bytes straight in the content of a large part being read,
  /// or nullptr (then read them elsewhere and `feed` them). Fill it, then `commit`.
  char* room(std::size_t want);
  /// Takes the first `n` bytes written to the last `room` as `feed` would take them.
  bool commit(std::size_t n);

  /// True when the closing delimiter was seen (and nothing went wrong).
  [[nodiscard]] bool finish() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Content, Done, Failed };

  bool fail();
  bool process(std::string_view in);
  bool headerLine(std::string_view line);
  void startContent();
  std::size_t findDelimiter();  // in the content, from `scanned_`; npos when not there
  void endPart(std::size_t at);

  std::string dashBoundary_;  // "--" boundary
  std::string delimiter_;     // CRLF "--" boundary
  httplib::MultipartFormDataMap& out_;
  State state_ = State::Preamble;
  std::string pending_;         // unparsed bytes outside a part's content
  httplib::MultipartFormData part_;
  std::string* content_ = nullptr;  // the content of the part being read
  std::size_t scanned_ = 0;     // content bytes known to hold no delimiter start
  std::size_t roomAt_ = 0;      // where the last `room` began
  std::uint64_t remaining_ = 0;
  std::size_t parts_ = 0;
};

}  // namespace quorvane::portal
