// Every JPEG of the shared corpus: it loads without a crash, its size, EXIF make, model,
// orientation and thumbnail size match the facts read by trusted tools (EXPECTED.md), and
// the pixels of cleanly decodable files equal those of libjpeg-turbo's own djpeg.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "IOTestUtil.h"
#include "imaging/io/TPictureIO.h"

using namespace iotest;

namespace {

// Turns a table of expected facts into rows, loads each listed file through TPictureIO and checks
// the resulting parameters and bitmaps against its row. Files marked as cleanly decodable are also
// decoded by the external djpeg program, whose PNM output is parsed into memory and compared pixel
// by pixel. Pixel comparison needs djpeg on the path; the other checks run without it.
const std::string kJpegDir = std::string(THUMBCHAIN_CORPUS_DIR) + "/jpeg";

// Cells stay as text. A "-" in Make, Model or Orient means the file has no such value, and Djpeg
// holds "ok" or text starting with "ERROR" where the test acts on it.
struct TRow {
  std::string File, Size, Colour, Process, Make, Model, Orient, Ifd1, Djpeg;
};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::vector<TRow> ReadExpected() {
  std::vector<TRow> rows;
  std::ifstream f(kJpegDir + "/EXPECTED.md");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("| ", 0) != 0 || line.rfind("| file", 0) == 0 || line.rfind("|---", 0) == 0)
      continue;
    std::vector<std::string> c;
    // Dropping the leading bar makes the file name cell 0: "| a.jpg | 4x3 |" splits into "a.jpg"
    // and "4x3".
    std::stringstream ss(line.substr(1));
    std::string cell;
    while (std::getline(ss, cell, '|')) c.push_back(Trim(cell));
    // Cell 11 is the highest one read below, so shorter rows are dropped instead of indexed out of
    // range.
    if (c.size() < 12) continue;
    rows.push_back({c[0], c[1], c[2], c[3], c[7], c[8], c[9], c[10], c[11]});
  }
  return rows;
}

// djpeg's PPM/PGM output, decoded.
bool Djpeg(const std::string& file, const std::string& out, TDecoded& d) {
  std::string cmd = "djpeg -pnm -outfile '" + out + "' '" + file + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return false;
  Bytes b = ReadFileBytes(out);
  // P5/P6 header: magic, width, height, maxval, one whitespace byte.
  std::string magic;
  size_t p = 0;
  auto token = [&]() {
    while (p < b.size() && std::isspace(b[p])) ++p;
    std::string t;
    while (p < b.size() && !std::isspace(b[p])) t.push_back(char(b[p++]));
    return t;
  };
  magic = token();
  d.Width = std::stoi(token());
  d.Height = std::stoi(token());
  token();
  // Exactly one byte is skipped, since token() would also swallow leading pixel bytes that happen
  // to equal whitespace, such as 0x20.
  ++p;
  d.Components = magic == "P5" ? 1 : 3;
  d.Pixels.assign(b.begin() + long(p), b.end());
  // An exact size match keeps the caller's pixel indexing within the buffer.
  d.Ok = d.Pixels.size() == size_t(d.Width) * d.Height * d.Components;
  return d.Ok;
}

}  // namespace

TEST(JpegCorpus, MatchesTrustedTools) {
  if (!std::filesystem::exists(kJpegDir + "/EXPECTED.md"))
    GTEST_SKIP() << "corpus not present at " << kJpegDir;
  bool haveDjpeg = std::system("command -v djpeg >/dev/null 2>&1") == 0;
  std::vector<TRow> rows = ReadExpected();
  // Without this floor, a table that parsed to nothing would let the loop pass with no file
  // checked.
  ASSERT_GT(rows.size(), 100u);
  TTempDir tmp;
  int compared = 0;
  std::regex sizeRe(R"((\d+)x(\d+))"), thumbRe(R"(decodes to (\d+)x(\d+))"),
      stripRe(R"(uncompressed strips (\d+)x(\d+))");
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.File);
    std::string path = kJpegDir + "/" + r.File;
    TPictureIO io;
    bool ok = false;
    ASSERT_NO_THROW(ok = io.LoadFromFile(path));
    TIOParams& p = io.Params();
    // What djpeg rejects the loader must reject too, and no further facts are checked for it.
    if (r.Djpeg.rfind("ERROR", 0) == 0) {
      EXPECT_FALSE(ok);
      continue;
    }
    EXPECT_TRUE(ok) << p.LastErrorMessage;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.Size, m, sizeRe));
    EXPECT_EQ(p.OriginalWidth, std::stoi(m[1]));
    EXPECT_EQ(p.OriginalHeight, std::stoi(m[2]));
    EXPECT_EQ(io.IEBitmap()->Width(), std::stoi(m[1]));
    EXPECT_EQ(io.IEBitmap()->Height(), std::stoi(m[2]));
    EXPECT_EQ(Trim(p.EXIF_Make), r.Make == "-" ? "" : r.Make);
    EXPECT_EQ(Trim(p.EXIF_Model), r.Model == "-" ? "" : r.Model);
    int orient = p.EXIF_Orientation();
    if (r.Orient == "-")
      EXPECT_TRUE(orient == 0 || orient == 1) << orient;
    else
      EXPECT_EQ(orient, std::stoi(r.Orient));
    // The thumbnail, turned by the orientation as the loader turns it.
    int tw = 0, th = 0;
    if (std::regex_search(r.Ifd1, m, thumbRe) || std::regex_search(r.Ifd1, m, stripRe)) {
      tw = std::stoi(m[1]);
      th = std::stoi(m[2]);
      // Orientations 5 to 8 include a quarter turn, so a stored 160x120 thumbnail is expected as
      // 120x160.
      if (orient >= 5 && orient <= 8) std::swap(tw, th);
    }
    TIEBitmap* thumb = p.EXIF_Bitmap.get();
    if (tw > 0) {
      ASSERT_TRUE(thumb);
      EXPECT_EQ(thumb->Width(), tw);
      EXPECT_EQ(thumb->Height(), th);
    } else {
      // The message is evaluated only on failure, which implies a non-null thumb.
      EXPECT_TRUE(!thumb || thumb->IsEmpty()) << thumb->Width() << "x" << thumb->Height();
    }
    // Pixels: files djpeg decodes without complaint, in colour spaces it writes as PNM.
    bool pnmSpace =
        r.Colour.rfind("YCbCr", 0) == 0 || r.Colour == "gray" || r.Colour.rfind("RGB", 0) == 0;
    if (haveDjpeg && r.Djpeg == "ok" && pnmSpace && ok) {
      TDecoded d;
      ASSERT_TRUE(Djpeg(path, tmp.Path("out.pnm"), d));
      TIEBitmap& b = *io.IEBitmap();
      ASSERT_EQ(b.Width(), d.Width);
      ASSERT_EQ(b.Height(), d.Height);
      ASSERT_EQ(b.PixelFormat(), ie24RGB);
      int64_t bad = 0;
      for (int y = 0; y < b.Height(); ++y) {
        auto* row = static_cast<const uint8_t*>(b.Scanline(y));
        for (int x = 0; x < b.Width(); ++x) {
          const uint8_t* q = d.Pixels.data() + (size_t(y) * d.Width + x) * d.Components;
          // Gray output has one sample per pixel, which must appear in all three channels of the
          // bitmap.
          uint8_t R = q[0], G = d.Components == 3 ? q[1] : q[0],
                  B = d.Components == 3 ? q[2] : q[0];
          // The bitmap stores blue first; a pixel counts once however many channels differ.
          bad += row[x * 3] != B || row[x * 3 + 1] != G || row[x * 3 + 2] != R;
        }
      }
      EXPECT_EQ(bad, 0);
      ++compared;
    }
  }
  if (haveDjpeg) {
    // Guards against the conditions above quietly excluding nearly all files from pixel
    // comparison.
    EXPECT_GT(compared, 80);
  }
}
