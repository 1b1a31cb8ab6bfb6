#include "portal/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>

namespace quorvane::portal {

namespace {

constexpr std::size_t kMaxHeaderLine = 8192;
constexpr std::size_t kMaxParts = 1024;
// A part that grows past this is given room for the rest of the body at once.
constexpr std::size_t kSizeAtOnce = 1 << 20;
constexpr std::string_view kCrlf = "\r\n";

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

FormParser::FormParser(std::string boundary, httplib::MultipartFormDataMap& out)
    : dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary), out_(out) {}

bool FormParser::fail() {
  state_ = State::Failed;
  pending_.clear();
  return false;
}

bool FormParser::headerLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) return false;
  static constexpr std::string_view kType = "content-type:";
  if (startsWithNoCase(line, kType)) {
    part_.content_type = std::string(trim(line.substr(kType.size())));
    return true;
  }
  static const std::regex kDisposition(
      R"re(^Content-Disposition:\s*form-data;\s*name="(.*?)"(?:;\s*filename="(.*?)")?(?:;\s*filename\*=\S+)?\s*$)re",
      std::regex_constants::icase);
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_match(line.begin(), line.end(), m, kDisposition)) {
    part_.name = m[1].str();
    part_.filename = m[2].str();
  }
  return true;  // other headers carry nothing the form needs
}

void FormParser::startContent() {
  state_ = State::Content;
  scanned_ = 0;
}

std::size_t FormParser::findDelimiter() {
  const std::string& c = part_.content;
  const void* hit = ::memmem(c.data() + scanned_, c.size() - scanned_, delimiter_.data(), delimiter_.size());
  if (!hit) {
    if (c.size() >= delimiter_.size()) scanned_ = std::max(scanned_, c.size() - delimiter_.size() + 1);
    return std::string::npos;
  }
  return static_cast<std::size_t>(static_cast<const char*>(hit) - c.data());
}

void FormParser::endPart(std::size_t at) {
  std::string& c = part_.content;
  c.resize(at);
  if (c.capacity() > 2 * c.size() + kSizeAtOnce) c.shrink_to_fit();
  auto name = part_.name;
  out_.emplace(std::move(name), std::move(part_));
  part_ = {};
  state_ = State::AfterDelimiter;
}

char* FormParser::room(std::size_t want) {
  std::string& c = part_.content;
  if (state_ != State::Content || c.size() <= kSizeAtOnce || c.capacity() - c.size() < want) return nullptr;
  roomAt_ = c.size();
  // The new bytes are left as they are: the caller writes them before `commit`.
  c.resize_and_overwrite(roomAt_ + want, [](char*, std::size_t n) { return n; });
  return c.data() + roomAt_;
}

bool FormParser::commit(std::size_t n) {
  remaining_ -= std::min<std::uint64_t>(remaining_, n);
  std::string& c = part_.content;
  c.resize(roomAt_ + n);
  const std::size_t at = findDelimiter();
  if (at == std::string::npos) return true;
  std::string rest = c.substr(at + delimiter_.size());
  endPart(at);
  return process(rest);
}

bool FormParser::feed(const char* data, std::size_t n) {
  remaining_ -= std::min<std::uint64_t>(remaining_, n);
  return process(std::string_view(data, n));
}

bool FormParser::process(std::string_view in) {
  std::string hold;  // bytes taken out of pending_ for a part's content
  for (;;) {
    switch (state_) {
      case State::Failed:
        return false;
      case State::Done:
        return true;  // the epilogue is ignored
      case State::Content: {
        if (in.empty()) return true;
        std::string& c = part_.content;
        const std::size_t base = c.size();
        if (base + in.size() > kSizeAtOnce && c.capacity() < base + in.size() + remaining_) {
          // Into a fresh string: reserving on `c` itself may round up to twice its room.
          std::string sized;
          sized.reserve(base + in.size() + remaining_);
          sized.append(c);
          c.swap(sized);
        }
        c.append(in);
        const std::size_t at = findDelimiter();
        if (at == std::string::npos) return true;
        // The delimiter ends in the bytes just added, or it would have been found before.
        in.remove_prefix(at + delimiter_.size() - base);
        endPart(at);
        continue;
      }
      default:
        break;
    }

    pending_.append(in);
    in = {};
    switch (state_) {
      case State::Preamble: {
        const std::string open = dashBoundary_ + std::string(kCrlf);
        const auto at = pending_.find(open);
        if (at == std::string::npos) {
          if (pending_.size() >= open.size()) pending_.erase(0, pending_.size() - open.size() + 1);
          return true;
        }
        pending_.erase(0, at + open.size());
        if (++parts_ > kMaxParts) return fail();
        state_ = State::Headers;
        break;
      }
      case State::AfterDelimiter: {
        if (pending_.size() < 2) return true;
        if (pending_.starts_with(kCrlf)) {
          pending_.erase(0, 2);
          if (++parts_ > kMaxParts) return fail();
          state_ = State::Headers;
          break;
        }
        if (!pending_.starts_with("--")) return fail();
        if (pending_.size() < 4) return true;
        if (pending_.compare(2, 2, kCrlf) != 0) return fail();
        pending_.clear();
        state_ = State::Done;
        return true;
      }
      case State::Headers: {
        const auto at = pending_.find(kCrlf);
        if (at == std::string::npos) {
          if (pending_.size() > kMaxHeaderLine) return fail();
          return true;
        }
        if (at > kMaxHeaderLine) return fail();
        if (at == 0) {
          hold = std::move(pending_);
          pending_.clear();
          in = std::string_view(hold).substr(2);
          startContent();
          break;
        }
        if (!headerLine(std::string_view(pending_).substr(0, at))) return fail();
        pending_.erase(0, at + 2);
        break;
      }
      default:
        return fail();
    }
  }
}

}  // namespace quorvane::portal
