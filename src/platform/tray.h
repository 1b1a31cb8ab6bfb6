#pragma once
// The system-tray icon with its menu.
//
// The tray owns the thread that calls `run` (the main thread): `run` calls `onReady`
// there once the icon exists and returns only after `quit`. Menu clicks are queued;
// `waitClick` hands them out one at a time, in click order, to the menu loop, which runs
// on a thread of its own. Every method but `run` may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quorvane::platform {

class Tray {
 public:
  using ItemId = int;
  virtual ~Tray() = default;

  /// Blocks the calling thread in the tray's message loop until `quit`. `onReady` runs on
  /// this thread first; `onExit` runs when the loop ends.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  /// Sets the icon from the bytes of an icon file.
  virtual void setIcon(std::span<const std::uint8_t> icon) = 0;
  virtual void setTooltip(const std::string& tooltip) = 0;
  /// Adds a menu item below the existing ones; returns its id.
  virtual ItemId addMenuItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void addSeparator() = 0;
  /// The next clicked item, waiting at most `timeout`; nullopt on time-out or after quit.
  virtual std::optional<ItemId> waitClick(std::chrono::milliseconds timeout) = 0;
  /// Ends `run`. Only the first call has an effect.
  virtual void quit() = 0;
};

/// A tray that needs no display: the menu exists in memory and `click` stands for the
/// user's click. Used where no graphical tray is available (servers, tests).
class HeadlessTray : public Tray {
 public:
  HeadlessTray();
  ~HeadlessTray() override;
  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(std::span<const std::uint8_t> icon) override;
  void setTooltip(const std::string& tooltip) override;
  ItemId addMenuItem(const std::string& title, const std::string& tooltip) override;
  void addSeparator() override;
  std::optional<ItemId> waitClick(std::chrono::milliseconds timeout) override;
  void quit() override;

  /// Queues a click on `item`, as a user's click would.
  void click(ItemId item);
  /// The menu as it stands: one title per row, "-" for a separator.
  [[nodiscard]] std::vector<std::string> menu() const;
  [[nodiscard]] std::string tooltip() const;
  [[nodiscard]] std::size_t iconSize() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

/// The tray of this platform. Call on the main thread. With the desktop backend built in
/// and a display and a session bus present, a graphical tray whose `run` also serves the
/// web-view windows (platform/webview.h); otherwise the headless one.
std::unique_ptr<Tray> makeTray();

}  // namespace quorvane::platform
