// Random buffers of every pixel format, with and without an alpha channel, through every
// writer into memory and back through a decoder: the file always decodes at the buffer's
// size, and the lossless roads give back exactly the 8-bit pixels of the buffer's own
// conversion (16-bit samples are checked exactly in RoundTripTest).

#include <tiffio.h>
#include <webp/decode.h>

#include <random>

#include "imaging/io/formats/IEFormatReaders.h"
#include "imaging/io/formats/IEFormatWriters.h"
#include "write/WriteTestUtil.h"

namespace {

using namespace write_test;

// Starts out as a failure, so a decoder that cannot read its data returns it as it is. RGBA holds
// four bytes a pixel in row order.
struct TDecoded {
  bool Ok = false;
  int Width = 0, Height = 0;
  std::vector<uint8_t> RGBA;
};

TDecoded DecodePng(const std::vector<uint8_t>& Data) {
  TDecoded d;
  TPictureIO io;
  TIEMemoryStream s(Data.data(), int64_t(Data.size()));
  if (!io.LoadFromStreamPNG(s, "p.png")) return d;
  d.Ok = true;
  d.Width = io.IEBitmap()->Width();
  d.Height = io.IEBitmap()->Height();
  d.RGBA = RGBA(*io.IEBitmap());
  return d;
}

// Leaves RGBA empty: the JPEG row of the writer table is lossy, so only success and size are
// looked at.
TDecoded DecodeJpeg(const std::vector<uint8_t>& Data) {
  TDecoded d;
  TPictureIO io;
  TIEMemoryStream s(Data.data(), int64_t(Data.size()));
  if (!io.LoadFromStreamJpeg(s, "p.jpg")) return d;
  d.Ok = true;
  d.Width = io.IEBitmap()->Width();
  d.Height = io.IEBitmap()->Height();
  return d;
}

TDecoded DecodeWebP(const std::vector<uint8_t>& Data) {
  TDecoded d;
  // libwebp allocates the pixels and returns null on failure. The buffer must go back through
  // WebPFree, so the bytes are copied out first.
  uint8_t* p = WebPDecodeRGBA(Data.data(), Data.size(), &d.Width, &d.Height);
  if (!p) return d;
  d.Ok = true;
  d.RGBA.assign(p, p + size_t(d.Width) * d.Height * 4);
  WebPFree(p);
  return d;
}

// libtiff over the bytes in a scratch file; 8-bit rows as stored, so unassociated alpha
// comes back as written (TIFFReadRGBAImage would premultiply it).
TDecoded DecodeTiff(const std::vector<uint8_t>& Data) {
  TDecoded d;
  TScratch dir;
  const std::string file = dir / "p.tif";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before TIFFOpen reads it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
  TIFF* t = TIFFOpen(file.c_str(), "r");
  if (!t) return d;
  uint32_t w = 0, h = 0;
  uint16_t bits = 0, spp = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  d.Width = int(w);
  d.Height = int(h);
  std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)));
  d.Ok = true;
  for (uint32_t y = 0; y < h && d.Ok; y++) {
    d.Ok = TIFFReadScanline(t, row.data(), y, 0) == 1;
    for (uint32_t x = 0; x < w && d.Ok; x++) {
      // Leaves only the column loop: the remaining rows are still read, so a damaged one clears
      // Ok, but RGBA stays empty for such files.
      if (bits != 8) break;  // 16-bit: decoded, compared elsewhere
      const uint8_t* p = row.data() + size_t(x) * spp;
      // One or two samples mean gray, three or four RGB, and an even count ends in alpha. With spp
      // 2 the samples {90, 40} become 90, 90, 90, 40; with spp 3 alpha is filled in as 255.
      const bool gray = spp <= 2;
      d.RGBA.insert(d.RGBA.end(), {p[0], gray ? p[0] : p[1], gray ? p[0] : p[2],
                                   uint8_t(spp == 2 || spp == 4 ? p[spp - 1] : 255)});
    }
  }
  TIFFClose(t);
  return d;
}

// Draws size, pixels, palette and alpha from the caller's generator, so each call continues one
// sequence. Adding or removing a draw changes the images that follow.
std::unique_ptr<TIEBitmap> RandomImage(TIEPixelFormat Format, bool Alpha, std::mt19937& Gen) {
  const int w = 1 + int(Gen() % 40), h = 1 + int(Gen() % 30);
  auto b = std::make_unique<TIEBitmap>(w, h, Format);
  // Bits rounded up to whole bytes: at 1 bit a pixel a width of 13 gives (13 + 7) / 8 = 2. Padding
  // after them is not filled.
  const int64_t bytes = (int64_t(w) * IEBitsPerPixel[Format] + 7) / 8;
  for (int y = 0; y < h; y++) {
    auto* row = static_cast<uint8_t*>(b->Scanline(y));
    for (int64_t i = 0; i < bytes; i++) row[i] = uint8_t(Gen());
    // Floats stay in the range of gray levels, so their conversion is defined.
    if (Format == ie32f)
      for (int x = 0; x < w; x++) reinterpret_cast<float*>(row)[x] = float(Gen() % 1000) / 999.0f;
  }
  if (Format == ie8p)
    for (int i = 0; i < 256; i++)
      b->SetPalette(i, TRGB{uint8_t(Gen()), uint8_t(Gen()), uint8_t(Gen())});
  // 32-bit pixels had their fourth byte filled along with the row and only need it declared as
  // alpha. Other formats get a separate channel of one byte a pixel.
  if (Format == ie32RGB && Alpha) b->SetAlphaLocation(iaRGBA);
  if (Alpha && Format != ie32RGB) {
    TIEBitmap* a = b->AlphaChannel();
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) static_cast<uint8_t*>(a->Scanline(y))[x] = uint8_t(Gen());
  }
  return b;
}

// The 8-bit pixels a lossless file must hold: the buffer's own conversion to gray or RGB,
// with the alpha as it is.
std::vector<uint8_t> Expected(TIEBitmap& Source, bool KeepAlpha) {
  const TIEPixelFormat pf = Source.PixelFormat();
  const bool gray = pf == ie1g || pf == ie8g || pf == ie16g || pf == ie32f;
  // Converts a copy, because the same source image goes on to the remaining writers.
  TIEBitmap copy(Source);
  copy.SetPixelFormat(gray ? ie8g : ie24RGB);
  std::vector<uint8_t> v = RGBA(copy);
  // Overwrites each fourth byte with the alpha of Source, not of the converted copy, or with 255
  // for a writer that drops alpha. At width 10, pixel (3, 2) has its alpha at (2 * 10 + 3) * 4 + 3
  // = 95.
  for (int y = 0; y < Source.Height(); y++)
    for (int x = 0; x < Source.Width(); x++)
      v[(size_t(y) * Source.Width() + x) * 4 + 3] =
          KeepAlpha ? uint8_t(fmt_test::AlphaAt(Source, x, y)) : 255;
  return v;
}

struct TWriter {
  const char* Name;
  TIEWriteFunction Write;
  TDecoded (*Decode)(const std::vector<uint8_t>&);
  void (*Options)(TIOParams&);
  // Lossless asks for equal pixels, Alpha says whether the alpha is expected back, and Sixteen
  // marks writers whose 16-bit images are not compared as 8-bit.
  bool Lossless, Alpha, Sixteen;
};

TEST(WriterProperty, RandomBuffersOfEveryFormatThroughEveryWriter) {
  const TWriter writers[] = {
      {"PNG", &WritePngStream, &DecodePng, [](TIOParams&) {}, true, true, true},
      {"PNG banded", &WritePngStream, &DecodePng,
       [](TIOParams& p) { p.PNG_ParallelDeflate = true; }, true, true, true},
      {"JPEG", &WriteJpegStream, &DecodeJpeg, [](TIOParams&) {}, false, false, false},
      {"TIFF LZW", &WriteTiffStream, &DecodeTiff,
       [](TIOParams& p) { p.TIFF_Compression = ioTIFF_LZW; }, true, true, true},
      {"WebP lossless", &WriteWebPStream, &DecodeWebP, [](TIOParams& p) { p.WebP_Lossless = true; },
       true, true, false},
      {"WebP lossy", &WriteWebPStream, &DecodeWebP, [](TIOParams&) {}, false, true, false},
  };
  std::mt19937 gen(2024);
  for (int pf = ie1g; pf <= ie32RGB; pf++) {
    for (bool alpha : {false, true}) {
      for (int round = 0; round < 3; round++) {
        auto image = RandomImage(TIEPixelFormat(pf), alpha, gen);
        for (const TWriter& w : writers) {
          SCOPED_TRACE(std::string(w.Name) + " " + IEPixelFormatNames[pf] +
                       (alpha ? " alpha" : "") + " " + std::to_string(image->Width()) + "x" +
                       std::to_string(image->Height()));
          TIOParams params;
          w.Options(params);
          TIEMemoryStream out;
          // The writer reports failure by setting this flag through the pointer in progress, so it
          // has to outlive the call.
          bool aborting = false;
          TProgressRec progress;
          progress.Aborting = &aborting;
          w.Write(out, *image, params, progress);
          ASSERT_FALSE(aborting) << params.LastErrorMessage;
          const std::vector<uint8_t> bytes(out.Memory(), out.Memory() + out.Size());
          const TDecoded d = w.Decode(bytes);
          ASSERT_TRUE(d.Ok);
          EXPECT_EQ(d.Width, image->Width());
          EXPECT_EQ(d.Height, image->Height());
          const bool deep = pf == ie16g || pf == ie48RGB;
          // A 48-bit image through PNG or TIFF is checked for size only, while WebP lossless, with
          // Sixteen false, must match the 8-bit conversion.
          if (w.Lossless && !(deep && w.Sixteen)) {
            EXPECT_EQ(d.RGBA, Expected(*image, w.Alpha));
          }
        }
      }
    }
  }
}

// The writers refuse what their format cannot hold, with the reason.
TEST(WriterProperty, SizesBeyondTheFormatAreRefused) {
  // Each width is one more than the limit named in the message, 16383 + 1 and 65500 + 1, and a
  // height of 1 keeps the images small.
  struct {
    const char* Name;
    TIEWriteFunction Write;
    int Width;
    const char* Says;
  } cases[] = {
      {"WebP", &WriteWebPStream, 16384, "16383"},
      {"JPEG", &WriteJpegStream, 65501, "65500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEBitmap image(c.Width, 1, ie24RGB);
    TIOParams params;
    TIEMemoryStream out;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    c.Write(out, image, params, progress);
    EXPECT_TRUE(aborting);
    EXPECT_NE(params.LastErrorMessage.find(c.Says), std::string::npos) << params.LastErrorMessage;
  }
}

}  // namespace
