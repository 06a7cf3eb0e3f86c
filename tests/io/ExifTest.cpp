// The EXIF block: directories in both byte orders, every field group, the thumbnail, and
// the hostile structures (cycles, huge counts, wrapped sizes, traps in the arithmetic).

#include <gtest/gtest.h>

#include "IOTestUtil.h"
#include "imaging/io/EXIF.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/TIOParams.h"

using namespace iotest;

namespace {

Bytes ThumbJpeg(int w, int h) {
  TJpegLayout s;
  s.Width = w;
  s.Height = h;
  s.WriteJFIF = false;
  s.Pixel = [](int x, int y, int c) {
    return uint8_t(c == 0 ? x * 255 / 200 : c == 1 ? y * 2 : 128);
  };
  return EncodeJpeg(s);
}

Bytes Utf16(const std::string& s) {
  Bytes b;
  for (char c : s) {
    b.push_back(uint8_t(c));
    b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

// A camera-like block: IFD0 -> EXIF, GPS; EXIF -> interoperability; IFD1 with a JPEG.
Bytes CameraBlock(bool le, int orientation, const Bytes& thumb) {
  TTiffWriter t(le);
  int d0 = t.AddDir(), ex = t.AddDir(), gps = t.AddDir(), iop = t.AddDir(), d1 = t.AddDir();
  int blob = t.AddBlob(thumb);
  t.Dir(d0).Next = d1;
  t.Ascii(d0, 270, "A description");
  t.Ascii(d0, 271, "Canon");
  t.Ascii(d0, 272, "Canon EOS 40D");
  t.Short(d0, 274, {uint16_t(orientation)});
  t.Rational(d0, 282, {{72, 1}});
  t.Rational(d0, 283, {{72, 1}});
  t.Short(d0, 296, {2});
  t.Ascii(d0, 305, "Firmware 1.0");
  t.Ascii(d0, 306, "2008:05:30 15:56:01");
  t.Ascii(d0, 315, "Someone");
  t.Rational(d0, 318, {{313, 1000}, {329, 1000}});
  t.Short(d0, 531, {2});
  t.Ascii(d0, 33432, "(c) nobody");
  t.Short(d0, 18246, {3});
  t.Undefined(d0, 40091, Utf16("Title"), 1);
  t.LinkDir(d0, 34665, ex);
  t.LinkDir(d0, 34853, gps);
  t.Rational(ex, 33434, {{1, 160}});
  t.Rational(ex, 33437, {{71, 10}});
  t.Short(ex, 34850, {1});
  t.Short(ex, 34855, {100});
  t.Undefined(ex, 36864, {'0', '2', '2', '1'});
  t.Ascii(ex, 36867, "2008:05:30 15:56:01");
  t.Rational(ex, 37380, {{0xFFFFFFFFu, 3}}, 10);  // -1/3
  t.Short(ex, 37383, {5});
  t.Short(ex, 37385, {16});
  t.Rational(ex, 37386, {{135, 1}});
  t.Undefined(ex, 37500, {1, 2, 3, 4, 5, 6, 7, 8});
  Bytes uc = {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'a', 'b', 'c'};
  t.Undefined(ex, 37510, uc);
  t.Short(ex, 40961, {1});
  t.Long(ex, 40962, {100});
  t.Long(ex, 40963, {68});
  t.Short(ex, 41492, {10, 20});
  t.Ascii(ex, 42036, "EF-S 17-85");
  t.LinkDir(ex, 40965, iop);
  t.Ascii(iop, 1, "R98");
  t.Undefined(iop, 2, {'0', '1', '0', '0'});
  t.Undefined(gps, 0, {2, 2, 0, 0}, 1);
  t.Ascii(gps, 1, "N");
  t.Rational(gps, 2, {{48, 1}, {30, 1}, {0, 1}});
  t.Ascii(gps, 3, "W");
  t.Rational(gps, 4, {{2, 1}, {15, 1}, {36, 1}});
  t.Undefined(gps, 5, {1}, 1);
  t.Rational(gps, 6, {{350, 10}});
  t.Ascii(gps, 29, "2008:05:30");
  t.Short(d1, 259, {6});
  t.LinkBlob(d1, 513, blob);
  t.BlobLength(d1, 514, blob);
  return t.Build();
}

struct TExifLoad {
  bool Ok;
  TIOParams P;
};

TExifLoad LoadTiff(const Bytes& tiff, bool header = true) {
  TExifLoad r;
  Bytes data = header ? ExifPayload(tiff) : tiff;
  r.Ok = LoadExifBlock(data.data(), int64_t(data.size()), r.P, header);
  return r;
}

}  // namespace

TEST(Exif, CameraBlockFieldsInBothByteOrders) {
  Bytes thumb = ThumbJpeg(160, 120);
  TExifLoad le = LoadTiff(CameraBlock(true, 1, thumb));
  TExifLoad be = LoadTiff(CameraBlock(false, 1, thumb));
  for (TExifLoad* r : {&le, &be}) {
    SCOPED_TRACE(r == &le ? "II" : "MM");
    ASSERT_TRUE(r->Ok);
    TIOParams& p = r->P;
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    EXPECT_EQ(p.EXIF_ImageDescription, "A description");
    EXPECT_EQ(p.EXIF_Make, "Canon");
    EXPECT_EQ(p.EXIF_Model, "Canon EOS 40D");
    EXPECT_EQ(p.EXIF_Orientation(), 1);
    EXPECT_EQ(p.EXIF_XResolution, 72);
    EXPECT_EQ(p.EXIF_ResolutionUnit, 2);
    EXPECT_EQ(p.EXIF_Software, "Firmware 1.0");
    EXPECT_EQ(p.EXIF_DateTime, "2008:05:30 15:56:01");
    EXPECT_EQ(p.EXIF_Artist, "Someone");
    EXPECT_DOUBLE_EQ(p.EXIF_WhitePoint[0], 0.313);
    EXPECT_DOUBLE_EQ(p.EXIF_WhitePoint[1], 0.329);
    EXPECT_EQ(p.EXIF_PrimaryChromaticities[0], -1);
    EXPECT_EQ(p.EXIF_YCbCrPositioning, 2);
    EXPECT_EQ(p.EXIF_Copyright, "(c) nobody");
    EXPECT_EQ(p.EXIF_XPRating, 3);
    EXPECT_EQ(p.EXIF_XPTitle, L"Title");
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 1.0 / 160);
    EXPECT_DOUBLE_EQ(p.EXIF_FNumber, 7.1);
    EXPECT_EQ(p.EXIF_ExposureProgram, 1);
    EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 100);
    EXPECT_EQ(p.EXIF_ExifVersion, "0221");
    EXPECT_EQ(p.EXIF_DateTimeOriginal, "2008:05:30 15:56:01");
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureBiasValue, -1.0 / 3);
    EXPECT_EQ(p.EXIF_MeteringMode, 5);
    EXPECT_EQ(p.EXIF_Flash, 16);
    EXPECT_EQ(p.EXIF_FocalLength, 135);
    EXPECT_EQ(p.EXIF_MakerNote.Data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(p.EXIF_UserComment, L"abc");
    EXPECT_EQ(p.EXIF_UserCommentCode, std::string("ASCII\0\0\0", 8));
    EXPECT_EQ(p.EXIF_ColorSpace, 1);
    EXPECT_EQ(p.EXIF_ExifImageWidth, 100);
    EXPECT_EQ(p.EXIF_ExifImageHeight, 68);
    EXPECT_EQ(p.EXIF_SubjectLocationX, 10);
    EXPECT_EQ(p.EXIF_SubjectLocationY, 20);
    EXPECT_EQ(p.EXIF_LensModel, "EF-S 17-85");
    EXPECT_EQ(p.EXIF_InteropIndex, "R98");
    EXPECT_EQ(p.EXIF_InteropVersion, "0100");
    // Missing tags keep their bracketed defaults.
    EXPECT_EQ(p.EXIF_ShutterSpeedValue, -1);
    EXPECT_EQ(p.EXIF_BrightnessValue, -1000);
    EXPECT_EQ(p.EXIF_WhiteBalance, -1);
    EXPECT_EQ(p.EXIF_CompressedBitsPerPixel, 0);
    EXPECT_EQ(p.EXIF_Gamma, -1);
    // GPS.
    EXPECT_EQ(p.EXIF_GPSVersionID, "2.2.0.0");
    EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
    EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, 48);
    EXPECT_EQ(p.EXIF_GPSLatitudeMinutes, 30);
    EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds, 0, 1e-6);
    EXPECT_EQ(p.EXIF_GPSLongitudeRef, "W");
    EXPECT_EQ(p.EXIF_GPSLongitudeDegrees, 2);
    EXPECT_EQ(p.EXIF_GPSLongitudeMinutes, 15);
    EXPECT_NEAR(p.EXIF_GPSLongitudeSeconds, 36, 1e-6);
    EXPECT_EQ(p.EXIF_GPSAltitudeRef, "1");
    EXPECT_DOUBLE_EQ(p.EXIF_GPSAltitude, 35);
    EXPECT_EQ(p.EXIF_GPSDateStamp, "2008:05:30");
    // The thumbnail.
    ASSERT_TRUE(p.EXIF_Bitmap);
    EXPECT_EQ(p.EXIF_Bitmap->Width(), 160);
    EXPECT_EQ(p.EXIF_Bitmap->Height(), 120);
    EXPECT_EQ(p.EXIF_Bitmap->PixelFormat(), ie24RGB);
  }
  // Identical fields and thumbnail whatever the byte order.
  EXPECT_EQ(le.P.EXIF_Tags, be.P.EXIF_Tags);
  TDecoded ref = DecodeReference(thumb, JCS_RGB);
  int bad = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) {
      TRGB a = le.P.EXIF_Bitmap->Pixels_ie24RGB(x, y), b = be.P.EXIF_Bitmap->Pixels_ie24RGB(x, y);
      const uint8_t* r = ref.Pixels.data() + (size_t(y) * 160 + x) * 3;
      bad += !(a == b) || a.r != r[0] || a.g != r[1] || a.b != r[2];
    }
  EXPECT_EQ(bad, 0);
}

TEST(Exif, ThumbnailIsTurnedByOrientation6) {
  Bytes thumb = ThumbJpeg(160, 120);
  TExifLoad plain = LoadTiff(CameraBlock(true, 1, thumb));
  TExifLoad r = LoadTiff(CameraBlock(true, 6, thumb));
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.P.EXIF_Orientation(), 6);
  EXPECT_EQ(r.P.TIFF_Orientation(), 6);
  ASSERT_EQ(r.P.EXIF_Bitmap->Width(), 120);
  ASSERT_EQ(r.P.EXIF_Bitmap->Height(), 160);
  for (auto [x, y] : {std::pair{0, 0}, {159, 0}, {17, 99}, {159, 119}})
    EXPECT_EQ(r.P.EXIF_Bitmap->Pixels_ie24RGB(119 - y, x),
              plain.P.EXIF_Bitmap->Pixels_ie24RGB(x, y));
}

TEST(Exif, BlockWithoutIfd1HasAnEmptyThumbnail) {
  // IFD0 describes the main image (256/257 without thumbnail data): it is no thumbnail.
  TTiffWriter t(true);
  int d0 = t.AddDir();
  t.Ascii(d0, 271, "Make");
  t.Long(d0, 256, {640});
  t.Long(d0, 257, {480});
  TExifLoad r = LoadTiff(t.Build());
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.P.EXIF_Make, "Make");
  ASSERT_TRUE(r.P.EXIF_Bitmap);
  EXPECT_TRUE(r.P.EXIF_Bitmap->IsEmpty());
}

TEST(Exif, DirectoryCyclesEnd) {
  Bytes thumb = ThumbJpeg(16, 8);
  {
    // IFD1 points back to IFD0.
    TTiffWriter t(true);
    int d0 = t.AddDir(), d1 = t.AddDir();
    int blob = t.AddBlob(thumb);
    t.Dir(d0).Next = d1;
    t.Dir(d1).Next = d0;
    t.Ascii(d0, 271, "Loop");
    t.Short(d1, 259, {6});
    t.LinkBlob(d1, 513, blob);
    TExifLoad r = LoadTiff(t.Build());
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.P.EXIF_Make, "Loop");
    EXPECT_EQ(r.P.EXIF_Bitmap->Width(), 16);
  }
  {
    // A cycle that never passes through IFD0: IFD1 -> IFD2 -> IFD1.
    TTiffWriter t(false);
    int d0 = t.AddDir(), d1 = t.AddDir(), d2 = t.AddDir();
    t.Dir(d0).Next = d1;
    t.Dir(d1).Next = d2;
    t.Dir(d2).Next = d1;
    t.Ascii(d0, 271, "Cycle");
    t.Short(d1, 1, {1});
    t.Short(d2, 1, {1});
    TExifLoad r = LoadTiff(t.Build());
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.P.EXIF_Make, "Cycle");
  }
  {
    // Two empty directories pointing at each other before IFD0's content is reached:
    // header -> A (count 0, next B) -> B (count 0, next A).
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 14, 0, 0, 0,  // A at 8: count 0, next 14
               0,   0,   8,  0, 0, 0};                          // B at 14: count 0, next 8
    b.resize(64, 0);
    TExifLoad r = LoadTiff(b);
    ASSERT_TRUE(r.Ok);
    EXPECT_TRUE(r.P.EXIF_Bitmap->IsEmpty());
  }
}

TEST(Exif, OversizedThumbnailsAreRefused) {
  {
    // IFD1 declares 2000 x 1500.
    TTiffWriter t(true);
    int d0 = t.AddDir(), d1 = t.AddDir();
    int blob = t.AddBlob(ThumbJpeg(16, 8));
    t.Dir(d0).Next = d1;
    t.Ascii(d0, 271, "M");
    t.Long(d1, 256, {2000});
    t.Long(d1, 257, {1500});
    t.Short(d1, 259, {6});
    t.LinkBlob(d1, 513, blob);
    TExifLoad r = LoadTiff(t.Build());
    ASSERT_TRUE(r.Ok);
    EXPECT_TRUE(r.P.EXIF_Bitmap->IsEmpty());
  }
  {
    // No size tags, but the embedded JPEG's own frame is 1100 pixels wide.
    TTiffWriter t(true);
    int d0 = t.AddDir(), d1 = t.AddDir();
    int blob = t.AddBlob(ThumbJpeg(1100, 8));
    t.Dir(d0).Next = d1;
    t.Ascii(d0, 271, "M");
    t.Short(d1, 259, {6});
    t.LinkBlob(d1, 513, blob);
    TExifLoad r = LoadTiff(t.Build());
    ASSERT_TRUE(r.Ok);
    EXPECT_TRUE(r.P.EXIF_Bitmap->IsEmpty());
  }
}

TEST(Exif, NestedThumbnailIsNotParsed) {
  // The thumbnail carries an EXIF block with a thumbnail of its own: only one level is read.
  Bytes inner = CameraBlock(true, 1, ThumbJpeg(8, 8));
  TJpegLayout s;
  s.Width = 32;
  s.Height = 16;
  s.WriteJFIF = false;
  s.Markers.push_back({0xE1, ExifPayload(inner)});
  Bytes outer = CameraBlock(true, 1, EncodeJpeg(s));
  TExifLoad r = LoadTiff(outer);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.P.EXIF_Bitmap->Width(), 32);
  EXPECT_EQ(r.P.EXIF_Bitmap->Height(), 16);
}

TEST(Exif, UserCommentCodes) {
  auto withCode = [](const char* code, const Bytes& text) {
    Bytes b(code, code + 8);
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  struct {
    const char* name;
    Bytes value;
    std::wstring text;
    std::string code;
  } cases[] = {
      {"ASCII", withCode("ASCII\0\0\0", {'a', 'b', 'c'}), L"abc", std::string("ASCII\0\0\0", 8)},
      {"UNICODE", withCode("UNICODE\0", {'a', 0, 'b', 0, 'c', 0}), L"abc",
       std::string("UNICODE\0", 8)},
      {"JIS", withCode("JIS\0\0\0\0\0", {'q'}), L"q", std::string("JIS\0\0\0\0\0", 8)},
      {"undefined", withCode("\0\0\0\0\0\0\0\0", {'x', 'y'}), L"xy", std::string(8, '\0')},
      {"unknown code",
       {'F', 'O', 'O', 'B', 'A', 'R', '!', '!', 'z'},
       L"FOOBAR!!z",
       std::string(8, '\0')},
      {"shorter than 9", {'A', 'S', 'C', 'I', 'I'}, L"", std::string("UNICODE\0", 8)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTiffWriter t(true);
    int d0 = t.AddDir();
    t.Undefined(d0, 37510, c.value);
    TExifLoad r = LoadTiff(t.Build());
    EXPECT_EQ(r.P.EXIF_UserComment, c.text);
    EXPECT_EQ(r.P.EXIF_UserCommentCode, c.code);
  }
}

TEST(Exif, GpsNormalisation) {
  struct {
    const char* name;
    const char* ref;  // nullptr: tag missing
    std::vector<std::pair<uint32_t, uint32_t>> dms;
    double deg, min, sec;
    const char* wantRef;
  } cases[] = {
      {"48 30 0 N", "N", {{48, 1}, {30, 1}, {0, 1}}, 48, 30, 0, "N"},
      {"missing reference", nullptr, {{48, 1}, {30, 1}, {0, 1}}, 48, 30, 0, "N"},
      {"south stays south", "S", {{33, 1}, {52, 1}, {4, 1}}, 33, 52, 4, "S"},
      // 10.5 degrees and 90 minutes: 12 degrees exactly.
      {"fractions carried", "N", {{21, 2}, {90, 1}, {0, 1}}, 12, 0, 0, "N"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTiffWriter t(false);
    int d0 = t.AddDir(), gps = t.AddDir();
    t.LinkDir(d0, 34853, gps);
    if (c.ref) t.Ascii(gps, 1, c.ref);
    t.Rational(gps, 2, c.dms);
    TExifLoad r = LoadTiff(t.Build());
    EXPECT_EQ(r.P.EXIF_GPSLatitudeRef, c.wantRef);
    EXPECT_NEAR(r.P.EXIF_GPSLatitudeDegrees, c.deg, 1e-9);
    EXPECT_NEAR(r.P.EXIF_GPSLatitudeMinutes, c.min, 1e-9);
    EXPECT_NEAR(r.P.EXIF_GPSLatitudeSeconds, c.sec, 1e-6);
    EXPECT_EQ(r.P.EXIF_GPSLongitudeRef, "E");
    EXPECT_EQ(r.P.EXIF_GPSVersionID, "2.2.0.0");  // missing tag
  }
}

TEST(Exif, GpsVersionWithAHugeCountIsBounded) {
  // Tag 0 with count 2^32 - 1: reads past the end give zeros, so an unbounded loop would
  // run four billion times. Only what the block can hold is read.
  TTiffWriter t(true);
  int d0 = t.AddDir(), gps = t.AddDir();
  t.LinkDir(d0, 34853, gps);
  t.RawEntry(gps, 0, 1, 0xFFFFFFFFu, t.U32(8));
  TExifLoad r = LoadTiff(t.Build());
  ASSERT_TRUE(r.Ok);
  EXPECT_LE(r.P.EXIF_GPSVersionID.size(), 64u * 4);
}

TEST(Exif, RationalArithmeticNeverTraps) {
  TTiffWriter t(true);
  int d0 = t.AddDir(), ex = t.AddDir();
  t.LinkDir(d0, 34665, ex);
  t.Rational(d0, 282, {{72, 0}});                           // 72/0 reads as 72
  t.Rational(ex, 37380, {{0x80000000u, 0xFFFFFFFFu}}, 10);  // INT32_MIN / -1
  t.Rational(ex, 34850, {{0x80000000u, 0xFFFFFFFFu}}, 10);  // the same through ReadInteger
  t.Rational(ex, 37383, {{7, 0}});                          // ReadInteger of x/0
  TExifLoad r = LoadTiff(t.Build());
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.P.EXIF_XResolution, 72);
  EXPECT_EQ(r.P.EXIF_ExposureBiasValue, 2147483648.0);
  EXPECT_EQ(r.P.EXIF_MeteringMode, 7);
}

TEST(Exif, ValueSizesAreComputedIn64Bits) {
  // 2^29 RATIONALs are 2^32 bytes, which wraps to 0 in 32 bits and would be read from the
  // entry itself. Sized in 64 bits, the field is an offset: item 0 comes from there.
  TTiffWriter t(true);
  int d0 = t.AddDir();
  Bytes rational = t.U32(300);
  TTiffWriter::Append(rational, t.U32(1));
  int blob = t.AddBlob(rational);
  t.LinkBlob(d0, 282, blob);
  t.Dir(d0).Entries.back().Type = 5;
  t.Dir(d0).Entries.back().Count = 1u << 29;
  TExifLoad r = LoadTiff(t.Build());
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.P.EXIF_XResolution, 300);
}

TEST(Exif, UnknownTypesAndShortTextsReadAsAbsent) {
  TTiffWriter t(true);
  int d0 = t.AddDir();
  t.RawEntry(d0, 274, 99, 1, t.U16(6));          // an unknown type: its size is unknown
  t.RawEntry(d0, 40091, 1, 0, {});               // XPTitle with count 0
  t.RawEntry(d0, 40092, 1, 1, {'x'});            // XPComment with count 1
  t.RawEntry(d0, 271, 2, 0x7FFFFFFF, t.U32(8));  // a text longer than the block
  TExifLoad r = LoadTiff(t.Build());
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.P.EXIF_Orientation(), 1);  // the default of a missing tag
  EXPECT_EQ(r.P.EXIF_XPTitle, L"");
  EXPECT_EQ(r.P.EXIF_XPComment, L"");
  EXPECT_EQ(r.P.EXIF_Make, "");
}

TEST(Exif, HeaderChecksAndUnreadableStructures) {
  TIOParams p;
  Bytes notExif = {'E', 'x', 'i', 'x', 0, 0, 'I', 'I', 42, 0};
  EXPECT_FALSE(LoadExifBlock(notExif.data(), int64_t(notExif.size()), p, true));
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_FALSE(p.EXIF_Bitmap);
  // Shorter than its 6-byte header: taken, with an empty structure.
  Bytes tiny = {'E', 'x', 'i', 'f', 0};
  EXPECT_TRUE(LoadExifBlock(tiny.data(), int64_t(tiny.size()), p, true));
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  ASSERT_TRUE(p.EXIF_Bitmap);
  EXPECT_TRUE(p.EXIF_Bitmap->IsEmpty());
  EXPECT_EQ(p.EXIF_Orientation(), 0);
  // A byte order that is neither II nor MM; an IFD0 offset past the end.
  for (Bytes tiff : {Bytes{'X', 'X', 42, 0, 8, 0, 0, 0}, Bytes{'I', 'I', 42, 0, 0xFF, 0, 0, 0}}) {
    TIOParams q;
    Bytes d = ExifPayload(tiff);
    EXPECT_TRUE(LoadExifBlock(d.data(), int64_t(d.size()), q, true));
    EXPECT_TRUE(q.EXIF_HasEXIFData);
    EXPECT_EQ(q.EXIF_Make, "");
    EXPECT_EQ(q.EXIF_ExposureTime, -1);
  }
  // Without the header (PNG eXIf).
  TTiffWriter t(false);
  t.Ascii(t.AddDir(), 271, "Bare");
  TExifLoad r = LoadTiff(t.Build(), false);
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.P.EXIF_Make, "Bare");
}

TEST(Exif, EntryCountBeyondTheBlockIsCut) {
  // IFD0 claims 65535 entries; only the two present are read.
  TTiffWriter t(true);
  int d0 = t.AddDir();
  t.Short(d0, 274, {3});
  t.Short(d0, 296, {3});
  Bytes b = t.Build();
  b[8] = 0xFF;
  b[9] = 0xFF;
  TExifLoad r = LoadTiff(b);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.P.EXIF_Orientation(), 3);
  EXPECT_EQ(r.P.EXIF_ResolutionUnit, 3);
}

TEST(Exif, UncompressedStripThumbnail) {
  // 4 x 2 RGB, one strip.
  Bytes px = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10,  20,  30,
              1,   2, 3, 4, 5,   6, 7, 8, 9,   100, 110, 120};
  TTiffWriter t(false);
  int d0 = t.AddDir(), d1 = t.AddDir();
  int blob = t.AddBlob(px);
  t.Dir(d0).Next = d1;
  t.Ascii(d0, 271, "K");
  t.Short(d1, 256, {4});
  t.Short(d1, 257, {2});
  t.Short(d1, 258, {8, 8, 8});
  t.Short(d1, 259, {1});
  t.Short(d1, 262, {2});
  t.LinkBlob(d1, 273, blob);
  t.Short(d1, 277, {3});
  t.Short(d1, 278, {2});
  t.BlobLength(d1, 279, blob);
  TExifLoad r = LoadTiff(t.Build());
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.P.EXIF_Bitmap->Width(), 4);
  ASSERT_EQ(r.P.EXIF_Bitmap->Height(), 2);
  EXPECT_EQ(r.P.EXIF_Bitmap->Pixels_ie24RGB(0, 0), (TRGB{0, 0, 255}));
  EXPECT_EQ(r.P.EXIF_Bitmap->Pixels_ie24RGB(3, 0), (TRGB{30, 20, 10}));
  EXPECT_EQ(r.P.EXIF_Bitmap->Pixels_ie24RGB(3, 1), (TRGB{120, 110, 100}));
  // The same directory whose strip lies past the end of the block: no thumbnail.
  Bytes b = t.Build();
  b.resize(b.size() - 10);
  TExifLoad cut = LoadTiff(b);
  EXPECT_TRUE(cut.P.EXIF_Bitmap->IsEmpty());
}

TEST(Exif, ResetEXIFRestoresTheAbsentValues) {
  TExifLoad r = LoadTiff(CameraBlock(true, 6, ThumbJpeg(16, 8)));
  TIOParams& p = r.P;
  p.JPEG_MarkerList.AddMarker(0xE1, "Exif\0\0", 6);
  p.JPEG_MarkerList.AddMarker(0xE1, "http", 4);
  p.ResetEXIF();
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_FALSE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_Make, "");
  EXPECT_EQ(p.EXIF_Orientation(), 0);
  EXPECT_EQ(p.EXIF_XResolution, 0);
  EXPECT_EQ(p.EXIF_WhitePoint[0], -1);
  EXPECT_EQ(p.EXIF_SubjectArea[3], -1);
  EXPECT_EQ(p.EXIF_BrightnessValue, -1000);
  EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, 0);
  EXPECT_TRUE(p.EXIF_MakerNote.Data.empty());
  ASSERT_EQ(p.JPEG_MarkerList.GetCount(), 1);
  EXPECT_EQ(p.JPEG_MarkerList.GetMarkerLength(0), 4);
}

TEST(Exif, EveryTruncationOfABlockFailsSoftly) {
  Bytes block = ExifPayload(CameraBlock(false, 6, ThumbJpeg(24, 16)));
  for (size_t n = 0; n <= block.size(); n += 7) {
    TIOParams p;
    bool ok = LoadExifBlock(block.data(), int64_t(n), p, true);
    EXPECT_EQ(ok, n >= 5);
    if (ok && p.EXIF_Bitmap && !p.EXIF_Bitmap->IsEmpty()) {
      EXPECT_LE(p.EXIF_Bitmap->Width(), 1024);
    }
  }
  for (size_t i = 6; i < block.size(); i += 3) {
    Bytes b = block;
    b[i] ^= 0xFF;
    TIOParams p;
    EXPECT_TRUE(LoadExifBlock(b.data(), int64_t(b.size()), p, true));
  }
}

TEST(Exif, ThumbnailMarkerWalkStopsAtBrokenLengths) {
  // A thumbnail whose first segment has length 1: "skip L - 2" would step backwards for
  // ever. The walk stops; the bytes up to there are no decodable JPEG.
  Bytes thumb = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9};
  TTiffWriter t(true);
  int d0 = t.AddDir(), d1 = t.AddDir();
  int blob = t.AddBlob(thumb);
  t.Dir(d0).Next = d1;
  t.Ascii(d0, 271, "W");
  t.Short(d1, 259, {6});
  t.LinkBlob(d1, 513, blob);
  TExifLoad r = LoadTiff(t.Build());
  ASSERT_TRUE(r.Ok);
  EXPECT_TRUE(r.P.EXIF_Bitmap->IsEmpty());
}

TEST(Exif, MakerNoteMustLieInsideTheBlockWithoutWrapping) {
  // Offset 0xFFFFFFF0 plus 0x20 bytes wraps to 0x10 in 32 bits: the note is not in the block.
  TTiffWriter t(true);
  int d0 = t.AddDir(), ex = t.AddDir();
  t.LinkDir(d0, 34665, ex);
  t.RawEntry(ex, 37500, 7, 0x20, t.U32(0xFFFFFFF0u));
  TExifLoad r = LoadTiff(t.Build());
  ASSERT_TRUE(r.Ok);
  EXPECT_TRUE(r.P.EXIF_MakerNote.Data.empty());
  // Switched off, nothing is kept even for a valid note.
  TTiffWriter u(true);
  int e0 = u.AddDir(), ex2 = u.AddDir();
  u.LinkDir(e0, 34665, ex2);
  u.Undefined(ex2, 37500, {1, 2, 3, 4, 5, 6});
  auto saved = IEIOSettings().EXIFMakerNotesHandling;
  IEIOSettings().EXIFMakerNotesHandling = iemhDisabled;
  TExifLoad off = LoadTiff(u.Build());
  IEIOSettings().EXIFMakerNotesHandling = saved;
  EXPECT_TRUE(off.P.EXIF_MakerNote.Data.empty());
  TExifLoad on = LoadTiff(u.Build());
  EXPECT_EQ(on.P.EXIF_MakerNote.Data.size(), 6u);
}

TEST(Exif, BigTiffDirectory) {
  // Header: II, 43, offset size 8, zero, IFD0 at 16; IFD0: one entry (Make, ASCII, 5 bytes
  // in place), next offset 0.
  Bytes b = {'I', 'I', 43,  0,   8, 0, 0,    0,    16, 0, 0, 0, 0, 0, 0, 0, 1, 0,
             0,   0,   0,   0,   0, 0, 0x0F, 0x01, 2,  0, 5, 0, 0, 0, 0, 0, 0, 0,
             'M', 'a', 'k', 'e', 0, 0, 0,    0,    0,  0, 0, 0, 0, 0, 0, 0};
  TExifLoad r = LoadTiff(b);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.P.EXIF_Make, "Make");
  // An offset size other than 8 is not BigTIFF: the header is refused.
  b[4] = 4;
  TExifLoad bad = LoadTiff(b);
  EXPECT_EQ(bad.P.EXIF_Make, "");
}
