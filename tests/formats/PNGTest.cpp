// PNG reader: PNGs written with libpng in the test, chunks spliced in by hand for the
// pre-scan, hostile chunks, and the corpus against libpng's own decoding.

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <set>

#include "FormatsTestUtil.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/formats/PNG.h"
#include "support/FileFixtures.h"

using namespace fmt_test;

namespace {

// Builds small PNGs in memory and checks what the PNG reader makes of them. A layout like this one
// holds the rows and optional chunks, WritePng turns it into file bytes through libpng, and
// InsertChunk splices in chunks that libpng would not write as wanted. The bytes then go through
// the reader, and the tests compare pixels, alpha and parameters with the layout's own samples.
// The last test takes its files from a corpus and uses libpng's decoding as the expected picture.
// Expected colours are written blue, green, red, while the file rows hold red first.
struct TPngLayout {
  int W = 1, H = 1, Depth = 8, ColorType = PNG_COLOR_TYPE_RGB;
  bool Interlaced = false;
  std::vector<std::vector<uint8_t>> Rows;  // packed file rows
  std::vector<png_color> Palette;
  // One alpha byte for each palette entry, from entry 0 on; it may be shorter than Palette.
  // WritePng passes no transparent colour with it, so it serves palette images only.
  std::vector<uint8_t> Trans;
  // Zero leaves the pHYs chunk out.
  uint32_t PelsPerMeter = 0;
  std::vector<std::pair<std::string, std::string>> Texts;  // tEXt
  std::vector<uint8_t> Exif;
  bool Background = false;
  png_color_16 BackgroundColor{};
};

// libpng's write callback: the io pointer is the vector that WritePng registered, and each block
// is appended to it, so the file grows in writing order.
void WriteToVector(png_structp png, png_bytep data, png_size_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  v->insert(v->end(), data, data + n);
}
// Has to be given although it does nothing: with a null flush function libpng falls back to its
// own, which takes the io pointer for a FILE, and here that is a vector.
void NoFlush(png_structp) {}

// Encodes a layout into the bytes of a whole PNG file. Rows must hold H rows, each long enough for
// W pixels at the given depth and colour type, since libpng reads them through bare pointers. A
// libpng error gives an empty vector and a test failure.
std::vector<uint8_t> WritePng(const TPngLayout& s) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // No error handler was given, so a libpng error jumps back to this point; the structures are
  // released here because the normal release at the end is then not reached.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return {};
  }
  png_set_write_fn(png, &out, WriteToVector, NoFlush);
  png_set_IHDR(png, info, png_uint_32(s.W), png_uint_32(s.H), s.Depth, s.ColorType,
               s.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.Palette.empty())
    png_set_PLTE(png, info, const_cast<png_colorp>(s.Palette.data()), int(s.Palette.size()));
  if (!s.Trans.empty())
    png_set_tRNS(png, info, const_cast<png_bytep>(s.Trans.data()), int(s.Trans.size()), nullptr);
  if (s.PelsPerMeter) png_set_pHYs(png, info, s.PelsPerMeter, s.PelsPerMeter, PNG_RESOLUTION_METER);
  if (s.Background) png_set_bKGD(png, info, &s.BackgroundColor);
  std::vector<png_text> texts;
  // Bound by reference, so the key and text pointers point into the layout's own strings and stay
  // valid until png_set_text has read them.
  for (const auto& [k, v] : s.Texts) {
    png_text t{};
    t.compression = PNG_TEXT_COMPRESSION_NONE;
    t.key = const_cast<char*>(k.c_str());
    t.text = const_cast<char*>(v.c_str());
    t.text_length = v.size();
    texts.push_back(t);
  }
  if (!texts.empty()) png_set_text(png, info, texts.data(), int(texts.size()));
  if (!s.Exif.empty())
    png_set_eXIf_1(png, info, png_uint_32(s.Exif.size()), const_cast<png_bytep>(s.Exif.data()));
  png_write_info(png, info);
  // png_write_image takes one pointer per full row and runs the Adam7 passes itself, so the same
  // packed rows serve for interlaced and plain files.
  std::vector<png_bytep> rows;
  for (const auto& r : s.Rows) rows.push_back(const_cast<png_bytep>(r.data()));
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Inserts a chunk right after IHDR (signature 8 + IHDR 25 bytes).
std::vector<uint8_t> InsertChunk(std::vector<uint8_t> png, const char* type,
                                 const std::vector<uint8_t>& data,
                                 uint32_t lengthField = 0xFFFFFFFFu) {
  // The default lengthField stands for the true data size; another value is written as it is,
  // which lets a test declare a length that the data does not have.
  TBytes c;
  c.u32be(lengthField == 0xFFFFFFFFu ? uint32_t(data.size()) : lengthField).str(type).bytes(data);
  // A PNG checksum covers the type and the data but not the length field, so a false length does
  // not change it.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, data.data(), uInt(data.size()));
  c.u32be(uint32_t(crc));
  // Offset 33 is 8 + 4 + 4 + 13 + 4: signature, then IHDR's length, type, data and checksum. With
  // repeated calls the chunk inserted last stands first in the file.
  png.insert(png.begin() + 33, c.v.begin(), c.v.end());
  return png;
}

// Compresses the bytes of a string for the chunks that carry deflated data; zero bytes inside the
// string are kept, as the test with the ICC profile needs.
std::vector<uint8_t> Deflate(const std::string& s) {
  return fixtures::Deflate(std::vector<uint8_t>(s.begin(), s.end()));
}

// Joins the parts in order into one chunk body. A braced part such as {1, 0} is a vector of the
// two bytes 1 and 0, not a count and a value.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
// The string's bytes, with a closing zero byte on request, as PNG puts after keywords and language
// tags.
std::vector<uint8_t> S(const std::string& s, bool zero = false) {
  std::vector<uint8_t> v(s.begin(), s.end());
  if (zero) v.push_back(0);
  return v;
}

// An 8-bit RGB or RGBA layout whose samples differ by column, row and channel, so swapped channels
// or shifted rows show up. Values wrap at 256: x = 4, y = 2, c = 2 gives 148 + 182 + 106 + 1 =
// 437, stored as 181.
TPngLayout Rgb8(int w, int h, int channels) {
  TPngLayout s;
  s.W = w;
  s.H = h;
  s.ColorType = channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
  for (int y = 0; y < h; y++) {
    std::vector<uint8_t> r;
    for (int x = 0; x < w; x++)
      for (int c = 0; c < channels; c++)
        r.push_back(uint8_t(x * 37 + y * 91 + c * 53 + (x * y) % 7));
    s.Rows.push_back(r);
  }
  return s;
}

// A little TIFF block: "II", one IFD entry Make = "Cam".
std::vector<uint8_t> TinyExif() {
  TBytes t;
  // The value "Cam" with its zero byte is exactly 4 bytes, so TIFF keeps it inside the entry
  // instead of an offset; the last u32 says that no further IFD follows.
  t.str("II").u16(42).u32(8).u16(1).u16(0x010F).u16(2).u32(4).str("Cam").u8(0).u32(0);
  return t.v;
}

// The decoder reads ahead of libpng; what it did not use goes back, so the stream stands
// right after the PNG (data that follows it stays readable).
TEST(PNGReader, StreamStandsAfterTheImage) {
  std::vector<uint8_t> data = WritePng(Rgb8(5, 3, 3));
  const int64_t pngSize = int64_t(data.size());
  // The tail gives the decoder plenty to read ahead into, so a reader that does not hand back its
  // surplus ends past pngSize.
  data.resize(data.size() + 100000, 0x5A);
  TLoaded l;
  TIEMemoryStream s(data.data(), int64_t(data.size()));
  // Called on a stream of the test's own, because the position after the load is what is checked.
  ASSERT_TRUE(l.IO->LoadFromStreamPNG(s, "t.png"));
  EXPECT_EQ(s.Position(), pngSize);
}

TEST(PNGReader, Rgb8AndRgba8) {
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    const TPngLayout s = Rgb8(5, 3, channels);
    TLoaded l;
    ASSERT_TRUE(LoadPNG(l, WritePng(s)));
    // The pixel format is the same with and without alpha, as alpha is held in a separate channel.
    ASSERT_EQ(l.Bmp().PixelFormat(), ie24RGB);
    for (int y = 0; y < 3; y++)
      for (int x = 0; x < 5; x++) {
        const uint8_t* p = &s.Rows[size_t(y)][size_t(x * channels)];
        EXPECT_EQ(Px(l.Bmp(), x, y), (TRGB{p[2], p[1], p[0]}));  // blue, green, red
        EXPECT_EQ(AlphaAt(l.Bmp(), x, y), channels == 4 ? p[3] : 255);
      }
    // An opaque pixel and a missing channel both read as 255 above, so the absence of the channel
    // is checked on its own.
    EXPECT_EQ(l.Bmp().AlphaChannelOpt() != nullptr, channels == 4);
    EXPECT_EQ(l.Params().SamplesPerPixel, channels);
    EXPECT_EQ(l.Params().BitsPerSample, 8);
    EXPECT_EQ(l.Params().FileType, ioPNG);
    EXPECT_FALSE(l.Params().PNG_Interlaced);
  }
}

TEST(PNGReader, SixteenBitKeepsTheHighByte) {
  TPngLayout s;
  s.W = 2;
  s.Depth = 16;
  // Samples are big-endian: the first pixel is red 0x1234, green 0xABCD, blue 0xFF01. Two samples
  // tell cutting from rounding: 0xFF01 gives 0xFF where rounding v / 257 gives 0xFE, and 0x00FF
  // gives 0 where rounding gives 1.
  s.Rows = {{0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x01, 0x00, 0xFF, 0x80, 0x00, 0x7F, 0xFF}};
  TLoaded l;
  ASSERT_TRUE(LoadPNG(l, WritePng(s)));
  EXPECT_EQ(Px(l.Bmp(), 0, 0), (TRGB{0xFF, 0xAB, 0x12}));
  EXPECT_EQ(Px(l.Bmp(), 1, 0), (TRGB{0x7F, 0x80, 0x00}));
  EXPECT_EQ(l.Params().BitsPerSample, 16);
}

TEST(PNGReader, InterlacedRgbaEqualsNonInterlaced) {
  // At 13 x 11 each of the seven Adam7 passes has pixels, and the width is no multiple of 8, so
  // the passes also end on incomplete blocks.
  TPngLayout s = Rgb8(13, 11, 4);
  TLoaded plain;
  ASSERT_TRUE(LoadPNG(plain, WritePng(s)));
  s.Interlaced = true;
  TLoaded inter;
  std::vector<int> progress;
  inter.IO->OnProgress = [&](void*, int per) { progress.push_back(per); };
  ASSERT_TRUE(LoadPNG(inter, WritePng(s)));
  EXPECT_TRUE(inter.Params().PNG_Interlaced);
  for (int y = 0; y < 11; y++)
    for (int x = 0; x < 13; x++) {
      ASSERT_EQ(Px(inter.Bmp(), x, y), Px(plain.Bmp(), x, y));
      ASSERT_EQ(AlphaAt(inter.Bmp(), x, y), AlphaAt(plain.Bmp(), x, y));
    }
  // Seven passes of 11 rows: the percentage rises in steps of 100 / 77 to 100.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_NE(std::find(progress.begin(), progress.end(), 50), progress.end());  // Trunc(39 * 100/77)
}

TEST(PNGReader, OneBitImages) {
  struct TCase {
    const char* name;
    int colorType;
    std::vector<png_color> palette;
    TIEPixelFormat format;
    // The colours expected for a 0 bit and a 1 bit, blue first.
    TRGB clear, set;
    std::vector<uint8_t> trans = {};
    int alphaClear = -1, alphaSet = -1;  // -1: no alpha channel
  };
  // Gray stays a 1-bit bitmap, while the palette cases are expanded to 24 bits, where arbitrary
  // colours and alpha can be held.
  const TCase cases[] = {
      {"palette red, blue",
       PNG_COLOR_TYPE_PALETTE,
       {{255, 0, 0}, {0, 0, 255}},
       ie24RGB,
       TRGB{0, 0, 255},
       TRGB{255, 0, 0}},
      // One PLTE entry: index 1 lies past it and is black, never read beyond the table.
      {"palette with one entry",
       PNG_COLOR_TYPE_PALETTE,
       {{0, 200, 0}},
       ie24RGB,
       TRGB{0, 200, 0},
       TRGB{0, 0, 0}},
      {"gray", PNG_COLOR_TYPE_GRAY, {}, ie1g, TRGB{0, 0, 0}, TRGB{255, 255, 255}},
      // The tRNS chunk gives alpha as at every other palette depth; a one-entry table
      // leaves entry 1 opaque.
      {"palette with tRNS",
       PNG_COLOR_TYPE_PALETTE,
       {{255, 0, 0}, {0, 0, 255}},
       ie24RGB,
       TRGB{0, 0, 255},
       TRGB{255, 0, 0},
       {0, 128},
       0,
       128},
      {"palette with one-entry tRNS",
       PNG_COLOR_TYPE_PALETTE,
       {{255, 0, 0}, {0, 0, 255}},
       ie24RGB,
       TRGB{0, 0, 255},
       TRGB{255, 0, 0},
       {0},
       0,
       255},
  };
  for (const TCase& c : cases) {
    for (bool interlaced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interlaced ? " interlaced" : ""));
      TPngLayout s;
      s.W = 10;
      s.H = 9;
      s.Depth = 1;
      s.ColorType = c.colorType;
      s.Palette = c.palette;
      s.Trans = c.trans;
      s.Interlaced = interlaced;
      // Ten pixels take two bytes, of which the second gives only its top two bits. 0xC0 shifted
      // by y % 3 sets pixels 8 and 9, then pixel 9 alone, then neither, so the partial byte is
      // tested with differing contents.
      for (int y = 0; y < 9; y++) s.Rows.push_back({uint8_t(0xA5 ^ y), uint8_t(0xC0 >> (y % 3))});
      const auto png = WritePng(s);
      // WritePng returns an empty vector when libpng fails; stopping here keeps a broken fixture
      // from looking like a reader fault.
      ASSERT_FALSE(png.empty());
      TLoaded l;
      ASSERT_TRUE(LoadPNG(l, png));
      EXPECT_EQ(l.Bmp().PixelFormat(), c.format);
      ASSERT_EQ(l.Bmp().HasAlphaChannel(), c.alphaClear >= 0);
      for (int y = 0; y < 9; y++)
        for (int x = 0; x < 10; x++) {
          // The leftmost pixel is the top bit: x = 9 is bit 6 of byte 1.
          const bool bit = (s.Rows[size_t(y)][size_t(x >> 3)] >> (7 - (x & 7))) & 1;
          ASSERT_EQ(Px(l.Bmp(), x, y), bit ? c.set : c.clear) << x << "," << y;
          if (c.alphaClear >= 0) {
            ASSERT_EQ(static_cast<const uint8_t*>(l.Bmp().AlphaChannel()->Scanline(y))[x],
                      bit ? c.alphaSet : c.alphaClear)
                << x << "," << y;
          }
        }
    }
  }
}

TEST(PNGReader, NativePaletteWithTransparency) {
  TPngLayout s;
  s.W = 4;
  s.ColorType = PNG_COLOR_TYPE_PALETTE;
  for (int i = 0; i < 5; i++) s.Palette.push_back(png_color{uint8_t(i * 50), uint8_t(i), 7});
  // Three alphas for five palette entries: entries 3 and 4 have none and must come out opaque,
  // which the pixel with index 4 checks.
  s.Trans = {0, 128, 200};
  s.Rows = {{0, 1, 2, 4}};
  TLoaded l;
  l.Params().NativePixelFormat = true;
  ASSERT_TRUE(LoadPNG(l, WritePng(s)));
  ASSERT_EQ(l.Bmp().PixelFormat(), ie8p);
  // The bitmap's palette counts 256 entries although the file has 5; the file's own count is found
  // in ColorMapCount below.
  EXPECT_EQ(l.Bmp().PaletteUsed(), 256);
  EXPECT_EQ(l.Bmp().Pixels_ie8(3, 0), 4);
  EXPECT_EQ(l.Bmp().Palette(4), (TRGB{7, 4, 200}));
  EXPECT_EQ(AlphaAt(l.Bmp(), 0, 0), 0);
  EXPECT_EQ(AlphaAt(l.Bmp(), 1, 0), 128);
  EXPECT_EQ(AlphaAt(l.Bmp(), 2, 0), 200);
  EXPECT_EQ(AlphaAt(l.Bmp(), 3, 0), 255);  // index past the table's length
  EXPECT_EQ(l.Params().ColorMapCount, 5);
  EXPECT_EQ(l.Params().BitsPerSample, 8);
  // Not native: expanded, with the transparency as alpha.
  TLoaded rgb;
  ASSERT_TRUE(LoadPNG(rgb, WritePng(s)));
  ASSERT_EQ(rgb.Bmp().PixelFormat(), ie24RGB);
  EXPECT_EQ(Px(rgb.Bmp(), 3, 0), (TRGB{7, 4, 200}));
  EXPECT_EQ(AlphaAt(rgb.Bmp(), 1, 0), 128);
}

TEST(PNGReader, FourBitGrayExpanded) {
  TPngLayout s;
  s.W = 4;
  s.Depth = 4;
  s.ColorType = PNG_COLOR_TYPE_GRAY;
  // Two pixels to a byte, high half first: the values are 0, 15, 7 and 10, so 7 becomes 119 and 10
  // becomes 170.
  s.Rows = {{0x0F, 0x7A}};
  TLoaded l;
  ASSERT_TRUE(LoadPNG(l, WritePng(s)));
  ASSERT_EQ(l.Bmp().PixelFormat(), ie24RGB);
  // A 4-bit value v becomes v * 17.
  EXPECT_EQ(Px(l.Bmp(), 0, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(Px(l.Bmp(), 1, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(Px(l.Bmp(), 2, 0), (TRGB{119, 119, 119}));
  EXPECT_EQ(Px(l.Bmp(), 3, 0), (TRGB{170, 170, 170}));
  EXPECT_EQ(l.Params().BitsPerSample, 4);
  EXPECT_EQ(l.Params().SamplesPerPixel, 1);
}

TEST(PNGReader, NativeGray) {
  TPngLayout s;
  s.W = 2;
  s.ColorType = PNG_COLOR_TYPE_GRAY;
  s.Rows = {{10, 250}};
  TLoaded l;
  l.Params().NativePixelFormat = true;
  ASSERT_TRUE(LoadPNG(l, WritePng(s)));
  ASSERT_EQ(l.Bmp().PixelFormat(), ie8g);
  EXPECT_EQ(l.Bmp().Pixels_ie8(1, 0), 250);
  s.Depth = 16;
  // Still two pixels, now of two big-endian bytes each. In native format both bytes survive, where
  // the default load keeps the high byte only.
  s.Rows = {{0x12, 0x34, 0xAB, 0xCD}};
  TLoaded l16;
  l16.Params().NativePixelFormat = true;
  ASSERT_TRUE(LoadPNG(l16, WritePng(s)));
  ASSERT_EQ(l16.Bmp().PixelFormat(), ie16g);
  EXPECT_EQ(l16.Bmp().Pixels_ie16g(0, 0), 0x1234);
  EXPECT_EQ(l16.Bmp().Pixels_ie16g(1, 0), 0xABCD);
}

TEST(PNGReader, ResolutionAndBackground) {
  TPngLayout s = Rgb8(1, 1, 3);
  // 3780 pixels per metre times 0.0254 is 96.01, which the reader must bring to a whole 96.
  s.PelsPerMeter = 3780;  // 96 dots per inch
  s.Background = true;
  s.BackgroundColor.red = 10;
  s.BackgroundColor.green = 20;
  s.BackgroundColor.blue = 30;
  TLoaded l;
  ASSERT_TRUE(LoadPNG(l, WritePng(s)));
  EXPECT_EQ(l.Params().DpiX(), 96);
  EXPECT_EQ(l.Params().DpiY(), 96);
  // The same colour is checked in two forms: blue first in the parameters, and as a TColor-style
  // value on the loader.
  EXPECT_EQ(l.Params().PNG_Background, (TRGB{30, 20, 10}));
  EXPECT_EQ(l.IO->Background(), RGBToColor(10, 20, 30));
  // No pHYs: the default resolution.
  TLoaded d;
  ASSERT_TRUE(LoadPNG(d, WritePng(Rgb8(1, 1, 3))));
  EXPECT_EQ(d.Params().DpiX(), 300);
}

TEST(PNGReader, PrescanMetadata) {
  const auto base = WritePng(Rgb8(2, 2, 3));
  {
    // eXIf starting with the TIFF header "II": an EXIF block without the "Exif" header.
    TPngLayout s = Rgb8(2, 2, 3);
    s.Exif = TinyExif();
    TLoaded l;
    ASSERT_TRUE(LoadPNG(l, WritePng(s)));
    EXPECT_TRUE(l.Params().EXIF_HasEXIFData);
    EXPECT_EQ(l.Params().EXIF_Make, "Cam");
  }
  {
    TPngLayout s = Rgb8(2, 2, 3);
    s.Texts = {{"Comment", "hello"}};
    TLoaded l;
    ASSERT_TRUE(LoadPNG(l, WritePng(s)));
    ASSERT_EQ(l.Params().PNG_Chunks.size(), 1u);
    // A text chunk is recorded twice: joined as key=value here, and split into the parallel lists
    // of keys and values below.
    EXPECT_EQ(l.Params().PNG_Chunks[0], "Comment=hello");
    ASSERT_EQ(l.Params().PNG_TextKeys.size(), 1u);
    EXPECT_EQ(l.Params().PNG_TextKeys[0], "Comment");
    EXPECT_EQ(l.Params().PNG_TextValues[0], "hello");
  }
  {
    // ImageMagick's raw profile: "\nexif\n   count\n" then hex lines; with "Exif\0\0".
    std::string hex;
    // 4 + 2 + 26 = 32 bytes, so the profile declares 32 and carries 64 hex digits.
    const auto exif = Cat({S("Exif"), {0, 0}, TinyExif()});
    char buf[3];
    for (uint8_t b : exif) {
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    // The digits are broken after 20, that is after 10 bytes, so the reader has to carry on across
    // a line end to get the whole block.
    const std::string profile = "\nexif\n      " + std::to_string(exif.size()) + "\n" +
                                hex.substr(0, 20) + "\n" + hex.substr(20) + "\n";
    TLoaded l;
    ASSERT_TRUE(
        LoadPNG(l, InsertChunk(base, "tEXt", Cat({S("Raw profile type exif", true), S(profile)}))));
    EXPECT_EQ(l.Params().EXIF_Make, "Cam");
    // A profile taken in as EXIF is not listed among the ordinary texts as well.
    EXPECT_TRUE(l.Params().PNG_Chunks.empty());
  }
  {
    // XMP in a compressed iTXt and in a zTXt with another keyword.
    const std::string xmp = "<x:xmpmeta>hi</x:xmpmeta>";
    // The iTXt fields in order: keyword, compression flag 1, method 0, language, an empty
    // translated keyword, then the compressed text. Each string ends with a zero byte, even the
    // empty one.
    auto png = InsertChunk(
        base, "iTXt",
        Cat({S("XML:com.adobe.xmp", true), {1, 0}, S("en", true), S("", true), Deflate(xmp)}));
    // Goes in ahead of the iTXt chunk, so both kinds are read in one scan. Behind the keyword a
    // zTXt has a single method byte and then the compressed text.
    png = InsertChunk(png, "zTXt", Cat({S("Title", true), {0}, Deflate("compressed title")}));
    TLoaded l;
    ASSERT_TRUE(LoadPNG(l, png));
    EXPECT_EQ(l.Params().XMP_Info, xmp);
    // One entry only: the XMP packet went to XMP_Info and is not counted as a text.
    ASSERT_EQ(l.Params().PNG_Chunks.size(), 1u);
    EXPECT_EQ(l.Params().PNG_Chunks[0], "Title=compressed title");
  }
}

TEST(PNGReader, HostileChunks) {
  const auto base = WritePng(Rgb8(2, 2, 3));
  {
    // A length of 0xFFFFFFF4 read as signed lands on the same header again, forever;
    // read as the unsigned length it is, it reaches past the end and ends the scan.
    TLoaded l;
    // A chunk takes 12 bytes beside its data, and 0xFFFFFFF4 as a signed number is -12, so the
    // signed step would be 0.
    EXPECT_FALSE(LoadPNG(l, InsertChunk(base, "tEXt", {}, 0xFFFFFFF4u)));
    EXPECT_FALSE(l.Params().LastErrorMessage.empty());
  }
  {
    // A zTXt bomb: 64 MB of text from about 64 KB; only a few MB are kept.
    const std::string big(64 * 1024 * 1024, 'a');
    TLoaded l;
    ASSERT_TRUE(LoadPNG(l, InsertChunk(base, "zTXt", Cat({S("Bomb", true), {0}, Deflate(big)}))));
    ASSERT_EQ(l.Params().PNG_Chunks.size(), 1u);
    // The limit is 4 MB of text plus the 5 characters of "Bomb=". The lower bound that follows
    // shows that the text is cut short and not dropped.
    EXPECT_LE(l.Params().PNG_Chunks[0].size(), size_t(4 * 1024 * 1024 + 5));
    EXPECT_GT(l.Params().PNG_Chunks[0].size(), size_t(1024 * 1024));
  }
  {
    // iCCP whose profile declares 200 bytes but inflates to 10 MB: inflation stops at
    // the declared size, and a profile the colour engine refuses is dropped.
    std::string prof(10 * 1024 * 1024, '\0');
    // An ICC profile begins with its size as four big-endian bytes, so the bytes 0, 0, 0, 200
    // declare 200.
    prof[3] = char(200);
    TLoaded l;
    ASSERT_TRUE(LoadPNG(l, InsertChunk(base, "iCCP", Cat({S("p", true), {0}, Deflate(prof)}))));
    EXPECT_EQ(l.Params().InputICCProfile, nullptr);
  }
  {
    // Damaged compressed text and an eXIf of garbage: ignored, the image loads.
    auto png = InsertChunk(base, "zTXt", Cat({S("K", true), {0}, {1, 2, 3, 4, 5}}));
    png = InsertChunk(png, "eXIf", S("not exif at all"));
    TLoaded l;
    EXPECT_TRUE(LoadPNG(l, png));
  }
}

TEST(PNGReader, CleanFailures) {
  const auto good = WritePng(Rgb8(7, 5, 4));
  {
    auto d = good;
    // Spoils the second byte of the signature, leaving the rest of the file intact.
    d[1] = 'Q';
    TLoaded l;
    EXPECT_FALSE(LoadPNG(l, d));
  }
  {
    // A huge image with no data behind it: refused before allocation.
    const int64_t saved = IEGlobalSettings().MaxImagePixels;
    // The picture has 7 x 5 = 35 pixels, one more than this limit allows.
    IEGlobalSettings().MaxImagePixels = 34;
    TLoaded l;
    EXPECT_FALSE(LoadPNG(l, good));
    // The setting is shared by the whole process, so it is put back for the tests that follow; the
    // check above is an EXPECT, which goes on to this line even when it fails.
    IEGlobalSettings().MaxImagePixels = saved;
  }
  // Every truncation fails cleanly (the last bytes are IEND's, needed by the end).
  for (size_t n = 0; n + 12 < good.size(); n++) {
    // IEND takes 12 bytes, so the longest piece tried ends one byte before it, and n = 0 tries an
    // empty file.
    TLoaded l;
    EXPECT_FALSE(LoadPNG(l, std::vector<uint8_t>(good.begin(), good.begin() + long(n)))) << n;
  }
}

// libpng's own decoding as the reference: 8-bit RGBA with palettes and low bit depths
// expanded, 16 bits reduced to their high byte and transparency turned into alpha.
TRefImage LibpngReference(const std::vector<uint8_t>& file) {
  struct TSrc {
    const std::vector<uint8_t>* d;
    size_t pos;
  } src{&file, 0};
  TRefImage r;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Static so that a jump out of libpng neither skips their destructors nor leaves them undefined,
  // as it may locals changed after setjmp. Their memory is reused from file to file, and the
  // result gets a copy.
  static thread_local std::vector<uint8_t> pixels;
  static thread_local std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return TRefImage{};
  }
  png_set_read_fn(png, &src, [](png_structp p, png_bytep out, png_size_t n) {
    auto* s = static_cast<TSrc*>(png_get_io_ptr(p));
    // png_error does not return but jumps to the setjmp branch, so the copy below never runs past
    // the end of the data.
    if (s->pos + n > s->d->size()) png_error(p, "short");
    std::memcpy(out, s->d->data() + s->pos, n);
    s->pos += n;
  });
  png_read_info(png, info);
  png_set_expand(png);
  // Drops the low byte without rounding, the same rule that the reader follows for 16-bit samples.
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  // Adds an opaque alpha only where the picture has none by now, so that together with the gray
  // expansion every row has 4 bytes a pixel, as the buffer below assumes.
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Comes after all the transformations, because it fixes the row layout that the reads then use.
  png_read_update_info(png, info);
  const int w = int(png_get_image_width(png, info)), h = int(png_get_image_height(png, info));
  pixels.assign(size_t(w) * size_t(h) * 4, 0);
  rows.resize(size_t(h));
  for (int y = 0; y < h; y++) rows[size_t(y)] = pixels.data() + size_t(y) * size_t(w) * 4;
  png_read_image(png, rows.data());
  // Reads on to IEND, so a file that breaks off behind its pixels counts as failed too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  r.Ok = true;
  r.Width = w;
  r.Height = h;
  r.RGBA = pixels;
  return r;
}

// Every corpus PNG loads exactly when libpng decodes it to its end, and its pixels are
// libpng's; alpha is compared only where this reader made an alpha channel.
TEST(PNGReader, CorpusMatchesLibpng) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(CorpusDir()) / "png";
  if (!fs::exists(root)) GTEST_SKIP() << "corpus not found at " << root;
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".png") files.push_back(e.path().string());
  // Directory order is not defined; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  int compared = 0;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::string name = fs::path(f).filename().string();
    const std::vector<uint8_t> data = ReadFile(f);
    const TRefImage r = LibpngReference(data);
    TLoaded l;
    const bool ok = LoadPNG(l, data, f);
    // PngSuite's x* files and libpng's crashers are corrupt.
    if ((name[0] == 'x' && f.find("pngsuite") != std::string::npos) ||
        name.rfind("huge_", 0) == 0) {
      // Required whatever libpng says, so these files cannot pass merely because both decoders
      // accept them.
      EXPECT_FALSE(ok);
    }
    EXPECT_EQ(ok, r.Ok) << l.Params().LastErrorMessage;
    if (!ok) {
      EXPECT_FALSE(l.Params().LastErrorMessage.empty());
      continue;
    }
    // A mismatch has already been reported above; without a reference picture there is nothing to
    // compare.
    if (!r.Ok) continue;
    ASSERT_EQ(l.Bmp().Width(), r.Width);
    ASSERT_EQ(l.Bmp().Height(), r.Height);
    const bool alpha = l.Bmp().AlphaChannelOpt() != nullptr;
    // Stops after five wrong pixels, so one badly decoded file does not flood the output.
    int diffs = 0;
    for (int y = 0; y < r.Height && diffs < 5; y++)
      for (int x = 0; x < r.Width && diffs < 5; x++) {
        const uint8_t* p = &r.RGBA[(size_t(y) * r.Width + x) * 4];
        const TRGB got = Px(l.Bmp(), x, y);
        if (got != TRGB{p[2], p[1], p[0]} || (alpha && AlphaAt(l.Bmp(), x, y) != p[3])) {
          ADD_FAILURE() << "pixel " << x << "," << y;
          diffs++;
        }
      }
    compared++;
  }
  // Keeps the test from passing on a corpus that is nearly empty or whose files mostly fail to
  // load.
  EXPECT_GT(compared, 150);
}

}  // namespace
