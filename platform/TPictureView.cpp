#include "platform/TPictureView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>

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
  return uint8_t((s * a + bg * (255 - a) + 127) / 255);
}
}  // namespace

TPictureView::TPictureView(QWidget* parent) : QWidget(parent) {
  fBackground = ToTColor(palette().color(QPalette::Base));
  fIEBitmap = std::make_unique<TIEBitmap>(1, 1, fBackground, 255);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

TPictureView::~TPictureView() = default;

void TPictureView::SetIEBitmap(std::unique_ptr<TIEBitmap> Bitmap) {
  if (!Bitmap) return;
  fIEBitmap = std::move(Bitmap);
  Update();
}

TPictureIO* TPictureView::IO() {
  if (!fIO) fIO = std::make_unique<TPictureIO>(fIEBitmap.get());
  fIO->SetIEBitmap(fIEBitmap.get());
  return fIO.get();
}

TPictureProc* TPictureView::Proc() {
  if (!fProc) {
    fProc = std::make_unique<TPictureProc>(true);
    fProc->SetPictureView(this);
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

QRect TPictureView::ViewArea() const {
  QRect area = contentsRect();
  area.setRight(std::min(area.right(), width() - fCoveredRight - 1));
  if (area.width() < 1) area.setWidth(1);
  if (area.height() < 1) area.setHeight(1);
  return area;
}

void TPictureView::Fit(bool CanStretch) {
  const int w = fIEBitmap->Width(), h = fIEBitmap->Height();
  if (w <= 0 || h <= 0) return;
  const QRect area = ViewArea();
  double z = std::min(double(area.width()) / w, double(area.height()) / h);
  if (!CanStretch) z = std::min(z, 1.0);
  SetZoom(z * 100);
}

double TPictureView::DisplayZoom() const {
  const int w = fIEBitmap->Width(), h = fIEBitmap->Height();
  if (w <= 0 || h <= 0) return fZoom;
  const QRect area = ViewArea();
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
  const QRect area = ViewArea();
  const int maxX = std::max(0, int(std::lround(fIEBitmap->Width() * z)) - area.width());
  const int maxY = std::max(0, int(std::lround(fIEBitmap->Height() * z)) - area.height());
  fScroll.setX(std::clamp(fScroll.x(), 0, maxX));
  fScroll.setY(std::clamp(fScroll.y(), 0, maxY));
}

QImage TPictureView::ToQImage(TIEBitmap& Bitmap, TColor Background, int Reduce) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  if (w <= 0 || h <= 0 || Bitmap.PixelFormat() == ieNull) return QImage();
  Reduce = std::clamp(Reduce, 1, std::max(w, h));
  const int ow = (w + Reduce - 1) / Reduce, oh = (h + Reduce - 1) / Reduce;
  QImage img(ow, oh, QImage::Format_RGB32);
  if (img.isNull()) return img;  // no memory for the drawing copy: draw nothing
  const TRGB bg = ColorToTRGB(Background);
  TIEBitmap* alpha = Bitmap.AlphaChannelOpt();
  if (alpha && (alpha->Width() != w || alpha->Height() != h)) alpha = nullptr;
  const bool rgbaAlpha = Bitmap.PixelFormat() == ie32RGB && Bitmap.AlphaLocation() == iaRGBA;
  std::vector<uint8_t> alphaRow(static_cast<size_t>(w), 255);

  auto convertRow = [&](int y, QRgb* out) {
    const auto* src = static_cast<const uint8_t*>(Bitmap.Scanline(y));
    switch (Bitmap.PixelFormat()) {
      case ie24RGB:
        for (int x = 0; x < w; ++x, src += 3) out[x] = qRgb(src[2], src[1], src[0]);
        break;
      case ie32RGB:
        for (int x = 0; x < w; ++x, src += 4) {
          out[x] = qRgb(src[2], src[1], src[0]);
          if (rgbaAlpha) alphaRow[size_t(x)] = src[3];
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
          const int v = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
          out[x] = qRgb(v, v, v);
        }
        break;
      case ie8p: {
        const int n = Bitmap.PaletteLength();
        for (int x = 0; x < w; ++x) {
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
    const uint8_t* a = nullptr;
    if (alpha)
      a = static_cast<const uint8_t*>(alpha->Scanline(y));
    else if (rgbaAlpha)
      a = alphaRow.data();
    if (a) {
      for (int x = 0; x < w; ++x) {
        if (a[x] == 255) continue;
        const QRgb p = out[x];
        out[x] = qRgb(Blend(uint8_t(qRed(p)), bg.r, a[x]), Blend(uint8_t(qGreen(p)), bg.g, a[x]),
                      Blend(uint8_t(qBlue(p)), bg.b, a[x]));
      }
    }
  };

  if (Reduce == 1) {
    for (int y = 0; y < h; ++y) convertRow(y, reinterpret_cast<QRgb*>(img.scanLine(y)));
    return img;
  }
  // Zoomed far out: each drawn pixel is the mean of a Reduce x Reduce block, so the
  // drawing copy of a large picture stays small and the detail averages instead of
  // aliasing.
  std::vector<QRgb> row(static_cast<size_t>(w));
  std::vector<uint32_t> sums(static_cast<size_t>(ow) * 3);
  for (int oy = 0; oy < oh; ++oy) {
    std::fill(sums.begin(), sums.end(), 0u);
    const int y0 = oy * Reduce, y1 = std::min(h, y0 + Reduce);
    for (int y = y0; y < y1; ++y) {
      convertRow(y, row.data());
      for (int x = 0; x < w; ++x) {
        uint32_t* s = &sums[size_t(x / Reduce) * 3];
        s[0] += uint32_t(qRed(row[size_t(x)]));
        s[1] += uint32_t(qGreen(row[size_t(x)]));
        s[2] += uint32_t(qBlue(row[size_t(x)]));
      }
    }
    auto* out = reinterpret_cast<QRgb*>(img.scanLine(oy));
    for (int ox = 0; ox < ow; ++ox) {
      const uint32_t n = uint32_t((std::min(w, (ox + 1) * Reduce) - ox * Reduce) * (y1 - y0));
      const uint32_t* s = &sums[size_t(ox) * 3];
      out[ox] = qRgb(int((s[0] + n / 2) / n), int((s[1] + n / 2) / n), int((s[2] + n / 2) / n));
    }
  }
  return img;
}

int TPictureView::Reduction() const {
  const double z = DisplayZoom() / 100;
  return z >= 0.5 ? 1 : int(1 / z);
}

void TPictureView::Rebuild() {
  fReduce = Reduction();
  fImage = ToQImage(*fIEBitmap, fBackground, fReduce);
  fScaled = QImage();
  fDirty = false;
}

void TPictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const TRGB bg = ColorToTRGB(fBackground);
  p.fillRect(rect(), QColor(bg.r, bg.g, bg.b));
  if (fPaintLock == 0 && (fDirty || fReduce != Reduction())) Rebuild();
  if (fImage.isNull()) {
    DrawFrame(p);
    return;
  }
  const QRect target = ImageRect();
  p.save();
  p.setClipRect(contentsRect());
  if (target.width() < fImage.width() || target.height() < fImage.height()) {
    // Zoomed out: average the source once per display size instead of sampling it at
    // every repaint, so fine detail does not shimmer.
    if (fScaled.size() != target.size())
      fScaled = fImage.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    p.drawImage(target.topLeft(), fScaled);
  } else {
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(target, fImage);
  }
  p.restore();
  DrawFrame(p);
}

void TPictureView::DrawFrame(QPainter& p) {
  const QMargins m = contentsMargins();
  if (m.isNull()) return;
  p.setPen(palette().color(QPalette::Mid));
  p.setBrush(Qt::NoBrush);
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TPictureView::resizeEvent(QResizeEvent*) { ClampScroll(); }

void TPictureView::mousePressEvent(QMouseEvent* event) {
  fDragStart = event->position().toPoint();
  fDragScroll = fScroll;
}

void TPictureView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  fScroll = fDragScroll - (event->position().toPoint() - fDragStart);
  ClampScroll();
  QWidget::update();
}

void TPictureView::wheelEvent(QWheelEvent* event) {
  fScroll -= QPoint(0, event->angleDelta().y() / 2);
  ClampScroll();
  QWidget::update();
}
