// PNG chunks whose lengths pass the end of the file, metadata that inflates far beyond its
// size, and progressive JPEGs with more scans than any encoder writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hostile/HostileFixtures.h"
#include "imaging/buffer/TIEGlobalSettings.h"

using namespace hostile;

namespace {

const Bytes kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::vector<Bytes> GrayRows(int W, int H) {
  std::vector<Bytes> rows;
  for (int y = 0; y < H; y++) {
    Bytes r;
    for (int x = 0; x < W; x++) r.push_back(uint8_t(x * 40 + y));
    rows.push_back(r);
  }
  return rows;
}

// A chunk header claiming Length bytes, followed by only a few.
Bytes ChunkHeader(uint32_t Length, const std::string& Type, size_t Present) {
  Bytes b;
  Put32BE(b, Length);
  PutStr(b, Type);
  b.insert(b.end(), Present, 'x');
  return b;
}

Bytes Keyword(const std::string& k) {
  Bytes b;
  PutStr(b, k);
  b.push_back(0);
  return b;
}

struct TChunkCase {
  const char* Name;
  Bytes File;
  bool Ok;
};

std::vector<TChunkCase> Cases() {
  std::vector<TChunkCase> v;
  const Bytes valid = PngFile(4, 3, 8, 0, GrayRows(4, 3));
  const Bytes ihdr = PngChunk("IHDR", PngIhdr(4, 3, 8, 0));
  {
    Bytes f = kSignature;
    Append(f, ihdr);
    Append(f, ChunkHeader(0x7FFFFFF0u, "tEXt", 10));
    v.push_back({"text_length_past_end_before_idat", f, false});
  }
  {
    // Read as a signed 32-bit value, 0xFFFFFFF4 steps back onto the same header forever.
    Bytes f = kSignature;
    Append(f, ihdr);
    Append(f, ChunkHeader(0xFFFFFFF4u, "zTXt", 0));
    Append(f, ChunkHeader(0xFFFFFFF4u, "zTXt", 0));
    v.push_back({"length_minus_12_as_signed", f, false});
  }
  {
    Bytes f = kSignature;
    Append(f, ihdr);
    Append(f, ChunkHeader(0x10000000u, "IDAT", 100));
    v.push_back({"idat_length_past_end", f, false});
  }
  {
    // After IEND the image is complete; a broken chunk there changes nothing.
    Bytes f = valid;
    Append(f, ChunkHeader(0xFFFFFFF4u, "eXIf", 4));
    v.push_back({"chunk_after_iend_past_end", f, true});
  }
  {
    Bytes f = kSignature;
    Append(f, ihdr);
    Append(f, PngChunk("eXIf", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF}));
    Append(f, PngChunk("IDAT", Deflate(Bytes(3 * 5, 0))));
    Append(f, PngChunk("IEND", {}));
    v.push_back({"exif_directory_count_past_chunk", f, true});
  }
  return v;
}

// The largest text kept (of a PNG_Chunks entry, the text after "keyword=").
size_t LargestText(const TIOParams& p) {
  size_t n = p.XMP_Info.size();
  for (const auto& s : p.PNG_TextValues) n = std::max(n, s.size());
  for (const auto& s : p.PNG_Chunks)
    n = std::max(n, s.size() - std::min(s.size(), s.find('=') + 1));
  return n;
}

}  // namespace

TEST(PngChunks, LengthsPastTheEndEndTheScan) {
  for (const TChunkCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    const bool measured = ResetPeakMemory();
    const TLoadResult r = LoadStream(TFormat::Png, c.File);
    // A declared length is not allocated before its bytes are there.
    if (measured) {
      EXPECT_LT(PeakMemoryBytes(), int64_t(1) << 30);
    }
    EXPECT_EQ(r.Ok, c.Ok) << r.Message;
    if (!r.Ok) {
      EXPECT_FALSE(r.Message.empty()) << "a failure says why";
    }
  }
}

// 32 MB of text in 32 KB of zTXt, iTXt and iCCP: no block kept is larger than the
// metadata setting, and the image itself still loads.
TEST(PngChunks, InflatedMetadataIsBoundedByTheSetting) {
  TLimitsGuard guard;
  IEGlobalSettings().MaxMetadataBytes = 1 << 20;
  const Bytes bomb = Deflate(Bytes(32u << 20, 'a'));
  Bytes ztxt = Keyword("Comment");
  ztxt.push_back(0);  // compression method
  Append(ztxt, bomb);
  Bytes itxt = Keyword("XML:com.adobe.xmp");
  itxt.insert(itxt.end(), {1, 0, 0, 0});  // compressed, method 0, no language, no keyword
  Append(itxt, bomb);
  Bytes iccp = Keyword("icc");
  iccp.push_back(0);
  Append(iccp, bomb);
  Bytes rawExif = Keyword("Raw profile type exif");
  rawExif.push_back(0);
  Append(rawExif, Deflate([] {
           Bytes t;
           PutStr(t, "\nexif\n99999999\n");
           for (int i = 0; i < (8 << 20); i++) PutStr(t, "00");
           return t;
         }()));
  Bytes before = PngChunk("zTXt", ztxt);
  Append(before, PngChunk("iTXt", itxt));
  Append(before, PngChunk("iCCP", iccp));
  Append(before, PngChunk("zTXt", rawExif));
  const Bytes f = PngFile(4, 3, 8, 0, GrayRows(4, 3), before);
  TPictureIO io;
  const TLoadResult r = LoadStream(TFormat::Png, f, &io);
  EXPECT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(r.Width, 4);
  EXPECT_LE(LargestText(io.Params()), size_t(1) << 20);
  if (io.Params().InputICCProfile) {
    EXPECT_LE(io.Params().InputICCProfile->Raw().size(), size_t(1) << 20);
  }
}

// A thousand zTXt chunks of about 1 KB, each inflating to the whole metadata setting: the
// text kept from all of them together (the pre-scan's list and libpng's) stays within a
// small multiple of the setting, and the load stays quick and small. The first chunks are
// kept whole and in order.
TEST(PngChunks, ManyInflatingTextChunksShareOneBudget) {
  TLimitsGuard guard;
  const size_t limit = size_t(1) << 20;
  IEGlobalSettings().MaxMetadataBytes = int64_t(limit);
  const Bytes inflated = Deflate(Bytes(limit - 64, 'a'));
  Bytes before;
  for (int i = 0; i < 1000; i++) {
    Bytes z = Keyword("Comment" + std::to_string(i));
    z.push_back(0);  // compression method
    Append(z, inflated);
    Append(before, PngChunk("zTXt", z));
  }
  const Bytes f = PngFile(4, 3, 8, 0, GrayRows(4, 3), before);
  const bool measured = ResetPeakMemory();
  TPictureIO io;
  const TLoadResult r = LoadStream(TFormat::Png, f, &io);
  EXPECT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(r.Width, 4);
  const TIOParams& p = io.Params();
  size_t kept = 0;
  for (const auto& s : p.PNG_Chunks) kept += s.size();
  for (const auto& s : p.PNG_TextValues) kept += s.size();
  EXPECT_LE(kept, 3 * limit);
  ASSERT_FALSE(p.PNG_Chunks.empty());
  EXPECT_EQ(p.PNG_Chunks[0], "Comment0=" + std::string(limit - 64, 'a'));
  ASSERT_FALSE(p.PNG_TextKeys.empty());
  EXPECT_EQ(p.PNG_TextKeys[0], "Comment0");
  EXPECT_LE(p.PNG_TextKeys.size(), p.PNG_Chunks.size());
  if (measured) {
    // Unbounded, the text alone took 2 GB (1000 chunks kept twice over).
    EXPECT_LT(PeakMemoryBytes(), int64_t(400) << 20);
  }
}

// 704 scans of one coefficient each: far past the cap of 500, so refused; the same image
// with the usual ten scans loads.
TEST(JpegScans, ProgressiveFilesWithTooManyScansAreRefused) {
  TJpegOptions o;
  o.Width = 16;
  o.Height = 16;
  o.Gray = true;
  o.Progressive = true;
  const TLoadResult ok = LoadStream(TFormat::Jpeg, EncodeJpeg(o));
  EXPECT_TRUE(ok.Ok) << ok.Message;
  o.ManyScans = true;
  const TLoadResult r = LoadStream(TFormat::Jpeg, EncodeJpeg(o));
  EXPECT_FALSE(r.Ok);
  EXPECT_FALSE(r.Message.empty()) << "a refusal says why";
}

// Every scan passes over the whole frame, however little data it holds: 499 scans (under the
// cap) of a 16 x 16 image whose frame header is made to declare 4096 x 4096 pixels would
// cost seconds, and are refused once their work passes what the few kilobytes can account
// for. The same scans at the size they were written for load.
TEST(JpegScans, ScanWorkIsBoundedByTheData) {
  TJpegOptions o;
  o.Gray = true;
  o.Progressive = true;
  o.ManyScans = true;
  o.ScanCount = 499;
  Bytes f = EncodeJpeg(o);
  const TLoadResult small = LoadStream(TFormat::Jpeg, f);
  EXPECT_TRUE(small.Ok) << small.Message;
  size_t sof = 0;
  while (sof + 9 < f.size() && !(f[sof] == 0xFF && f[sof + 1] == 0xC2)) sof++;
  ASSERT_LT(sof + 9, f.size());
  f[sof + 5] = 0x10, f[sof + 6] = 0x00;  // height 4096
  f[sof + 7] = 0x10, f[sof + 8] = 0x00;  // width 4096
  const TLoadResult big = LoadStream(TFormat::Jpeg, f);
  EXPECT_FALSE(big.Ok);
  EXPECT_NE(big.Message.find("scans"), std::string::npos) << big.Message;
}
