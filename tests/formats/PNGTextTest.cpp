// The PNG reader keeps its own list of text chunks (libpng is told to pass them by, so
// nothing is inflated twice); PNG_TextKeys and PNG_TextValues must still be the list
// libpng's reader makes of the same file.

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "FormatsTestUtil.h"

using namespace fmt_test;

namespace {

using TTexts = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<uint8_t>;

// The length field counts Data alone, so an empty Data still gives a complete 12-byte chunk:
// length, type and CRC.
Bytes Chunk(const std::string& Type, const Bytes& Data) {
  TBytes b;
  b.u32be(uint32_t(Data.size())).str(Type).bytes(Data);
  // A PNG CRC covers the type and data but not the length, hence the skip of the first 4 bytes.
  const uLong crc = crc32(crc32(0, nullptr, 0), b.v.data() + 4, uInt(b.v.size() - 4));
  return b.u32be(uint32_t(crc)).v;
}

// n goes in as the worst-case capacity and comes back as the size written; without the final
// resize, leftover zero bytes would trail the zlib stream inside the chunk.
Bytes Z(const std::string& Text) {
  uLongf n = compressBound(uLong(Text.size()));
  Bytes out(n);
  compress2(out.data(), &n, reinterpret_cast<const Bytef*>(Text.data()), uLong(Text.size()), 9);
  out.resize(n);
  return out;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A 2 x 1 gray image with Before ahead of its IDAT and After behind it.
Bytes Png(const Bytes& Before, const Bytes& After = {}) {
  TBytes ihdr;
  // Width 2, height 1, 8 bits, colour type 0 (gray), then default compression, filter and no
  // interlace. One row is therefore 3 bytes before deflating: filter type 0 and the pixels 0x10
  // and 0x20.
  ihdr.u32be(2).u32be(1).u8(8).u8(0).u8(0).u8(0).u8(0);
  return Cat({{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
              Chunk("IHDR", ihdr.v),
              Before,
              Chunk("IDAT", Z(std::string("\0\x10\x20", 3))),
              After,
              Chunk("IEND", {})});
}

// libpng's own list: read the file to its end and ask for the text of the header part.
TTexts LibpngTexts(const Bytes& File, bool& Ok) {
  struct TSrc {
    const Bytes* d;
    size_t pos;
  } src{&File, 0};
  TTexts out;
  Ok = false;
  // Warnings are swallowed because odd chunks are expected here; errors keep libpng's default
  // handler, which jumps back to the setjmp below.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                           [](png_structp, png_const_charp) {});
  png_infop info = png_create_info_struct(png);
  // Any png_error during reading lands here, with Ok still false and out still empty, since texts
  // are copied only after the header has been read.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
  }
  png_set_read_fn(png, &src, [](png_structp p, png_bytep dst, png_size_t n) {
    auto* s = static_cast<TSrc*>(png_get_io_ptr(p));
    // libpng expects all n bytes or no return at all, so a short source must raise an error.
    if (s->pos + n > s->d->size()) png_error(p, "short");
    std::memcpy(dst, s->d->data() + s->pos, n);
    s->pos += n;
  });
  // This stops at the first IDAT, so text chunks placed after the image data never enter the list.
  png_read_info(png, info);
  png_textp text = nullptr;
  int n = 0;
  png_get_text(png, info, &text, &n);
  // The strings belong to info and must be copied before it is destroyed. They are copied as C
  // strings, so "ab\0cd" becomes "ab".
  for (int i = 0; i < n; i++) out.emplace_back(text[i].key, text[i].text ? text[i].text : "");
  png_destroy_read_struct(&png, &info, nullptr);
  Ok = true;
  return out;
}

// Keys and values are parallel vectors paired by index, so there must be a value for each key. The
// list is returned even when loading fails; callers check Ok.
TTexts OurTexts(const Bytes& File, bool& Ok) {
  TLoaded l;
  Ok = LoadPNG(l, File);
  TTexts out;
  for (size_t i = 0; i < l.Params().PNG_TextKeys.size(); i++)
    out.emplace_back(l.Params().PNG_TextKeys[i], l.Params().PNG_TextValues[i]);
  return out;
}

TEST(PNGText, TheListIsLibpngsForOddChunks) {
  const std::string key80(80, 'k');
  // Literals holding NULs need an explicit length, or std::string would stop at the first one:
  // "Title\0A" is 5 + 1 + 1 = 7 bytes.
  struct {
    const char* Name;
    Bytes Before, After;
  } cases[] = {
      {"plain, compressed and international",
       Cat({Chunk("tEXt", Str(std::string("Title\0A", 7))),
            Chunk("zTXt", Cat({Str(std::string("Author\0\0", 8)), Z("Bea")})),
            Chunk("iTXt", Cat({Str(std::string("Note\0\1\0en\0Notiz\0", 17)), Z("Grüße")})),
            Chunk("iTXt", Str(std::string("Plain\0\0\0\0\0text", 14)))}),
       {}},
      {"no separator and empty", Cat({Chunk("tEXt", Str("no separator")), Chunk("tEXt", {})}), {}},
      {"a NUL inside the text ends it",
       Chunk("zTXt", Cat({Str(std::string("K\0\0", 3)), Z(std::string("ab\0cd", 5))})),
       {}},
      {"keywords of 0 and 80 bytes",
       Cat({Chunk("zTXt", Cat({Str(std::string("\0\0", 2)), Z("x")})),
            Chunk("iTXt", Cat({Str(key80), Str(std::string("\0\0\0\0\0y", 6))})),
            Chunk("tEXt", Str(key80 + std::string("\0z", 2)))}),
       {}},
      {"unknown compression method and broken stream",
       Cat({Chunk("zTXt", Cat({Str(std::string("M\0\1", 3)), Z("m")})),
            Chunk("zTXt", Cat({Str(std::string("B\0\0", 3)), Bytes{0x78, 0x9C, 0xFF, 0xFF, 0xFF}})),
            Chunk("iTXt", Cat({Str(std::string("C\0\1\1\0\0", 6)), Z("c")}))}),
       {}},
      {"text after the image data is not in the list",
       Chunk("tEXt", Str(std::string("Before\0b", 8))),
       Chunk("tEXt", Str(std::string("After\0a", 7)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes f = Png(c.Before, c.After);
    bool libOk = false, ourOk = false;
    const TTexts expected = LibpngTexts(f, libOk);
    // A failed libpng read gives an empty list, which could match ours by accident, so the test
    // ends here.
    ASSERT_TRUE(libOk);
    EXPECT_EQ(OurTexts(f, ourOk), expected);
    EXPECT_TRUE(ourOk);
  }
}

TEST(PNGText, CorpusListsAreLibpngs) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(CorpusDir()) / "png";
  if (!fs::exists(root)) GTEST_SKIP() << "corpus not found at " << root;
  int compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The extension match is case-sensitive, so a file ending in ".PNG" is passed over.
    if (!e.is_regular_file() || e.path().extension() != ".png") continue;
    SCOPED_TRACE(e.path().string());
    const Bytes f = ReadFile(e.path().string());
    bool libOk = false, ourOk = false;
    const TTexts expected = LibpngTexts(f, libOk);
    const TTexts ours = OurTexts(f, ourOk);
    if (!libOk || !ourOk) continue;  // a file one of them refuses has no list to compare
    EXPECT_EQ(ours, expected);
    compared++;
  }
  // Skipped files don't fail the loop, so this floor keeps the test from passing when nearly
  // everything is refused.
  EXPECT_GT(compared, 100);
}

}  // namespace
