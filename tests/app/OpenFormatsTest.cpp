// The open dialog's list against the loader: one file of each listed format, made here,
// opens in the window with its size and without a message.

#include <png.h>

#include <QFileInfo>
#include <functional>
#include <map>

#include "WindowFixture.h"
#include "formats/OwnReaderFixtures.h"
#include "imaging/io/IEFileFormats.h"
#include "platform/TPictureFormats.h"

using namespace own_fixtures;

namespace {

// Write callback for libpng, which calls it many times with pieces of the file. The pointer given
// to png_set_write_fn comes back through png_get_io_ptr, and appending in call order yields the
// whole file.
void ToVector(png_structp png, png_bytep data, png_size_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  v->insert(v->end(), data, data + n);
}

// Encodes the four bytes a pixel of p as an 8-bit RGBA picture in memory. An empty result means
// that libpng reported an error.
std::vector<uint8_t> MakePng(const TPixels& p) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handler installed, libpng reports a failure by jumping back to this point, so
  // the structures are freed here as well as at the normal end.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, ToVector, nullptr);
  png_set_IHDR(png, info, png_uint_32(p.W), png_uint_32(p.H), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < p.H; y++) png_write_row(png, const_cast<uint8_t*>(p.At(0, y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<uint8_t> MakeBmp(const TPixels& p) {
  // BMP rows are padded to a multiple of 4 bytes: 40 pixels take 120 and need no padding, 41 take
  // 123 and are stored as 124. The 54 below is the 14-byte file header plus the 40-byte info
  // header.
  const int stride = (p.W * 3 + 3) / 4 * 4;
  fmt_test::TBytes b;
  b.str("BM").u32(uint32_t(54 + stride * p.H)).u32(0).u32(54);
  b.u32(40)
      .u32(uint32_t(p.W))
      .u32(uint32_t(p.H))
      .u16(1)
      .u16(24)
      .u32(0)
      .u32(0)
      .u32(0)
      .u32(0)
      .u32(0)
      .u32(0);
  // A positive height means that the bottom row is stored first, and the samples go out as blue,
  // green, red.
  for (int y = p.H - 1; y >= 0; y--) {
    for (int x = 0; x < p.W; x++) b.u8(p.At(x, y)[2]).u8(p.At(x, y)[1]).u8(p.At(x, y)[0]);
    for (int i = p.W * 3; i < stride; i++) b.u8(0);
  }
  return b.v;
}

// A GIF of 256 grays whose LZW codes are all literals: a clear code every 250 codes keeps
// them 9 bits wide.
std::vector<uint8_t> MakeGif(const TPixels& p) {
  fmt_test::TBytes b;
  b.str("GIF89a").u16(unsigned(p.W)).u16(unsigned(p.H)).u8(0xF7).u8(0).u8(0);
  // The colour table maps index i to gray i, so a pixel's gray level can serve directly as its LZW
  // code.
  for (int i = 0; i < 256; i++) b.u8(unsigned(i)).u8(unsigned(i)).u8(unsigned(i));
  b.u8(0x2C).u16(0).u16(0).u16(unsigned(p.W)).u16(unsigned(p.H)).u8(0).u8(8);
  std::vector<uint8_t> data;
  uint32_t acc = 0;
  int bits = 0;
  // Packs 9-bit codes from the lowest bit up. The first clear code, 256, puts out the byte 0 and
  // leaves one bit, a 1, in acc; the next code is shifted left by that one bit.
  auto code = [&](unsigned c) {
    acc |= uint32_t(c) << bits;
    for (bits += 9; bits >= 8; bits -= 8, acc >>= 8) data.push_back(uint8_t(acc));
  };
  for (int i = 0; i < p.W * p.H; i++) {
    if (i % 250 == 0) code(256);
    // Only the first channel is read, so p has to be gray for the picture to keep its look.
    code(p.RGBA[size_t(i) * 4]);
  }
  // 257 ends the data. For 40 x 24 pixels there are 960 literals, 4 clear codes and this one: 965
  // * 9 = 8685 bits, or 1085 bytes and 5 bits that the next line flushes.
  code(257);
  if (bits > 0) data.push_back(uint8_t(acc));
  // GIF data travels in blocks led by a length byte, so at most 255 bytes each: 1086 bytes make
  // four full blocks and one of 66. The zero length after the loop ends the sequence.
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, data.size() - i);
    b.u8(unsigned(n))
        .bytes(std::vector<uint8_t>(data.begin() + long(i), data.begin() + long(i + n)));
  }
  b.u8(0).u8(0x3B);
  return b.v;
}

// Builds a file with one 32-bit picture; Type is 1 for an icon and 2 for a cursor. Width and
// height get one byte each in the directory, so p may be at most 255 pixels a side.
std::vector<uint8_t> MakeIcon(const TPixels& p, int Type) {
  fmt_test::TBytes dib;
  // The height is doubled because this header counts the colour rows and the mask rows together.
  dib.u32(40)
      .u32(uint32_t(p.W))
      .u32(uint32_t(2 * p.H))
      .u16(1)
      .u16(32)
      .u32(0)
      .u32(0)
      .u32(0)
      .u32(0)
      .u32(0)
      .u32(0);
  for (int y = p.H - 1; y >= 0; y--)
    for (int x = 0; x < p.W; x++) dib.u8(p.At(x, y)[2]).u8(p.At(x, y)[1]).u8(p.At(x, y)[0]).u8(255);
  // The mask has one bit a pixel in rows padded to 32 bits: 40 pixels take 8 bytes, 24 rows 192.
  // Zero bits leave the pixels opaque.
  dib.bytes(std::vector<uint8_t>(size_t((p.W + 31) / 32 * 4 * p.H), 0));
  fmt_test::TBytes f;
  f.u16(0)
      .u16(unsigned(Type))
      .u16(1)
      .u8(unsigned(p.W))
      .u8(unsigned(p.H))
      .u8(0)
      .u8(0)
      .u16(1)
      .u16(32);
  // The picture starts at 22, after the 6-byte header and one 16-byte directory entry.
  f.u32(uint32_t(dib.size())).u32(22).bytes(dib.v);
  return f.v;
}

// An uncompressed RGB TIFF, one strip, little-endian.
std::vector<uint8_t> MakeTiff(const TPixels& p) {
  fmt_test::TBytes b;
  // The pixels follow the 8-byte header and the directory follows them: for 40 x 24 that is 2880
  // bytes and a directory at 2888.
  const uint32_t pixels = uint32_t(p.W * p.H * 3), ifd = 8 + pixels;
  b.str("II").u16(42).u32(ifd);
  for (int i = 0; i < p.W * p.H; i++)
    b.u8(p.RGBA[size_t(i) * 4]).u8(p.RGBA[size_t(i) * 4 + 1]).u8(p.RGBA[size_t(i) * 4 + 2]);
  // Offset just past the directory: its count (2), ten entries of 12 bytes and the link to the
  // next directory (4), here 2888 + 126 = 3014. Another entry changes the 10 here and the count
  // written below.
  const uint32_t bitsAt = ifd + 2 + 10 * 12 + 4;
  // A single 16-bit value sits in the first two bytes of the 4-byte field and is padded behind;
  // everything else takes the field whole. TIFF wants the tags in ascending order, so the calls
  // below must stay sorted.
  auto entry = [&](unsigned tag, unsigned type, uint32_t count, uint32_t value) {
    b.u16(tag).u16(type).u32(count);
    type == 3 && count == 1 ? b.u16(value).u16(0) : b.u32(value);
  };
  b.u16(10);
  entry(256, 3, 1, uint32_t(p.W));
  entry(257, 3, 1, uint32_t(p.H));
  // Three 16-bit values do not fit into four bytes, so the entry holds the offset of the three 8s
  // written after the directory.
  entry(258, 3, 3, bitsAt);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 2);
  entry(273, 4, 1, 8);
  entry(277, 3, 1, 3);
  entry(278, 3, 1, uint32_t(p.H));
  entry(279, 4, 1, pixels);
  entry(284, 3, 1, 1);
  b.u32(0).u16(8).u16(8).u16(8);
  return b.v;
}

// The output of an encoder tool run on Input (written as In); empty when it fails.
std::vector<uint8_t> Encoded(const QTemporaryDir& Dir, const std::vector<uint8_t>& Input,
                             const QString& In, const QString& Out, const std::string& Command) {
  const QString in = Dir.filePath(In), out = Dir.filePath(Out);
  if (!WriteFile(in, Input)) return {};
  std::string cmd = Command;
  // Command must contain both IN and OUT: find gives npos for a missing one, and replace then
  // throws. Only the first occurrence of each is replaced.
  cmd.replace(cmd.find("IN"), 2, in.toStdString());
  cmd.replace(cmd.find("OUT"), 3, out.toStdString());
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return {};
  return fmt_test::ReadFile(out.toStdString());
}

}  // namespace

TEST_F(WindowTest, EveryFormatInTheOpenDialogOpens) {
  // The GIF writer keeps one channel, hence the gray picture beside the coloured one.
  const TPixels rgb = Pattern(40, 24, false), gray = Pattern(40, 24, false, true);
  std::vector<uint32_t> samples;
  for (int i = 0; i < 40 * 24; i++)
    samples.insert(samples.end(), {rgb.RGBA[size_t(i) * 4], rgb.RGBA[size_t(i) * 4 + 1],
                                   rgb.RGBA[size_t(i) * 4 + 2]});
  // The makers are functions so that an encoder runs only when its format is in the dialog's list;
  // a tool for a format not listed need not be installed.
  const std::map<TIOFileType, std::function<std::vector<uint8_t>()>> makers = {
      {ioJPEG, [] { return MakeJpeg(40, 24); }},
      {ioPNG, [&] { return MakePng(rgb); }},
      {ioBMP, [&] { return MakeBmp(rgb); }},
      {ioGIF, [&] { return MakeGif(gray); }},
      {ioPCX,
       [&] {
         fmt_test::TBytes b;
         // The window is given by its last column and row, 39 and 23, for 40 x 24 pixels. The
         // fields up to the padding fill 70 bytes, so 58 zeros complete the 128-byte header.
         b.u8(0x0A).u8(5).u8(0).u8(8).u16(0).u16(0).u16(39).u16(23).u16(72).u16(72);
         b.bytes(std::vector<uint8_t>(48, 0)).u8(0).u8(3).u16(40).u16(1);
         b.bytes(std::vector<uint8_t>(128 - b.size(), 0));
         for (int y = 0; y < 24; y++)
           for (int c = 0; c < 3; c++)
             for (int x = 0; x < 40; x++) b.u8(rgb.At(x, y)[c]);
         return b.v;
       }},
      {ioICO, [&] { return MakeIcon(rgb, 1); }},
      {ioCUR, [&] { return MakeIcon(rgb, 2); }},
      {ioTGA, [&] { return MakeTGA(rgb, 24, true, false); }},
      {ioPXM, [&] { return MakePNM(6, 40, 24, 255, samples); }},
      {ioPSD, [&] { return MakePSD(40, 24, 3, 8, PlanesOf(rgb, 3), true); }},
      {ioTIFF, [&] { return MakeTiff(rgb); }},
      {ioWebP,
       [&] { return Encoded(Dir, MakePng(rgb), "w.png", "w.webp", "cwebp -lossless IN -o OUT"); }},
      {ioHEIF, [&] { return Encoded(Dir, MakePng(rgb), "h.png", "h.heic", "heif-enc IN -o OUT"); }},
      {ioAVIF,
       [&] { return Encoded(Dir, MakePng(rgb), "a.png", "a.avif", "heif-enc -A IN -o OUT"); }},
      {ioJP2,
       [&] {
         return Encoded(Dir, MakePNM(6, 40, 24, 255, samples), "j.ppm", "j.jp2",
                        "opj_compress -n 3 -i IN -o OUT");
       }},
      {ioJ2K,
       [&] {
         return Encoded(Dir, MakePNM(6, 40, 24, 255, samples), "k.ppm", "k.j2k",
                        "opj_compress -n 3 -i IN -o OUT");
       }},
      // No tool writes a raw file: the metadata tool's DNG sample stands in, when present.
      {ioRAW,
       [] { return fmt_test::ReadFile(fmt_test::CorpusDir() + "/formats/exiftool/DNG.dng"); }},
  };
  const QString filter = TPictureFormats::DialogFilter();
  int opened = 0;
  for (const TIEFileFormatInfo& info : IEFileFormats()) {
    // Takes the first of the extensions separated by semicolons. The space added in the search
    // below makes the match whole, so a short extension is not found inside a longer one.
    const QString ext =
        QString::fromStdString(info.Extensions).section(QLatin1Char(';'), 0, 0).toLower();
    if (!filter.contains(QStringLiteral("*.") + ext + QLatin1Char(' '))) continue;
    SCOPED_TRACE(info.FullName);
    const auto maker = makers.find(info.FileType);
    // A format newly added to the dialog fails here until it gets a maker above.
    ASSERT_NE(maker, makers.end())
        << "the list offers ." << ext.toStdString() << ": the test needs a file of it";
    const QString path = Dir.filePath(QStringLiteral("picture.") + ext);
    const std::vector<uint8_t> bytes = maker->second();
    if (bytes.empty() && info.FileType == ioRAW) continue;  // no corpus here
    ASSERT_FALSE(bytes.empty()) << "no encoder made a file of it (scripts/deps.sh installs them)";
    ASSERT_TRUE(WriteFile(path, bytes));
    Boxes.clear();
    Open(path);
    // The text after << is evaluated only on failure, when Boxes has an element to show.
    ASSERT_TRUE(Boxes.empty()) << Boxes[0].Text.toStdString();
    if (info.FileType != ioRAW) {
      EXPECT_EQ(Form->PictureView1->IEBitmap()->Width(), 40);
      EXPECT_EQ(Form->PictureView1->IEBitmap()->Height(), 24);
    }
    EXPECT_EQ(Form->StatusBar1->PanelText(1), QFileInfo(path).fileName());
    opened++;
  }
  // All makers but the raw one have to be used. Without this count, a format missing from the
  // filter would just be skipped by the loop and go unnoticed.
  EXPECT_GE(opened, int(makers.size()) - 1);
}
