// The limits of one load (the largest-image setting and the memory cap) as every reader
// applies them: a picture just inside opens, one just outside is refused before its buffer
// exists, with a message naming its size and the limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile/HostileFixtures.h"
#include "imaging/buffer/TIEGlobalSettings.h"

using namespace hostile;

namespace {

constexpr int kW = 40, kH = 30;

struct TLimitCase {
  const char* Name;
  TFormat Format;
  Bytes File;
  // The bytes of the picture the load ends with, by hand: 24-bit rows of 120 bytes (a
  // multiple of 4, no padding) for every case here.
  int64_t BufferBytes;
};

Bytes GifOfSize(int W, int H) {
  Bytes f = GifHeader(uint16_t(W), uint16_t(H), {0x000000, 0xFF0000, 0x00FF00, 0x0000FF}, 1);
  Append(f,
         GifImage(0, 0, uint16_t(W), uint16_t(H), 2, GifLzwLiterals(Bytes(size_t(W) * H, 1), 2)));
  f.push_back(0x3B);
  return f;
}

std::vector<TLimitCase> Cases() {
  std::vector<TLimitCase> c;
  const int64_t rgb = int64_t(kW) * 3 * kH;
  c.push_back(
      {"bmp 24-bit", TFormat::Bmp, BmpFile(kW, kH, 24, 0, {}, Bytes(size_t(kW) * 3 * kH, 9)), rgb});
  {
    // Run-length: one run of 40 pixels and an end of line per row.
    Bytes rle;
    for (int y = 0; y < kH; y++) Append(rle, {uint8_t(kW), 1, 0, 0});
    Append(rle, {0, 1});
    c.push_back({"bmp rle8", TFormat::Bmp, BmpFile(kW, kH, 8, 1, {0x000000, 0xFF0000}, rle), rgb});
  }
  std::vector<Bytes> rows(kH, Bytes(size_t(kW) * 3, 200));
  c.push_back({"png rgb", TFormat::Png, PngFile(kW, kH, 8, 2, rows), rgb});
  {
    // Two-colour palette: 5 packed bytes a row become 120 bytes of colour.
    std::vector<Bytes> packed(kH, Bytes(5, 0xAA));
    c.push_back({"png 1-bit palette", TFormat::Png,
                 PngFile(kW, kH, 1, 3, packed, PngChunk("PLTE", {255, 0, 0, 0, 0, 255})), rgb});
  }
  c.push_back({"gif", TFormat::Gif, GifOfSize(kW, kH), rgb});
  TJpegOptions o;
  o.Width = kW;
  o.Height = kH;
  c.push_back({"jpeg baseline", TFormat::Jpeg, EncodeJpeg(o), rgb});
  o.Progressive = true;
  c.push_back({"jpeg progressive", TFormat::Jpeg, EncodeJpeg(o), rgb});
  return c;
}

TEST(LoadLimits, EveryReaderOpensJustInsideAndRefusesJustOutside) {
  TLimitsGuard guard;
  for (const TLimitCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    IEGlobalSettings().MaxImagePixels = int64_t(kW) * kH;
    IEGlobalSettings().MaxLoadBytes = 0;
    TLoadResult inside = LoadStream(c.Format, c.File);
    ASSERT_TRUE(inside.Ok) << inside.Message;
    EXPECT_EQ(inside.Width, kW);

    IEGlobalSettings().MaxImagePixels = int64_t(kW) * kH - 1;
    TLoadResult outside = LoadStream(c.Format, c.File);
    EXPECT_FALSE(outside.Ok);
    EXPECT_EQ(outside.Width, 0) << "refused before the buffer was allocated";
    EXPECT_NE(outside.Message.find("40 x 30 pixels"), std::string::npos) << outside.Message;
    EXPECT_NE(outside.Message.find("largest-image setting of 1199 pixels"), std::string::npos)
        << outside.Message;

    // The memory cap: below the buffer itself no load can work; with room for twice the
    // buffer and the reader's rows it must.
    IEGlobalSettings().MaxImagePixels = 500'000'000;
    IEGlobalSettings().MaxLoadBytes = c.BufferBytes - 1;
    outside = LoadStream(c.Format, c.File);
    EXPECT_FALSE(outside.Ok);
    EXPECT_EQ(outside.Width, 0);
    EXPECT_NE(outside.Message.find("40 x 30 pixels need"), std::string::npos) << outside.Message;
    EXPECT_NE(outside.Message.find("above the memory limit of " +
                                   std::to_string(c.BufferBytes - 1) + " bytes"),
              std::string::npos)
        << outside.Message;
    IEGlobalSettings().MaxLoadBytes = 2 * c.BufferBytes + 16384;
    inside = LoadStream(c.Format, c.File);
    EXPECT_TRUE(inside.Ok) << inside.Message;
  }
}

TEST(LoadLimits, RefusalThroughTheFileLoadNamesTheFile) {
  TLimitsGuard guard;
  IEGlobalSettings().MaxImagePixels = 1000;
  const TLoadResult r = LoadFile(GifOfSize(kW, kH), ".gif");
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Message.find("thumbchain-hostile-"), std::string::npos) << r.Message;
  EXPECT_NE(r.Message.find("largest-image setting of 1000 pixels"), std::string::npos) << r.Message;
}

TEST(LoadLimits, MemoryCapCountsAProgressiveJpegsCoefficients) {
  // A progressive frame keeps all its coefficients while it decodes: 2 bytes a sample and
  // 1.5 samples a pixel for libjpeg's default 4:2:0 colour, as much again as the 3-byte
  // buffer. The baseline file of the same size needs little beyond its buffer.
  TLimitsGuard guard;
  TJpegOptions o;
  o.Width = 512;
  o.Height = 512;
  const int64_t buffer = 512 * 512 * 3;
  IEGlobalSettings().MaxLoadBytes = buffer + buffer / 2;
  EXPECT_TRUE(LoadStream(TFormat::Jpeg, EncodeJpeg(o)).Ok);
  o.Progressive = true;
  const TLoadResult r = LoadStream(TFormat::Jpeg, EncodeJpeg(o));
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Message.find("memory limit"), std::string::npos) << r.Message;
  IEGlobalSettings().MaxLoadBytes = 2 * buffer + 65536;
  EXPECT_TRUE(LoadStream(TFormat::Jpeg, EncodeJpeg(o)).Ok);
}

}  // namespace
