#pragma once
// The program's icon: a Windows icon file of one 32x32 image with 32 bits per pixel
// (4286 bytes), used for the tray and, written to the temporary folder, for the window.

#include <cstdint>
#include <vector>

namespace quorvane::app {

/// The icon file's bytes.
const std::vector<std::uint8_t>& trayIcon();

}  // namespace quorvane::app
