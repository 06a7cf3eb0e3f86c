// A valid small file of each format cut at every length: each cut ends with a clear
// failure, or with an image of the full size where the format completes a short file
// (JPEG feeds its end marker; a GIF's LZW data may simply run out).

#include <gtest/gtest.h>

#include <algorithm>

#include "hostile/HostileFixtures.h"

using namespace hostile;

namespace {

struct TTruncCase {
  const char* Name;
  TFormat Format;
  Bytes File;
  int Width, Height;
  /// Cuts shorter than this must fail: the header is not all there.
  size_t HeaderBytes;
  /// Whether a cut file may still load as a full-size image.
  bool PartialAllowed;
  /// Cuts from this length on hold every pixel (only padding or trailing bytes are
  /// missing) and may succeed; 0 for the whole file.
  size_t CompleteAt = 0;
};

Bytes SmallBmp24() {
  // 3 x 2, rows padded to 12 bytes, bottom row first.
  Bytes px;
  for (int y = 0; y < 2; y++) {
    for (int x = 0; x < 3; x++) px.insert(px.end(), {uint8_t(x * 80), uint8_t(y * 200), 7});
    px.insert(px.end(), 3, 0);
  }
  return BmpFile(3, 2, 24, 0, {}, px);
}

Bytes SmallBmpRle8() {
  // 4 x 3: a run, an absolute run, a delta, end of bitmap.
  const Bytes rle = {3, 1, 0, 0, 0, 4, 2, 1, 2, 1, 0, 0, 0, 2, 1, 0, 2, 2, 0, 1};
  return BmpFile(4, 3, 8, 1, {0x000000, 0xFF0000, 0x00FF00}, rle);
}

Bytes SmallPng(uint8_t ColorType, int Channels) {
  std::vector<Bytes> rows;
  for (int y = 0; y < 5; y++) {
    Bytes r;
    for (int x = 0; x < 6 * Channels; x++) r.push_back(uint8_t(x * 17 + y * 31));
    rows.push_back(r);
  }
  Bytes text;
  PutStr(text, "Comment");
  text.push_back(0);
  PutStr(text, "hello");
  return PngFile(6, 5, 8, ColorType, rows, PngChunk("tEXt", text));
}

Bytes SmallGif() {
  Bytes f = GifHeader(5, 4, {0x000000, 0xFF0000, 0x00FF00, 0x0000FF}, 1);
  Bytes idx;
  for (int i = 0; i < 20; i++) idx.push_back(uint8_t(i % 4));
  Append(f, GifGraphicControl(0, true, 3));
  Append(f, GifImage(0, 0, 5, 4, 2, GifLzwLiterals(idx, 2)));
  f.push_back(0x3B);
  return f;
}

Bytes SmallAnimatedGif() {
  Bytes f = GifHeader(4, 4, {0x000000, 0xFF0000, 0x00FF00, 0x0000FF}, 1);
  Append(f, GifGraphicControl(2, false, 0));
  Append(f, GifImage(0, 0, 4, 4, 2, GifLzwLiterals(Bytes(16, 1), 2)));
  Append(f, GifGraphicControl(1, false, 0));
  Append(f, GifImage(1, 1, 2, 2, 2, GifLzwLiterals(Bytes(4, 2), 2)));
  f.push_back(0x3B);
  return f;
}

size_t OffsetOf(const Bytes& f, const Bytes& what) {
  auto it = std::search(f.begin(), f.end(), what.begin(), what.end());
  return it == f.end() ? f.size() : size_t(it - f.begin());
}

std::vector<TTruncCase> Cases() {
  std::vector<TTruncCase> v;
  // BMP: a short file never passes for a complete one.
  // The last row's 3 padding bytes are not needed.
  v.push_back({"bmp_24bit", TFormat::Bmp, SmallBmp24(), 3, 2, 54, false, 54 + 12 + 9});
  v.push_back({"bmp_rle8", TFormat::Bmp, SmallBmpRle8(), 4, 3, 54 + 12, true});
  // PNG: the image is complete only once IEND has been read.
  v.push_back({"png_rgb_with_text", TFormat::Png, SmallPng(2, 3), 6, 5, 8 + 25, false});
  v.push_back({"png_rgba", TFormat::Png, SmallPng(6, 4), 6, 5, 8 + 25, false});
  // GIF: screen descriptor and colour table first.
  v.push_back({"gif_single_frame", TFormat::Gif, SmallGif(), 5, 4, 13 + 12, true});
  v.push_back({"gif_two_frames", TFormat::Gif, SmallAnimatedGif(), 4, 4, 13 + 12, true});
  // JPEG: everything up to the scan header must be there.
  TJpegOptions base;
  base.Width = 17;
  base.Height = 9;
  Bytes jb = EncodeJpeg(base);
  v.push_back({"jpeg_baseline", TFormat::Jpeg, jb, 17, 9, OffsetOf(jb, {0xFF, 0xDA}), true});
  // EXIF with an IFD1 thumbnail: cuts inside the APP1 block leave the EXIF reader a block
  // that claims more than it holds.
  {
    TJpegOptions thumb;
    thumb.Width = 8;
    thumb.Height = 8;
    const Bytes t = EncodeJpeg(thumb);
    TTiffWriter tiff;
    tiff.Ifd(8, {{0x010F, 2, 4, 'C' | ('a' << 8) | ('m' << 16)}, {0x0112, 3, 1, 6}}, 100);
    tiff.Ifd(100, {{0x0103, 3, 1, 6}, {0x0201, 4, 1, 200}, {0x0202, 4, 1, uint32_t(t.size())}}, 0);
    tiff.At(200, t);
    TJpegOptions withExif = base;
    withExif.App1 = {ExifPayload(tiff.Data())};
    Bytes je = EncodeJpeg(withExif);
    v.push_back(
        {"jpeg_with_exif_thumbnail", TFormat::Jpeg, je, 17, 9, OffsetOf(je, {0xFF, 0xDA}), true});
  }
  TJpegOptions prog = base;
  prog.Progressive = true;
  Bytes jp = EncodeJpeg(prog);
  v.push_back({"jpeg_progressive", TFormat::Jpeg, jp, 17, 9, OffsetOf(jp, {0xFF, 0xDA}), true});
  return v;
}

}  // namespace

TEST(Truncation, EveryCutFailsCleanlyOrGivesTheFullSize) {
  for (const TTruncCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    const TLoadResult whole = LoadStream(c.Format, c.File);
    ASSERT_TRUE(whole.Ok) << whole.Message;
    ASSERT_EQ(whole.Width, c.Width);
    ASSERT_EQ(whole.Height, c.Height);
    for (size_t n = 0; n < c.File.size(); n++) {
      SCOPED_TRACE("cut at " + std::to_string(n) + " of " + std::to_string(c.File.size()));
      const Bytes cut(c.File.begin(), c.File.begin() + long(n));
      const TLoadResult r = LoadStream(c.Format, cut);
      const size_t complete = c.CompleteAt ? c.CompleteAt : c.File.size();
      if (n < c.HeaderBytes || (!c.PartialAllowed && n < complete)) {
        EXPECT_FALSE(r.Ok);
      }
      if (r.Ok) {
        EXPECT_EQ(r.Width, c.Width);
        EXPECT_EQ(r.Height, c.Height);
      } else if (c.Format != TFormat::Gif) {
        // The GIF load reports only an image count.
        EXPECT_FALSE(r.Message.empty()) << "a failure says why";
      }
      if (::testing::Test::HasFailure()) break;  // one report a case is enough
    }
  }
}
