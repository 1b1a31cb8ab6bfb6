#include "mem_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

extern "C" {
// The real bridge calls, reached through the linker's --wrap.
int64_t __real_nb_stream_read(int64_t s, void* buf, int64_t capacity, int64_t timeoutMs, int fill, uint64_t token,
                              char** errOut);
int64_t __real_nb_stream_write(int64_t s, void* buf, int64_t length, int64_t timeoutMs, uint64_t token,
                               char** errOut);
int64_t __real_nb_stream_flush(int64_t s, uint64_t token, char** errOut);
char* __real_nb_stream_close_write(int64_t s);
char* __real_nb_stream_close(int64_t s);
char* __real_nb_stream_reset(int64_t s);
}

namespace quorvane::fuzz {
namespace {

// Handles of memory streams; the bridge never hands out values this large.
constexpr std::int64_t kFirstHandle = std::int64_t{1} << 62;

struct MemStream {
  std::string input;
  std::size_t pos = 0;
  std::vector<std::size_t> chunks;
  std::size_t next_chunk = 0;
};

std::map<std::int64_t, MemStream>& streams() {
  static std::map<std::int64_t, MemStream> m;
  return m;
}
std::string& written() {
  static std::string w;
  return w;
}
std::int64_t next_handle = kFirstHandle;

bool mine(std::int64_t h) { return h >= kFirstHandle; }

char* text(const char* t) { return ::strdup(t); }  // released by the caller with nb_free

}  // namespace

p2p::Stream memStream(std::string input, std::vector<std::size_t> chunks, const p2p::PeerId& peer,
                      std::string protocol) {
  auto h = next_handle++;
  streams()[h] = MemStream{std::move(input), 0, std::move(chunks), 0};
  return p2p::Stream::adopt(h, std::move(protocol), peer, p2p::Multiaddr());
}

std::string takeWritten() { return std::exchange(written(), {}); }

std::vector<std::size_t> takeChunks(std::string_view& data) {
  std::vector<std::size_t> out;
  if (data.empty()) return out;
  std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(data[0]) % 9, data.size() - 1);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(data[1 + i]));
  data.remove_prefix(1 + n);
  return out;
}

void quietStdout() {
  int fd = ::open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
}

std::string scratchDir(std::string_view name) {
  namespace fs = std::filesystem;
  static std::vector<fs::path> made;
  // In memory where the machine has it: the stores sync every write, and a disk would
  // make each run wait for it.
  std::error_code ec;
  fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path dir = base / (std::string("qv_fuzz_") + std::string(name) + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (made.empty()) std::atexit([] {
      std::error_code ec;
      for (auto& d : made) fs::remove_all(d, ec);
    });
  made.push_back(dir);
  return dir.string();
}

}  // namespace quorvane::fuzz

using quorvane::fuzz::mine;
using quorvane::fuzz::streams;

extern "C" {

namespace {

// One read as the bridge's read-ahead serves it: the next chunk of the input, at once.
int64_t memRead(int64_t s, void* buf, int64_t capacity, char** errOut) {
  auto it = streams().find(s);
  if (it == streams().end()) {
    *errOut = quorvane::fuzz::text("stream closed");
    return -3;
  }
  auto& m = it->second;
  std::size_t want = static_cast<std::size_t>(capacity);
  if (!m.chunks.empty()) {
    std::size_t c = m.chunks[m.next_chunk++ % m.chunks.size()];
    if (c != 0) want = std::min(want, c);
  }
  std::size_t n = std::min(want, m.input.size() - m.pos);
  std::memcpy(buf, m.input.data() + m.pos, n);
  m.pos += n;
  return static_cast<int64_t>(n);
}

}  // namespace

// Memory streams answer every call at once, so the token is never used.
int64_t __wrap_nb_stream_read(int64_t s, void* buf, int64_t capacity, int64_t timeoutMs, int fill, uint64_t token,
                              char** errOut) {
  if (!mine(s)) return __real_nb_stream_read(s, buf, capacity, timeoutMs, fill, token, errOut);
  if (!fill) return memRead(s, buf, capacity, errOut);
  // Fills as the bridge does: chunk after chunk until the buffer is full or the input ends.
  int64_t got = 0;
  while (got < capacity) {
    auto n = memRead(s, static_cast<char*>(buf) + got, capacity - got, errOut);
    if (n < 0) return got > 0 ? got : n;
    if (n == 0) break;
    got += n;
  }
  return got;
}

int64_t __wrap_nb_stream_write(int64_t s, void* buf, int64_t length, int64_t timeoutMs, uint64_t token,
                               char** errOut) {
  if (!mine(s)) return __real_nb_stream_write(s, buf, length, timeoutMs, token, errOut);
  if (!streams().contains(s)) {
    *errOut = quorvane::fuzz::text("stream closed");
    return -3;
  }
  quorvane::fuzz::written().append(static_cast<const char*>(buf), static_cast<std::size_t>(length));
  return 0;
}

int64_t __wrap_nb_stream_flush(int64_t s, uint64_t token, char** errOut) {
  if (!mine(s)) return __real_nb_stream_flush(s, token, errOut);
  if (!streams().contains(s)) {
    *errOut = quorvane::fuzz::text("stream closed");
    return -3;
  }
  return 0;
}

char* __wrap_nb_stream_close_write(int64_t s) {
  if (!mine(s)) return __real_nb_stream_close_write(s);
  return nullptr;
}

char* __wrap_nb_stream_close(int64_t s) {
  if (!mine(s)) return __real_nb_stream_close(s);
  streams().erase(s);
  return nullptr;
}

char* __wrap_nb_stream_reset(int64_t s) {
  if (!mine(s)) return __real_nb_stream_reset(s);
  streams().erase(s);
  return nullptr;
}

}  // extern "C"
