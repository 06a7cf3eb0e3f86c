// Files that declare enormous images with almost nothing behind them. Each must be refused
// before the buffer (or a library) allocates for the claim, at the default limits.

#include <gtest/gtest.h>

#include "hostile/HostileFixtures.h"

using namespace hostile;

namespace {

struct TDeclaredCase {
  const char* Name;
  TFormat Format;
  const char* Extension;
  Bytes File;
  int64_t DeclaredPixels;
};

Bytes GifFrameOnly(uint16_t ScreenW, uint16_t ScreenH, uint16_t W, uint16_t H) {
  Bytes f = GifHeader(ScreenW, ScreenH, {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00}, 1);
  TGifCodeWriter w;
  w.Code(4, 3);  // clear
  w.Code(5, 3);  // end
  Append(f, GifImage(0, 0, W, H, 2, w.Finish()));
  f.push_back(0x3B);
  return f;
}

Bytes PngNoData(uint32_t W, uint32_t H, uint8_t ColorType, const Bytes& Idat) {
  Bytes f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Append(f, PngChunk("IHDR", PngIhdr(W, H, 8, ColorType)));
  if (!Idat.empty()) Append(f, PngChunk("IDAT", Idat));
  Append(f, PngChunk("IEND", {}));
  return f;
}

// End-of-line codes for Rows rows, then nothing: no end of bitmap.
Bytes RleEndOfLines(int Rows) {
  Bytes d;
  for (int i = 0; i < Rows; i++) Append(d, {0, 0});
  return d;
}

// Two 1 x 1 frames on a screen of Width x Height: the canvas a composition draws on.
Bytes GifTinyFramesOnScreen(uint16_t Width, uint16_t Height, size_t CommentBytes = 0) {
  Bytes f = GifHeader(Width, Height, {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00}, 1);
  if (CommentBytes > 0) {
    Append(f, {0x21, 0xFE});
    Append(f, GifSubBlocks(Bytes(CommentBytes, 'x')));
  }
  for (int i = 0; i < 2; i++) {
    Append(f, GifGraphicControl(1, false, 0));
    Append(f, GifImage(uint16_t(i), 0, 1, 1, 2, GifLzwLiterals({uint8_t(i + 1)}, 2)));
  }
  f.push_back(0x3B);
  return f;
}

// A real 16 x 16 progressive JPEG whose frame header is rewritten to Width x Height, with
// Padding zero bytes after its end: enough bytes for the pixels-per-byte rule, while the
// whole-image coefficient array libjpeg allocates for a progressive file (800 MB for a gray
// 400-megapixel frame, on top of the 400 MB buffer) is bounded by the data itself.
Bytes ProgressiveJpegPadded(uint16_t Width, uint16_t Height, size_t Padding) {
  TJpegOptions o;
  o.Gray = true;
  o.Progressive = true;
  Bytes j = EncodeJpeg(o);
  for (size_t i = 2; i + 9 < j.size(); i++)
    if (j[i] == 0xFF && j[i + 1] == 0xC2) {
      j[i + 5] = uint8_t(Height >> 8);
      j[i + 6] = uint8_t(Height);
      j[i + 7] = uint8_t(Width >> 8);
      j[i + 8] = uint8_t(Width);
      break;
    }
  j.insert(j.end(), Padding, 0);
  return j;
}

std::vector<TDeclaredCase> Cases() {
  const Bytes zeros1k = Deflate(Bytes(1000, 0));
  return {
      // 2^31 pixels: above the largest-image setting.
      {"bmp_24bit_2pow31_pixels_no_data", TFormat::Bmp, ".bmp",
       BmpFile(65536, 32768, 24, 0, {}, {}), int64_t(1) << 31},
      {"bmp_rle8_2pow31_pixels_end_of_bitmap", TFormat::Bmp, ".bmp",
       BmpFile(65536, 32768, 8, 1, {0, 0xFFFFFF}, {0, 1}), int64_t(1) << 31},
      {"png_rgb_2pow31_pixels_no_idat", TFormat::Png, ".png", PngNoData(65536, 32768, 2, {}),
       int64_t(1) << 31},
      {"gif_frame_2pow31_pixels_empty_lzw", TFormat::Gif, ".gif",
       GifFrameOnly(65535, 65535, 65535, 32769), int64_t(65535) * 32769},
      {"jpeg_2pow31_pixels_no_scan_data", TFormat::Jpeg, ".jpg", JpegHeaderOnly(65535, 32768),
       int64_t(65535) * 32768},
      // 400 megapixels: inside the setting, but far more than the bytes present can encode.
      {"bmp_24bit_400mp_no_data", TFormat::Bmp, ".bmp", BmpFile(20000, 20000, 24, 0, {}, {}),
       int64_t(400'000'000)},
      {"png_rgb_400mp_tiny_idat", TFormat::Png, ".png", PngNoData(20000, 20000, 2, zeros1k),
       int64_t(400'000'000)},
      {"png_gray_400mp_tiny_idat", TFormat::Png, ".png", PngNoData(20000, 20000, 0, zeros1k),
       int64_t(400'000'000)},
      {"gif_frame_400mp_empty_lzw", TFormat::Gif, ".gif", GifFrameOnly(20000, 20000, 20000, 20000),
       int64_t(400'000'000)},
      {"jpeg_400mp_no_scan_data", TFormat::Jpeg, ".jpg", JpegHeaderOnly(20000, 20000),
       int64_t(400'000'000)},
      // Zero bytes are valid Huffman data, but far too few for 400 MP.
      {"jpeg_400mp_scan_padded_with_150k_zeros", TFormat::Jpeg, ".jpg",
       [] {
         Bytes f = JpegHeaderOnly(20000, 20000);
         f.resize(f.size() + 150000, 0);
         return f;
       }(),
       int64_t(400'000'000)},
      {"jpeg_progressive_400mp_padded", TFormat::Jpeg, ".jpg",
       ProgressiveJpegPadded(20000, 20000, 120000), int64_t(400'000'000)},
      // The composition canvas takes the screen's size, whatever the frames hold; these
      // two sit side by side at its top left and reach 2 x 1 pixels of it.
      {"gif_two_tiny_frames_on_400mp_screen", TFormat::Gif, ".gif",
       GifTinyFramesOnScreen(20000, 20000), int64_t(400'000'000)},
      // An end-of-line code for most rows, then the data stops: few bytes for many rows of
      // 65535 pixels, 600 of which nothing but the header claims.
      {"bmp_rle8_wide_rows_of_end_of_line_codes_cut_short", TFormat::Bmp, ".bmp",
       BmpFile(65535, 7600, 8, 1, {0, 0xFFFFFF}, RleEndOfLines(7000)), int64_t(65535) * 7600},
      // A comment is no image data, however long.
      {"gif_two_tiny_frames_on_400mp_screen_after_300k_comment", TFormat::Gif, ".gif",
       GifTinyFramesOnScreen(20000, 20000, 300'000), int64_t(400'000'000)},
  };
}

}  // namespace

TEST(DeclaredSize, EnormousClaimsAreRefusedBeforeAllocation) {
  const bool measured = ResetPeakMemory();
  for (const TDeclaredCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    for (int road = 0; road < 3; road++) {
      SCOPED_TRACE(road == 0   ? "stream load"
                   : road == 1 ? "file, own extension"
                               : "file, misnamed");
      const TLoadResult r = road == 0 ? LoadStream(c.Format, c.File)
                            : road == 1
                                ? LoadFile(c.File, c.Extension)
                                : LoadFile(c.File, c.Format == TFormat::Png ? ".bmp" : ".png");
      EXPECT_FALSE(r.Ok);
      if (road < 2) {
        EXPECT_FALSE(r.Message.empty()) << "a refusal says why";
      }
      // The buffer never took the declared size.
      EXPECT_LT(int64_t(r.Width) * r.Height, c.DeclaredPixels / 16);
    }
  }
  // Nothing above ever held the claimed gigabytes, even briefly.
  if (measured) {
    EXPECT_LT(PeakMemoryBytes(), int64_t(1) << 30);
  }
}

TEST(DeclaredSize, HuffmanJpegAtTheDensestRealCodingOpensAndDenserIsRefused) {
  // The header's tables give symbol 0 a one-bit code, so each zero byte of scan data is
  // four 8 x 8 gray blocks of one bit for the DC difference and one for the end of block:
  // 256 pixels a byte, the densest baseline coding there is (cjpeg reaches it on a flat
  // image with optimised tables). 25 megapixels need 97 657 bytes of it.
  const int64_t pixels = 5000 * 5000;
  Bytes valid = JpegHeaderOnly(5000, 5000);
  valid.resize(valid.size() + size_t(pixels / 256) + 16, 0);
  const TLoadResult ok = LoadStream(TFormat::Jpeg, valid);
  EXPECT_TRUE(ok.Ok) << ok.Message;
  EXPECT_EQ(ok.Width, 5000);
  // At 330 pixels a byte no Huffman-coded sequential frame can hold them.
  Bytes dense = JpegHeaderOnly(5000, 5000);
  dense.resize(dense.size() + size_t(pixels / 330), 0);
  const TLoadResult refused = LoadStream(TFormat::Jpeg, dense);
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.Width, 0);
  EXPECT_NE(refused.Message.find("cannot be encoded"), std::string::npos) << refused.Message;
}
