/*
 * Shows a bitmap with zoom, scroll bars, dragging and automatic fitting. Changes to the picture or
 * the settings go through Update, which marks the drawing copy stale, puts scroll position and
 * bars in order and asks for a repaint; paintEvent then rebuilds the copy if needed. Two images
 * are cached: the bitmap converted to RGB, possibly reduced by a whole factor, and that copy
 * scaled smoothly to the display size. Zoom is held in percent of logical pixels, while the zoom
 * steps and the reduction count in device pixels, so the screen's pixel ratio enters wherever the
 * two meet.
 */
#include "platform/TPictureView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/buffer/IETeam.h"
#include "imaging/io/TPictureIO.h"

namespace {
TColor ToTColor(const QColor& c) {
  return RGBToColor(uint8_t(c.red()), uint8_t(c.green()), uint8_t(c.blue()));
}

void FillWithColor(TIEBitmap& bmp, TColor color) {
  const TRGB rgb = ColorToTRGB(color);
  if (bmp.PixelFormat() == ie24RGB) {
    for (int y = 0; y < bmp.Height(); ++y) {
      auto* row = static_cast<TRGB*>(bmp.Scanline(y));
      std::fill(row, row + bmp.Width(), rgb);
    }
    return;
  }
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) bmp.SetPixels(x, y, rgb);
}

inline uint8_t Blend(uint8_t s, uint8_t bg, uint8_t a) {
  // Adding 127 before the division rounds to nearest: s = 200 over bg = 100 with a = 128 gives
  // (25600 + 12700 + 127) / 255 = 150. An alpha of 255 returns s exactly, 0 returns bg.
  return uint8_t((s * a + bg * (255 - a) + 127) / 255);
}
}  // namespace

TPictureView::TPictureView(QWidget* parent) : QWidget(parent) {
  fBackground = ToTColor(palette().color(QPalette::Base));
  // The view holds a bitmap from the start, and the setters refuse null, so the other methods use
  // fIEBitmap without a check.
  fIEBitmap = std::make_unique<TIEBitmap>(1, 1, fBackground, 255);
  // Qt no longer clears the widget before painting, so paintEvent has to fill the whole rectangle
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  fHorzBar = new QScrollBar(Qt::Horizontal, this);
  fVertBar = new QScrollBar(Qt::Vertical, this);
  for (QScrollBar* bar : {fHorzBar, fVertBar}) {
    bar->hide();
    connect(bar, &QScrollBar::valueChanged, this, [this] {
      // ClampScroll sets range and value of one bar after the other; without this guard the first
      // change would copy the other bar's old value into fScroll.
      if (fSyncingBars) return;
      fScroll = QPoint(fHorzBar->value(), fVertBar->value());
      QWidget::update();
    });
  }
}

TPictureView::~TPictureView() = default;

void TPictureView::SetIEBitmap(std::unique_ptr<TIEBitmap> Bitmap) {
  if (!Bitmap) return;
  fIEBitmap = std::move(Bitmap);
  Update();
}

std::unique_ptr<TIEBitmap> TPictureView::ReplaceIEBitmap(std::unique_ptr<TIEBitmap> Bitmap) {
  if (!Bitmap) return nullptr;
  std::swap(fIEBitmap, Bitmap);
  // The reader-writer is pointed at the new bitmap before the old one goes to the caller, who may
  // destroy it at once.
  if (fIO) fIO->SetIEBitmap(fIEBitmap.get());
  Update();
  return Bitmap;
}

TPictureIO* TPictureView::IO() {
  if (!fIO) fIO = std::make_unique<TPictureIO>(fIEBitmap.get());
  // SetIEBitmap swaps the bitmap without telling fIO, so the current one is attached again at each
  // call. Callers should fetch the object through here instead of keeping it across such a change.
  fIO->SetIEBitmap(fIEBitmap.get());
  return fIO.get();
}

TPictureProc* TPictureView::Proc() {
  if (!fProc) {
    fProc = std::make_unique<TPictureProc>(true);
    fProc->SetPictureView(this);
    // The forwarding lambdas read the view's handlers when the event comes, so handlers set or
    // replaced after this object was created still take effect.
    fProc->OnProgress = [this](void* Sender, int per) {
      if (OnProgress) OnProgress(Sender, per);
    };
    fProc->OnFinishWork = [this](void* Sender) {
      if (OnFinishWork) OnFinishWork(Sender);
    };
  }
  return fProc.get();
}

void TPictureView::SetLoaded(std::unique_ptr<TIEBitmap> Bitmap, std::unique_ptr<TPictureIO> IO) {
  if (!Bitmap || !IO) return;
  fIEBitmap = std::move(Bitmap);
  fIO = std::move(IO);
  fIO->SetIEBitmap(fIEBitmap.get());
  Update();
}

void TPictureView::Clear() {
  // The alpha channel goes first, so that old transparency does not apply to the fill. The bitmap
  // keeps its size.
  fIEBitmap->RemoveAlphaChannel();
  FillWithColor(*fIEBitmap, fBackground);
  Update();
}

void TPictureView::Assign(const TPictureView& Source) {
  if (&Source == this) return;
  fIEBitmap->Assign(Source.fIEBitmap.get());
  if (Source.fIO)
    IO()->Params() = Source.fIO->Params();
  else if (fIO)
    fIO->Params() = TIOParams();
  fBackground = Source.fBackground;
  Update();
}

void TPictureView::Update() {
  fDirty = true;
  // Under a paint lock only the mark is left; scroll position, bars and repaint are caught up by
  // the Update in UnlockPaint once the count is back to zero.
  if (fPaintLock > 0) return;
  ClampScroll();
  QWidget::update();
}

void TPictureView::UnlockPaint() {
  if (fPaintLock > 0) --fPaintLock;
  if (fPaintLock == 0) Update();
}

void TPictureView::SetBackground(TColor Value) {
  fBackground = Value;
  Update();
}

void TPictureView::SetAutoShrink(bool Value) {
  fAutoShrink = Value;
  Update();
}

void TPictureView::SetAutoStretch(bool Value) {
  fAutoStretch = Value;
  Update();
}

void TPictureView::SetCoveredRight(int Value) {
  fCoveredRight = std::max(0, Value);
  Update();
}

void TPictureView::SetZoom(double Value) {
  if (Value <= 0) return;
  fZoom = Value;
  fScroll = QPoint();
  Update();
}

QRect TPictureView::FullArea() const {
  QRect area = contentsRect();
  // QRect's right edge is inclusive: a view 800 wide with 200 covered ends at min(799, 599) = 599,
  // thus 600 wide. The minimum of 1 below keeps the zoom divisions meaningful in a tiny view.
  area.setRight(std::min(area.right(), width() - fCoveredRight - 1));
  if (area.width() < 1) area.setWidth(1);
  if (area.height() < 1) area.setHeight(1);
  return area;
}

QRect TPictureView::ViewArea() const {
  QRect area = FullArea();
  // isVisibleTo asks whether the bar would show along with the view, so the area is also right
  // while the view itself is still hidden.
  if (fVertBar->isVisibleTo(this)) area.setRight(area.right() - fVertBar->width());
  if (fHorzBar->isVisibleTo(this)) area.setBottom(area.bottom() - fHorzBar->height());
  if (area.width() < 1) area.setWidth(1);
  if (area.height() < 1) area.setHeight(1);
  return area;
}

void TPictureView::Fit(bool CanStretch) {
  const int w = fIEBitmap->Width(), h = fIEBitmap->Height();
  if (w <= 0 || h <= 0) return;
  // Fitted, the image needs no scroll bars: the whole area counts.
  const QRect area = FullArea();
  // The tighter direction decides: 4000 x 3000 in an area of 800 x 700 gives min(0.2, 0.233) =
  // 0.2, which is passed on as 20 percent.
  double z = std::min(double(area.width()) / w, double(area.height()) / h);
  if (!CanStretch) z = std::min(z, 1.0);
  SetZoom(z * 100);
}

double TPictureView::DisplayZoom() const {
  const int w = fIEBitmap->Width(), h = fIEBitmap->Height();
  if (w <= 0 || h <= 0) return fZoom;
  // The automatic fit is measured without the scroll bars. Using ViewArea would make the zoom
  // depend on the bars, whose visibility ClampScroll derives from this very zoom.
  const QRect area = FullArea();
  const double fit = std::min(double(area.width()) / w, double(area.height()) / h);
  if (fAutoShrink && fit < 1) return fit * 100;
  if (fAutoStretch && fit > 1) return fit * 100;
  return fZoom;
}

QRect TPictureView::ImageRect() const {
  const double z = DisplayZoom() / 100;
  const int dw = std::max(1, int(std::lround(fIEBitmap->Width() * z)));
  const int dh = std::max(1, int(std::lround(fIEBitmap->Height() * z)));
  const QRect area = ViewArea();
  // Smaller than the view: centred; larger: placed at the scroll position.
  const int x = area.left() + (dw <= area.width() ? (area.width() - dw) / 2 : -fScroll.x());
  const int y = area.top() + (dh <= area.height() ? (area.height() - dh) / 2 : -fScroll.y());
  return QRect(x, y, dw, dh);
}

void TPictureView::ClampScroll() {
  const double z = DisplayZoom() / 100;
  const int dw = std::max(1, int(std::lround(fIEBitmap->Width() * z)));
  const int dh = std::max(1, int(std::lround(fIEBitmap->Height() * z)));
  const QRect full = FullArea();
  const int barW = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  // A bar takes room from the other direction, which may then need its own bar too.
  bool horz = dw > full.width(), vert = dh > full.height();
  // Example with bars 16 thick: an image of 790 x 700 in 800 x 600 needs the vertical bar, which
  // leaves 784 across, so the horizontal one follows. The view is then 784 x 584 and scrolling
  // ends at 6 and 116.
  if (horz && !vert) vert = dh > full.height() - barW;
  if (vert && !horz) horz = dw > full.width() - barW;
  const int viewW = std::max(1, full.width() - (vert ? barW : 0));
  const int viewH = std::max(1, full.height() - (horz ? barW : 0));
  fScroll.setX(std::clamp(fScroll.x(), 0, std::max(0, dw - viewW)));
  fScroll.setY(std::clamp(fScroll.y(), 0, std::max(0, dh - viewH)));

  fSyncingBars = true;
  fHorzBar->setGeometry(full.left(), full.top() + viewH, viewW, barW);
  fHorzBar->setRange(0, std::max(0, dw - viewW));
  fHorzBar->setPageStep(viewW);
  fHorzBar->setSingleStep(std::max(1, viewW / 20));
  fHorzBar->setValue(fScroll.x());
  fHorzBar->setVisible(horz);
  fVertBar->setGeometry(full.left() + viewW, full.top(), barW, viewH);
  fVertBar->setRange(0, std::max(0, dh - viewH));
  fVertBar->setPageStep(viewH);
  fVertBar->setSingleStep(std::max(1, viewH / 20));
  fVertBar->setValue(fScroll.y());
  fVertBar->setVisible(vert);
  fSyncingBars = false;
  setCursor(horz || vert ? (fDragging ? Qt::ClosedHandCursor : Qt::OpenHandCursor)
                         : Qt::ArrowCursor);

  const double shown = DeviceZoom();
  // Resizing and loading can change the shown zoom too, so the comparison sits here, where those
  // paths meet. The new value is stored before the handler runs, so a handler that gets back here
  // does not report the same zoom again.
  if (shown != fReportedZoom) {
    fReportedZoom = shown;
    if (OnZoomChange) OnZoomChange(this);
  }
}

double TPictureView::DeviceZoom() const { return DisplayZoom() / 100 * devicePixelRatioF(); }

const std::vector<double>& TPictureView::ZoomLevels() {
  // Halvings and thirds between the limits, as image viewers step.
  static const std::vector<double> levels = {1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4, 1.0 / 3,
                                             1.0 / 2,  2.0 / 3,  1,       1.5,     2,       3,
                                             4,        6,        8,       12,      16};
  return levels;
}

void TPictureView::ZoomAt(double Value, QPointF Anchor) {
  const double dpr = devicePixelRatioF();
  Value = std::clamp(Value, MinDeviceZoom * 100 / dpr, MaxDeviceZoom * 100 / dpr);
  const QRect before = ImageRect();
  const double z0 = DisplayZoom() / 100;
  // The image point under Anchor, in source pixels, is taken before anything changes; the scroll
  // position computed below puts the same point back under it.
  const double ix = (Anchor.x() - before.x()) / z0, iy = (Anchor.y() - before.y()) / z0;
  fAutoShrink = false;
  fAutoStretch = false;
  fZoom = Value;
  ClampScroll();  // the bars for the new size, so the view area below is final
  const QRect area = ViewArea();
  const double z1 = Value / 100;
  // Solves area.left - scroll + ix * z1 = Anchor.x for the scroll. With area.left 0, ix 1000, z1
  // 0.5 and the anchor at 300 it is 200. The value may lie outside the range until ClampScroll
  // limits it, and an image smaller than the view is centred regardless.
  fScroll = QPoint(int(std::lround(area.left() + ix * z1 - Anchor.x())),
                   int(std::lround(area.top() + iy * z1 - Anchor.y())));
  Update();
}

QPointF TPictureView::Centre() const { return QRectF(ViewArea()).center(); }

void TPictureView::StepZoom(int Steps, QPointF Anchor) {
  const std::vector<double>& levels = ZoomLevels();
  double current = DeviceZoom();
  // A level counts as reached within a rounding error of the fitted zooms.
  constexpr double eps = 1e-6;
  double target = current;
  for (; Steps > 0; --Steps) {
    // From 0.4 one step up gives 1/2 and a second one 2/3; one step down gives 1/3. Both searches
    // need the levels in ascending order, and past either end the outermost level is kept.
    auto it = std::upper_bound(levels.begin(), levels.end(), target * (1 + eps));
    target = it == levels.end() ? levels.back() : *it;
  }
  for (; Steps < 0; ++Steps) {
    auto it = std::lower_bound(levels.begin(), levels.end(), target * (1 - eps));
    target = it == levels.begin() ? levels.front() : *(it - 1);
  }
  ZoomAt(target * 100 / devicePixelRatioF(), Anchor);
}

void TPictureView::ZoomIn() { StepZoom(1, Centre()); }
void TPictureView::ZoomOut() { StepZoom(-1, Centre()); }
void TPictureView::ZoomInAt(QPointF Anchor) { StepZoom(1, Anchor); }
void TPictureView::ZoomOutAt(QPointF Anchor) { StepZoom(-1, Anchor); }
bool TPictureView::CanZoomIn() const { return DeviceZoom() < MaxDeviceZoom * (1 - 1e-6); }
bool TPictureView::CanZoomOut() const { return DeviceZoom() > MinDeviceZoom * (1 + 1e-6); }

void TPictureView::ActualPixels() { ZoomAt(100 / devicePixelRatioF(), Centre()); }

namespace {
// The drawing copy goes to the team from a quarter megapixel on, in bands of about 64K
// source pixels: below that one thread converts it in well under a millisecond.
constexpr int64_t kDrawSerialPixels = int64_t(1) << 18;
constexpr int64_t kDrawBandPixels = int64_t(1) << 16;
}  // namespace

QImage TPictureView::ToQImage(TIEBitmap& Bitmap, TColor Background, int Reduce) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  if (w <= 0 || h <= 0 || Bitmap.PixelFormat() == ieNull) return QImage();
  Reduce = std::clamp(Reduce, 1, std::max(w, h));
  // Rounded up, so a remainder gets its own drawn pixel: 1001 columns reduced by 4 give 251, the
  // last one made from a single column.
  const int ow = (w + Reduce - 1) / Reduce, oh = (h + Reduce - 1) / Reduce;
  QImage img(ow, oh, QImage::Format_RGB32);
  if (img.isNull()) return img;  // no memory for the drawing copy: draw nothing
  const TRGB bg = ColorToTRGB(Background);
  TIEBitmap* alpha = Bitmap.AlphaChannelOpt();
  // An alpha channel of another size cannot be read row by row beside the picture, so it is
  // ignored and the picture drawn opaque.
  if (alpha && (alpha->Width() != w || alpha->Height() != h)) alpha = nullptr;
  const bool rgbaAlpha = Bitmap.PixelFormat() == ie32RGB && Bitmap.AlphaLocation() == iaRGBA;
  // AlphaRow: a row's worth of scratch of the caller's (bands convert rows at once).
  auto convertRow = [&](int y, QRgb* out, uint8_t* alphaRow) {
    const auto* src = static_cast<const uint8_t*>(Bitmap.Scanline(y));
    switch (Bitmap.PixelFormat()) {
      case ie24RGB:
        // The bytes lie in the order blue, green, red, while qRgb takes red first.
        for (int x = 0; x < w; ++x, src += 3) out[x] = qRgb(src[2], src[1], src[0]);
        break;
      case ie32RGB:
        for (int x = 0; x < w; ++x, src += 4) {
          out[x] = qRgb(src[2], src[1], src[0]);
          if (rgbaAlpha) alphaRow[x] = src[3];
        }
        break;
      case ie8g:
        for (int x = 0; x < w; ++x) out[x] = qRgb(src[x], src[x], src[x]);
        break;
      case ie16g: {
        const auto* s16 = reinterpret_cast<const uint16_t*>(src);
        for (int x = 0; x < w; ++x) {
          const int v = s16[x] >> 8;
          out[x] = qRgb(v, v, v);
        }
        break;
      }
      case ie48RGB: {
        const auto* s48 = reinterpret_cast<const TRGB48*>(src);
        for (int x = 0; x < w; ++x) out[x] = qRgb(s48[x].r >> 8, s48[x].g >> 8, s48[x].b >> 8);
        break;
      }
      case ie1g:
        for (int x = 0; x < w; ++x) {
          // The leftmost pixel is the highest bit: x = 10 reads byte 1 with the mask 0x80 >> 2 =
          // 0x20.
          const int v = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
          out[x] = qRgb(v, v, v);
        }
        break;
      case ie8p: {
        const int n = Bitmap.PaletteLength();
        for (int x = 0; x < w; ++x) {
          // An index past the end of the palette is drawn black instead of being looked up.
          const TRGB c = src[x] < n ? Bitmap.Palette(src[x]) : TRGB{0, 0, 0};
          out[x] = qRgb(c.r, c.g, c.b);
        }
        break;
      }
      default:  // ie32f, ieCMYK, ieCIELab: the buffer's own conversion to RGB
        for (int x = 0; x < w; ++x) {
          const TRGB c = Bitmap.Pixels(x, y);
          out[x] = qRgb(c.r, c.g, c.b);
        }
        break;
    }
    // A separate alpha channel goes before the alpha held in the pixels. With neither, a stays
    // null and the row is left opaque.
    const uint8_t* a = nullptr;
    if (alpha)
      a = static_cast<const uint8_t*>(alpha->Scanline(y));
    else if (rgbaAlpha)
      a = alphaRow;
    if (a) {
      for (int x = 0; x < w; ++x) {
        if (a[x] == 255) continue;
        const QRgb p = out[x];
        out[x] = qRgb(Blend(uint8_t(qRed(p)), bg.r, a[x]), Blend(uint8_t(qGreen(p)), bg.g, a[x]),
                      Blend(uint8_t(qBlue(p)), bg.b, a[x]));
      }
    }
  };

  // Each drawn row depends on its own source rows alone, so bands of drawn rows go to the
  // thread team: a photo's drawing copy is made after every open and "Apply", on the
  // user-interface thread, which waits for it. Rows are found by address, as
  // QImage::scanLine detaches, which writes the image's counters.
  uchar* const bits = img.bits();
  const qsizetype bytesPerLine = img.bytesPerLine();
  auto drawnRow = [&](int y) { return reinterpret_cast<QRgb*>(bits + y * bytesPerLine); };
  auto forBands = [&](int Rows, int64_t PixelsPerRow, auto&& Body) {
    // A row of 4000 pixels gives 65536 / 4000 = 16 rows to a band, so 3000 rows make 188 bands,
    // the last one shorter.
    const int perBand =
        int(std::max<int64_t>(1, kDrawBandPixels / std::max<int64_t>(1, PixelsPerRow)));
    const int bands = (Rows + perBand - 1) / perBand;
    auto band = [&](int b) { Body(b * perBand, std::min(Rows, (b + 1) * perBand)); };
    if (bands < 2 || int64_t(w) * h < kDrawSerialPixels) {
      for (int b = 0; b < bands; ++b) band(b);
      return;
    }
    // RunBands gets a plain function and a pointer to band, which lives on this stack frame, so it
    // must not return before the last band is done.
    ieparallel::RunBands(
        bands, ieparallel::MaxThreads(),
        [](void* c, int b) { (*static_cast<decltype(band)*>(c))(b); }, [](void*, int) {}, &band);
  };

  if (Reduce == 1) {
    forBands(h, w, [&](int first, int end) {
      // Each band has its own scratch row, so bands running at the same time write to no common
      // memory but their own rows of the image.
      std::vector<uint8_t> alphaRow(static_cast<size_t>(w), 255);
      for (int y = first; y < end; ++y) convertRow(y, drawnRow(y), alphaRow.data());
    });
    return img;
  }
  // Zoomed far out: each drawn pixel is the mean of a Reduce x Reduce block, so the
  // drawing copy of a large picture stays small and the detail averages instead of
  // aliasing.
  forBands(oh, int64_t(w) * Reduce, [&](int first, int end) {
    std::vector<QRgb> row(static_cast<size_t>(w));
    std::vector<uint8_t> alphaRow(static_cast<size_t>(w), 255);
    std::vector<uint32_t> sums(static_cast<size_t>(ow) * 3);
    for (int oy = first; oy < end; ++oy) {
      std::fill(sums.begin(), sums.end(), 0u);
      const int y0 = oy * Reduce, y1 = std::min(h, y0 + Reduce);
      for (int y = y0; y < y1; ++y) {
        convertRow(y, row.data(), alphaRow.data());
        for (int x = 0; x < w; ++x) {
          // A 32-bit sum holds 255 times about 16.8 million pixels, which sets the limit for the
          // size of a block.
          uint32_t* s = &sums[size_t(x / Reduce) * 3];
          s[0] += uint32_t(qRed(row[size_t(x)]));
          s[1] += uint32_t(qGreen(row[size_t(x)]));
          s[2] += uint32_t(qBlue(row[size_t(x)]));
        }
      }
      QRgb* out = drawnRow(oy);
      for (int ox = 0; ox < ow; ++ox) {
        // Blocks at the right and bottom edge may be cut off, so the real number of pixels is
        // counted: with w = 1001, Reduce = 4 and ox = 250 it is one column times the rows. Adding
        // n / 2 below rounds the mean to nearest.
        const uint32_t n = uint32_t((std::min(w, (ox + 1) * Reduce) - ox * Reduce) * (y1 - y0));
        const uint32_t* s = &sums[size_t(ox) * 3];
        out[ox] = qRgb(int((s[0] + n / 2) / n), int((s[1] + n / 2) / n), int((s[2] + n / 2) / n));
      }
    }
  });
  return img;
}

int TPictureView::Reduction() const {
  const double z = DeviceZoom();
  // Rounding down keeps the copy at least as large as its display, up to rounding: zoom 0.3 gives
  // 3, and the copy is then drawn at 0.9. Enlarging a reduced copy would blur it.
  return z >= 0.5 ? 1 : int(1 / z);
}

void TPictureView::Rebuild() {
  fReduce = Reduction();
  fImage = ToQImage(*fIEBitmap, fBackground, fReduce);
  // The scaled image was made from the old copy, and paintEvent checks only its size, so it has to
  // be dropped here.
  fScaled = QImage();
  fDirty = false;
}

void TPictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const TRGB bg = ColorToTRGB(fBackground);
  p.fillRect(rect(), QColor(bg.r, bg.g, bg.b));
  // While painting is locked the last copy stays on screen, even if the bitmap is being changed. A
  // zoom change alone needs a rebuild only when it leads to another reduction factor.
  if (fPaintLock == 0 && (fDirty || fReduce != Reduction())) Rebuild();
  if (fImage.isNull()) {
    DrawFrame(p);
    return;
  }
  const QRect target = ImageRect();
  const double dpr = devicePixelRatioF();
  const double deviceZoom = DeviceZoom();
  p.save();
  p.setClipRect(ViewArea());
  if (fReduce == 1 && std::abs(deviceZoom - 1) < 1e-9) {
    // One image pixel to one device pixel: drawn unscaled, whatever the rounding of the
    // logical size.
    QImage native = fImage;
    native.setDevicePixelRatio(dpr);
    p.drawImage(target.topLeft(), native);
  } else if (target.width() * dpr < fImage.width() || target.height() * dpr < fImage.height()) {
    // Zoomed out: average the source once per display size instead of sampling it at
    // every repaint, so fine detail does not shimmer; at the device resolution, so a
    // high-density screen gets all its pixels.
    const QSize deviceSize(std::max(1, int(std::lround(target.width() * dpr))),
                           std::max(1, int(std::lround(target.height() * dpr))));
    // size() counts device pixels whatever the pixel ratio, so setting the ratio below does not
    // make the next repaint scale again.
    if (fScaled.size() != deviceSize)
      fScaled = fImage.scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    fScaled.setDevicePixelRatio(dpr);
    p.drawImage(target.topLeft(), fScaled);
  } else {
    // Enlarged by the user's zoom, pixels stay square so they can be told apart; the
    // automatic fit stretches smoothly.
    const bool userZoom = DisplayZoom() == fZoom;
    p.setRenderHint(QPainter::SmoothPixmapTransform, !(userZoom && deviceZoom >= 2));
    p.drawImage(target, fImage);
  }
  p.restore();
  DrawFrame(p);
}

void TPictureView::DrawFrame(QPainter& p) {
  const QMargins m = contentsMargins();
  // The frame is drawn in the contents margins; without margins it would cover the picture's edge.
  if (m.isNull()) return;
  p.setPen(palette().color(QPalette::Mid));
  p.setBrush(Qt::NoBrush);
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

// A new size can change the fitted zoom, the need for bars and the scroll range, all of which are
// worked out there.
void TPictureView::resizeEvent(QResizeEvent*) { ClampScroll(); }

void TPictureView::mousePressEvent(QMouseEvent* event) {
  fDragStart = event->position().toPoint();
  fDragScroll = fScroll;
  if (event->button() == Qt::LeftButton && (fHorzBar->isVisible() || fVertBar->isVisible())) {
    fDragging = true;
    setCursor(Qt::ClosedHandCursor);
  }
}

void TPictureView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  // Counted from the press, not from the last move, so nothing is lost to the clamping: after
  // pulling past the edge, the image moves again only once the pointer has come back. Moving 30 to
  // the right lowers the scroll by 30.
  fScroll = fDragScroll - (event->position().toPoint() - fDragStart);
  ClampScroll();
  QWidget::update();
}

void TPictureView::mouseReleaseEvent(QMouseEvent*) {
  fDragging = false;
  ClampScroll();
}

void TPictureView::wheelEvent(QWheelEvent* event) {
  if (event->modifiers() & Qt::ControlModifier) {
    if (!fWheelZoomEnabled) return;
    // 120 is one notch; finer wheels add up to notches.
    fWheelZoom += event->angleDelta().y();
    // Three deltas of 50 add up to 150, which makes one step and leaves 30. Division towards zero
    // treats the other direction alike: -150 gives -1 and leaves -30.
    const int steps = fWheelZoom / 120;
    fWheelZoom -= steps * 120;
    if (steps != 0) StepZoom(steps, event->position());
    event->accept();
    return;
  }
  // One notch of 120 scrolls by 60 logical pixels; turning the wheel away from the user lowers the
  // scroll position and so shows what lies above.
  fScroll -= QPoint(event->angleDelta().x() / 2, event->angleDelta().y() / 2);
  ClampScroll();
  QWidget::update();
}
