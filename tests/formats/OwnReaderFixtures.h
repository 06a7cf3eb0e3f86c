#pragma once

// Encoders of the reader tests: netpbm, Targa, PCX, PSD and icon files written byte by
// byte from known pixels, so the pixels are the expected values and the byte layouts the
// test controls (orders, padding, runs) are the ones the readers must undo.

#include <cstdint>
#include <string>
#include <vector>

#include "FormatsTestUtil.h"

namespace own_fixtures {

/// Known pixels in reading order, 8 bits a channel.
struct TPixels {
  int W = 0, H = 0;
  std::vector<uint8_t> RGBA;  // W * H * 4
  const uint8_t* At(int x, int y) const { return &RGBA[(size_t(y) * W + x) * 4]; }
};

/// A deterministic pattern; alpha varies only when Alpha, gray when Gray.
inline TPixels Pattern(int W, int H, bool Alpha, bool Gray = false, uint32_t Seed = 7) {
  TPixels p;
  p.W = W;
  p.H = H;
  uint32_t s = Seed;
  for (int i = 0; i < W * H; i++) {
    s = s * 1103515245u + 12345u;
    const uint8_t r = uint8_t(s >> 16), g = Gray ? r : uint8_t(s >> 8),
                  b = Gray ? r : uint8_t(s >> 24);
    // Runs of equal pixels in every other row give the run-length coders something to do.
    const bool repeat = (i / W) % 2 == 1 && i % W > 0;
    if (repeat) {
      p.RGBA.insert(p.RGBA.end(), p.RGBA.end() - 4, p.RGBA.end());
      continue;
    }
    p.RGBA.insert(p.RGBA.end(), {r, g, b, Alpha ? uint8_t(s >> 4) : uint8_t(255)});
  }
  return p;
}

/// PackBits as Photoshop writes it: runs of 3 or more repeat, the rest are literals.
inline std::vector<uint8_t> PackBits(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < row.size()) {
    size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) run++;
    if (run >= 3) {
      out.push_back(uint8_t(int8_t(1 - int(run))));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    size_t lit = 0;
    while (i + lit < row.size() && lit < 128) {
      size_t r = 1;
      while (i + lit + r < row.size() && r < 3 && row[i + lit + r] == row[i + lit]) r++;
      if (r >= 3) break;
      lit++;
    }
    out.push_back(uint8_t(lit - 1));
    out.insert(out.end(), row.begin() + long(i), row.begin() + long(i + lit));
    i += lit;
  }
  return out;
}

/// A PSD (or PSB) file: planes in file order, Depth 8 or 16 (samples big-endian) or 1
/// (packed rows), optionally RLE, with optional colour-mode data and resources.
inline std::vector<uint8_t> MakePSD(int W, int H, int Mode, int Depth,
                                    const std::vector<std::vector<uint16_t>>& Planes, bool RLE,
                                    bool PSB = false, const std::vector<uint8_t>& ModeData = {},
                                    const std::vector<uint8_t>& Resources = {}) {
  fmt_test::TBytes b;
  b.str("8BPS").u16be(PSB ? 2 : 1).u32be(0).u16be(0);
  b.u16be(unsigned(Planes.size()))
      .u32be(uint32_t(H))
      .u32be(uint32_t(W))
      .u16be(unsigned(Depth))
      .u16be(unsigned(Mode));
  b.u32be(uint32_t(ModeData.size())).bytes(ModeData);
  b.u32be(uint32_t(Resources.size())).bytes(Resources);
  if (PSB) b.u32be(0);
  b.u32be(0);  // no layers
  b.u16be(RLE ? 1 : 0);
  std::vector<std::vector<uint8_t>> rows;
  for (const auto& plane : Planes)
    for (int y = 0; y < H; y++) {
      std::vector<uint8_t> row;
      if (Depth == 1) {
        row.assign(size_t((W + 7) / 8), 0);
        for (int x = 0; x < W; x++)
          if (plane[size_t(y) * W + x]) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
      } else {
        for (int x = 0; x < W; x++) {
          const uint16_t v = plane[size_t(y) * W + x];
          if (Depth == 16) row.push_back(uint8_t(v >> 8));
          row.push_back(uint8_t(v));
        }
      }
      rows.push_back(RLE ? PackBits(row) : row);
    }
  if (RLE)
    for (const auto& r : rows) PSB ? b.u32be(uint32_t(r.size())) : b.u16be(unsigned(r.size()));
  for (const auto& r : rows) b.bytes(r);
  return b.v;
}

/// The planes of a pattern for an RGB(A) PSD at 8 bits.
inline std::vector<std::vector<uint16_t>> PlanesOf(const TPixels& p, int Channels) {
  std::vector<std::vector<uint16_t>> planes(static_cast<size_t>(Channels));
  for (int c = 0; c < Channels; c++)
    for (int i = 0; i < p.W * p.H; i++)
      planes[size_t(c)].push_back(p.RGBA[size_t(i) * 4 + size_t(c)]);
  return planes;
}

/// A true-colour Targa of 24 or 32 bits, bottom-up unless TopDown, optionally RLE (runs
/// of equal pixels, crossing rows as the format allows).
inline std::vector<uint8_t> MakeTGA(const TPixels& p, int Depth, bool RLE, bool TopDown,
                                    bool RightToLeft = false) {
  fmt_test::TBytes b;
  b.u8(0)
      .u8(0)
      .u8(RLE ? 10 : 2)
      .u16(0)
      .u16(0)
      .u8(0)
      .u16(0)
      .u16(0)
      .u16(unsigned(p.W))
      .u16(unsigned(p.H));
  b.u8(unsigned(Depth)).u8((Depth == 32 ? 8 : 0) | (TopDown ? 0x20 : 0) | (RightToLeft ? 0x10 : 0));
  std::vector<std::vector<uint8_t>> px;
  for (int line = 0; line < p.H; line++) {
    const int y = TopDown ? line : p.H - 1 - line;
    for (int i = 0; i < p.W; i++) {
      const uint8_t* s = p.At(RightToLeft ? p.W - 1 - i : i, y);
      std::vector<uint8_t> v = {s[2], s[1], s[0]};
      if (Depth == 32) v.push_back(s[3]);
      px.push_back(v);
    }
  }
  if (!RLE) {
    for (auto& v : px) b.bytes(v);
    return b.v;
  }
  size_t i = 0;
  while (i < px.size()) {
    size_t run = 1;
    while (i + run < px.size() && run < 128 && px[i + run] == px[i]) run++;
    if (run > 1) {
      b.u8(unsigned(0x80 | (run - 1))).bytes(px[i]);
    } else {
      b.u8(0).bytes(px[i]);
    }
    i += run;
  }
  return b.v;
}

/// A netpbm file of the classic kinds: P1-P6 (Kind), MaxVal, samples in reading order.
inline std::vector<uint8_t> MakePNM(int Kind, int W, int H, int MaxVal,
                                    const std::vector<uint32_t>& Samples) {
  std::string head = "P" + std::to_string(Kind) + "\n# made by the test\n" + std::to_string(W) +
                     " " + std::to_string(H) + "\n";
  if (Kind != 1 && Kind != 4) head += std::to_string(MaxVal) + "\n";
  fmt_test::TBytes b;
  b.str(head);
  if (Kind <= 3) {
    for (size_t i = 0; i < Samples.size(); i++)
      b.str((Kind == 1 ? "" : " ") + std::to_string(Samples[i]) + ((i + 1) % 7 == 0 ? "\n" : ""));
    b.str("\n");
  } else if (Kind == 4) {
    for (int y = 0; y < H; y++) {
      std::vector<uint8_t> row(size_t((W + 7) / 8), 0);
      for (int x = 0; x < W; x++)
        if (Samples[size_t(y) * W + x]) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
      b.bytes(row);
    }
  } else {
    for (uint32_t v : Samples) MaxVal > 255 ? b.u16be(v) : b.u8(v);
  }
  return b.v;
}

}  // namespace own_fixtures
