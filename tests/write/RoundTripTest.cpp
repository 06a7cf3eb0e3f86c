// Each writer's output read back by a decoder that is not ours: Pillow (PNG, TIFF, WebP),
// djpeg (JPEG), libtiff's and libpng's own readers for 16 bits. Lossless roads must give
// the pixels back exactly; lossy ones a PSNR above the bound stated in the table.

#include <png.h>
#include <tiffio.h>

#include "imaging/io/TIOParams.h"
#include "imaging/io/formats/IEFormatWriters.h"
#include "write/WriteTestUtil.h"

namespace {

using namespace write_test;

// fxRGBAlpha keeps alpha in a separate channel, fxRGBA32 in the fourth byte of each pixel, so the
// writers meet both layouts.
enum TFixture { fxRGB, fxGray, fxRGBAlpha, fxRGBA32 };

std::unique_ptr<TIEBitmap> MakeFixture(TFixture Kind) {
  // 37 x 23: odd sizes, rows that need padding, partial JPEG blocks and TIFF strips.
  auto b = Smooth(37, 23);
  switch (Kind) {
    case fxRGB:
      break;
    case fxGray:
      b->SetPixelFormat(ie8g);
      break;
    case fxRGBAlpha: {
      // The pattern includes full transparency: pixel (0, 0) gets 0, and the last one, (36, 22),
      // gets (252 + 242) % 256 = 238.
      TIEBitmap* a = b->AlphaChannel();
      for (int y = 0; y < b->Height(); y++)
        for (int x = 0; x < b->Width(); x++)
          static_cast<uint8_t*>(a->Scanline(y))[x] = uint8_t((x * 7 + y * 11) % 256);
      break;
    }
    case fxRGBA32: {
      auto c = std::make_unique<TIEBitmap>(b->Width(), b->Height(), ie32RGB);
      c->SetAlphaLocation(iaRGBA);
      for (int y = 0; y < b->Height(); y++)
        for (int x = 0; x < b->Width(); x++) {
          const TRGB p = b->Pixels_ie24RGB(x, y);
          // x ends at 36, so alpha falls from 255 to 75 and never wraps.
          c->SetPixels_ie32RGB(x, y, TRGBA{p.b, p.g, p.r, uint8_t(255 - x * 5)});
        }
      return c;
    }
  }
  return b;
}

struct TCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* Name;
  const char* Ext;
  TFixture Fixture;
  void (*Options)(TIOParams&);
  double MinPsnr;  // 0: exact
};

// The four parallel PNG rows take the four fixtures in turn, three of them with a filter of their
// own, so each pixel layout also passes through that path.
const TCase kCases[] = {
    {"png_rgb", "png", fxRGB, [](TIOParams&) {}, 0},
    {"png_gray_level9", "png", fxGray, [](TIOParams& p) { p.PNG_Compression = 9; }, 0},
    {"png_alpha_channel", "png", fxRGBAlpha, [](TIOParams& p) { p.PNG_Compression = 0; }, 0},
    {"png_rgba_pixels", "png", fxRGBA32, [](TIOParams&) {}, 0},
    {"png_parallel_rgb", "png", fxRGB, [](TIOParams& p) { p.PNG_ParallelDeflate = true; }, 0},
    {"png_parallel_gray_paeth", "png", fxGray,
     [](TIOParams& p) {
       p.PNG_ParallelDeflate = true;
       p.PNG_Filter = ioPNG_FILTER_PAETH;
     },
     0},
    {"png_parallel_alpha_channel_average", "png", fxRGBAlpha,
     [](TIOParams& p) {
       p.PNG_ParallelDeflate = true;
       p.PNG_Filter = ioPNG_FILTER_AVERAGE;
       p.PNG_Compression = 0;
     },
     0},
    {"png_parallel_rgba_pixels_sub_rle", "png", fxRGBA32,
     [](TIOParams& p) {
       p.PNG_ParallelDeflate = true;
       p.PNG_Filter = ioPNG_FILTER_SUB;
       p.PNG_Strategy = ioPNG_STRATEGY_RLE;
       p.PNG_Compression = 1;
     },
     0},
    {"tiff_rgb_deflate", "tif", fxRGB, [](TIOParams& p) { p.TIFF_Compression = ioTIFF_DEFLATE; },
     0},
    {"tiff_gray_lzw", "tif", fxGray, [](TIOParams& p) { p.TIFF_Compression = ioTIFF_LZW; }, 0},
    {"tiff_alpha_none", "tif", fxRGBAlpha, [](TIOParams&) {}, 0},
    {"webp_lossless_alpha", "webp", fxRGBAlpha, [](TIOParams& p) { p.WebP_Lossless = true; }, 0},
    {"webp_lossless_gray", "webp", fxGray, [](TIOParams& p) { p.WebP_Lossless = true; }, 0},
    // Lossy bounds: what these coders reach on smooth content at these settings with a
    // margin of a few dB (libjpeg at 92 and 4:4:4 gives about 45 dB here).
    {"webp_lossy_92", "webp", fxRGB, [](TIOParams& p) { p.WebP_Quality = 92; }, 36},
    {"jpeg_92_444", "jpg", fxRGB,
     [](TIOParams& p) {
       p.JPEG_Quality = 92;
       // Quality and subsampling are separate parameters, so the default has to be asked for with
       // the same quality that is set above.
       p.JPEG_CromaSubsampling = IEJpegDefaultSubsampling(92);
     },
     40},
    {"jpeg_75_420_progressive_optimised", "jpg", fxRGB,
     [](TIOParams& p) {
       p.JPEG_Quality = 75;
       p.JPEG_CromaSubsampling = IEJpegDefaultSubsampling(75);
       p.JPEG_Progressive = true;
       p.JPEG_OptimalHuffman = true;
     },
     30},
    {"jpeg_85_422", "jpg", fxRGB,
     [](TIOParams& p) {
       p.JPEG_Quality = 85;
       p.JPEG_CromaSubsampling = ioJPEG_MEDIUM;
     },
     33},
    {"jpeg_gray", "jpg", fxGray, [](TIOParams& p) { p.JPEG_Quality = 92; }, 40},
};

class WriterRoundTrip : public ::testing::TestWithParam<TCase> {};

TEST_P(WriterRoundTrip, IndependentDecoderGivesThePixelsBack) {
  const TCase& c = GetParam();
  TScratch dir;
  // Declared before io, which is built on a plain pointer to it, so that it is destroyed after io.
  auto image = MakeFixture(c.Fixture);
  TPictureIO io(image.get());
  c.Options(io.Params());
  const std::string file = dir / (std::string("out.") + c.Ext);
  ASSERT_TRUE(io.SaveToFile(file)) << io.Params().LastErrorMessage;
  const std::vector<uint8_t> expected = RGBA(*image);

  std::vector<uint8_t> got;
  int w = 0, h = 0;
  std::string mode;
  if (std::string(c.Ext) == "jpg") {
    // A skip returns from the test, so without the tool the check with the program's own reader
    // further down is not run either.
    if (!HaveTool("djpeg")) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not available";
    got = Djpeg(file, w, h);
    // Djpeg gives back only pixels and size, so the mode is filled in from the fixture. For gray,
    // the component count read from the file is the real check.
    mode = c.Fixture == fxGray ? "L" : "RGB";
    // Gray is written as one component, which djpeg gives back as P5.
    if (c.Fixture == fxGray) {
      EXPECT_EQ(ExifTool(file, "ColorComponents"), "1");
    }
  } else {
    // Results are keyed by file name. An empty set is taken to mean that Pillow is missing, while
    // a file it cannot decode shows as Ok false.
    auto ref = fmt_test::PillowReference({file}, false);
    if (ref.empty()) GTEST_SKIP() << "Pillow (python3-pil) is not available";
    const fmt_test::TRefImage& r = ref[file];
    ASSERT_TRUE(r.Ok) << "Pillow cannot read " << file;
    got = r.RGBA;
    w = r.Width;
    h = r.Height;
    mode = r.Mode;
  }
  ASSERT_EQ(w, image->Width());
  ASSERT_EQ(h, image->Height());
  // Asserted before the comparison, so that Psnr gets two buffers of equal length.
  ASSERT_EQ(got.size(), expected.size());
  const bool alpha = c.Fixture == fxRGBAlpha || c.Fixture == fxRGBA32;
  if (std::string(c.Ext) != "webp") {
    const char* wantMode = c.Fixture == fxGray ? "L" : alpha ? "RGBA" : "RGB";
    EXPECT_EQ(mode, wantMode);
  }
  // Zero is not a bound but the mark of a lossless row, which must match byte for byte, alpha
  // included.
  if (c.MinPsnr == 0) {
    EXPECT_EQ(got, expected);
  } else {
    EXPECT_GT(Psnr(got, expected), c.MinPsnr);
  }
  // Our own readers agree with the independent decoder.
  TPictureIO back;
  // The program's own reader is held to the same bound against the source pixels, not against the
  // other decoder's result, so the errors of two lossy decodes do not add up.
  ASSERT_TRUE(back.LoadFromFile(file)) << back.Params().LastErrorMessage;
  std::vector<uint8_t> ours = RGBA(*back.IEBitmap());
  if (c.MinPsnr == 0)
    EXPECT_EQ(ours, expected);
  else
    EXPECT_GT(Psnr(ours, expected), c.MinPsnr);
}

INSTANTIATE_TEST_SUITE_P(Formats, WriterRoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.Name); });

// 16 bits a sample survive PNG and TIFF exactly, read by libpng and libtiff themselves.
TEST(WriterRoundTrip, SixteenBitsStaySixteenBits) {
  TScratch dir;
  for (TIEPixelFormat pf : {ie48RGB, ie16g}) {
    auto image = std::make_unique<TIEBitmap>(19, 7, pf);
    const int ch = pf == ie48RGB ? 3 : 1;
    std::vector<uint16_t> values;
    for (int y = 0; y < 7; y++) {
      auto* row = static_cast<uint16_t*>(image->Scanline(y));
      for (int i = 0; i < 19 * ch; i++) {
        // Low bytes that differ from the high ones catch a byte swap or a cut to 8 bits.
        row[i] = uint16_t(0x0102 * (i + 1) + 0x3111 * y);
        // Taken from the row after the cast, because the sums in the lower rows pass 16 bits: at y
        // = 6, i = 0, 0x0102 + 0x12666 = 0x12768 is stored as 0x2768.
        values.push_back(row[i]);
      }
    }
    // Each road is both the option switch and the end of the file name: "parallel.png" is saved as
    // deep.parallel.png and read like the plain PNG. The second pixel format overwrites the files
    // of the first.
    for (const std::string road : {"png", "tif", "parallel.png"}) {
      SCOPED_TRACE(std::string(IEPixelFormatNames[pf]) + " " + road);
      TPictureIO io(image.get());
      io.Params().PNG_ParallelDeflate = road == "parallel.png";
      const std::string file = dir / ("deep." + road);
      const std::string ext = road == "tif" ? "tif" : "png";
      ASSERT_TRUE(io.SaveToFile(file)) << io.Params().LastErrorMessage;
      std::vector<uint16_t> got;
      if (ext == "tif") {
        TIFF* t = TIFFOpen(file.c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint16_t bits = 0, spp = 0;
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
        EXPECT_EQ(bits, 16);
        EXPECT_EQ(spp, ch);
        // libtiff hands 16-bit samples over in the machine's byte order, so unlike the PNG branch
        // this one needs no swap.
        std::vector<uint16_t> row(size_t(19) * ch);
        for (int y = 0; y < 7; y++) {
          ASSERT_EQ(TIFFReadScanline(t, row.data(), uint32_t(y), 0), 1);
          got.insert(got.end(), row.begin(), row.end());
        }
        TIFFClose(t);
      } else {
        FILE* f = std::fopen(file.c_str(), "rb");
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, f);
        png_read_info(png, info);
        EXPECT_EQ(png_get_bit_depth(png, info), 16);
        EXPECT_EQ(png_get_channels(png, info), ch);
        // PNG stores 16-bit samples high byte first. The swap gives the order that uint16_t has on
        // a little-endian machine, and must be asked for before the first row is read.
        png_set_swap(png);
        std::vector<uint16_t> row(size_t(19) * ch);
        for (int y = 0; y < 7; y++) {
          png_read_row(png, reinterpret_cast<png_bytep>(row.data()), nullptr);
          got.insert(got.end(), row.begin(), row.end());
        }
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
      }
      // Both lists run row by row, sample by sample, so swapped channels fail here as well as
      // changed values.
      EXPECT_EQ(got, values);
    }
  }
}

// The lossy options reach the file: the subsampling the quality calls for, progressive
// scans, and a lower quality making a smaller file.
TEST(WriterOptions, JpegSettingsReachTheFile) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not available";
  TScratch dir;
  auto image = Smooth(64, 48);
  // Qualities 92 and 89 lie on either side of the point where the default subsampling changes: "1
  // 1" is 4:4:4, "2 2" halves the chroma both ways. Quality 50 adds progressive coding.
  struct {
    int Quality;
    bool Progressive;
    const char* Sampling;  // exiftool's YCbCrSubSampling, numeric
    const char* Process;   // SOF marker: 0xC0 baseline, 0xC2 progressive
  } cases[] = {{92, false, "1 1", "0"}, {89, false, "2 2", "0"}, {50, true, "2 2", "2"}};
  std::vector<uintmax_t> sizes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Quality);
    TPictureIO io(image.get());
    io.Params().JPEG_Quality = c.Quality;
    io.Params().JPEG_CromaSubsampling = IEJpegDefaultSubsampling(c.Quality);
    io.Params().JPEG_Progressive = c.Progressive;
    const std::string file = dir / ("q" + std::to_string(c.Quality) + ".jpg");
    ASSERT_TRUE(io.SaveToFile(file)) << io.Params().LastErrorMessage;
    EXPECT_EQ(ExifTool(file, "YCbCrSubSampling"), c.Sampling);
    EXPECT_EQ(ExifTool(file, "EncodingProcess"), c.Process);
    sizes.push_back(fs::file_size(file));
  }
  // Compares quality 92 with 50. A failed save ends the test earlier, so all three sizes exist
  // here. The smaller file also has halved chroma and progressive scans, so quality is not the
  // only difference.
  EXPECT_GT(sizes[0], sizes[2]);
}

}  // namespace
