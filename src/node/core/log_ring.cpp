#include <chrono>

#include "node/core/console_capture.h"
#include "node/core/node.h"

namespace quorvane::node {

void Node::InitLogCapture() {
  std::unique_lock lock(logBufferMu);
  logBuffer.clear();
  logBuffer.reserve(kNodeLogLines);
  logBuffer.push_back(
      fmt::format("[{}] === Quorvane Console Started ===", clockText(std::chrono::system_clock::now())));
}

void Node::captureLog(std::string_view text) {
  std::unique_lock lock(logBufferMu);
  if (logBuffer.capacity() == 0) logBuffer.reserve(kNodeLogLines);
  forEachCapturedLine(text, [&](std::string_view part) {
    logBuffer.push_back(fmt::format("[{}] {}", clockText(std::chrono::system_clock::now()), part));
  });
  if (logBuffer.size() > kNodeLogLines) logBuffer.erase(logBuffer.begin(), logBuffer.end() - kNodeLogLines);
}

}  // namespace quorvane::node
