// The buffer's whole-image operations (copies, pixel-format conversion, fills, rectangle
// copies, origin and alpha moves) give the same bytes on the parallel road as on one
// thread, on odd sizes, single rows and single columns included, in every storage.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imaging/buffer/IEParallel.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "parallel/ParallelTestUtil.h"

namespace {

using namespace paralleltest;

enum class TStorage { Block, Fragments, File };

/// Restores the global memory settings a storage choice changes.
class TStorageScope {
 public:
  explicit TStorageScope(TStorage Storage, int64_t ImageBytes) : fSaved(IEGlobalSettings()) {
    // Refusing one block of the whole image (but not a quarter of it) forces fragments.
    if (Storage == TStorage::Fragments) IEGlobalSettings().MaxMemoryBlock = ImageBytes / 2 + 1;
    if (Storage == TStorage::File) IEGlobalSettings().DefMinFileSize = 0;
  }
  ~TStorageScope() { IEGlobalSettings() = fSaved; }

 private:
  TIEGlobalSettings fSaved;
};

int64_t RowBytes(const TIEBitmap& b) { return (int64_t(b.Width()) * b.BitCount() + 7) / 8; }

/// Random bytes (fixed seed) in every row; ie32f gets levels in 0..1 with a few outside.
void FillRandom(TIEBitmap& b, uint32_t Seed) {
  std::mt19937 gen(Seed);
  for (int y = 0; y < b.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(b.Scanline(y));
    if (b.PixelFormat() == ie32f) {
      auto* f = reinterpret_cast<float*>(row);
      for (int x = 0; x < b.Width(); ++x) f[x] = float(int(gen() % 1200) - 100) / 1000.0f;
    } else {
      for (int64_t i = 0; i < RowBytes(b); ++i) row[i] = uint8_t(gen());
    }
  }
}

/// A W x H image of Format with random pixels, in the given storage and origin, with a
/// random alpha channel when asked.
std::unique_ptr<TIEBitmap> MakeInput(int W, int H, TIEPixelFormat Format, TStorage Storage,
                                     TIEBitmapOrigin Origin, bool Alpha, uint32_t Seed) {
  auto b = std::make_unique<TIEBitmap>();
  if (Storage == TStorage::File) {
    b->SetMinFileSize(0);
    b->SetLocation(ieFile);
  }
  b->SetOrigin(Origin);
  EXPECT_TRUE(b->Allocate(W, H, Format));
  if (Format == ie8p) {
    for (int i = 0; i < 256; ++i)
      b->SetPalette(i, TRGB{uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13)});
  }
  FillRandom(*b, Seed);
  if (Alpha) FillRandom(*b->AlphaChannel(), Seed + 1);
  return b;
}

/// What an operation leaves: format, size, Full, every byte of the rows, and the alpha.
struct TImageBytes {
  TIEPixelFormat Format = ieNull;
  int Width = 0, Height = 0;
  bool Full = false;
  std::vector<uint8_t> Pixels, Alpha;
  bool operator==(const TImageBytes&) const = default;
};

std::vector<uint8_t> RowsOf(TIEBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.Scanline(y));
    out.insert(out.end(), row, row + RowBytes(b));
    // Bits past the last ie1g pixel are not part of the image.
    if (b.PixelFormat() == ie1g && b.Width() % 8) out.back() &= uint8_t(0xFF00 >> (b.Width() % 8));
  }
  return out;
}

TImageBytes BytesOf(TIEBitmap& b) {
  TImageBytes r;
  r.Format = b.PixelFormat();
  r.Width = b.Width();
  r.Height = b.Height();
  r.Full = b.Full();
  r.Pixels = RowsOf(b);
  if (TIEBitmap* a = b.AlphaChannelOpt()) r.Alpha = RowsOf(*a);
  return r;
}

/// An operation takes the input (a private copy made on one thread) and returns the image
/// it produced.
using TOperation = std::function<TIEBitmap&(TIEBitmap& Input, TIEBitmap& Scratch)>;

struct TCase {
  std::string name;
  TIEPixelFormat format;
  bool alpha;
  TOperation op;
};

std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  auto add = [&](std::string name, TIEPixelFormat f, bool alpha, TOperation op) {
    cases.push_back({std::move(name), f, alpha, std::move(op)});
  };
  const TIEPixelFormat all[] = {ie1g,   ie8g,    ie16g,    ie24RGB, ie32f,
                                ieCMYK, ie48RGB, ieCIELab, ie32RGB, ie8p};
  for (TIEPixelFormat f : all) {
    add(std::string("copy ") + IEPixelFormatNames[f], f, true,
        [](TIEBitmap& in, TIEBitmap& out) -> TIEBitmap& {
          out.Assign(&in);
          return out;
        });
    add(std::string("pixels copy ") + IEPixelFormatNames[f], f, false,
        [](TIEBitmap& in, TIEBitmap& out) -> TIEBitmap& {
          EXPECT_TRUE(out.Allocate(in.Width(), in.Height(), in.PixelFormat(), 0));
          out.AssignImage(&in);
          return out;
        });
  }
  // Every supported pair of conversions.
  for (TIEPixelFormat from : all)
    for (TIEPixelFormat to : all) {
      if (from == to || from == ie8p || (to == ie8p && from != ie8g && from != ie1g)) continue;
      add(std::string("convert ") + IEPixelFormatNames[from] + " to " + IEPixelFormatNames[to],
          from, from == ie24RGB, [to](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
            in.SetPixelFormat(to);
            return in;
          });
    }
  add("convert ie8p to ie24RGB", ie8p, false, [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
    in.SetPixelFormat(ie24RGB);
    return in;
  });
  for (TIEPixelFormat from : {ie8g, ie16g})
    add(std::string("convert windowed ") + IEPixelFormatNames[from] + " to ie24RGB", from, false,
        [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
          in.SetBlackValue(in.PixelFormat() == ie8g ? 30 : 9000);
          in.SetWhiteValue(in.PixelFormat() == ie8g ? 200 : 51000);
          in.SetPixelFormat(ie24RGB);
          return in;
        });
  for (TIEPixelFormat f : all) {
    add(std::string("fill ") + IEPixelFormatNames[f], f, false,
        [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
          in.Fill(in.PixelFormat() == ie32f ? 0.25 : 0x3A7F12);
          return in;
        });
    add(std::string("fill rectangle ") + IEPixelFormatNames[f], f, false,
        [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
          in.FillRect(in.Width() - 1, in.Height() / 3, in.Width() / 3, in.Height() - 1, 255);
          return in;
        });
  }
  add("white fill keeps Full", ie8g, false, [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
    in.Fill(255);
    in.SetFull(in.SyncFull());
    return in;
  });
  add("one dark byte clears Full", ie8g, false, [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
    in.Fill(255);
    in.SetPixels_ie8(in.Width() - 1, in.Height() - 1, 254);
    in.SetFull(in.SyncFull());
    return in;
  });
  for (TIEPixelFormat f : {ie1g, ie24RGB, ie8p}) {
    add(std::string("rectangle into an offset ") + IEPixelFormatNames[f], f, true,
        [](TIEBitmap& in, TIEBitmap& out) -> TIEBitmap& {
          EXPECT_TRUE(out.Allocate(in.Width() + 3, in.Height() + 2, in.PixelFormat(), 0));
          in.CopyRectTo(out, 0, 0, 3, 1, in.Width(), in.Height(), true);
          return out;
        });
    add(std::string("elliptical rectangle ") + IEPixelFormatNames[f], f, true,
        [](TIEBitmap& in, TIEBitmap& out) -> TIEBitmap& {
          EXPECT_TRUE(out.Allocate(in.Width(), in.Height(), in.PixelFormat(), 0));
          out.AlphaChannel()->Fill(100);
          in.CopyToEx(out, 1, -1, -2, 0, in.Width() + 1, in.Height() + 1, true, iemmMax, true);
          return out;
        });
  }
  add("rectangle ie1g into ie24RGB", ie1g, false, [](TIEBitmap& in, TIEBitmap& out) -> TIEBitmap& {
    EXPECT_TRUE(out.Allocate(in.Width(), in.Height(), ie24RGB, 0));
    in.CopyRectTo(out, 0, 0, 0, 0, in.Width(), in.Height());
    return out;
  });
  for (TIEMergeMethod m : {iemmAdd, iemmSubtract, iemmMin})
    add("alpha merge " + std::to_string(int(m)), ie24RGB, true,
        [m](TIEBitmap& in, TIEBitmap& out) -> TIEBitmap& {
          EXPECT_TRUE(out.Allocate(in.Width(), in.Height(), ie24RGB, 0));
          out.AlphaChannel()->Fill(90);
          in.CopyToEx(out, 0, 0, 0, 0, in.Width(), in.Height(), true, m, false);
          return out;
        });
  add("grow with background", ie24RGB, true, [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
    in.Resize(in.Width() + 5, in.Height() + 4, 0x102030, 40, iehCenter, ievBottom);
    return in;
  });
  add("shrink", ie48RGB, true, [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
    in.Resize(in.Width() / 2 + 1, in.Height() / 2 + 1, 0, 255, iehRight, ievCenter);
    return in;
  });
  // Shrinking only: the pixels a larger storage adds are left as the allocator gives them.
  add("size of the storage", ie16g, false, [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
    in.SetWidth(in.Width() / 2 + 1);
    in.SetHeight(in.Height() / 2 + 1);
    return in;
  });
  add("origin flip", ie24RGB, true, [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
    in.SetOrigin(in.Origin() == ieboTOPLEFT ? ieboBOTTOMLEFT : ieboTOPLEFT);
    return in;
  });
  add("row alignment", ie24RGB, false, [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
    in.SetBitAlignment(8);
    return in;
  });
  add("alpha merged into the background", ie24RGB, true,
      [](TIEBitmap& in, TIEBitmap&) -> TIEBitmap& {
        in.RemoveAlphaChannel(true, 0x4080C0);
        return in;
      });
  add("alpha into the fourth bytes and back", ie24RGB, true,
      [](TIEBitmap& in, TIEBitmap& out) -> TIEBitmap& {
        in.SetAlphaLocation(iaRGBA);
        out.Assign(&in);  // the RGBA bytes as they are now
        in.SetAlphaLocation(iaAlphaChannel);
        // Compare both: the 32-bit copy, and the channel extracted again.
        EXPECT_TRUE(out.AlphaChannelOpt() == nullptr);
        out.ReplaceAlphaChannel(in.DetachAlphaChannel(false));
        return out;
      });
  return cases;
}

struct TSize {
  int W, H;
};

// Odd sizes that cut into many bands, a single column and a single row, and one pixel.
const TSize kSizes[] = {{37, 23}, {1, 29}, {31, 1}, {9, 40}, {1, 1}};

struct TLayout {
  const char* name;
  TStorage storage;
  TIEBitmapOrigin origin;
};
const TLayout kLayouts[] = {
    {"one block", TStorage::Block, ieboBOTTOMLEFT},
    {"one block, top-left origin", TStorage::Block, ieboTOPLEFT},
    {"fragments", TStorage::Fragments, ieboBOTTOMLEFT},
    {"file", TStorage::File, ieboTOPLEFT},
};

TImageBytes RunCase(const TCase& c, const TSize& s, const TLayout& l) {
  const int64_t bytes = (int64_t(s.W) * IEBitsPerPixel[c.format] + 7) / 8 * s.H;
  TStorageScope storage(l.storage, bytes);
  auto input = MakeInput(s.W, s.H, c.format, l.storage, l.origin, c.alpha,
                         uint32_t(s.W * 131 + s.H * 7 + int(c.format)));
  TIEBitmap scratch;
  if (l.storage == TStorage::File) {
    scratch.SetMinFileSize(0);
    scratch.SetLocation(ieFile);
  }
  return BytesOf(c.op(*input, scratch));
}

TEST(ParallelBuffer, SameBytesAsOneThread) {
  for (const TCase& c : Cases()) {
    for (const TLayout& l : kLayouts) {
      for (const TSize& s : kSizes) {
        SCOPED_TRACE(c.name + ", " + l.name + ", " + std::to_string(s.W) + " x " +
                     std::to_string(s.H));
        TImageBytes serial;
        {
          TThreadsScope one(1, ieparallel::TParallelSettings().SerialPixels,
                            ieparallel::TParallelSettings().BandPixels);
          serial = RunCase(c, s, l);
        }
        ASSERT_FALSE(serial.Pixels.empty());
        // A band per line on 4 threads, and bands of a few lines on 3.
        const struct {
          int threads;
          int64_t bandPixels;
        } roads[] = {{4, 1}, {3, 50}};
        for (const auto& road : roads) {
          SCOPED_TRACE("threads " + std::to_string(road.threads) + ", band pixels " +
                       std::to_string(road.bandPixels));
          TThreadsScope forced(road.threads, 0, road.bandPixels);
          const int64_t teamsBefore = ieparallel::TeamsStarted().load();
          const TImageBytes parallel = RunCase(c, s, l);
          EXPECT_EQ(parallel.Format, serial.Format);
          EXPECT_EQ(parallel.Width, serial.Width);
          EXPECT_EQ(parallel.Height, serial.Height);
          EXPECT_EQ(parallel.Full, serial.Full);
          EXPECT_TRUE(parallel.Pixels == serial.Pixels) << "pixels differ";
          EXPECT_TRUE(parallel.Alpha == serial.Alpha) << "alpha differs";
          if (road.bandPixels == 1 && s.H > 2) {
            EXPECT_GT(ieparallel::TeamsStarted().load(), teamsBefore) << "parallel road not taken";
          }
        }
      }
    }
  }
}

TEST(ParallelBuffer, StorageLayoutsReallyDiffer) {
  // The layouts above are only worth running if they reach the storages they name.
  TStorageScope fragments(TStorage::Fragments, 37 * 3 * 23);
  auto f = MakeInput(37, 23, ie24RGB, TStorage::Fragments, ieboBOTTOMLEFT, false, 1);
  EXPECT_GT(f->FragmentsCount(), 1);
  auto file = MakeInput(37, 23, ie24RGB, TStorage::File, ieboTOPLEFT, false, 1);
  EXPECT_EQ(file->Location(), ieFile);
}

}  // namespace
