#include "app/tray_icon.h"

#include <cmath>

namespace quorvane::app {

namespace {

void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}
void put32(std::vector<std::uint8_t>& b, unsigned v) {
  put16(b, v & 0xffff);
  put16(b, (v >> 16) & 0xffff);
}

// A filled ring in the program's blue on a transparent square.
std::vector<std::uint8_t> build() {
  constexpr unsigned kSize = 32;
  constexpr unsigned kPixels = kSize * kSize * 4;
  constexpr unsigned kMask = kSize * 4;  // 1 bit per pixel, rows padded to 32 bits
  constexpr unsigned kImage = 40 + kPixels + kMask;
  std::vector<std::uint8_t> b;
  b.reserve(6 + 16 + kImage);
  // ICONDIR
  put16(b, 0);
  put16(b, 1);
  put16(b, 1);
  // ICONDIRENTRY
  b.push_back(kSize);
  b.push_back(kSize);
  b.push_back(0);
  b.push_back(0);
  put16(b, 1);
  put16(b, 32);
  put32(b, kImage);
  put32(b, 6 + 16);
  // BITMAPINFOHEADER (height doubled: colour rows then mask rows)
  put32(b, 40);
  put32(b, kSize);
  put32(b, kSize * 2);
  put16(b, 1);
  put16(b, 32);
  put32(b, 0);
  put32(b, kPixels + kMask);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  // Pixels, bottom row first, BGRA.
  for (unsigned y = 0; y < kSize; ++y) {
    for (unsigned x = 0; x < kSize; ++x) {
      double dx = x + 0.5 - kSize / 2.0, dy = y + 0.5 - kSize / 2.0;
      double r = std::sqrt(dx * dx + dy * dy);
      bool on = r <= 15.0;
      bool inner = r <= 9.0;
      b.push_back(on ? (inner ? 0xff : 0xd8) : 0);
      b.push_back(on ? (inner ? 0xff : 0x78) : 0);
      b.push_back(on ? (inner ? 0xff : 0x1e) : 0);
      b.push_back(on ? 0xff : 0);
    }
  }
  b.insert(b.end(), kMask, 0);
  return b;
}

}  // namespace

const std::vector<std::uint8_t>& trayIcon() {
  static const std::vector<std::uint8_t> icon = build();
  return icon;
}

}  // namespace quorvane::app
