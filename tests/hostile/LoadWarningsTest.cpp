// Damaged files that still load: the load succeeds and says what it had to make up or
// skip; the undamaged file of each pair loads without a word.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile/HostileFixtures.h"

using namespace hostile;

namespace {

bool Mentions(const std::vector<std::string>& Warnings, const std::string& Text) {
  for (const std::string& w : Warnings)
    if (w.find(Text) != std::string::npos) return true;
  return false;
}

std::string Joined(const std::vector<std::string>& Warnings) {
  std::string s;
  for (const std::string& w : Warnings) s += w + "\n";
  return s;
}

struct TWarningCase {
  const char* Name;
  TFormat Format;
  Bytes Clean, Damaged;
  const char* Says;
};

std::vector<TWarningCase> Cases() {
  std::vector<TWarningCase> c;
  {
    TJpegOptions o;
    o.Width = 64;
    o.Height = 64;
    const Bytes jpeg = EncodeJpeg(o);
    // Cut in the middle of the scan: libjpeg makes up the lower rows.
    size_t sos = 0;
    for (size_t i = 0; i + 1 < jpeg.size(); i++)
      if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) sos = i;
    const Bytes cut(jpeg.begin(), jpeg.begin() + long(sos + (jpeg.size() - sos) / 2));
    c.push_back(
        {"jpeg cut in its scan", TFormat::Jpeg, jpeg, cut, "ends before its end-of-image marker"});
    // Garbage before the end marker (more than the decoder reads ahead): libjpeg skips it.
    Bytes junk = jpeg;
    junk.insert(junk.end() - 2, 32, 0x5A);
    c.push_back(
        {"jpeg junk before EOI", TFormat::Jpeg, jpeg, junk, "extraneous bytes before marker"});
    o.Progressive = true;
    const Bytes progressive = EncodeJpeg(o);
    // Only the end-of-image marker missing after the last scan: no libjpeg warning at all.
    c.push_back({"progressive jpeg without EOI", TFormat::Jpeg, progressive,
                 Bytes(progressive.begin(), progressive.end() - 2),
                 "ends before its end-of-image marker"});
  }
  {
    // A text chunk whose checksum is wrong: libpng drops the chunk and goes on.
    const Bytes text = PngChunk("tEXt", {'k', 0, 'v'});
    Bytes bad = text;
    bad.back() ^= 0xFF;
    const std::vector<Bytes> rows(4, Bytes(12, 7));
    c.push_back({"png text chunk with a bad CRC", TFormat::Png, PngFile(4, 4, 8, 2, rows, text),
                 PngFile(4, 4, 8, 2, rows, bad), "CRC"});
  }
  {
    // A 4 x 4 frame whose codes stop after 6 pixels.
    auto gif = [](size_t Pixels) {
      Bytes f = GifHeader(4, 4, {0x000000, 0xFF0000, 0x00FF00, 0x0000FF}, 1);
      Append(f, GifImage(0, 0, 4, 4, 2, GifLzwLiterals(Bytes(Pixels, 2), 2)));
      f.push_back(0x3B);
      return f;
    };
    c.push_back({"gif frame that ends early", TFormat::Gif, gif(16), gif(6), "frame 0"});
  }
  {
    // Run-length rows of 4 pixels; the damaged data stops after two of the four rows.
    auto bmp = [](int Rows, bool EndOfBitmap) {
      Bytes rle;
      for (int y = 0; y < Rows; y++) Append(rle, {4, 1, 0, 0});
      if (EndOfBitmap) Append(rle, {0, 1});
      return BmpFile(4, 4, 8, 1, {0x000000, 0xFF0000}, rle);
    };
    c.push_back({"bmp run-length data cut short", TFormat::Bmp, bmp(4, true), bmp(2, false),
                 "run-length data ends"});
  }
  return c;
}

TEST(LoadWarnings, DamagedFilesLoadAndSaySoCleanOnesDoNot) {
  for (const TWarningCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    TPictureIO io;
    const TLoadResult damaged = LoadStream(c.Format, c.Damaged, &io);
    ASSERT_TRUE(damaged.Ok) << damaged.Message;
    EXPECT_TRUE(Mentions(damaged.Warnings, c.Says)) << Joined(damaged.Warnings);
    // The same component, the undamaged file: the last load's warnings are gone.
    const TLoadResult clean = LoadStream(c.Format, c.Clean, &io);
    ASSERT_TRUE(clean.Ok) << clean.Message;
    EXPECT_TRUE(clean.Warnings.empty()) << Joined(clean.Warnings);
  }
}

TEST(LoadWarnings, EachTextOnceAndAFloodEndsInOneLine) {
  TIOParams p;
  for (int round = 0; round < 2; round++)
    for (int i = 0; i < 40; i++) p.AddLoadWarning("row " + std::to_string(i) + " is short");
  ASSERT_EQ(p.LoadWarnings.size(), 17u);
  EXPECT_EQ(p.LoadWarnings[0], "row 0 is short");
  EXPECT_EQ(p.LoadWarnings[15], "row 15 is short");
  EXPECT_EQ(p.LoadWarnings[16], "further warnings left out");
}

}  // namespace
