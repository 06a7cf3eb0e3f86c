// Pixel-format conversion, format checks and rectangle operations of TIEBitmap.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/buffer/IEParallel.h"
#include "imaging/buffer/IEPixelConvert.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"

namespace {

// The formats a buffer is best converted to, in order, for each current format.
constexpr TIEPixelFormat kPreferences[11][7] = {
    /* ieNull   */ {ieNull, ieNull, ieNull, ieNull, ieNull, ieNull, ieNull},
    /* ie1g     */ {ie8g, ie16g, ie32f, ie24RGB, ieNull, ieNull, ieNull},
    /* ie8p     */ {ie24RGB, ieCMYK, ie48RGB, ieCIELab, ieNull, ieNull, ieNull},
    /* ie8g     */ {ie16g, ie32f, ie24RGB, ieCMYK, ie48RGB, ieNull, ieNull},
    /* ie16g    */ {ie32f, ie8g, ie48RGB, ie24RGB, ieCMYK, ieNull, ieNull},
    /* ie24RGB  */ {ieCMYK, ieCIELab, ie48RGB, ie8p, ie16g, ie8g, ieNull},
    /* ie32f    */ {ie16g, ie8g, ie24RGB, ie48RGB, ieCIELab, ieNull, ieNull},
    /* ieCMYK   */ {ie24RGB, ie48RGB, ieCIELab, ie8g, ieNull, ieNull, ieNull},
    /* ie48RGB  */ {ie24RGB, ieCMYK, ieCIELab, ie16g, ieNull, ieNull, ieNull},
    /* ieCIELab */ {ie24RGB, ieCMYK, ie48RGB, ie8g, ieNull, ieNull, ieNull},
    /* ie32RGB  */ {ie24RGB, ieCMYK, ie48RGB, ie8g, ieNull, ieNull, ieNull},
};

// Decides from the format pair alone, so SetPixelFormat can refuse before any storage has been
// moved.
bool Supported(TIEPixelFormat from, TIEPixelFormat to) {
  // A palette is only derived for gray sources; colour reduction to a palette is not done.
  if (to == ie8p) return from == ie8g || from == ie1g;
  return from != ieNull && to != ieNull;
}

// Truncates instead of rounding: 0.5 gives 127.5 and becomes 127. The test is written as !(t > 0)
// so that a NaN, for which every comparison is false, becomes 0 just as negative input does;
// values from 1.0 up give 255.
uint8_t FloatToByte(float v) {
  long double t = (long double)v * 255;
  if (!(t > 0)) return 0;
  if (t >= 255) return 255;
  return uint8_t(Trunc(t));
}

// Limits its input as FloatToByte does but rounds: 0.25 gives 16383.75 and becomes 16384.
uint16_t FloatToWord(float v) {
  long double t = (long double)v * 65535;
  if (!(t > 0)) return 0;
  if (t >= 65535) return 65535;
  return uint16_t(Round(t));
}

}  // namespace

// Moves the old pixels into a local buffer, allocates new storage of the same size, converts row
// by row and then takes the alpha channel back. The checks come first because from
// MoveStorageAside on, this buffer no longer holds its pixels. A Value equal to the current format
// or beyond ie32RGB is ignored.
void TIEBitmap::SetPixelFormat(TIEPixelFormat Value) {
  if (Value == fPixelFormat || Value > ie32RGB) return;
  if (fLocation == ieTBitmap) CheckPlatformFormat(Value);
  if (Value != ie32RGB) SetAlphaLocation(iaAlphaChannel);
  // With no pixels to convert, only the format and its derived bit and channel counts change. They
  // must be set together, since IsEmpty and the row copying code rely on fBitCount.
  if (IsEmpty() || Value == ieNull) {
    if (Value == ieNull) FreeImage(true);
    fPixelFormat = Value;
    fBitCount = IEBitsPerPixel[Value];
    fChannelCount = IEChannelsPerPixel[Value];
    fFullReallocate = true;
    return;
  }
  if (!Supported(fPixelFormat, Value))
    throw EIEException(std::string("Conversion from ") + IEPixelFormatNames[fPixelFormat] + " to " +
                       IEPixelFormatNames[Value] + " is not supported");
  // From here until the conversion ends, old owns the previous pixels, and its destructor releases
  // them on return.
  TIEBitmap old;
  MoveStorageAside(old);
  // ConvertFrom reads the black and white values from its source, so they have to be in old before
  // it runs.
  old.fBlackValue = fBlackValue;
  old.fWhiteValue = fWhiteValue;
  fWidth = old.fWidth;
  fHeight = old.fHeight;
  fPixelFormat = Value;
  if (!AllocateImage()) {
    // Keep the old pixels: a buffer reported as converted must hold the new format.
    fWidth = fHeight = 0;
    // The handlers sit in locals while the storage is switched back, so this buffer ends up with
    // its own handlers whatever the switch does to them.
    auto onChanged = std::move(OnChanged);
    auto onProgress = std::move(OnProgress);
    old.SwitchTo(*this);
    OnChanged = std::move(onChanged);
    OnProgress = std::move(onProgress);
    throw EIEException("Not enough memory to convert the image");
  }
  fFullReallocate = false;
  fDefaultDitherMethod = old.fDefaultDitherMethod;
  ConvertFrom(old);
  // The alpha channel does not depend on the pixel format and the size is the same, so it is moved
  // over without conversion.
  fAlphaChannel = std::move(old.fAlphaChannel);
  Changed();
}

// Converts every row of src (same size, other format) into this buffer's format.
void TIEBitmap::ConvertFrom(TIEBitmap& src) {
  // Expects this buffer to be allocated already in the target format at the size of src.
  // SetPixelFormat returns early for equal formats, so from and to differ here.
  const TIEPixelFormat from = src.fPixelFormat, to = fPixelFormat;
  const int w = fWidth;
  std::vector<uint8_t> window;
  // Equal black and white values, such as the default 0 and 0, mean that no window is set. Without
  // a window the two values carry over to the converted image unchanged.
  if ((from == ie8g || from == ie16g) && src.fBlackValue != src.fWhiteValue) {
    window = IEBuildGrayWindow(from, src.fBlackValue, src.fWhiteValue);
    // The window is consumed by the conversion.
    fBlackValue = fWhiteValue = 0;
  } else {
    fBlackValue = src.fBlackValue;
    fWhiteValue = src.fWhiteValue;
  }
  // The bands below share this description and only read it. It points into the local window and
  // the palette of src, so both must stay alive and unchanged until ForBands returns.
  TIERowSource rs;
  rs.Format = from;
  rs.Palette = src.PaletteBuffer();
  rs.PaletteLength = src.PaletteLength();
  rs.GrayWindow = window.empty() ? nullptr : window.data();

  // Only ie8g and ie1g sources get here, as Supported refuses the others.
  if (to == ie8p) {
    // Gray palette: index = level (ie8g) or 0 black, 1 white (ie1g).
    fRGBPalette.assign(256, TRGB{0, 0, 0});
    // Entry i holds gray level i, so level 200 is stored as index 200 and shows as (200, 200,
    // 200). This is what lets the row loop copy ie8g bytes unchanged.
    if (from == ie8g) {
      for (int i = 0; i < 256; ++i)
        fRGBPalette[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
      fPaletteUsed = 256;
    } else {
      fRGBPalette[1] = TRGB{255, 255, 255};
      fPaletteUsed = 2;
    }
  }

  // Rows convert independently; each band has its own scratch row.
  const TIEGlobalSettings& g = IEGlobalSettings();
  // Each call handles rows first to end - 1 and writes only to those, so bands need no locking.
  // The direct cases must stay ahead of the general ones: a pair that matches none of them takes
  // the route through TRGB.
  ieparallel::ForBands(
      fHeight, ieparallel::LinesPerBand(w), ieparallel::UseThreads(int64_t(w) * fHeight),
      [&](int, int first, int end) {
        std::vector<TRGB> rgb;
        for (int y = first; y < end; ++y) {
          const uint8_t* s = src.RowAddress(y);
          uint8_t* d = RowAddress(y);
          if (from == ie8g && to == ie16g && !rs.GrayWindow) {
            uint16_t* o = reinterpret_cast<uint16_t*>(d);
            // Multiplying by 257 repeats the byte in both halves of the word: 255 becomes 65535
            // and 128 becomes 32896. With a gray window this case is skipped, and the row goes
            // through IERowToRGB, which receives the window in rs.
            for (int x = 0; x < w; ++x) o[x] = uint16_t(s[x] * 257);
          } else if (from == ie16g && to == ie8g) {
            // Without a window the high byte is kept, so 32896 gives 128 again and a value widened
            // from ie8g returns unchanged. With a window, the whole 16-bit sample is the index
            // into it.
            const uint16_t* i = reinterpret_cast<const uint16_t*>(s);
            for (int x = 0; x < w; ++x)
              d[x] = rs.GrayWindow ? rs.GrayWindow[i[x]] : uint8_t(i[x] >> 8);
          } else if (from == ie1g && (to == ie8g || to == ie8p)) {
            // Bits are stored leftmost pixel first: pixel 10 is in byte 1 under mask 0x20. A set
            // bit becomes level 255 in ie8g, but index 1 in ie8p, which is the white palette entry
            // made above.
            const uint8_t on = to == ie8g ? 255 : 1;
            for (int x = 0; x < w; ++x) d[x] = (s[x >> 3] & (0x80 >> (x & 7))) ? on : 0;
          } else if (from == ie8g && to == ie8p) {
            std::memcpy(d, s, size_t(w));
          } else if (from == ie8g && to == ie32f && !rs.GrayWindow) {
            float* o = reinterpret_cast<float*>(d);
            for (int x = 0; x < w; ++x) o[x] = float(s[x] / 255.0);
          } else if (from == ie16g && to == ie32f && !rs.GrayWindow) {
            const uint16_t* i = reinterpret_cast<const uint16_t*>(s);
            float* o = reinterpret_cast<float*>(d);
            for (int x = 0; x < w; ++x) o[x] = float(i[x] / 65535.0);
          } else if (from == ie32f && to == ie16g) {
            const float* i = reinterpret_cast<const float*>(s);
            uint16_t* o = reinterpret_cast<uint16_t*>(d);
            for (int x = 0; x < w; ++x) o[x] = FloatToWord(i[x]);
          } else if (from == ie32f && to == ie8g) {
            const float* i = reinterpret_cast<const float*>(s);
            for (int x = 0; x < w; ++x) d[x] = FloatToByte(i[x]);
          } else if (from == ie48RGB && to == ie16g) {
            // Works on the 16-bit channels directly, because going through TRGB would cut them to
            // 8 bits. The weights count as percentages: when they add up to 100, white at 65535
            // stays 65535.
            const TRGB48* i = reinterpret_cast<const TRGB48*>(s);
            uint16_t* o = reinterpret_cast<uint16_t*>(d);
            for (int x = 0; x < w; ++x)
              o[x] = ClampWord((int64_t(i[x].r) * g.GreyScaleR + int64_t(i[x].g) * g.GreyScaleG +
                                int64_t(i[x].b) * g.GreyScaleB) /
                               100);
          } else if (to == ie24RGB) {
            IERowToRGB(rs, s, 0, w, reinterpret_cast<TRGB*>(d));
          } else if (from == ie24RGB) {
            IERGBToRow(to, reinterpret_cast<const TRGB*>(s), w, d, 0);
          } else {
            // Every other pair goes through ie24RGB, one row at a time.
            rgb.resize(size_t(w));
            // The intermediate row has 8 bits per channel, so a pair such as ie48RGB to ieCIELab
            // loses the finer levels here. The scratch row is reused for the whole band.
            IERowToRGB(rs, s, 0, w, rgb.data());
            IERGBToRow(to, rgb.data(), w, d, 0);
          }
        }
      });
}

// An empty set allows any format. Otherwise the image is converted to the first allowed entry in
// the preference row of its current format. If that pair has no conversion, for example ie24RGB
// when only ie8p is allowed, SetPixelFormat raises an exception instead of this method returning
// false.
bool TIEBitmap::CheckFormat(TIEPixelFormats AllowedFormats, bool AutoConvert) {
  if (AllowedFormats.Empty() || AllowedFormats.Contains(fPixelFormat)) return true;
  if (!AutoConvert) return false;
  TIEPixelFormat target = ieNull;
  bool found = false;
  // The order in the table decides, not the order in the set: an ie8g image with ie16g and ie24RGB
  // allowed becomes ie16g. The ieNull entries are only padding.
  for (TIEPixelFormat f : kPreferences[fPixelFormat]) {
    if (f != ieNull && AllowedFormats.Contains(f)) {
      target = f;
      found = true;
      break;
    }
  }
  // Reached when no preferred format is allowed; takes the allowed format with the highest enum
  // value. An ie8p image with only ie8g allowed gets its target here.
  for (int f = ie32RGB; !found && f >= ieNull; --f) {
    if (AllowedFormats.Contains(TIEPixelFormat(f))) {
      target = TIEPixelFormat(f);
      found = true;
    }
  }
  SetPixelFormat(target);
  return fPixelFormat == target;
}

void TIEBitmap::CopyRectTo(TIEBitmap& Dest, int SrcX, int SrcY, int DstX, int DstY, int RectWidth,
                           int RectHeight, bool CopyAlpha) {
  CopyToEx(Dest, SrcX, SrcY, DstX, DstY, RectWidth, RectHeight, CopyAlpha, iemmReplaceWithSrc,
           false);
}

// Handles the alpha channel first, then clips the rectangle against both images and copies row by
// row. Pixels are copied between equal formats and from ie1g to ie24RGB; for other pairs the
// pixels of Dest stay as they are. A buffer cannot be copied onto itself.
void TIEBitmap::CopyToEx(TIEBitmap& Dest, int SrcX, int SrcY, int DstX, int DstY, int RectWidth,
                         int RectHeight, bool CopyAlpha, TIEMergeMethod AlphaMerge,
                         bool EllipticalCopy) {
  if (RectWidth < 1 || RectHeight < 1 || &Dest == this) return;
  if (IsEmpty() || Dest.IsEmpty()) return;

  // Dest.AlphaChannel() creates a channel when Dest has none. The fIsAlpha tests keep a channel
  // from being given an alpha channel of its own.
  if (CopyAlpha && !fIsAlpha && !Dest.fIsAlpha && HasAlphaChannel()) {
    TIEBitmap* sa = AlphaChannel();
    TIEBitmap* da = Dest.AlphaChannel();
    // Read before copying, because the nested CopyToEx clears the Full flag of its destination.
    const bool bothFull = sa->Full() && da->Full();
    if (AlphaMerge == iemmReplaceWithSrc) {
      sa->CopyToEx(*da, SrcX, SrcY, DstX, DstY, RectWidth, RectHeight, false, AlphaMerge,
                   EllipticalCopy);
    } else {
      // Merge the clipped alpha rectangle value by value.
      int sx0 = DstX < 0 ? SrcX - DstX : SrcX, dx0 = std::max(DstX, 0);
      int sy0 = DstY < 0 ? SrcY - DstY : SrcY, dy0 = std::max(DstY, 0);
      int w = DstX < 0 ? RectWidth + DstX : RectWidth;
      int h = DstY < 0 ? RectHeight + DstY : RectHeight;
      // Same clipping as for the pixels further down, but bounded by the sizes of the two
      // channels.
      if (sx0 < 0) {
        w += sx0;
        dx0 -= sx0;
        sx0 = 0;
      }
      if (sy0 < 0) {
        h += sy0;
        dy0 -= sy0;
        sy0 = 0;
      }
      w = std::min({w, sa->Width() - sx0, da->Width() - dx0});
      h = std::min({h, sa->Height() - sy0, da->Height() - dy0});
      ieparallel::ForLines(h, w, [&](int y) {
        const uint8_t* s = sa->RowAddress(sy0 + y) + sx0;
        uint8_t* d = da->RowAddress(dy0 + y) + dx0;
        for (int x = 0; x < w; ++x) {
          // An int leaves room for results outside a byte before they are limited: 200 + 100 is
          // held at 255 and 50 - 80 at 0.
          int v = d[x];
          switch (AlphaMerge) {
            case iemmMax:
              v = std::max<int>(v, s[x]);
              break;
            case iemmMin:
              v = std::min<int>(v, s[x]);
              break;
            case iemmAdd:
              v = std::min(v + s[x], 255);
              break;
            case iemmSubtract:
              v = std::max(v - s[x], 0);
              break;
            case iemmReplaceWithSrc:
              v = s[x];
              break;
          }
          d[x] = uint8_t(v);
        }
      });
    }
    da->SetFull(bothFull);
  }

  // Clip. A negative destination moves the source start; a negative source start (which
  // the clamping into the image below would otherwise slide) shortens the copy instead.
  int dx0 = DstX < 0 ? 0 : DstX, sx0 = DstX < 0 ? SrcX - DstX : SrcX;
  int dy0 = DstY < 0 ? 0 : DstY, sy0 = DstY < 0 ? SrcY - DstY : SrcY;
  int w = DstX < 0 ? RectWidth + DstX : RectWidth;
  int h = DstY < 0 ? RectHeight + DstY : RectHeight;
  // Example: SrcX = -2, DstX = 5 and RectWidth = 10 give w = 8, dx0 = 7 and sx0 = 0, so source
  // column 0 still lands where the unclipped copy would have put it.
  if (sx0 < 0) {
    w += sx0;
    dx0 -= sx0;
    sx0 = 0;
  }
  if (sy0 < 0) {
    h += sy0;
    dy0 -= sy0;
    sy0 = 0;
  }
  if (sx0 >= fWidth || sy0 >= fHeight || dx0 >= Dest.fWidth || dy0 >= Dest.fHeight) return;
  w = std::min({w, fWidth - sx0, Dest.fWidth - dx0});
  h = std::min({h, fHeight - sy0, Dest.fHeight - dy0});
  if (w < 1 || h < 1) return;

  // The chord of the ellipse inscribed in the requested rectangle, per row of it.
  auto chord = [&](int rectRow, int& from, int& to) {
    // Yields a half-open column range that holds the pixels whose centres lie inside the ellipse.
    // In a 4 x 4 rectangle, row 0 has half = 1.32 and gives 1 to 3, that is columns 1 and 2; row 1
    // has half = 1.94 and gives the full 0 to 4.
    from = 0;
    to = RectWidth;
    if (!EllipticalCopy) return;
    const double ry = RectHeight / 2.0, rx = RectWidth / 2.0;
    const double t = (rectRow + 0.5 - ry) / ry;
    const double half = rx * std::sqrt(std::max(0.0, 1 - t * t));
    from = int(std::ceil(rx - half - 0.5));
    to = int(std::floor(rx + half - 0.5)) + 1;
  };

  const TIEPixelFormat sf = fPixelFormat, df = Dest.fPixelFormat;
  // Column offset of the clipped rectangle within the requested one.
  const int colBase = sx0 - SrcX, rowBase = sy0 - SrcY;
  // Rows are disjoint, so bands of them can go to a team.
  std::atomic<bool> anyCopied{false};
  ieparallel::ForLines(h, w, [&](int y) {
    bool copied = false;
    int from, to;
    chord(rowBase + y, from, to);
    // The chord counts columns from the requested rectangle, the loops from the clipped one. With
    // SrcX = 0 and DstX = -3, colBase is 3, so chord column 3 is loop column 0. Clipping therefore
    // cuts the ellipse instead of reshaping it.
    int c0 = std::max(from - colBase, 0), c1 = std::min(to - colBase, w);
    if (c0 >= c1) return;
    const uint8_t* s = RowAddress(sy0 + y);
    uint8_t* d = Dest.RowAddress(dy0 + y);
    // Needs its own case ahead of the byte copy, where a 1-bit format would give bpp = 0. Source
    // and destination may also start at different bits of a byte, and the neighbouring bits in
    // Dest must be kept.
    if (sf == df && sf == ie1g) {
      for (int x = c0; x < c1; ++x) {
        const int si = sx0 + x, di = dx0 + x;
        const uint8_t mask = uint8_t(0x80 >> (di & 7));
        if (s[si >> 3] & (0x80 >> (si & 7)))
          d[di >> 3] |= mask;
        else
          d[di >> 3] &= uint8_t(~mask);
      }
      copied = true;
    } else if (sf == df) {
      const int bpp = fBitCount / 8;
      std::memcpy(d + int64_t(dx0 + c0) * bpp, s + int64_t(sx0 + c0) * bpp,
                  size_t(c1 - c0) * size_t(bpp));
      copied = true;
    } else if (sf == ie1g && df == ie24RGB) {
      TRGB* o = reinterpret_cast<TRGB*>(d);
      for (int x = c0; x < c1; ++x) {
        const int si = sx0 + x;
        const uint8_t v = (s[si >> 3] & (0x80 >> (si & 7))) ? 255 : 0;
        o[dx0 + x] = TRGB{v, v, v};
      }
      copied = true;
    }
    // The flag only goes from false to true and is read after the loop, so relaxed order is
    // enough.
    if (copied) anyCopied.store(true, std::memory_order_relaxed);
  });
  const bool copied = anyCopied.load();
  // The copied bytes are palette indices and take their colours from the palette of Dest.
  // Replacing that palette after a partial copy would recolour the pixels outside the rectangle,
  // so it happens only when all of Dest was covered or it had no palette.
  if (copied && sf == ie8p && df == ie8p) {
    const bool whole = dx0 == 0 && dy0 == 0 && w == Dest.fWidth && h == Dest.fHeight;
    if (whole || Dest.fRGBPalette.empty()) CopyPaletteTo(Dest);
  }
  // New values may have come in, so Dest no longer counts as full. Callers that know better set
  // the flag again afterwards, as Resize does for its alpha channel.
  if (copied) Dest.fFull = false;
  Dest.Changed();
}

// Changes the canvas without scaling: the old pixels keep their size and are placed by alignment,
// cropped where the canvas shrinks and surrounded by BackgroundValue where it grows.
void TIEBitmap::Resize(int NewWidth, int NewHeight, double BackgroundValue, int FillAlpha,
                       TIEHAlign HorizAlign, TIEVAlign VertAlign) {
  if (NewWidth < 0 || NewHeight < 0) throw EIEException("Invalid size");
  // This particular background value overrides the FillAlpha passed in, so growing with it also
  // creates an alpha channel below.
  if (BackgroundValue == 536870911) FillAlpha = 0;
  const bool grows = NewWidth > fWidth || NewHeight > fHeight;
  // Called for its side effect of creating the channel. It has to exist before the storage moves
  // to old, because the new channel is built only if old has one.
  if (grows && FillAlpha < 255 && !fIsAlpha) AlphaChannel();
  if (NewWidth == fWidth && NewHeight == fHeight) return;

  const int oldW = fWidth, oldH = fHeight;
  // Offset of the old content in the new canvas, per alignment (negative when shrinking).
  auto offset = [](int oldSize, int newSize, int align) {
    // Centring from 10 to 15 gives 2, and from 15 to 10 gives -2; aligning to the far edge gives 5
    // and -5.
    if (align == 1)
      return newSize >= oldSize ? (newSize - oldSize) / 2 : -((oldSize - newSize) / 2);
    if (align == 2) return newSize - oldSize;
    return 0;
  };
  const int ox = offset(oldW, NewWidth,
                        HorizAlign == iehCenter  ? 1
                        : HorizAlign == iehRight ? 2
                                                 : 0);
  const int oy = offset(oldH, NewHeight,
                        VertAlign == ievCenter   ? 1
                        : VertAlign == ievBottom ? 2
                                                 : 0);

  if (IsEmpty() || NewWidth == 0 || NewHeight == 0) {
    ResizeStorage(NewWidth, NewHeight);
    if (!IsEmpty()) Fill(BackgroundValue);
    if (fAlphaChannel) fAlphaChannel->Fill(FillAlpha);
    Changed();
    return;
  }

  // Determined while the channel is still in place and unchanged; having no channel counts as
  // full.
  const bool alphaWasFull =
      fAlphaChannel ? fAlphaChannel->Full() || fAlphaChannel->SyncFull() : true;
  // Build the new canvas beside the old pixels, then place them; events wait for the end.
  TIEBitmap old;
  SwitchTo(old);
  TakeSettingsFrom(old);
  // Fill and CopyToEx work on this buffer while it is half built, and CopyToEx ends with
  // Dest.Changed(). With the handlers held in locals, listeners do not see that state.
  TNotifyEvent onChanged = std::move(old.OnChanged);
  TIEProgressEvent onProgress = std::move(old.OnProgress);
  fWidth = NewWidth;
  fHeight = NewHeight;
  fPixelFormat = old.fPixelFormat;
  if (!AllocateImage()) {
    // On failure the old storage moves back, so the caller gets the exception with the image as it
    // was before the switch.
    fWidth = fHeight = 0;
    old.SwitchTo(*this);
    OnChanged = std::move(onChanged);
    OnProgress = std::move(onProgress);
    throw EIEException("Not enough memory to resize the image");
  }
  fFullReallocate = false;
  // CopyToEx does not replace an existing palette when it covers just part of the canvas, so the
  // palette is carried over here.
  if (fPixelFormat == ie8p) {
    fRGBPalette = old.fRGBPalette;
    fPaletteUsed = old.fPaletteUsed;
  }
  Fill(BackgroundValue);
  // A negative offset crops through the clipping in CopyToEx: centring 15 columns in 10 gives ox =
  // -2 and keeps source columns 2 to 11. Alpha is left out because the new channel needs FillAlpha
  // around the old values.
  old.CopyToEx(*this, 0, 0, ox, oy, oldW, oldH, false, iemmReplaceWithSrc, false);
  if (old.fAlphaChannel) {
    std::unique_ptr<TIEBitmap> alpha = CreateAsAlphaChannel(NewWidth, NewHeight, fLocation);
    alpha->fMinFileSize = fMinFileSize;
    // An empty result means the channel could not be allocated. The old image, which still has its
    // own channel, is then put back whole.
    if (alpha->IsEmpty()) {
      fWidth = fHeight = 0;
      old.SwitchTo(*this);
      OnChanged = std::move(onChanged);
      OnProgress = std::move(onProgress);
      throw EIEException("Not enough memory to resize the image");
    }
    alpha->Fill(FillAlpha);
    old.fAlphaChannel->CopyToEx(*alpha, 0, 0, ox, oy, oldW, oldH, false, iemmReplaceWithSrc, false);
    // CopyToEx has just cleared this flag. The channel is full again only if it was before and no
    // new area was filled with less than 255; growing with FillAlpha = 128 leaves it false.
    alpha->SetFull(alphaWasFull && !(grows && FillAlpha < 255));
    fAlphaChannel = std::move(alpha);
  }
  // The handlers return before Changed, so listeners get one notification, for the finished image.
  OnChanged = std::move(onChanged);
  OnProgress = std::move(onProgress);
  Changed();
}
