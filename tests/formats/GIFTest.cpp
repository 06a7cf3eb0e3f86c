// GIF reader: files assembled byte by byte with a small LZW encoder, hostile LZW data,
// and the corpus frame by frame against Pillow.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "FormatsTestUtil.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/formats/GIF.h"

using namespace fmt_test;

namespace {

// A plain LZW encoder (GIF flavour, least significant bit first): a clear code first,
// the dictionary grown as the decoder grows it, the code width raised when the decoder
// will raise it (one entry behind the encoder), an end code last.
std::vector<uint8_t> LzwEncode(const std::vector<uint8_t>& idx, int m) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  int width = m + 1;
  auto put = [&](int code) {
    acc |= uint32_t(code) << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(uint8_t(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  };
  const int clear = 1 << m;
  std::map<std::pair<int, int>, int> dict;
  int next = clear + 2;
  put(clear);
  if (!idx.empty()) {
    int w = idx[0];
    for (size_t i = 1; i < idx.size(); i++) {
      const int k = idx[i];
      auto it = dict.find({w, k});
      if (it != dict.end()) {
        w = it->second;
        continue;
      }
      put(w);
      if (next < 4096) {
        dict[{w, k}] = next++;
        if (next - 1 == (1 << width) && width < 12) width++;
      }
      w = k;
    }
    put(w);
  }
  put(clear + 1);
  if (bits > 0) out.push_back(uint8_t(acc & 0xFF));
  return out;
}

std::vector<uint8_t> SubBlocks(const std::vector<uint8_t>& d) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < d.size(); i += 255) {
    const size_t n = std::min<size_t>(255, d.size() - i);
    out.push_back(uint8_t(n));
    out.insert(out.end(), d.begin() + long(i), d.begin() + long(i + n));
  }
  out.push_back(0);
  return out;
}

int SizeField(size_t entries) {
  int f = 0;
  while ((size_t(2) << f) < entries) f++;
  return f;
}

struct TGifFrame {
  int X = 0, Y = 0, W = 1, H = 1;
  std::vector<uint8_t> Indices;  // row-major, top row first
  std::vector<TRGB> Local;
  bool Interlaced = false;
  int Disposal = 0;
  int Transparent = -1;
  int MinCode = 0;              // 0: from the table size
  std::vector<uint8_t> RawLzw;  // used instead of encoding Indices when set
};

struct TGifLayout {
  int W = 1, H = 1;
  std::vector<TRGB> Global;
  int Background = 0;
  std::vector<TGifFrame> Frames;
  std::vector<std::string> CommentsBefore;
};

std::vector<uint8_t> InterlacedOrder(const std::vector<uint8_t>& idx, int w, int h) {
  std::vector<uint8_t> out;
  const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int p = 0; p < 4; p++)
    for (int y = start[p]; y < h; y += step[p])
      out.insert(out.end(), idx.begin() + long(y) * w, idx.begin() + long(y + 1) * w);
  return out;
}

std::vector<uint8_t> MakeGif(const TGifLayout& s) {
  TBytes b;
  b.str("GIF89a").u16(uint16_t(s.W)).u16(uint16_t(s.H));
  b.u8(s.Global.empty() ? 0 : (0x80 | SizeField(s.Global.size()))).u8(uint8_t(s.Background)).u8(0);
  if (!s.Global.empty()) {
    const size_t n = size_t(2) << SizeField(s.Global.size());
    for (size_t i = 0; i < n; i++) {
      const TRGB c = i < s.Global.size() ? s.Global[i] : TRGB{0, 0, 0};
      b.u8(c.r).u8(c.g).u8(c.b);
    }
  }
  for (const std::string& c : s.CommentsBefore)
    b.u8(0x21).u8(0xFE).u8(uint8_t(c.size())).str(c).u8(0);
  for (const TGifFrame& f : s.Frames) {
    b.u8(0x21).u8(0xF9).u8(4);
    b.u8(uint8_t((f.Disposal << 2) | (f.Transparent >= 0 ? 1 : 0))).u16(10);
    b.u8(uint8_t(f.Transparent >= 0 ? f.Transparent : 0)).u8(0);
    b.u8(0x2C).u16(uint16_t(f.X)).u16(uint16_t(f.Y)).u16(uint16_t(f.W)).u16(uint16_t(f.H));
    b.u8(uint8_t((f.Local.empty() ? 0 : (0x80 | SizeField(f.Local.size()))) |
                 (f.Interlaced ? 0x40 : 0)));
    if (!f.Local.empty()) {
      const size_t n = size_t(2) << SizeField(f.Local.size());
      for (size_t i = 0; i < n; i++) {
        const TRGB c = i < f.Local.size() ? f.Local[i] : TRGB{0, 0, 0};
        b.u8(c.r).u8(c.g).u8(c.b);
      }
    }
    const size_t tableSize = f.Local.empty() ? s.Global.size() : f.Local.size();
    const int m = f.MinCode ? f.MinCode : std::max(2, SizeField(tableSize) + 1);
    b.u8(uint8_t(m));
    if (!f.RawLzw.empty()) {
      b.bytes(SubBlocks(f.RawLzw));
    } else {
      const auto order = f.Interlaced ? InterlacedOrder(f.Indices, f.W, f.H) : f.Indices;
      b.bytes(SubBlocks(LzwEncode(order, m)));
    }
  }
  b.u8(0x3B);
  return b.v;
}

constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{0, 0, 255}, kGreen{0, 255, 0},
    kBlue{255, 0, 0}, kYellow{0, 255, 255};

std::vector<uint8_t> Pattern(int w, int h, int colours) {
  std::vector<uint8_t> v(size_t(w * h));
  for (int i = 0; i < w * h; i++) v[size_t(i)] = uint8_t((i * 7 + i / w) % colours);
  return v;
}

TEST(GIFReader, TenByTenFourColoursBothFormats) {
  TGifLayout s;
  s.W = s.H = 10;
  s.Global = {kRed, kGreen, kBlue, kYellow};
  TGifFrame f;
  f.W = f.H = 10;
  f.Indices = Pattern(10, 10, 4);
  s.Frames = {f};
  const auto data = MakeGif(s);
  for (bool native : {false, true}) {
    SCOPED_TRACE(native);
    TLoaded l;
    l.Params().NativePixelFormat = native;
    ASSERT_EQ(LoadGIF(l, data), 1);
    EXPECT_EQ(l.Bmp().PixelFormat(), native ? ie8p : ie24RGB);
    ASSERT_EQ(l.Bmp().Width(), 10);
    ASSERT_EQ(l.Bmp().Height(), 10);
    EXPECT_EQ(l.Params().BitsPerSample, 2);
    EXPECT_EQ(l.Params().ImageCount, 1);
    EXPECT_EQ(l.Params().FileType, ioGIF);
    EXPECT_EQ(l.Params().ColorMapCount, 4);
    if (native) {
      EXPECT_EQ(l.Bmp().PaletteUsed(), 4);
    }
    for (int y = 0; y < 10; y++)
      for (int x = 0; x < 10; x++)
        ASSERT_EQ(Px(l.Bmp(), x, y), s.Global[f.Indices[size_t(y * 10 + x)]]) << x << "," << y;
    EXPECT_EQ(l.Bmp().AlphaChannelOpt(), nullptr);
  }
}

TEST(GIFReader, OneBitTables) {
  struct TCase {
    const char* name;
    std::vector<TRGB> table;
    TIEPixelFormat format;
  };
  const TCase cases[] = {{"black and white", {kBlack, kWhite}, ie1g},
                         {"red and green", {kRed, kGreen}, ie24RGB},
                         {"white and black", {kWhite, kBlack}, ie24RGB}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TGifLayout s;
    s.W = 9;
    s.H = 2;
    s.Global = c.table;
    TGifFrame f;
    f.W = 9;
    f.H = 2;
    f.Indices = Pattern(9, 2, 2);
    s.Frames = {f};
    TLoaded l;
    ASSERT_EQ(LoadGIF(l, MakeGif(s)), 1);
    EXPECT_EQ(l.Bmp().PixelFormat(), c.format);
    EXPECT_EQ(l.Params().BitsPerSample, 1);
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 9; x++)
        EXPECT_EQ(Px(l.Bmp(), x, y), c.table[f.Indices[size_t(y * 9 + x)]]);
  }
}

TEST(GIFReader, TransparencyUsedAndUnused) {
  for (int used : {1, 0}) {
    SCOPED_TRACE(used);
    TGifLayout s;
    s.W = 4;
    s.H = 1;
    s.Global = {kRed, kGreen, kBlue, kYellow};
    TGifFrame f;
    f.W = 4;
    f.Indices = used ? std::vector<uint8_t>{0, 2, 1, 2} : std::vector<uint8_t>{0, 1, 1, 0};
    f.Transparent = 2;
    s.Frames = {f};
    TLoaded l;
    ASSERT_EQ(LoadGIF(l, MakeGif(s)), 1);
    EXPECT_TRUE(l.Params().GIF_FlagTranspColor);
    EXPECT_EQ(l.Params().GIF_TranspColor, kBlue);
    if (used) {
      ASSERT_NE(l.Bmp().AlphaChannelOpt(), nullptr);
      EXPECT_EQ(AlphaAt(l.Bmp(), 0, 0), 255);
      EXPECT_EQ(AlphaAt(l.Bmp(), 1, 0), 0);
      EXPECT_EQ(AlphaAt(l.Bmp(), 3, 0), 0);
    } else {
      EXPECT_EQ(l.Bmp().AlphaChannelOpt(), nullptr);
    }
    // The component's background is the transparent colour.
    EXPECT_EQ(l.IO->Background(), TRGBToColor(kBlue));
  }
}

// Three 50 x 50 frames on a 100 x 100 screen: red at (0,0), green at (50,0) with
// disposal "background", blue at (0,50).
TGifLayout ThreeFrames(int frame1Disposal) {
  TGifLayout s;
  s.W = s.H = 100;
  s.Global = {kWhite, kRed, kGreen, kBlue};
  s.Background = 0;
  TGifFrame f;
  f.W = f.H = 50;
  f.Indices.assign(2500, 1);
  s.Frames.push_back(f);
  f.X = 50;
  f.Indices.assign(2500, 2);
  f.Disposal = frame1Disposal;
  s.Frames.push_back(f);
  f.X = 0;
  f.Y = 50;
  f.Disposal = 0;
  f.Indices.assign(2500, 3);
  s.Frames.push_back(f);
  return s;
}

TEST(GIFReader, AnimationComposedAtFrameTwo) {
  TLoaded l;
  l.Params().GIF_ImageIndex = 2;
  ASSERT_EQ(LoadGIF(l, MakeGif(ThreeFrames(1))), 3);
  ASSERT_EQ(l.Bmp().Width(), 100);
  ASSERT_EQ(l.Bmp().Height(), 100);
  EXPECT_EQ(Px(l.Bmp(), 10, 10), kRed);
  EXPECT_EQ(Px(l.Bmp(), 60, 10), kGreen);
  EXPECT_EQ(Px(l.Bmp(), 10, 60), kBlue);
  // Never drawn: the background colour, transparent.
  EXPECT_EQ(Px(l.Bmp(), 60, 60), kWhite);
  EXPECT_EQ(AlphaAt(l.Bmp(), 60, 60), 0);
  EXPECT_EQ(AlphaAt(l.Bmp(), 10, 10), 255);
  EXPECT_EQ(l.Params().GIF_XPos, 0);
  EXPECT_EQ(l.Params().GIF_YPos, 0);
  EXPECT_EQ(l.Params().GIF_Action, ioGIF_DrawBackground);
  EXPECT_EQ(l.Params().GIF_ImageIndex, 2);
  EXPECT_EQ(l.Params().ImageCount, 3);
}

TEST(GIFReader, FileNameSuffixPicksTheFrame) {
  namespace fs = std::filesystem;
  const fs::path path =
      fs::temp_directory_path() / ("thumbchain-anim-" + std::to_string(::getpid()) + ".gif");
  {
    const std::vector<uint8_t> gif = MakeGif(ThreeFrames(1));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(gif.data()), std::streamsize(gif.size()));
  }
  TLoaded l;
  ASSERT_TRUE(l.IO->LoadFromFile(path.string() + "::2"));
  EXPECT_EQ(l.Params().GIF_ImageIndex, 2);
  EXPECT_EQ(Px(l.Bmp(), 60, 10), kGreen);
  EXPECT_EQ(Px(l.Bmp(), 10, 60), kBlue);
  ASSERT_TRUE(l.IO->LoadFromFile(path.string() + "::0"));
  EXPECT_EQ(Px(l.Bmp(), 60, 10), kWhite);  // frame 0 alone: not yet drawn there
  fs::remove(path);
}

TEST(GIFReader, NativeAnimationComposesInTrueColour) {
  // Native frames are ie8p, but the canvas mixes their tables: it stays ie24RGB.
  TLoaded l;
  l.Params().NativePixelFormat = true;
  l.Params().GIF_ImageIndex = 2;
  ASSERT_EQ(LoadGIF(l, MakeGif(ThreeFrames(1))), 3);
  EXPECT_EQ(l.Bmp().PixelFormat(), ie24RGB);
  EXPECT_EQ(Px(l.Bmp(), 60, 10), kGreen);
  // A single native frame stays ie8p.
  TGifLayout s;
  s.Global = {kRed, kGreen};
  TGifFrame f;
  f.Indices = {1};
  s.Frames = {f};
  TLoaded one;
  one.Params().NativePixelFormat = true;
  ASSERT_EQ(LoadGIF(one, MakeGif(s)), 1);
  EXPECT_EQ(one.Bmp().PixelFormat(), ie8p);
}

TEST(GIFReader, RawLoadGivesTheFrameByItself) {
  TLoaded l;
  l.Params().GIF_RAWLoad = true;
  l.Params().GIF_ImageIndex = 1;
  ASSERT_EQ(LoadGIF(l, MakeGif(ThreeFrames(2))), 3);
  ASSERT_EQ(l.Bmp().Width(), 50);
  EXPECT_EQ(Px(l.Bmp(), 0, 0), kGreen);
  EXPECT_EQ(l.Params().GIF_XPos, 50);
  EXPECT_EQ(l.Params().GIF_Action, ioGIF_DrawBackground);  // its own disposal
}

TEST(GIFReader, BackgroundDisposalClearsTheRectangle) {
  TLoaded l;
  l.Params().GIF_ImageIndex = 2;
  ASSERT_EQ(LoadGIF(l, MakeGif(ThreeFrames(2))), 3);
  EXPECT_EQ(Px(l.Bmp(), 10, 10), kRed);
  EXPECT_EQ(Px(l.Bmp(), 60, 10), kWhite);  // frame 1's rectangle: background, alpha 0
  EXPECT_EQ(AlphaAt(l.Bmp(), 60, 10), 0);
  EXPECT_EQ(Px(l.Bmp(), 10, 60), kBlue);
}

TEST(GIFReader, RestorePreviousDisposal) {
  TGifLayout s = ThreeFrames(3);
  TLoaded l;
  l.Params().GIF_ImageIndex = 2;
  ASSERT_EQ(LoadGIF(l, MakeGif(s)), 3);
  EXPECT_EQ(Px(l.Bmp(), 10, 10), kRed);
  EXPECT_EQ(AlphaAt(l.Bmp(), 60, 10), 0);  // back to the canvas before frame 1
  EXPECT_EQ(Px(l.Bmp(), 10, 60), kBlue);
}

TEST(GIFReader, IndexPastTheEndShowsTheLastFrameThoughItRestores) {
  // The last frame restores the previous state, but nothing comes after it: asked for a
  // frame past the end, the composition ends with it drawn.
  TGifLayout s = ThreeFrames(0);
  s.Frames[2].Disposal = 3;
  TLoaded l;
  l.Params().GIF_ImageIndex = 5;
  ASSERT_EQ(LoadGIF(l, MakeGif(s)), 3);
  EXPECT_EQ(Px(l.Bmp(), 10, 60), kBlue);
  EXPECT_EQ(AlphaAt(l.Bmp(), 10, 60), 255);
  EXPECT_EQ(Px(l.Bmp(), 60, 10), kGreen);
}

TEST(GIFReader, RestorePreviousAfterBackgroundKeepsTheDisposedFrameAway) {
  // Frame 0 (red) is disposed to the background, frame 1 (green) restores the previous
  // state. Saving that state before frame 0's disposal would bring red back at frame 2.
  TGifLayout s = ThreeFrames(3);
  s.Frames[0].Disposal = 2;
  TLoaded l;
  l.Params().GIF_ImageIndex = 2;
  ASSERT_EQ(LoadGIF(l, MakeGif(s)), 3);
  EXPECT_EQ(AlphaAt(l.Bmp(), 10, 10), 0);
  EXPECT_EQ(Px(l.Bmp(), 10, 10), kWhite);
  EXPECT_EQ(AlphaAt(l.Bmp(), 60, 10), 0);
  EXPECT_EQ(Px(l.Bmp(), 10, 60), kBlue);
}

TEST(GIFReader, BlackAndWhiteAnimationComposesToOneBit) {
  // An 8 x 4 screen of black and white, background white. Frame 0 covers it and is
  // disposed to the background; frame 1 (black, 4 x 2 at (2, 1)) restores the previous
  // state; frame 2 (3 x 3 at (5, 1), index 1 transparent) stays; frame 3 (9 x 1 at (0, 3))
  // widens the canvas by a column, which gets the background at alpha 255.
  TGifLayout s;
  s.W = 8;
  s.H = 4;
  s.Global = {kBlack, kWhite};
  s.Background = 1;
  TGifFrame f;
  f.W = 8;
  f.H = 4;
  f.Indices = Pattern(8, 4, 2);
  f.Disposal = 2;
  s.Frames.push_back(f);
  f = TGifFrame{};
  f.X = 2;
  f.Y = 1;
  f.W = 4;
  f.H = 2;
  f.Indices.assign(8, 0);
  f.Disposal = 3;
  s.Frames.push_back(f);
  f = TGifFrame{};
  f.X = 5;
  f.Y = 1;
  f.W = f.H = 3;
  f.Indices = {0, 1, 0, 1, 0, 1, 0, 0, 0};
  f.Transparent = 1;
  s.Frames.push_back(f);
  f = TGifFrame{};
  f.Y = 3;
  f.W = 9;
  f.Indices = {1, 0, 1, 0, 1, 0, 1, 0, 1};
  s.Frames.push_back(f);
  const std::vector<uint8_t> gif = MakeGif(s);
  // W white, B black (opaque); w white transparent.
  const std::vector<std::string> frame1 = {"wwwwwwww", "wwBBBBww", "wwBBBBww", "wwwwwwww"};
  const std::vector<std::string> frame3 = {"wwwwwwwwW", "wwwwwBwBW", "wwwwwwBwW", "WBWBWBWBW"};
  for (const auto& [index, rows] : {std::pair{1, frame1}, std::pair{3, frame3}}) {
    SCOPED_TRACE("frame " + std::to_string(index));
    TLoaded l;
    l.Params().GIF_ImageIndex = index;
    ASSERT_EQ(LoadGIF(l, gif), 4);
    ASSERT_EQ(l.Bmp().PixelFormat(), ie1g);
    ASSERT_EQ(l.Bmp().Width(), int(rows[0].size()));
    ASSERT_EQ(l.Bmp().Height(), 4);
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < int(rows[0].size()); x++) {
        const char c = rows[size_t(y)][size_t(x)];
        EXPECT_EQ(Px(l.Bmp(), x, y), c == 'B' ? kBlack : kWhite) << x << "," << y;
        EXPECT_EQ(AlphaAt(l.Bmp(), x, y), c == 'w' ? 0 : 255) << x << "," << y;
      }
  }
  // A background outside black and white takes the bit of its gray: light gray (200) is
  // above mid gray, white; the frames carry their own black and white tables.
  TGifLayout g;
  g.W = 3;
  g.H = 1;
  g.Global = {TRGB{200, 200, 200}, kRed};
  for (int x : {0, 1}) {
    TGifFrame one;
    one.X = x;
    one.Local = {kBlack, kWhite};
    one.Indices = {0};
    g.Frames.push_back(one);
  }
  TLoaded l;
  l.Params().GIF_ImageIndex = 1;
  ASSERT_EQ(LoadGIF(l, MakeGif(g)), 2);
  ASSERT_EQ(l.Bmp().PixelFormat(), ie1g);
  EXPECT_EQ(Px(l.Bmp(), 0, 0), kBlack);
  EXPECT_EQ(Px(l.Bmp(), 1, 0), kBlack);
  EXPECT_EQ(Px(l.Bmp(), 2, 0), kWhite);
  EXPECT_EQ(AlphaAt(l.Bmp(), 2, 0), 0);
}

TEST(GIFReader, FramesOutsideTheCanvasAreClipped) {
  // A 10 x 10 screen and a second 8 x 8 frame at (6, 6): only its top-left 4 x 4 part
  // lies on the canvas (10 = max(screen, frame)); nothing is written outside it.
  TGifLayout s;
  s.W = s.H = 10;
  s.Global = {kWhite, kRed, kGreen, kBlue};
  TGifFrame f;
  f.W = f.H = 10;
  f.Indices.assign(100, 1);
  s.Frames.push_back(f);
  f.X = f.Y = 6;
  f.W = f.H = 8;
  f.Indices.assign(64, 2);
  s.Frames.push_back(f);
  TLoaded l;
  l.Params().GIF_ImageIndex = 1;
  ASSERT_EQ(LoadGIF(l, MakeGif(s)), 2);
  ASSERT_EQ(l.Bmp().Width(), 10);
  EXPECT_EQ(Px(l.Bmp(), 5, 5), kRed);
  EXPECT_EQ(Px(l.Bmp(), 6, 6), kGreen);
  EXPECT_EQ(Px(l.Bmp(), 9, 9), kGreen);
}

TEST(GIFReader, AnimationFrameEndingEarlyKeepsIndexZeroOnTheCanvas) {
  // A blue 6 x 6 first frame, then a 5 x 5 frame at (3, 1) whose data ends after 8 green
  // pixels: the part right of x = 5 is off the canvas, the pixels the data never reaches
  // are index 0 (white), or let the blue through when index 0 is transparent. Rows arrive
  // 0, 1, 2, 3, 4, or interlaced 0, 4, 2, 1, 3.
  struct TCase {
    const char* Name;
    bool Interlaced;
    int Transparent;
  } cases[] = {
      {"in row order", false, -1}, {"interlaced", true, -1}, {"index 0 transparent", false, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGifLayout s;
    s.W = s.H = 6;
    s.Global = {kWhite, kRed, kGreen, kBlue};
    TGifFrame f;
    f.W = f.H = 6;
    f.Indices.assign(36, 3);
    s.Frames.push_back(f);
    f.X = 3;
    f.Y = 1;
    f.W = f.H = 5;
    f.Interlaced = c.Interlaced;
    f.Transparent = c.Transparent;
    f.RawLzw = LzwEncode(std::vector<uint8_t>(8, 2), 2);
    s.Frames.push_back(f);
    TLoaded l;
    l.Params().GIF_ImageIndex = 1;
    ASSERT_EQ(LoadGIF(l, MakeGif(s)), 2);
    ASSERT_EQ(l.Bmp().Width(), 6);
    EXPECT_EQ(l.Params().LoadWarnings.size(), 1u);
    const int secondRow = c.Interlaced ? 4 : 1;
    for (int y = 0; y < 6; y++)
      for (int x = 0; x < 6; x++) {
        const int fx = x - 3, fy = y - 1;
        TRGB want = kBlue;
        if (fx >= 0 && fy >= 0 && fy < 5) {
          const bool reached = fy == 0 || (fy == secondRow && fx < 3);
          if (reached)
            want = kGreen;
          else if (c.Transparent != 0)
            want = kWhite;
        }
        EXPECT_EQ(Px(l.Bmp(), x, y), want) << x << "," << y;
        EXPECT_EQ(AlphaAt(l.Bmp(), x, y), 255);
      }
  }
}

TEST(GIFReader, InterlacedRowOrder) {
  // Row r holds index r % 4 in a 3 x 10 image; the encoder sends rows in the order
  // 0, 8, 4, 2, 6, 1, 3, 5, 7, 9, and each must land on its own row.
  TGifLayout s;
  s.W = 3;
  s.H = 10;
  s.Global = {kRed, kGreen, kBlue, kYellow};
  TGifFrame f;
  f.W = 3;
  f.H = 10;
  f.Interlaced = true;
  for (int y = 0; y < 10; y++)
    for (int x = 0; x < 3; x++) f.Indices.push_back(uint8_t((y * 3 + x) % 4));
  s.Frames = {f};
  TLoaded l;
  ASSERT_EQ(LoadGIF(l, MakeGif(s)), 1);
  EXPECT_TRUE(l.Params().GIF_Interlaced);
  for (int y = 0; y < 10; y++)
    for (int x = 0; x < 3; x++)
      EXPECT_EQ(Px(l.Bmp(), x, y), s.Global[size_t((y * 3 + x) % 4)]) << y;
  // A small interlaced image where passes have no rows (height 3: rows 0, 2, 1).
  TGifLayout small = s;
  small.H = 3;
  small.Frames[0].H = 3;
  small.Frames[0].Indices.resize(9);
  TLoaded l2;
  ASSERT_EQ(LoadGIF(l2, MakeGif(small)), 1);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 3; x++) EXPECT_EQ(Px(l2.Bmp(), x, y), s.Global[size_t((y * 3 + x) % 4)]);
}

TEST(GIFReader, MinimumCodeSizeOutOfRange) {
  for (int m : {1, 12}) {
    SCOPED_TRACE(m);
    TGifLayout s;
    s.W = s.H = 2;
    s.Global = {kRed, kGreen};
    TGifFrame f;
    f.W = f.H = 2;
    f.MinCode = m;
    f.RawLzw = {0x44, 0x01};
    s.Frames = {f};
    TLoaded l;
    EXPECT_EQ(LoadGIF(l, MakeGif(s)), 0);
    EXPECT_TRUE(l.IO->Aborting());
    EXPECT_TRUE(l.Bmp().IsEmpty());  // no pixel was filled
  }
}

TEST(GIFReader, TwoComments) {
  TGifLayout s;
  s.Global = {kRed, kGreen};
  s.CommentsBefore = {"a", "b"};
  TGifFrame f;
  f.Indices = {1};
  s.Frames = {f, f};  // composing frame 1 must not repeat them
  for (int index : {0, 1}) {
    TLoaded l;
    l.Params().GIF_ImageIndex = index;
    ASSERT_EQ(LoadGIF(l, MakeGif(s)), 2);
    ASSERT_EQ(l.Params().GIF_Comments.size(), 2u);
    EXPECT_EQ(l.Params().GIF_Comments[0], "a");
    EXPECT_EQ(l.Params().GIF_Comments[1], "b");
  }
}

// Codes packed least significant bit first, each with its own width.
std::vector<uint8_t> PackCodes(const std::vector<std::pair<int, int>>& codes) {
  std::vector<uint8_t> raw;
  uint32_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    acc |= uint32_t(code) << bits;
    bits += width;
    while (bits >= 8) {
      raw.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits) raw.push_back(uint8_t(acc));
  return raw;
}

TEST(GIFReader, LzwEdgeCases) {
  // Raw streams for a 4 x 1 frame with a 4-entry table: m = 2, clear 4, end 5, first
  // width 3; the width becomes 4 once entry 7 is added (next free code 8).
  struct TCase {
    const char* name;
    std::vector<std::pair<int, int>> codes;
    bool ok;
    std::vector<TRGB> expected;
  };
  const std::vector<TRGB> pal = {kRed, kGreen, kBlue, kYellow};
  const TCase cases[] = {
      {"literals and the width growth",
       {{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}, {5, 4}},
       true,
       {kRed, kGreen, kBlue, kYellow}},
      // 6 is the code being defined: previous string "1" plus its own first index;
      // the pixel the data never reaches keeps index 0.
      {"code equal to the next one",
       {{4, 3}, {1, 3}, {6, 3}, {5, 3}},
       true,
       {kGreen, kGreen, kGreen, kRed}},
      // Code 7 is beyond the table (next free is 6): corrupt, the frame fails.
      {"code beyond the table", {{4, 3}, {1, 3}, {7, 3}, {5, 3}}, false, {}},
      {"repeated clears are skipped",
       {{4, 3}, {4, 3}, {4, 3}, {2, 3}, {2, 3}, {5, 3}},
       true,
       {kBlue, kBlue, kRed, kRed}},
      // 3, then "3 3", then "3 3 3": six pixels for four places; the rest is dropped.
      {"excess pixels",
       {{4, 3}, {3, 3}, {6, 3}, {7, 3}},
       true,
       {kYellow, kYellow, kYellow, kYellow}},
      {"no end code", {{4, 3}, {1, 3}, {2, 3}}, true, {kGreen, kBlue, kRed, kRed}},
      // The first code after a clear that is not a literal is pixel 0.
      {"first code not a literal",
       {{4, 3}, {6, 3}, {3, 3}, {5, 3}},
       true,
       {kRed, kYellow, kRed, kRed}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TGifLayout s;
    s.W = 4;
    s.Global = pal;
    TGifFrame f;
    f.W = 4;
    f.RawLzw = PackCodes(c.codes);
    s.Frames = {f};
    TLoaded l;
    const int n = LoadGIF(l, MakeGif(s));
    EXPECT_EQ(n > 0, c.ok);
    if (c.ok) {
      for (int x = 0; x < 4; x++) EXPECT_EQ(Px(l.Bmp(), x, 0), c.expected[size_t(x)]) << x;
    }
  }
  // Excess pixels are dropped in interlaced order too (rows 0, 1 of a 1 x 2 frame).
  TGifLayout s;
  s.W = 1;
  s.H = 2;
  s.Global = pal;
  TGifFrame f;
  f.W = 1;
  f.H = 2;
  f.Interlaced = true;
  f.RawLzw = PackCodes({{4, 3}, {1, 3}, {2, 3}, {3, 3}, {3, 4}, {5, 4}});
  s.Frames = {f};
  TLoaded l;
  ASSERT_EQ(LoadGIF(l, MakeGif(s)), 1);
  EXPECT_EQ(Px(l.Bmp(), 0, 0), kGreen);
  EXPECT_EQ(Px(l.Bmp(), 0, 1), kBlue);
}

TEST(GIFReader, IndicesPastTheTableAreBlack) {
  // A 2-entry table with minimum code size 3: indices 2 to 7 lie past the table.
  TGifLayout s;
  s.W = 4;
  s.Global = {kRed, kGreen};
  TGifFrame f;
  f.W = 4;
  f.MinCode = 3;
  f.Indices = {0, 1, 5, 7};
  s.Frames = {f};
  for (bool native : {false, true}) {
    TLoaded l;
    l.Params().NativePixelFormat = native;
    ASSERT_EQ(LoadGIF(l, MakeGif(s)), 1);
    EXPECT_EQ(Px(l.Bmp(), 0, 0), kRed);
    EXPECT_EQ(Px(l.Bmp(), 1, 0), kGreen);
    EXPECT_EQ(Px(l.Bmp(), 2, 0), kBlack);
    EXPECT_EQ(Px(l.Bmp(), 3, 0), kBlack);
  }
  // Minimum code size 9 on a 256-entry table: literal 300 is past it too.
  TGifLayout big;
  big.W = 2;
  big.Global.assign(256, kRed);
  TGifFrame g;
  g.W = 2;
  g.MinCode = 9;
  g.RawLzw = PackCodes({{512, 10}, {300, 10}, {7, 10}, {513, 10}});
  big.Frames = {g};
  TLoaded l;
  ASSERT_EQ(LoadGIF(l, MakeGif(big)), 1);
  EXPECT_EQ(Px(l.Bmp(), 0, 0), kBlack);
  EXPECT_EQ(Px(l.Bmp(), 1, 0), kRed);
}

TEST(GIFReader, LargeTablesAndLongStrings) {
  // 256 colours, 12-bit codes, a full table: a 300 x 200 image of long runs and noise.
  TGifLayout s;
  s.W = 300;
  s.H = 200;
  for (int i = 0; i < 256; i++)
    s.Global.push_back(TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  TGifFrame f;
  f.W = 300;
  f.H = 200;
  for (int i = 0; i < 300 * 200; i++)
    f.Indices.push_back(uint8_t(i < 30000 ? (i / 1000) : ((i * 2654435761u) >> 24)));
  s.Frames = {f};
  TLoaded l;
  ASSERT_EQ(LoadGIF(l, MakeGif(s)), 1);
  for (int i = 0; i < 300 * 200; i += 97)
    ASSERT_EQ(Px(l.Bmp(), i % 300, i / 300), s.Global[f.Indices[size_t(i)]]) << i;
}

TEST(GIFReader, HostileFramesRefusedBeforeAllocation) {
  // 20000 x 20000 declared with a few bytes of data, also padded with 2000 bytes (which
  // defeats a guard that only asks for 2000 bytes behind a frame).
  for (size_t padding : {size_t(0), size_t(2000)}) {
    SCOPED_TRACE(padding);
    TGifLayout s;
    s.W = s.H = 10;
    s.Global = {kRed, kGreen};
    TGifFrame f;
    f.W = f.H = 20000;
    f.RawLzw.assign(3 + padding, 0);
    f.RawLzw[0] = 0x04;
    s.Frames = {f};
    TLoaded l;
    EXPECT_EQ(LoadGIF(l, MakeGif(s)), 0);
    EXPECT_FALSE(l.Params().LastErrorMessage.empty());
  }
  // The largest-image setting.
  const int64_t saved = IEGlobalSettings().MaxImagePixels;
  IEGlobalSettings().MaxImagePixels = 99;
  TGifLayout s;
  s.W = s.H = 10;
  s.Global = {kRed, kGreen};
  TGifFrame f;
  f.W = f.H = 10;
  f.Indices.assign(100, 1);
  s.Frames = {f};
  TLoaded l;
  EXPECT_EQ(LoadGIF(l, MakeGif(s)), 0);
  IEGlobalSettings().MaxImagePixels = saved;
}

TEST(GIFReader, CompositionWorkIsBounded) {
  // 200 frames of 50 x 50 on a 100 x 100 screen, with the largest image at 10000 pixels:
  // composing may cover 32 x 10000 pixels, so frame 100 (101 frames, 252500 pixels)
  // loads and frame 199 (500000 pixels) is refused.
  TGifLayout s;
  s.W = s.H = 100;
  s.Global = {kWhite, kRed};
  TGifFrame f;
  f.W = f.H = 50;
  f.Indices.assign(2500, 1);
  s.Frames.assign(200, f);
  const auto data = MakeGif(s);
  const int64_t saved = IEGlobalSettings().MaxImagePixels;
  IEGlobalSettings().MaxImagePixels = 10000;
  TLoaded ok;
  ok.Params().GIF_ImageIndex = 100;
  EXPECT_EQ(LoadGIF(ok, data), 200);
  TLoaded refused;
  refused.Params().GIF_ImageIndex = 199;
  EXPECT_EQ(LoadGIF(refused, data), 0);
  EXPECT_FALSE(refused.Params().LastErrorMessage.empty());
  IEGlobalSettings().MaxImagePixels = saved;
}

TEST(GIFReader, CleanFailures) {
  TGifLayout s;
  s.W = 3;
  s.Global = {kRed, kGreen};
  TGifFrame f;
  f.W = 3;
  f.Indices = {0, 1, 0};
  s.Frames = {f};
  const auto good = MakeGif(s);
  {
    auto d = good;
    d[0] = 'X';
    TLoaded l;
    EXPECT_EQ(LoadGIF(l, d), 0);
  }
  {
    TLoaded l;  // ends after the header
    EXPECT_EQ(LoadGIF(l, std::vector<uint8_t>(good.begin(), good.begin() + 19)), 0);
  }
  // Every truncation: a clean result, never a crash.
  for (size_t n = 0; n < good.size(); n++) {
    TLoaded l;
    (void)LoadGIF(l, std::vector<uint8_t>(good.begin(), good.begin() + long(n)));
  }
  // Single bytes flipped in an animation.
  const auto anim = MakeGif(ThreeFrames(3));
  for (size_t i = 13; i < anim.size(); i += 7) {
    auto d = anim;
    d[i] ^= 0xA5;
    TLoaded l;
    l.Params().GIF_ImageIndex = 2;
    (void)LoadGIF(l, d);
  }
}

TEST(GIFReader, FrameCacheGivesTheSameComposition) {
  TIEIOSettings& settings = IEIOSettings();
  const TIEGIFFrameCaching saved = settings.GIFFrameCaching;
  for (int disposal : {1, 2, 3}) {
    SCOPED_TRACE(disposal);
    const auto data = MakeGif(ThreeFrames(disposal));
    TLoaded plain;
    plain.Params().GIF_ImageIndex = 2;
    ASSERT_EQ(LoadGIF(plain, data, "anim.gif"), 3);
    settings.GIFFrameCaching = iefcAlways;
    TLoaded cached;
    for (int i = 0; i <= 2; i++) {
      cached.Params().GIF_ImageIndex = i;
      ASSERT_EQ(LoadGIF(cached, data, "anim.gif"), 3);
    }
    settings.GIFFrameCaching = saved;
    ASSERT_EQ(cached.Bmp().Width(), 100);
    for (int y = 0; y < 100; y += 5)
      for (int x = 0; x < 100; x += 5) {
        ASSERT_EQ(Px(cached.Bmp(), x, y), Px(plain.Bmp(), x, y));
        ASSERT_EQ(AlphaAt(cached.Bmp(), x, y), AlphaAt(plain.Bmp(), x, y));
      }
  }
}

}  // namespace

namespace {

struct TGifCompare {
  int ColourDiffs = 0;     // both opaque, colours differ
  int OpaqueOnlyHere = 0;  // this reader opaque, the reference transparent
  int Compared = 0;
};

// Pixels of the loaded image against a reference RGBA image whose (0, 0) lies at
// (offX, offY) of the loaded one, over the area both cover.
TGifCompare CompareRGBA(TLoaded& l, const TRefImage& r, int offX, int offY) {
  TGifCompare c;
  for (int y = 0; y < r.Height; y++)
    for (int x = 0; x < r.Width; x++) {
      const int bx = x - offX, by = y - offY;
      if (bx < 0 || by < 0 || bx >= l.Bmp().Width() || by >= l.Bmp().Height()) continue;
      const uint8_t* p = &r.RGBA[(size_t(y) * r.Width + x) * 4];
      const int a = AlphaAt(l.Bmp(), bx, by);
      c.Compared++;
      if (a > 0 && p[3] == 0) c.OpaqueOnlyHere++;
      if (a == 0 || p[3] == 0) continue;
      const TRGB got = Px(l.Bmp(), bx, by);
      if (got.r != p[0] || got.g != p[1] || got.b != p[2]) c.ColourDiffs++;
    }
  return c;
}

// Every corpus GIF loads or fails cleanly; every frame that loads, composed, matches
// Pillow's composition of the same frame wherever both are opaque, and no pixel is
// opaque here where Pillow shows it transparent.
//
// Known, intended differences (not compared):
// - A frame's disposal "background" clears its rectangle to the background colour with
//   alpha 0; Pillow paints the background colour opaque when the frame has no
//   transparent index. Pixels transparent here are therefore not compared by colour.
// - A single-image file is the frame at its own size; Pillow places it on the logical
//   screen. The frame is compared at its position on Pillow's screen.
// - The canvas of an animation is max(screen, frame) in each direction, frames clipped
//   to it; Pillow grows its canvas to the frames' extent. The common area is compared.
// - Minimum code sizes outside 2 to 9 and codes beyond the table fail the frame here;
//   Pillow decodes some of those files (set_hsts, lzwoob, issue_2811, the bad-LZW
//   wuffs file).
TEST(GIFReader, CorpusMatchesPillowFrameByFrame) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(CorpusDir()) / "gif";
  if (!fs::exists(root)) GTEST_SKIP() << "corpus not found at " << root;
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".gif") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  const auto ref = PillowReference(files, true);
  if (ref.empty()) GTEST_SKIP() << "Pillow (python3-pil) is not available";
  // Corrupt files that must fail: LZW code size 0, 143 and 12, table overflow, no
  // frames, a frame of width 0.
  const std::set<std::string> mustFail = {"issue-117-out-of-range.gif",
                                          "issue-96-small-codesize.gif",
                                          "decompression_bomb.gif",
                                          "lzwoob.gif",
                                          "no-frames.gif",
                                          "zero-width-frame.gif",
                                          "set_hsts.gif",
                                          "issue_2811.gif"};
  int framesCompared = 0;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::string name = fs::path(f).filename().string();
    const std::vector<uint8_t> data = ReadFile(f);
    TLoaded probe;
    const int count = LoadGIF(probe, data, f);
    if (mustFail.count(name)) {
      EXPECT_EQ(count, 0);
    }
    if (count == 0) {
      EXPECT_FALSE(probe.Params().LastErrorMessage.empty());
      continue;
    }
    for (int n = 0; n < count; n++) {
      SCOPED_TRACE(n);
      auto it = ref.find(count > 1 ? f + "#" + std::to_string(n) : f);
      if (it == ref.end() || !it->second.Ok) continue;  // Pillow refuses this frame
      TLoaded l;
      l.Params().GIF_ImageIndex = n;
      if (LoadGIF(l, data, f) == 0) continue;  // a later frame may be corrupt
      const int offX = count == 1 ? l.Params().GIF_XPos : 0;
      const int offY = count == 1 ? l.Params().GIF_YPos : 0;
      const TGifCompare c = CompareRGBA(l, it->second, offX, offY);
      EXPECT_EQ(c.ColourDiffs, 0);
      EXPECT_EQ(c.OpaqueOnlyHere, 0);
      framesCompared++;
    }
  }
  EXPECT_GT(framesCompared, 150);
}

}  // namespace
