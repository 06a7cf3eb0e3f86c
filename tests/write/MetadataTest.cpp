// What the source carried reaches every format that can hold it, as exiftool reads it:
// the camera fields, the colour profile, XMP; the orientation after the pixels were
// turned; no thumbnail of the unprocessed picture.

#include "imaging/io/IEWriteMetadata.h"
#include "write/WriteTestUtil.h"

namespace {

using namespace write_test;

const char* const kFormats[] = {"jpg", "png", "tif", "webp"};

std::string Corpus(const std::string& Name) {
  return (fs::path(fmt_test::CorpusDir()) / "jpeg" / Name).string();
}

TEST(WriterMetadata, CameraFieldsAndProfileCarriedIntoEveryFormat) {
  const std::string src = Corpus("exif-py/Canon_40D.jpg");
  if (!fs::exists(src)) GTEST_SKIP() << "corpus file not found: " << src;
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not available";
  TScratch dir;
  TPictureIO io;
  ASSERT_TRUE(io.LoadFromFile(src));
  // The source's own values, as exiftool reads them.
  ASSERT_EQ(ExifTool(src, "Make"), "Canon");
  ASSERT_NE(ExifTool(src, "ThumbnailLength"), "");
  io.Params().XMP_Info =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:creator><rdf:Seq><rdf:li>Tester</rdf:li>"
      "</rdf:Seq></dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>";
  for (const char* ext : kFormats) {
    SCOPED_TRACE(ext);
    const std::string out = dir / (std::string("out.") + ext);
    ASSERT_TRUE(io.SaveToFile(out)) << io.Params().LastErrorMessage;
    EXPECT_EQ(ExifTool(out, "Make"), "Canon");
    EXPECT_EQ(ExifTool(out, "Model"), "Canon EOS 40D");
    EXPECT_EQ(ExifTool(out, "DateTimeOriginal"), "2008:05:30 15:56:01");
    EXPECT_EQ(ExifTool(out, "ProfileDescription"), "sRGB IEC61966-2.1");
    EXPECT_EQ(ExifTool(out, "Creator"), "Tester");
    EXPECT_EQ(ExifTool(out, "ThumbnailLength"), "");
    EXPECT_EQ(ExifTool(out, "ThumbnailOffset"), "");
  }
  // The EXIF size fields follow a resampled result.
  auto proc = TPictureProc::CreateFromBitmap(io.IEBitmap());
  proc->Resample(50, 34);
  proc.reset();
  const std::string small = dir / "small.jpg";
  ASSERT_TRUE(io.SaveToFile(small)) << io.Params().LastErrorMessage;
  EXPECT_EQ(ExifTool(small, "ExifImageWidth"), "50");
  EXPECT_EQ(ExifTool(small, "ExifImageHeight"), "34");
}

TEST(WriterMetadata, TurnedPixelsGetOrientationOne) {
  const std::string src = Corpus("exif-orientation-examples/Portrait_6.jpg");
  if (!fs::exists(src)) GTEST_SKIP() << "corpus file not found: " << src;
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not available";
  ASSERT_EQ(ExifTool(src, "Orientation"), "6");
  TScratch dir;
  for (bool turn : {false, true}) {
    TPictureIO io;
    io.Params().JPEG_EnableAdjustOrientation = turn;
    ASSERT_TRUE(io.LoadFromFile(src));
    for (const char* ext : kFormats) {
      SCOPED_TRACE(std::string(ext) + (turn ? " turned" : " as stored"));
      const std::string out = dir / (std::string("o.") + ext);
      ASSERT_TRUE(io.SaveToFile(out)) << io.Params().LastErrorMessage;
      // Pixels left as stored still need the turn; turned ones need none.
      EXPECT_EQ(ExifTool(out, "Orientation"), turn ? "1" : "6");
    }
  }
}

TEST(WriterMetadata, StrippedParamsWriteNoMetadata) {
  const std::string src = Corpus("exif-py/Canon_40D.jpg");
  if (!fs::exists(src)) GTEST_SKIP() << "corpus file not found: " << src;
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not available";
  TScratch dir;
  TPictureIO io;
  ASSERT_TRUE(io.LoadFromFile(src));
  io.Params().ResetInfo(0);
  for (const char* ext : kFormats) {
    SCOPED_TRACE(ext);
    const std::string out = dir / (std::string("s.") + ext);
    ASSERT_TRUE(io.SaveToFile(out)) << io.Params().LastErrorMessage;
    EXPECT_EQ(ExifTool(out, "Make"), "");
    EXPECT_EQ(ExifTool(out, "ProfileDescription"), "");
  }
}

// A block built byte by byte: IFD0 with the orientation and a link to IFD1, which holds a
// 6-byte "thumbnail" at offset 64.
std::vector<uint8_t> ExifWithThumbnail(bool BigEndian) {
  fmt_test::TBytes b;
  auto u16 = [&](unsigned v) { BigEndian ? b.u16be(v) : b.u16(v); };
  auto u32 = [&](uint32_t v) { BigEndian ? b.u32be(v) : b.u32(v); };
  b.str(BigEndian ? "MM" : "II");
  u16(42);
  u32(8);
  u16(1);  // IFD0 at 8: one entry
  u16(0x0112), u16(3), u32(1), u16(6), u16(0);
  u32(26);  // link to IFD1
  u16(2);   // IFD1 at 26: two entries
  u16(0x0201), u16(4), u32(1), u32(64);
  u16(0x0202), u16(4), u32(1), u32(6);
  u32(0);
  while (b.size() < 64) b.u8(0xAA);
  b.str("THUMB!");
  return b.v;
}

TEST(WriterMetadata, ExifPatchSetsOrientationAndWipesTheThumbnail) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    std::vector<uint8_t> block = ExifWithThumbnail(big);
    const size_t size = block.size();
    ASSERT_TRUE(IEPatchExifForWrite(block, 1, 10, 10));
    EXPECT_EQ(block.size(), size);
    EXPECT_EQ(block[big ? 19 : 18], 1);  // orientation value
    EXPECT_EQ(block[big ? 18 : 19], 0);
    for (int i = 22; i < 26; i++) EXPECT_EQ(block[i], 0) << "link byte " << i;
    for (size_t i = 26; i < 26 + 2 + 24 + 4; i++) EXPECT_EQ(block[i], 0) << "IFD1 byte " << i;
    for (size_t i = 64; i < 70; i++) EXPECT_EQ(block[i], 0) << "thumbnail byte " << i;
  }
}

TEST(WriterMetadata, MalformedExifIsLeftOutNotCopied) {
  struct {
    const char* Name;
    std::vector<uint8_t> Block;
  } cases[] = {
      {"empty", {}},
      {"bad byte order", {'X', 'X', 42, 0, 8, 0, 0, 0}},
      {"IFD0 past the end", {'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF}},
      // The count claims 4000 entries in a 10-byte block.
      {"entries past the end", {'I', 'I', 42, 0, 8, 0, 0, 0, 0xA0, 0x0F}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIOParams p;
    p.EXIF_RawData = c.Block;
    EXPECT_TRUE(IEMetadataForWrite(p, 5, 5).Exif.empty());
  }
  // A thumbnail link that points outside the block is cut, the rest kept.
  std::vector<uint8_t> block = ExifWithThumbnail(false);
  block[22] = 0xFF, block[23] = 0xFF;
  ASSERT_TRUE(IEPatchExifForWrite(block, 1, 5, 5));
  for (int i = 22; i < 26; i++) EXPECT_EQ(block[i], 0);
}

}  // namespace
