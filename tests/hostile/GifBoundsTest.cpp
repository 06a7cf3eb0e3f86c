// GIF sizes weighed against the data that must fill them: a frame against the densest
// LZW stream its bytes can hold, a logical screen against the area its frames cover, and
// the composition of frame n against the file's image data.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile/HostileFixtures.h"

using namespace hostile;

namespace {

// The densest LZW stream there is: minimum code size 2, a clear code, one literal, then
// every code the one being defined (each string one pixel longer than the last), and once
// the table is full the longest string over and over. Returns the data and the pixels it
// decodes to.
Bytes DensestLzw(int64_t Pixels, int64_t& Decoded) {
  TGifCodeWriter w;
  int width = 3, next = 6, length = 1;
  w.Code(4, 3);  // clear
  w.Code(0, 3);  // first literal
  Decoded = 1;
  while (Decoded < Pixels) {
    if (next < 4096) {
      w.Code(uint32_t(next), width);
      Decoded += ++length;
      if (++next == (1 << width) && width < 12) width++;
    } else {
      w.Code(4095, 12);
      Decoded += length;
    }
  }
  w.Code(5, width);  // end
  return w.Finish();
}

Bytes OneFrameGif(uint16_t W, uint16_t H, const Bytes& Lzw) {
  Bytes f = GifHeader(W, H, {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00}, 1);
  Append(f, GifImage(0, 0, W, H, 2, Lzw));
  f.push_back(0x3B);
  return f;
}

TEST(GifBounds, AFrameMayHoldWhatTheDensestStreamOfItsBytesFills) {
  // 4091 x 2200 pixels (9 MP) from about 5.9 KB: 1 530 pixels a byte. The table's ramp
  // (codes of 3 to 12 bits for strings of 2 to 4091 pixels) fills 8.4 MP; past it each
  // 12-bit code repeats a 4091-pixel string, 2 727 a byte, the most any GIF can reach.
  int64_t decoded = 0;
  const Bytes lzw = DensestLzw(int64_t(4091) * 2200, decoded);
  const int h = int(decoded / 4091);
  const double perByte = double(decoded) / double(lzw.size());
  EXPECT_GT(perByte, 1500.0);
  EXPECT_LT(perByte, 2727.5);
  TPictureIO io;
  const TLoadResult inside = LoadStream(TFormat::Gif, OneFrameGif(4091, uint16_t(h), lzw), &io);
  ASSERT_TRUE(inside.Ok) << inside.Message;
  EXPECT_TRUE(inside.Warnings.empty()) << "the stream fills the frame";

  // The same bytes for a frame 5 % larger: more than any stream of them can fill.
  const TLoadResult outside =
      LoadStream(TFormat::Gif, OneFrameGif(4091, uint16_t(h + h / 20), lzw));
  EXPECT_FALSE(outside.Ok);
  EXPECT_EQ(outside.Width, 0) << "refused before the frame was allocated";
  EXPECT_NE(outside.Message.find("bytes of LZW data"), std::string::npos) << outside.Message;
}

TEST(GifBounds, AScreenFarLargerThanItsFramesIsRefused) {
  // Two 100 x 100 frames of literal codes (7.5 KB, enough data for a 25-megapixel screen
  // at any per-byte ratio) on a 5000 x 5000 screen they cover 1/1250 of.
  Bytes indices(10000);
  for (size_t i = 0; i < indices.size(); i++) indices[i] = uint8_t((i * 7 + i / 13) % 4);
  Bytes f = GifHeader(5000, 5000, {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00}, 1);
  for (int i = 0; i < 2; i++) {
    Append(f, GifGraphicControl(1, false, 0));
    Append(f, GifImage(uint16_t(i * 100), 0, 100, 100, 2, GifLzwLiterals(indices, 2)));
  }
  f.push_back(0x3B);
  const bool measured = ResetPeakMemory();
  TPictureIO io;
  io.Params().GIF_ImageIndex = 1;
  const TLoadResult r = LoadStream(TFormat::Gif, f, &io);
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Message.find("frames covering 20000 pixels"), std::string::npos) << r.Message;
  if (measured) {
    EXPECT_LT(PeakMemoryBytes(), int64_t(100) << 20) << "no 100 MB canvas was made";
  }
}

TEST(GifBounds, CompositionBeyondTheDataIsRefusedBeforeItStarts) {
  // 300 frames of 1000 x 1000, each the densest stream of about 1.3 KB: 300 megapixels of
  // composition from 400 KB of data.
  int64_t decoded = 0;
  const Bytes lzw = DensestLzw(1'000'000, decoded);
  Bytes f = GifHeader(1000, 1000, {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00}, 1);
  for (int i = 0; i < 300; i++) {
    Append(f, GifGraphicControl(1, false, 0));
    Append(f, GifImage(0, 0, 1000, 1000, 2, lzw));
  }
  f.push_back(0x3B);
  // Frame 5 (6 megapixels of work) is within the floor every file gets.
  TPictureIO early;
  early.Params().GIF_ImageIndex = 5;
  const TLoadResult ok = LoadStream(TFormat::Gif, f, &early);
  EXPECT_TRUE(ok.Ok) << ok.Message;
  EXPECT_EQ(ok.Width, 1000);
  TPictureIO late;
  late.Params().GIF_ImageIndex = 299;
  const TLoadResult r = LoadStream(TFormat::Gif, f, &late);
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Message.find("bytes of image data account for"), std::string::npos) << r.Message;
}

}  // namespace
