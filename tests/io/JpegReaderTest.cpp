// The JPEG reader: colour spaces, pixel formats, density, markers, profiles, scale,
// truncation and hostile files. Fixtures are encoded with libjpeg in the test; pixels are
// compared with an independent decode through libjpeg's own memory source.

#include <gtest/gtest.h>
#include <lcms2.h>

#include "IOTestUtil.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/EXIF.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/JPEG.h"
#include "imaging/io/TPictureIO.h"

using namespace iotest;

namespace {

struct TLoaded {
  bool Ok = false;
  std::unique_ptr<TPictureIO> IO;
  TIOParams& P() { return IO->Params(); }
  TIEBitmap& B() { return *IO->IEBitmap(); }
};

TLoaded Load(const Bytes& file, std::function<void(TIOParams&)> setup = {}) {
  TLoaded l;
  l.IO = std::make_unique<TPictureIO>();
  if (setup) setup(l.IO->Params());
  TIEMemoryStream ms(file.data(), int64_t(file.size()));
  l.Ok = l.IO->LoadFromStreamJpeg(ms, "mem.jpg");
  return l;
}

// The buffer's ie24RGB rows (blue, green, red) against a reference decoded to RGB.
void ExpectSameAsReferenceRGB(TIEBitmap& b, const TDecoded& ref) {
  ASSERT_EQ(b.PixelFormat(), ie24RGB);
  ASSERT_EQ(b.Width(), ref.Width);
  ASSERT_EQ(b.Height(), ref.Height);
  int bad = 0;
  for (int y = 0; y < b.Height(); ++y) {
    auto* row = static_cast<const uint8_t*>(b.Scanline(y));
    const uint8_t* r = ref.Pixels.data() + size_t(y) * ref.Width * 3;
    for (int x = 0; x < b.Width(); ++x)
      if (row[x * 3] != r[x * 3 + 2] || row[x * 3 + 1] != r[x * 3 + 1] ||
          row[x * 3 + 2] != r[x * 3])
        ++bad;
  }
  EXPECT_EQ(bad, 0);
}

Bytes Marker(uint8_t type, const Bytes& payload) {
  Bytes m = {0xFF, type, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Inserts raw segments right after SOI.
Bytes InsertAfterSOI(const Bytes& jpeg, const Bytes& segments) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segments.begin(), segments.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace

TEST(JpegReader, BaselineYCbCrMatchesIndependentDecode) {
  TJpegLayout s;
  s.Width = 37;  // odd widths hit partial MCUs
  s.Height = 21;
  Bytes f = EncodeJpeg(s);
  TLoaded l = Load(f);
  ASSERT_TRUE(l.Ok);
  EXPECT_EQ(l.P().JPEG_ColorSpace, ioJPEG_YCbCr);
  EXPECT_EQ(l.P().SamplesPerPixel, 3);
  EXPECT_EQ(l.P().BitsPerSample, 8);
  EXPECT_EQ(l.P().DpiX(), 72);
  EXPECT_EQ(l.P().DpiY(), 72);
  EXPECT_EQ(l.P().Width(), 37);
  EXPECT_EQ(l.P().Height(), 21);
  EXPECT_EQ(l.P().ImageCount, 1);
  EXPECT_FALSE(l.P().JPEG_Progressive);
  EXPECT_EQ(l.P().JPEG_WarningTot, 0);
  EXPECT_EQ(l.P().JPEG_MarkerList.IndexOf(0xE0), -1);  // the JFIF header is not kept
  ExpectSameAsReferenceRGB(l.B(), DecodeReference(f, JCS_RGB));
}

TEST(JpegReader, ProgressiveMatchesIndependentDecode) {
  TJpegLayout s;
  s.Width = 40;
  s.Height = 24;
  s.Progressive = true;
  Bytes f = EncodeJpeg(s);
  std::vector<int> progress;
  TLoaded l;
  l.IO = std::make_unique<TPictureIO>();
  l.IO->OnProgress = [&](void*, int per) { progress.push_back(per); };
  TIEMemoryStream ms(f.data(), int64_t(f.size()));
  ASSERT_TRUE(l.IO->LoadFromStreamJpeg(ms));
  EXPECT_TRUE(l.P().JPEG_Progressive);
  ExpectSameAsReferenceRGB(l.B(), DecodeReference(f, JCS_RGB));
  // Rows arrive top to bottom: 24 rows, trunc(rows * 100 / 24) reported when it changes,
  // then 100 from the end of the work.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.front(), 4);  // trunc(1 * 100 / 24)
  EXPECT_EQ(progress.back(), 100);
}

TEST(JpegReader, RgbStoredFileLandsInBlueGreenRedOrder) {
  TJpegLayout s;
  s.StoreSpace = JCS_RGB;  // written with the Adobe marker, transform 0
  s.WriteJFIF = false;     // a JFIF header would declare YCbCr
  s.Pixel = [](int x, int, int c) { return uint8_t(c == 0 ? 200 : c == 1 ? 100 : 30 + x); };
  Bytes f = EncodeJpeg(s);
  TLoaded l = Load(f);
  ASSERT_TRUE(l.Ok);
  EXPECT_EQ(l.P().JPEG_ColorSpace, ioJPEG_RGB);
  TDecoded ref = DecodeReference(f, JCS_RGB);
  ExpectSameAsReferenceRGB(l.B(), ref);
  TRGB p = l.B().Pixels_ie24RGB(0, 0);
  EXPECT_NEAR(p.r, 200, 3);
  EXPECT_NEAR(p.b, 30, 3);
}

TEST(JpegReader, GrayscaleInBothPixelFormats) {
  TJpegLayout s;
  s.Components = 1;
  s.InSpace = JCS_GRAYSCALE;
  s.StoreSpace = JCS_GRAYSCALE;
  Bytes f = EncodeJpeg(s);
  TDecoded ref = DecodeReference(f, JCS_GRAYSCALE);
  for (bool native : {false, true}) {
    SCOPED_TRACE(native);
    TLoaded l = Load(f, [&](TIOParams& p) { p.NativePixelFormat = native; });
    ASSERT_TRUE(l.Ok);
    EXPECT_EQ(l.P().JPEG_ColorSpace, ioJPEG_GRAYLEV);
    EXPECT_EQ(l.P().SamplesPerPixel, 1);
    ASSERT_EQ(l.B().PixelFormat(), native ? ie8g : ie24RGB);
    int bad = 0;
    for (int y = 0; y < s.Height; ++y)
      for (int x = 0; x < s.Width; ++x) {
        uint8_t g = ref.Pixels[size_t(y) * s.Width + x];
        if (native) {
          bad += l.B().Pixels_ie8(x, y) != g;
        } else {
          TRGB p = l.B().Pixels_ie24RGB(x, y);
          bad += p.r != g || p.g != g || p.b != g;
        }
      }
    EXPECT_EQ(bad, 0);
  }
}

TEST(JpegReader, CmykInBothPixelFormats) {
  TJpegLayout s;
  s.Components = 4;
  s.InSpace = JCS_CMYK;
  s.StoreSpace = JCS_CMYK;
  s.Width = 8;
  s.Height = 8;
  // Adobe CMYK bytes: 255 is no ink. Left half no ink at all, right half full black ink.
  s.Pixel = [](int x, int, int c) { return uint8_t(x < 4 ? 255 : (c == 3 ? 0 : 255)); };
  Bytes f = EncodeJpeg(s);
  TDecoded ref = DecodeReference(f, JCS_CMYK);
  {
    TLoaded l = Load(f, [](TIOParams& p) { p.NativePixelFormat = true; });
    ASSERT_TRUE(l.Ok);
    EXPECT_EQ(l.P().JPEG_ColorSpace, ioJPEG_CMYK);
    EXPECT_EQ(l.P().SamplesPerPixel, 4);
    ASSERT_EQ(l.B().PixelFormat(), ieCMYK);
    for (int y = 0; y < 8; ++y)
      EXPECT_EQ(std::memcmp(l.B().Scanline(y), ref.Pixels.data() + size_t(y) * 8 * 4, 32), 0);
  }
  // The formula: r = k*c/255 on the bytes as delivered.
  bool saved = IEGlobalSettings().UseCMYKProfile;
  IEGlobalSettings().UseCMYKProfile = false;
  {
    TLoaded l = Load(f);
    ASSERT_TRUE(l.Ok);
    ASSERT_EQ(l.B().PixelFormat(), ie24RGB);
    for (int x : {0, 7}) {
      const uint8_t* q = ref.Pixels.data() + size_t(x) * 4;
      TRGB p = l.B().Pixels_ie24RGB(x, 0);
      EXPECT_EQ(p.r, q[3] * q[0] / 255);
      EXPECT_EQ(p.g, q[3] * q[1] / 255);
      EXPECT_EQ(p.b, q[3] * q[2] / 255);
    }
  }
  IEGlobalSettings().UseCMYKProfile = saved;
  // Through the CMYK profile (when the system has one): no ink is near white, full black
  // ink is dark.
  if (IECMYKProfileAvailable()) {
    TLoaded l = Load(f);
    ASSERT_TRUE(l.Ok);
    TRGB white = l.B().Pixels_ie24RGB(0, 0), black = l.B().Pixels_ie24RGB(7, 0);
    EXPECT_GT(white.r, 230);
    EXPECT_GT(white.g, 230);
    EXPECT_GT(white.b, 230);
    EXPECT_LT(int(black.r) + black.g + black.b, 3 * 90);
  }
}

TEST(JpegReader, DensityRules) {
  struct {
    const char* name;
    int unit, x, y;
    int wantX, wantY;
  } cases[] = {
      {"dots per inch", 1, 72, 96, 72, 96},
      {"dots per cm: trunc(28 * 2.54)", 2, 28, 28, 71, 71},
      {"aspect ratio only, no EXIF: defaults", 0, 1, 1, 300, 300},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TJpegLayout s;
    s.DensityUnit = c.unit;
    s.XDensity = c.x;
    s.YDensity = c.y;
    TLoaded l = Load(EncodeJpeg(s));
    ASSERT_TRUE(l.Ok);
    EXPECT_EQ(l.P().DpiX(), c.wantX);
    EXPECT_EQ(l.P().DpiY(), c.wantY);
    if (c.unit == 0) {
      EXPECT_EQ(l.P().EXIF_XResolution, 300);
      EXPECT_EQ(l.P().EXIF_YResolution, 300);
    }
  }
}

TEST(JpegReader, JfifAspectRatioWithExifResolution) {
  TTiffWriter t(true);
  int d0 = t.AddDir();
  t.Rational(d0, 282, {{72, 1}});
  t.Rational(d0, 283, {{72, 0}});  // a zero denominator reads as 72
  t.Short(d0, 296, {2});
  TJpegLayout s;
  s.DensityUnit = 0;
  s.XDensity = 1;
  s.YDensity = 1;
  s.Markers.push_back({0xE1, ExifPayload(t.Build())});
  TLoaded l = Load(EncodeJpeg(s));
  ASSERT_TRUE(l.Ok);
  EXPECT_EQ(l.P().DpiX(), 72);
  EXPECT_EQ(l.P().DpiY(), 72);
}

TEST(JpegReader, HugeExifResolutionIsClamped) {
  // trunc(2147483647 / 1 * 2.54) does not fit a 32-bit field: it is clamped, not wrapped.
  // A RATIONAL is unsigned: 4294967295 / 65535 is 65537 per centimetre, trunc(65537 * 2.54)
  // = 166463 dpi (read as signed halves it would be -1 / 65535 and fall back to 300).
  TTiffWriter t(false);
  int d0 = t.AddDir();
  t.Rational(d0, 282, {{2147483647u, 1}});
  t.Rational(d0, 283, {{4294967295u, 65535}});
  t.Short(d0, 296, {3});
  TJpegLayout s;
  s.DensityUnit = 0;
  s.XDensity = 1;
  s.YDensity = 1;
  s.Markers.push_back({0xE1, ExifPayload(t.Build())});
  TLoaded l = Load(EncodeJpeg(s));
  ASSERT_TRUE(l.Ok);
  EXPECT_EQ(l.P().DpiX(), INT32_MAX);
  EXPECT_EQ(l.P().DpiY(), 166463);
}

TEST(JpegReader, TwoApp0MarkersKeepOnlyTheSecond) {
  TJpegLayout s;
  Bytes jfxx = {'J', 'F', 'X', 'X', 0, 0x13};
  s.Markers.push_back({0xE0, jfxx});
  s.Markers.push_back({0xFE, {'h', 'i'}});
  TLoaded l = Load(EncodeJpeg(s));
  ASSERT_TRUE(l.Ok);
  const TIEMarkerList& m = l.P().JPEG_MarkerList;
  ASSERT_EQ(m.GetCount(), 2);
  EXPECT_EQ(m.GetMarkerType(0), 0xE0);
  EXPECT_EQ(Bytes(m.GetMarkerData(0), m.GetMarkerData(0) + m.GetMarkerLength(0)), jfxx);
  EXPECT_EQ(m.GetMarkerType(1), 0xFE);
  EXPECT_EQ(m.GetMarkerLength(1), 2);
}

namespace {
Bytes SRGBProfileBytes() {
  cmsHPROFILE h = cmsCreate_sRGBProfile();
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(h, nullptr, &n);
  Bytes b(n);
  cmsSaveProfileToMem(h, b.data(), &n);
  cmsCloseProfile(h);
  return b;
}
Bytes IccChunk(const Bytes& profile, size_t from, size_t to, int n, int count) {
  Bytes p = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(n), uint8_t(count)};
  p.insert(p.end(), profile.begin() + long(from), profile.begin() + long(to));
  return p;
}
}  // namespace

TEST(JpegReader, IccChunksStoredOutOfOrderAreJoinedInOrder) {
  Bytes prof = SRGBProfileBytes();
  size_t a = prof.size() / 3, b = 2 * prof.size() / 3;
  TJpegLayout s;
  s.Markers.push_back({0xE2, IccChunk(prof, a, b, 2, 3)});
  s.Markers.push_back({0xE2, IccChunk(prof, 0, a, 1, 3)});
  s.Markers.push_back({0xE2, IccChunk(prof, b, prof.size(), 3, 3)});
  TLoaded l = Load(EncodeJpeg(s));
  ASSERT_TRUE(l.Ok);
  ASSERT_TRUE(l.P().InputICCProfile);
  EXPECT_EQ(l.P().InputICCProfile->Raw(), prof);
  EXPECT_EQ(l.P().InputICCProfile->ColorSpace(), "RGB ");
}

TEST(JpegReader, BrokenIccChunksAreSkipped) {
  Bytes prof = SRGBProfileBytes();
  size_t a = prof.size() / 2;
  struct {
    const char* name;
    std::vector<Bytes> chunks;
    bool wantProfile;
  } cases[] = {
      // Chunk number 0 would write slot -1.
      {"chunk number 0",
       {IccChunk(prof, 0, a, 0, 2), IccChunk(prof, 0, a, 1, 2),
        IccChunk(prof, a, prof.size(), 2, 2)},
       true},
      // A repeated number would make the total differ from what is joined.
      {"duplicate chunk",
       {IccChunk(prof, 0, a, 1, 2), IccChunk(prof, 0, 10, 1, 2),
        IccChunk(prof, a, prof.size(), 2, 2)},
       true},
      // A chunk number above the count.
      {"number above count", {IccChunk(prof, 0, a, 3, 2)}, false},
      // 14 bytes of header and nothing else: L - 16 = 0.
      {"empty chunk", {IccChunk(prof, 0, 0, 1, 1)}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TJpegLayout s;
    for (auto& ch : c.chunks) s.Markers.push_back({0xE2, ch});
    TLoaded l = Load(EncodeJpeg(s));
    ASSERT_TRUE(l.Ok);
    EXPECT_EQ(bool(l.P().InputICCProfile), c.wantProfile);
    if (c.wantProfile) {
      EXPECT_EQ(l.P().InputICCProfile->Raw(), prof);
    }
  }
}

TEST(JpegReader, SegmentLengthBelowTwoEndsThePrescan) {
  // An APP3 whose length field is 1 would make "skip L - 2" step backwards for ever.
  // The pre-scan stops there, so the profile behind it is not collected; libjpeg itself
  // reads past the bogus length and decodes the image.
  Bytes prof = SRGBProfileBytes();
  Bytes f = InsertAfterSOI(
      EncodeJpeg(TJpegLayout{}),
      Cat({0xFF, 0xE3, 0x00, 0x01}, Marker(0xE2, IccChunk(prof, 0, prof.size(), 1, 1))));
  TLoaded l = Load(f);
  EXPECT_TRUE(l.Ok);
  EXPECT_FALSE(l.P().InputICCProfile);
  TLoaded good = Load(InsertAfterSOI(EncodeJpeg(TJpegLayout{}),
                                     Marker(0xE2, IccChunk(prof, 0, prof.size(), 1, 1))));
  EXPECT_TRUE(good.P().InputICCProfile);
}

TEST(JpegReader, TruncatedDataSucceedsWithWarnings) {
  TJpegLayout s;
  s.Width = 64;
  s.Height = 64;
  Bytes f = EncodeJpeg(s);
  f.resize(f.size() / 2);
  TLoaded l = Load(f);
  EXPECT_TRUE(l.Ok);
  EXPECT_GT(l.P().JPEG_WarningTot, 0);
  EXPECT_EQ(l.B().Width(), 64);
  EXPECT_EQ(l.B().Height(), 64);
}

TEST(JpegReader, EveryTruncationAndByteFlipFailsCleanlyOrLoads) {
  TJpegLayout s;
  s.Width = 24;
  s.Height = 16;
  s.Progressive = true;
  Bytes f = EncodeJpeg(s);
  for (size_t n = 0; n < f.size(); n += 3) {
    Bytes t(f.begin(), f.begin() + long(n));
    TLoaded l = Load(t);
    if (l.Ok) {
      EXPECT_EQ(l.B().Width(), 24);
      EXPECT_EQ(l.B().Height(), 16);
    }
  }
  for (size_t i = 0; i < f.size(); i += 5) {
    Bytes t = f;
    t[i] ^= 0xA5;
    TLoaded l = Load(t);
    if (l.Ok) {
      EXPECT_FALSE(l.B().IsEmpty());
    }
  }
}

TEST(JpegReader, EmptyStreamAndNoStartOfImageFail) {
  TLoaded a = Load({});
  EXPECT_FALSE(a.Ok);
  Bytes junk(200, 0x11);
  TLoaded b = Load(junk);
  EXPECT_FALSE(b.Ok);
  EXPECT_TRUE(b.B().IsEmpty());
}

namespace {
// A baseline file whose frame header is patched to declare w x h.
Bytes WithFrameSize(Bytes f, int w, int h) {
  for (size_t i = 2; i + 9 < f.size(); ++i)
    if (f[i] == 0xFF && (f[i + 1] == 0xC0 || f[i + 1] == 0xC2)) {
      f[i + 5] = uint8_t(h >> 8);
      f[i + 6] = uint8_t(h);
      f[i + 7] = uint8_t(w >> 8);
      f[i + 8] = uint8_t(w);
      break;
    }
  return f;
}
}  // namespace

TEST(JpegReader, ImpossibleFrameSizesAreRefusedBeforeAllocation) {
  Bytes small = EncodeJpeg(TJpegLayout{});
  struct {
    const char* name;
    int w, h;
  } cases[] = {
      // 4.3 gigapixels declared by a file of a few hundred bytes: above the largest-image
      // setting (12 GB of pixels).
      {"above MaxImagePixels", 65500, 65500},
      // 400 megapixels is below the setting, but no encoding fits it in this little data.
      {"more pixels than the data can encode", 20000, 20000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLoaded l = Load(WithFrameSize(small, c.w, c.h));
    EXPECT_FALSE(l.Ok);
    EXPECT_TRUE(l.B().IsEmpty());
    EXPECT_NE(l.P().LastErrorMessage.find("Possible corrupt input?"), std::string::npos)
        << l.P().LastErrorMessage;
  }
}

TEST(JpegReader, MaxImagePixelsSettingIsHonoured) {
  int64_t saved = IEGlobalSettings().MaxImagePixels;
  IEGlobalSettings().MaxImagePixels = 100;
  TJpegLayout s;  // 16 x 8 = 128 pixels
  TLoaded l = Load(EncodeJpeg(s));
  IEGlobalSettings().MaxImagePixels = saved;
  EXPECT_FALSE(l.Ok);
  EXPECT_TRUE(l.B().IsEmpty());
}

TEST(JpegReader, ProgressiveScanCountIsCapped) {
  // A progressive file with 600 scans: every extra scan refines nothing (the same AC band
  // again), which libjpeg accepts; a hostile file can chain millions of them.
  TJpegLayout s;
  s.Components = 1;
  s.InSpace = JCS_GRAYSCALE;
  s.StoreSpace = JCS_GRAYSCALE;
  s.Width = 8;
  s.Height = 8;
  s.Progressive = true;
  Bytes f = EncodeJpeg(s);
  // Find the last scan (SOS .. before EOI) and repeat it.
  size_t lastSos = 0;
  for (size_t i = 2; i + 1 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] == 0xDA) lastSos = i;
  ASSERT_GT(lastSos, 0u);
  Bytes scan(f.begin() + long(lastSos), f.end() - 2);
  Bytes many(f.begin(), f.end() - 2);
  for (int i = 0; i < 600; ++i) many.insert(many.end(), scan.begin(), scan.end());
  many.push_back(0xFF);
  many.push_back(0xD9);
  TLoaded l = Load(many);
  EXPECT_FALSE(l.Ok);
  EXPECT_NE(l.P().LastErrorMessage.find("scans"), std::string::npos) << l.P().LastErrorMessage;
  TLoaded ok = Load(f);
  EXPECT_TRUE(ok.Ok);
}

TEST(JpegReader, ScaleAndAutomaticScale) {
  TJpegLayout s;
  s.Width = 800;
  s.Height = 600;
  s.Quality = 50;
  Bytes f = EncodeJpeg(s);
  {
    TLoaded l = Load(f, [](TIOParams& p) { p.JPEG_Scale = ioJPEG_QUARTER; });
    ASSERT_TRUE(l.Ok);
    EXPECT_EQ(l.P().Width(), 200);
    EXPECT_EQ(l.P().Height(), 150);
    EXPECT_EQ(l.P().OriginalWidth, 800);
    EXPECT_EQ(l.P().OriginalHeight, 600);
    EXPECT_EQ(l.P().JPEG_ScaleUsed, 4);
    ExpectSameAsReferenceRGB(l.B(), DecodeReference(f, JCS_RGB, 4));
  }
  {
    // Box 60 x 60 shrinks to 60 x 45; 800/8 = 100 >= 60 and 600/8 = 75 >= 45: factor 8.
    TLoaded l = Load(f, [](TIOParams& p) {
      p.JPEG_Scale = ioJPEG_AUTOCALC;
      p.LoadToWidth = 60;
      p.LoadToHeight = 60;
    });
    ASSERT_TRUE(l.Ok);
    EXPECT_EQ(l.P().JPEG_ScaleUsed, 8);
    EXPECT_EQ(l.B().Width(), 100);
    EXPECT_EQ(l.B().Height(), 75);
  }
  {
    // Box 300 x 300: 300 x 225; 800/2 = 400 >= 300 and 300 >= 225, but 800/4 = 200 < 300.
    TLoaded l = Load(f, [](TIOParams& p) {
      p.JPEG_Scale = ioJPEG_AUTOCALC;
      p.LoadToWidth = 300;
      p.LoadToHeight = 300;
    });
    ASSERT_TRUE(l.Ok);
    EXPECT_EQ(l.P().JPEG_ScaleUsed, 2);
  }
}

TEST(JpegReader, OrientationAdjustmentTurnsTheImage) {
  TTiffWriter t(true);
  int d0 = t.AddDir();
  t.Short(d0, 274, {6});
  TJpegLayout s;
  s.Width = 16;
  s.Height = 8;
  s.Markers.push_back({0xE1, ExifPayload(t.Build())});
  Bytes f = EncodeJpeg(s);
  TLoaded plain = Load(f);
  ASSERT_TRUE(plain.Ok);
  EXPECT_EQ(plain.P().EXIF_Orientation(), 6);
  EXPECT_EQ(plain.B().Width(), 16);
  TLoaded turned = Load(f, [](TIOParams& p) { p.JPEG_EnableAdjustOrientation = true; });
  ASSERT_TRUE(turned.Ok);
  ASSERT_EQ(turned.B().Width(), 8);
  ASSERT_EQ(turned.B().Height(), 16);
  EXPECT_EQ(turned.P().Width(), 16);  // the decoder's output size
  EXPECT_EQ(turned.P().EXIF_Orientation(), 1);
  EXPECT_EQ(turned.P().TIFF_Orientation(), 1);
  // Clockwise: source (x, y) goes to (h - 1 - y, x).
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {3, 7}, {15, 7}})
    EXPECT_EQ(turned.B().Pixels_ie24RGB(7 - y, x), plain.B().Pixels_ie24RGB(x, y));
}

TEST(JpegReader, SecondLoadClearsTheFirstOnesMetadata) {
  TTiffWriter t(true);
  int d0 = t.AddDir();
  t.Ascii(d0, 271, "Maker");
  TJpegLayout withExif;
  withExif.Markers.push_back({0xE1, ExifPayload(t.Build())});
  TPictureIO io;
  Bytes a = EncodeJpeg(withExif), b = EncodeJpeg(TJpegLayout{});
  TIEMemoryStream sa(a.data(), int64_t(a.size())), sb(b.data(), int64_t(b.size()));
  ASSERT_TRUE(io.LoadFromStreamJpeg(sa));
  EXPECT_EQ(io.Params().EXIF_Make, "Maker");
  EXPECT_TRUE(io.Params().EXIF_Bitmap);
  ASSERT_TRUE(io.LoadFromStreamJpeg(sb));
  EXPECT_EQ(io.Params().EXIF_Make, "");
  EXPECT_FALSE(io.Params().EXIF_HasEXIFData);
  EXPECT_FALSE(io.Params().EXIF_Bitmap);
}

TEST(JpegReader, XmpAndIptc) {
  std::string xmp = "http://ns.adobe.com/xap/1.0/";
  Bytes x(xmp.begin(), xmp.end());
  x.push_back(0);
  std::string packet = "<x:xmpmeta>hello</x:xmpmeta>";
  x.insert(x.end(), packet.begin(), packet.end());
  // Photoshop 3.0 / 8BIM 0x0404 / IPTC 2:120 "caption".
  Bytes iptc = {0x1C, 2, 120, 0, 7, 'c', 'a', 'p', 't', 'i', 'o', 'n'};
  Bytes ps = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0',
              0,   '8', 'B', 'I', 'M', 4,   4,   0,   0,   0,   0,   0,   uint8_t(iptc.size())};
  ps.insert(ps.end(), iptc.begin(), iptc.end());
  ps.push_back(0);
  TJpegLayout s;
  s.Markers.push_back({0xE1, x});
  s.Markers.push_back({0xED, ps});
  TLoaded l = Load(EncodeJpeg(s));
  ASSERT_TRUE(l.Ok);
  EXPECT_EQ(l.P().XMP_Info, packet);
  ASSERT_EQ(l.P().IPTC_Info.Count(), 1);
  EXPECT_EQ(l.P().IPTC_Info.Item(0).RecordNumber, 2);
  EXPECT_EQ(l.P().IPTC_Info.Item(0).DataSet, 120);
  EXPECT_EQ(l.P().IPTC_Info.Item(0).Value, "caption");
}

TEST(JpegReader, InteropR03GivesAdobeRGB) {
  TTiffWriter t(true);
  int d0 = t.AddDir(), ex = t.AddDir(), iop = t.AddDir();
  t.LinkDir(d0, 34665, ex);
  t.LinkDir(ex, 40965, iop);
  t.Ascii(iop, 1, "R03");
  t.Undefined(iop, 2, {'0', '1', '0', '0'});
  TJpegLayout s;
  s.Markers.push_back({0xE1, ExifPayload(t.Build())});
  TLoaded l = Load(EncodeJpeg(s));
  ASSERT_TRUE(l.Ok);
  EXPECT_EQ(l.P().EXIF_InteropIndex, "R03");
  EXPECT_EQ(l.P().EXIF_InteropVersion, "0100");
  ASSERT_TRUE(l.P().InputICCProfile);
  EXPECT_EQ(l.P().InputICCProfile->Description(), "Adobe RGB (1998)");
}

TEST(JpegReader, ColourManagementAppliesTheFileProfile) {
  // With EnableCMS and an sRGB profile in the file, pixels pass through sRGB -> sRGB and
  // stay within rounding of the plain decode; the APP2 markers go, as the pixels are converted.
  TJpegLayout s;
  Bytes prof = SRGBProfileBytes();
  s.Markers.push_back({0xE2, IccChunk(prof, 0, prof.size(), 1, 1)});
  Bytes f = EncodeJpeg(s);
  TLoaded plain = Load(f);
  IEIOSettings().EnableCMS = true;
  TLoaded managed = Load(f);
  IEIOSettings().EnableCMS = false;
  ASSERT_TRUE(managed.Ok);
  EXPECT_EQ(managed.P().JPEG_MarkerList.IndexOf(0xE2), -1);
  EXPECT_NE(plain.P().JPEG_MarkerList.IndexOf(0xE2), -1);
  int maxDiff = 0;
  for (int y = 0; y < s.Height; ++y)
    for (int x = 0; x < s.Width; ++x) {
      TRGB a = plain.B().Pixels_ie24RGB(x, y), b = managed.B().Pixels_ie24RGB(x, y);
      maxDiff = std::max({maxDiff, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
    }
  EXPECT_LE(maxDiff, 2);
}

TEST(JpegReader, CancellingFromProgressFails) {
  TJpegLayout s;
  s.Width = 16;
  s.Height = 64;
  Bytes f = EncodeJpeg(s);
  TPictureIO io;
  io.OnProgress = [&](void*, int per) {
    if (per > 10 && per < 100) io.SetAborting(true);
  };
  TIEMemoryStream ms(f.data(), int64_t(f.size()));
  EXPECT_FALSE(io.LoadFromStreamJpeg(ms));
  EXPECT_EQ(io.IEBitmap()->Height(), 64);  // rows decoded so far stay in the buffer
}

TEST(JpegReader, UnsupportedProcessFails) {
  // A lossless (SOF3) frame header: libjpeg-turbo 2.1 refuses it.
  Bytes f = EncodeJpeg(TJpegLayout{});
  for (size_t i = 2; i + 1 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] == 0xC0) {
      f[i + 1] = 0xC3;
      break;
    }
  TLoaded l = Load(f);
  EXPECT_FALSE(l.Ok);
  EXPECT_NE(l.P().LastErrorMessage.find("Unsupported JPEG process"), std::string::npos)
      << l.P().LastErrorMessage;
}

TEST(JpegReader, ExifThumbnailMode) {
  TTiffWriter t(true);
  int d0 = t.AddDir(), d1 = t.AddDir();
  TJpegLayout th;
  th.Width = 40;
  th.Height = 30;
  th.WriteJFIF = false;
  int blob = t.AddBlob(EncodeJpeg(th));
  t.Dir(d0).Next = d1;
  t.Ascii(d0, 271, "T");
  t.Short(d1, 259, {6});
  t.LinkBlob(d1, 513, blob);
  TJpegLayout s;
  s.Width = 800;
  s.Height = 600;
  s.Quality = 40;
  s.Markers.push_back({0xE1, ExifPayload(t.Build())});
  TLoaded withThumb = Load(EncodeJpeg(s), [](TIOParams& p) { p.JPEG_GetExifThumbnail = true; });
  ASSERT_TRUE(withThumb.Ok);
  EXPECT_EQ(withThumb.B().Width(), 40);
  EXPECT_EQ(withThumb.B().Height(), 30);
  s.Markers.clear();
  // Without a thumbnail the image is decoded scaled into a 300 x 300 box (factor 2 here).
  TLoaded without = Load(EncodeJpeg(s), [](TIOParams& p) { p.JPEG_GetExifThumbnail = true; });
  ASSERT_TRUE(without.Ok);
  EXPECT_EQ(without.B().Width(), 400);
  EXPECT_EQ(without.B().Height(), 300);
  EXPECT_EQ(without.P().JPEG_Scale, ioJPEG_FULLSIZE);
}

TEST(JpegReader, UnnamedColourSpaceGivesAnUndecodedBufferOfTheRightSize) {
  TJpegLayout s;
  s.Components = 2;
  s.InSpace = JCS_UNKNOWN;
  s.StoreSpace = JCS_UNKNOWN;
  s.WriteJFIF = false;
  s.Width = 12;
  s.Height = 6;
  TLoaded l = Load(EncodeJpeg(s));
  EXPECT_TRUE(l.Ok);
  EXPECT_EQ(l.B().PixelFormat(), ie24RGB);
  EXPECT_EQ(l.B().Width(), 12);
  EXPECT_EQ(l.B().Height(), 6);
}

TEST(JpegReader, XmpPayloadWithoutAZeroByteHasNoPacket) {
  // The packet follows the first zero byte; without one there is nothing after it.
  std::string ns = "http://ns.adobe.com/xap/1.0/ and no terminator at all";
  TJpegLayout s;
  s.Markers.push_back({0xE1, Bytes(ns.begin(), ns.end())});
  TLoaded l = Load(EncodeJpeg(s));
  ASSERT_TRUE(l.Ok);
  EXPECT_EQ(l.P().XMP_Info, "");
}
