#include "imaging/io/IEAfterLoad.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/buffer/IEOrientation.h"
#include "imaging/color/TIEICC.h"
#include "imaging/io/IEIOSettings.h"

namespace {

// The chromaticities (red, green, blue, white as x, y) of the H.273 colour primaries a
// HEIF nclx box can name; false for codes without a D65 RGB meaning here.
bool NclxPrimaries(int Code, double (&c)[8]) {
  static const double kBT709[8] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};
  static const double kBT470BG[8] = {0.64, 0.33, 0.29, 0.60, 0.15, 0.06, 0.3127, 0.3290};
  static const double kSMPTE170M[8] = {0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290};
  static const double kBT2020[8] = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290};
  static const double kP3D65[8] = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290};
  const double* src = nullptr;
  switch (Code) {
    case 1:
      src = kBT709;
      break;
    case 5:
      src = kBT470BG;
      break;
    case 6:
    case 7:
      src = kSMPTE170M;
      break;
    case 9:
      src = kBT2020;
      break;
    case 12:
      src = kP3D65;
      break;
    default:
      return false;
  }
  std::memcpy(c, src, sizeof c);
  return true;
}

// The tone curve of an H.273 transfer code; false for the ones not converted (HDR curves
// PQ and HLG, unspecified).
bool NclxCurve(int Code, TIEToneCurve& Curve) {
  switch (Code) {
    case 13:
      Curve = ietcSRGB;
      return true;
    case 1:
    case 6:
    case 14:
    case 15:
      Curve = ietcBT709;
      return true;
    case 4:
      Curve = ietcGamma22;
      return true;
    case 5:
      Curve = ietcGamma28;
      return true;
    case 8:
      Curve = ietcLinear;
      return true;
    default:
      return false;
  }
}

// The profile that describes the loaded pixels: the file's RGB or gray ICC profile, else
// one built from the HEIF colour description when that is not sRGB itself.
bool SourceProfile(const TIOParams& p, TIEICC& Source) {
  if (p.InputICCProfile && p.InputICCProfile->IsValid()) {
    const std::string cs = p.InputICCProfile->ColorSpace();
    if (cs != "RGB " && cs != "GRAY") return false;
    Source = *p.InputICCProfile;
    return Source.IsValid();
  }
  const TIEHEIFColorDescription& d = p.HEIF_ColorDescription;
  if (!d.Present) return false;
  double c[8];
  TIEToneCurve curve;
  if (!NclxPrimaries(d.ColorPrimaries, c) || !NclxCurve(d.TransferCharacteristics, curve))
    return false;
  if (d.ColorPrimaries == 1 && curve == ietcSRGB) return false;  // sRGB already
  Source.Assign_RGBProfile(c, curve, "HEIF colour description");
  return Source.IsValid();
}

// Converts the rows of one buffer; false when its format has no colour to convert or the
// transform cannot be had.
bool ConvertBuffer(TIEBitmap& b, TIEICC& Source, const TIEICC& Srgb) {
  if (b.IsEmpty()) return false;
  const bool gray = Source.ColorSpace() == "GRAY";
  const int w = b.Width();
  switch (b.PixelFormat()) {
    case ie24RGB: {
      if (!Source.InitTransform(Srgb, gray ? iefGray8 : iefBGR8, iefBGR8)) return false;
      std::vector<uint8_t> in(gray ? size_t(w) : 0), out(size_t(w) * 3);
      for (int y = 0; y < b.Height(); y++) {
        auto* row = static_cast<uint8_t*>(b.Scanline(y));
        if (gray) {
          // A gray picture loaded as RGB: its green channel is its gray.
          for (int x = 0; x < w; x++) in[size_t(x)] = row[size_t(x) * 3 + 1];
          Source.Transform(in.data(), row, w);
        } else {
          Source.Transform(row, out.data(), w);
          std::memcpy(row, out.data(), out.size());
        }
      }
      break;
    }
    case ie48RGB: {
      if (gray || !Source.InitTransform(Srgb, iefRGB16, iefRGB16)) return false;
      std::vector<uint16_t> out(size_t(w) * 3);
      for (int y = 0; y < b.Height(); y++) {
        void* row = b.Scanline(y);
        Source.Transform(row, out.data(), w);
        std::memcpy(row, out.data(), out.size() * 2);
      }
      break;
    }
    case ie8g:
    case ie16g: {
      // A gray picture stays gray: the green of its sRGB value, which for a neutral gray
      // equals red and blue.
      if (!gray) return false;
      const bool wide = b.PixelFormat() == ie16g;
      if (!Source.InitTransform(Srgb, wide ? iefGray16 : iefGray8, wide ? iefRGB16 : iefRGB8))
        return false;
      std::vector<uint16_t> out(size_t(w) * 3);
      for (int y = 0; y < b.Height(); y++) {
        void* row = b.Scanline(y);
        Source.Transform(row, out.data(), w);
        if (wide) {
          auto* d = static_cast<uint16_t*>(row);
          for (int x = 0; x < w; x++) d[x] = out[size_t(x) * 3 + 1];
        } else {
          auto* d = static_cast<uint8_t*>(row);
          const auto* o = reinterpret_cast<const uint8_t*>(out.data());
          for (int x = 0; x < w; x++) d[x] = o[size_t(x) * 3 + 1];
        }
      }
      break;
    }
    case ie8p: {
      // The palette carries the colours.
      if (gray || !Source.InitTransform(Srgb, iefBGR8, iefBGR8)) return false;
      std::vector<TRGB> in(size_t(b.PaletteLength())), out(in.size());
      for (int i = 0; i < b.PaletteLength(); i++) in[size_t(i)] = b.Palette(i);
      Source.Transform(in.data(), out.data(), int(in.size()));
      for (int i = 0; i < b.PaletteLength(); i++) b.SetPalette(i, out[size_t(i)]);
      break;
    }
    default:
      return false;
  }
  Source.FreeTransform();
  return true;
}

}  // namespace

bool IEAutoOrient(TIEBitmap& Bitmap, TIOParams& Params) {
  const int v = Params.EXIF_Orientation();
  if (v < 2 || v > 8 || Bitmap.IsEmpty()) return false;
  IEApplyOrientation(Bitmap, v);
  Params.SetEXIF_Orientation(1);
  if (v >= 5) {
    Params.SetWidth(Bitmap.Width());
    Params.SetHeight(Bitmap.Height());
  }
  return true;
}

bool IEConvertToSRGB(TIEBitmap& Bitmap, TIOParams& Params) {
  if (Params.InputICCProfileApplied) return false;
  TIEICC source;
  if (!SourceProfile(Params, source)) return false;
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  if (!ConvertBuffer(Bitmap, source, srgb)) return false;
  if (Params.EXIF_Bitmap) (void)ConvertBuffer(*Params.EXIF_Bitmap, source, srgb);
  Params.InputICCProfileApplied = true;
  return true;
}

void IEApplyLoadSettings(TIEBitmap& Bitmap, TIOParams& Params) {
  const TIEIOSettings& s = IEIOSettings();
  if (s.AutoOrientation) IEAutoOrient(Bitmap, Params);
  if (s.ConvertToSRGB) IEConvertToSRGB(Bitmap, Params);
}
