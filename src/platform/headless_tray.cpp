#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/tray.h"

namespace quorvane::platform {

struct HeadlessTray::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  std::deque<ItemId> clicks;
  std::vector<std::string> rows;
  int items = 0;
  std::string tooltip;
  std::size_t iconSize = 0;
};

HeadlessTray::HeadlessTray() : s_(std::make_unique<State>()) {}
HeadlessTray::~HeadlessTray() = default;

void HeadlessTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  if (onReady) onReady();
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->quit; });
  }
  if (onExit) onExit();
}

void HeadlessTray::setIcon(std::span<const std::uint8_t> icon) {
  std::lock_guard lock(s_->mu);
  s_->iconSize = icon.size();
}

void HeadlessTray::setTooltip(const std::string& tooltip) {
  std::lock_guard lock(s_->mu);
  s_->tooltip = tooltip;
}

Tray::ItemId HeadlessTray::addMenuItem(const std::string& title, const std::string&) {
  std::lock_guard lock(s_->mu);
  s_->rows.push_back(title);
  return s_->items++;
}

void HeadlessTray::addSeparator() {
  std::lock_guard lock(s_->mu);
  s_->rows.emplace_back("-");
}

std::optional<Tray::ItemId> HeadlessTray::waitClick(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  if (!s_->cv.wait_for(lock, timeout, [&] { return s_->quit || !s_->clicks.empty(); })) return std::nullopt;
  if (s_->clicks.empty()) return std::nullopt;
  ItemId id = s_->clicks.front();
  s_->clicks.pop_front();
  return id;
}

void HeadlessTray::quit() {
  {
    std::lock_guard lock(s_->mu);
    s_->quit = true;
  }
  s_->cv.notify_all();
}

void HeadlessTray::click(ItemId item) {
  {
    std::lock_guard lock(s_->mu);
    if (item < 0 || item >= s_->items) return;
    s_->clicks.push_back(item);
  }
  s_->cv.notify_all();
}

std::vector<std::string> HeadlessTray::menu() const {
  std::lock_guard lock(s_->mu);
  return s_->rows;
}

std::string HeadlessTray::tooltip() const {
  std::lock_guard lock(s_->mu);
  return s_->tooltip;
}

std::size_t HeadlessTray::iconSize() const {
  std::lock_guard lock(s_->mu);
  return s_->iconSize;
}

#ifndef QUORVANE_DESKTOP
std::unique_ptr<Tray> makeTray() { return std::make_unique<HeadlessTray>(); }
#endif

}  // namespace quorvane::platform
