// EXIF blocks whose directories loop, nest, chain without end or carry counts, offsets and
// values chosen to overflow. Each is read once through LoadExifBlock and once inside a JPEG
// (the whole load); each ends, keeps the fields it can read and gives no false thumbnail.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "hostile/HostileFixtures.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/io/EXIF.h"

using namespace hostile;

namespace {

constexpr uint16_t kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7,
                   kSRational = 10, kByte = 1;
// "Cam\0" stored in place.
constexpr uint32_t kCam = 'C' | ('a' << 8) | ('m' << 16);
const TIfdEntry kMake{0x010F, kAscii, 4, kCam};

Bytes Le32(uint32_t a, uint32_t b) {
  Bytes d;
  Put32LE(d, a);
  Put32LE(d, b);
  return d;
}

struct TExifCase {
  const char* Name;
  Bytes Tiff;
  /// Checks beyond the common ones (Make read, no thumbnail).
  std::function<void(const TIOParams&)> Check;
};

bool NoThumbnail(const TIOParams& p) { return !p.EXIF_Bitmap || p.EXIF_Bitmap->IsEmpty(); }

std::vector<TExifCase> Cases() {
  std::vector<TExifCase> v;
  {
    TTiffWriter t;
    t.Ifd(8, {kMake}, 8);
    v.push_back({"ifd0_next_is_itself", t.Data(), nullptr});
  }
  {
    // A cycle that does not pass through IFD0: IFD1 -> IFD2 -> IFD1.
    TTiffWriter t;
    t.Ifd(8, {kMake}, 100);
    t.Ifd(100, {{0x0103, kShort, 1, 6}}, 200);
    t.Ifd(200, {{0x0103, kShort, 1, 6}}, 100);
    v.push_back({"ifd1_and_ifd2_point_at_each_other", t.Data(), nullptr});
  }
  {
    // Two empty directories pointing at each other.
    TTiffWriter t;
    t.Ifd(8, {kMake}, 100);
    t.Ifd(100, {}, 200);
    t.Ifd(200, {}, 100);
    v.push_back({"empty_directories_loop", t.Data(), nullptr});
  }
  {
    // Sub-directories that point back: EXIF -> IFD0, GPS -> EXIF, interoperability -> IFD0.
    TTiffWriter t;
    t.Ifd(8, {kMake, {0x8769, kLong, 1, 100}, {0x8825, kLong, 1, 100}}, 0);
    t.Ifd(100, {{0x8769, kLong, 1, 8}, {0xA005, kLong, 1, 8}, {0x8825, kLong, 1, 100}}, 8);
    v.push_back({"sub_directories_point_back", t.Data(), nullptr});
  }
  {
    // 3000 distinct empty directories in one chain.
    TTiffWriter t;
    t.Ifd(8, {kMake}, 100);
    for (uint32_t i = 0; i < 3000; i++)
      t.Ifd(100 + 6 * i, {}, i + 1 < 3000 ? 100 + 6 * (i + 1) : 0);
    v.push_back({"chain_of_3000_directories", t.Data(), nullptr});
  }
  {
    // Texts with counts 0 and 1: (count - 2) div 2 must not become a huge length.
    TTiffWriter t;
    t.Ifd(8, {kMake, {0x9C9B, kByte, 1, 0}, {0x9C9C, kByte, 0, 0}, {0x8769, kLong, 1, 100}}, 0);
    t.Ifd(100, {{0x9286, kUndefined, 1, 0}}, 0);
    v.push_back({"wide_strings_with_counts_0_and_1", t.Data(), [](const TIOParams& p) {
                   EXPECT_TRUE(p.EXIF_XPTitle.empty());
                   EXPECT_TRUE(p.EXIF_XPComment.empty());
                   EXPECT_TRUE(p.EXIF_UserComment.empty());
                 }});
  }
  {
    // GPS version with a count of 2^32 - 1: the values are not there, so it is not read.
    TTiffWriter t;
    t.Ifd(8, {kMake, {0x8825, kLong, 1, 100}}, 0);
    t.Ifd(100, {{0x0000, kByte, 0xFFFFFFFFu, 8}, {0x0001, kAscii, 2, 'N'}}, 0);
    v.push_back({"gps_count_2pow32_minus_1", t.Data(),
                 [](const TIOParams& p) { EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N"); }});
  }
  {
    // 2^29 rationals are 2^32 bytes: a 32-bit size wraps to 0 and would read the value
    // from inside the entry (numerator 0x40, denominator 1 below).
    TTiffWriter t;
    t.Ifd(8, {kMake, {0x011A, kRational, 0x20000000u, 0x40}, {0x0128, kShort, 1, 1}}, 0);
    t.At(0x40, Le32(300, 1));
    v.push_back({"rational_count_times_size_wraps", t.Data(),
                 [](const TIOParams& p) { EXPECT_NE(p.EXIF_XResolution, 64.0); }});
  }
  {
    // -2^31 / -1 traps in 32 bits; 72 / 0 counts the denominator as 1.
    TTiffWriter t;
    t.Ifd(8, {kMake, {0x011A, kRational, 1, 0x80}, {0x8769, kLong, 1, 100}}, 0);
    t.Ifd(100, {{0x9204, kSRational, 1, 0x90}}, 0);
    t.At(0x80, Le32(72, 0));
    t.At(0x90, Le32(0x80000000u, 0xFFFFFFFFu));
    v.push_back({"rational_overflow_and_zero_denominator", t.Data(), [](const TIOParams& p) {
                   EXPECT_EQ(p.EXIF_XResolution, 72.0);
                   EXPECT_EQ(p.EXIF_ExposureBiasValue, 2147483648.0);
                 }});
  }
  {
    // Thumbnail offsets and lengths that pass the end or wrap around 2^32.
    TTiffWriter t;
    t.Ifd(8, {kMake}, 100);
    t.Ifd(100, {{0x0103, kShort, 1, 6}, {0x0201, kLong, 1, 0xFFFFFFF0u}, {0x0202, kLong, 1, 0x100}},
          200);
    t.Ifd(200, {{0x0103, kShort, 1, 6}, {0x0201, kLong, 1, 300}, {0x0202, kLong, 1, 0xFFFFFF00u}},
          0);
    t.At(300, Bytes{0xFF, 0xD8, 0xFF, 0xD9});
    v.push_back({"thumbnail_pointer_past_end_and_wrapping", t.Data(), nullptr});
  }
  {
    // No IFD1, and IFD0 names the main image's size: that is not a thumbnail.
    TTiffWriter t;
    t.Ifd(8, {{0x0100, kLong, 1, 6000}, {0x0101, kLong, 1, 4000}, kMake}, 0);
    v.push_back({"ifd0_is_not_a_thumbnail", t.Data(), nullptr});
  }
  {
    // An IFD1 JPEG whose own frame is 2000 x 1500 (no size tags): refused, not decoded.
    TJpegOptions big;
    big.Width = 2000;
    big.Height = 1500;
    big.Gray = true;
    big.Quality = 10;
    const Bytes jpeg = EncodeJpeg(big);
    TTiffWriter t;
    t.Ifd(8, {kMake}, 100);
    t.Ifd(100,
          {{0x0103, kShort, 1, 6},
           {0x0201, kLong, 1, 200},
           {0x0202, kLong, 1, uint32_t(jpeg.size())}},
          0);
    t.At(200, jpeg);
    v.push_back({"thumbnail_frame_2000x1500", t.Data(), nullptr});
  }
  return v;
}

// An IFD1 thumbnail that itself carries an EXIF thumbnail, three levels deep.
Bytes NestedThumbnails(int Levels) {
  TJpegOptions small;
  small.Width = 8;
  small.Height = 8;
  Bytes inner = EncodeJpeg(small);
  for (int i = 0; i < Levels; i++) {
    TTiffWriter t;
    t.Ifd(8, {kMake}, 100);
    t.Ifd(100,
          {{0x0103, kShort, 1, 6},
           {0x0201, kLong, 1, 200},
           {0x0202, kLong, 1, uint32_t(inner.size())}},
          0);
    t.At(200, inner);
    if (i + 1 == Levels) return t.Data();
    TJpegOptions o = small;
    o.Width = 8 + 8 * (i + 1);
    o.App1 = {ExifPayload(t.Data())};
    inner = EncodeJpeg(o);
  }
  return {};
}

Bytes JpegWithExif(const Bytes& Tiff) {
  TJpegOptions o;
  o.Width = 8;
  o.Height = 8;
  o.App1 = {ExifPayload(Tiff)};
  return EncodeJpeg(o);
}

}  // namespace

TEST(ExifDirectories, HostileBlocksEndAndKeepWhatTheyCan) {
  for (const TExifCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    TIOParams p;
    ASSERT_TRUE(LoadExifBlock(c.Tiff.data(), int64_t(c.Tiff.size()), p, false));
    EXPECT_EQ(p.EXIF_Make, "Cam");
    EXPECT_TRUE(NoThumbnail(p));
    if (c.Check) c.Check(p);

    if (c.Tiff.size() + 8 < 65533) {
      TPictureIO io;
      const TLoadResult r = LoadStream(TFormat::Jpeg, JpegWithExif(c.Tiff), &io);
      EXPECT_TRUE(r.Ok) << r.Message;
      EXPECT_EQ(r.Width, 8);
      EXPECT_EQ(io.Params().EXIF_Make, "Cam");
      EXPECT_TRUE(NoThumbnail(io.Params()));
    }
  }
}

TEST(ExifDirectories, ThumbnailsInsideThumbnailsAreDecodedOneLevelDeep) {
  const Bytes tiff = NestedThumbnails(3);
  TIOParams p;
  ASSERT_TRUE(LoadExifBlock(tiff.data(), int64_t(tiff.size()), p, false));
  ASSERT_TRUE(p.EXIF_Bitmap);
  // The outer block's IFD1 holds the 24 x 8 JPEG (built last); its own thumbnails
  // are not looked at.
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 24);
  EXPECT_EQ(p.EXIF_Bitmap->Height(), 8);
}

// A block can pack a hundred thousand distinct directories into one chain, each costing a
// read: the walk stops after a bound far above any real block, so a directory beyond it is
// not found and the count stays at the bound.
TEST(ExifDirectories, LongChainsAreWalkedOnlySoFar) {
  TTiffWriter t;
  constexpr uint32_t kDirs = 5000, kSize = 2 + 12 + 4;
  for (uint32_t i = 0; i < kDirs; i++)
    t.Ifd(8 + kSize * i, {kMake}, i + 1 < kDirs ? 8 + kSize * (i + 1) : 0);
  Bytes data = t.Data();
  TIEMemoryStream s(data.data(), int64_t(data.size()));
  TIETIFFIFDReader r;
  r.Stream = &s;
  int count = 0;
  ASSERT_TRUE(r.ReadIFD(3, 8, count));
  EXPECT_EQ(r.ReadString(0x010F), "Cam");
  EXPECT_GE(count, 16);
  EXPECT_LT(count, int(kDirs));
  EXPECT_FALSE(r.ReadIFD(int(kDirs) - 1, 8, count));
}

// BigTIFF links near 2^63: an empty directory whose next one lies at 2^63 - 1, and a
// directory with a tag whose next lies 4 below that. Each chain ends at the link; nothing
// adds to such an offset (the fuzzer found base + 2^63 - 1 + 8 overflowing).
TEST(ExifDirectories, BigTiffLinksNearTheTopOfTheRangeEndTheChain) {
  auto bigTiff = [](bool withMake, uint64_t next) {
    Bytes b = {'I', 'I', 0x2B, 0, 8, 0, 0, 0};
    auto put64 = [&b](uint64_t v) {
      Put32LE(b, uint32_t(v));
      Put32LE(b, uint32_t(v >> 32));
    };
    put64(16);  // IFD0
    put64(withMake ? 1 : 0);
    if (withMake) {
      Put16LE(b, 0x010F);
      Put16LE(b, kAscii);
      put64(4);
      put64(kCam);  // "Cam\0" in place
    }
    put64(next);
    b.resize(b.size() + 64, 0);
    return b;
  };
  for (uint64_t next : {uint64_t(INT64_MAX), uint64_t(INT64_MAX) - 4}) {
    for (bool withMake : {false, true}) {
      SCOPED_TRACE(std::to_string(next) + (withMake ? " with Make" : " empty"));
      const Bytes block = bigTiff(withMake, next);
      TIOParams p;
      (void)LoadExifBlock(block.data(), int64_t(block.size()), p, false);
      if (withMake) {
        EXPECT_EQ(p.EXIF_Make, "Cam");
      }
      EXPECT_TRUE(NoThumbnail(p));
    }
  }
}
