// Every input the fuzzers saved in fuzz/crashes/<harness>/, replayed through the reader
// its harness drives, the way the harness drives it, under the harness's limits: each
// load ends, and a failed one says why.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzCommon.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/EXIF.h"
#include "imaging/io/TIEStream.h"
#include "imaging/io/TIOParams.h"
#include "imaging/io/TPictureIO.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// What each saved input found when it was saved.
const std::map<std::string, std::string> kFound = {
    {"bmp/crash-b64f4c06a5ad540af020cbbf2fe139788611f080",
     "an information header of size 0: a copy from its empty buffer (UBSan)"},
    {"bmp/crash-f27062fcd1be8a262650998443428bff3ea3638c",
     "an information header of size 0 before 16-bit bit-fields: the same empty copy"},
    {"exif/crash-d577d6740d4609e5e4e9411a34d11a20e7537eea",
     "a BigTIFF link of 2^63 - 1 that overflowed when added to the block's base"},
    {"gif/crash-8a7bea8af26f20fde0808ad01ca9174ebfab6818",
     "two native palette frames: the composed canvas was turned back into one palette"},
    {"gif/crash-d6c841285cc003b1839e922f68d86fb9b73ba937",
     "the same on a 324 x 256 screen: a composed canvas back into one palette"},
    {"heif/leak-d2686c241ac31e911a300b66425a8810761450ec",
     "an nclx description libheif handed over together with an error, never freed (LSan)"},
    {"webp/timeout-7c3ded64502d3d2a95810835a110908f0df28313",
     "a 30-byte VP8X file declaring 1 x 16728577 pixels with alpha: the buffer and its alpha "
     "channel were set up before the decoder had read any row"},
    {"raw/crash-11d2e2c167aba9351335c356902e128a497a9b03",
     "a 734-byte TIFF whose Make reads \"/Hasselblad\" and whose Model runs on for 63 bytes: "
     "LibRaw's strcat of a sensor suffix overflowed and aborted the process"},
    {"raw/timeout-30ee72f84cc307ad2f4527d972a0ce67d1edbbee",
     "an 8.9 KB CR3 whose moov claims 10980 bytes: LibRaw walked it past the file for minutes"},
    {"heif/oom-e1332f896326596ff7f7046290e9ac2ebcf772e8",
     "an overlay item of 64 x 64 whose description declares 50649 x 16944: libheif allocated "
     "that canvas for a 1.4 KB file"},
    {"heif/oom-95e7716b6ead2619ca73d9ac720c66dff03e1eb9",
     "the same overlay with no stated size of its own (its ispe box renamed)"},
    {"heif/oom-412b33f97ab2d6146fd320c608a63d43b7024088",
     "an overlay of 64 x 64 declaring 40908 x 17424, its item listed a second time as HEVC"},
    {"heif/oom-6dbb91dfff4c6183c891dc8dbbd56c3d3c1d7f2d",
     "a flat AVIF of 8192 x 8192 whose ispe states 64 x 64 (made by hand): the AV1 decoder "
     "made the whole frame of the sequence header before the mismatch showed"},
    {"heif/oom-52ac0a61dcb8f0777a786862ef2ba94fc68dbdbb",
     "a grid of 64 x 64 made of one flat AV1 tile of 8192 x 8192 (made by hand): the tile was "
     "decoded whole, 450 MB for a 64 x 64 picture"},
    {"heif/crash-bdd4c6f6ea1805693e8d2aeee96665a9d9459602",
     "an identity item (iden) made of an item of type 'hvc0': libheif 1.15 aborted the process "
     "on its assertion that the part is a picture"},
    {"heif/leak-2dd8028215e8dc080c302ea0baa73322311b52ea",
     "corrupt AV1 data: libheif's dav1d plugin never releases the data dav1d refused (LSan; "
     "in the library, suppressed in tests/lsan.supp)"},
    {"gif/timeout-76e19fb2285ef80e2f856f7afc2a7b82e38b1357",
     "a wide frame then a high one: the canvas grew to 43268 x 12289 unchecked"},
    {"png/crash-70f39e28063e5c67a2188d7b39c7bf038fe68352",
     "an empty tEXt chunk: memchr on its empty data (UBSan)"},
    {"png/crash-b5d0e023a48a6531b50d24bc3434ec80b0e2e792",
     "an empty tEXt chunk after a zTXt in place of IHDR: the same memchr"},
    {"png/oom-46914bbc87f0c7712638050b7ad52e7c803120ef",
     "an eXIf chunk declaring 1.7 GB in a 235-byte file, allocated before it was read"},
    {"png/oom-480ebe80c9a0a4a1bc9620f9b94658727f648b24",
     "a tEXt chunk declaring 1.7 GB in a 134-byte file, allocated before it was read"},
    {"png/oom-56794d55c232fca6b4c43c77d0a1dc568509d69a",
     "an iTXt chunk declaring 1 GB in a 178-byte file, allocated before it was read"},
};

// The result is empty both for an empty file and for one that cannot be opened, since the stream
// iterator then equals the end iterator at once. The replay goes on with zero bytes in either
// case.
Bytes ReadAll(const fs::path& p) {
  // Binary mode keeps the bytes and their number exact. The replay functions below read options
  // from the low bits of the length, so a newline translation would change the load as well as the
  // data.
  std::ifstream f(p, std::ios::binary);
  // istreambuf_iterator hands over raw characters; istream_iterator would skip whitespace bytes.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Ok starts out false, so a load that never ran counts as failed, and its empty Message makes
// ExpectClean report it.
struct TOutcome {
  bool Ok = false;
  std::string Message;
};

// The stream loads of fuzz_bmp, fuzz_png and fuzz_gif: the length picks the native road.
TOutcome LoadStream(const std::string& Harness, const Bytes& Data, int GifFrame = 0) {
  TIEMemoryStream s = TIEMemoryStream::View(Data.data(), int64_t(Data.size()));
  TPictureIO io;
  // Bit 0 of the length decides: a 235-byte input loads with the native format, a 134-byte one
  // without. Padding or trimming a saved input can therefore send it down the other road.
  io.Params().NativePixelFormat = (Data.size() & 1) != 0;
  TOutcome o;
  if (Harness == "bmp") o.Ok = io.LoadFromStreamBMP(s, "fuzz.bmp");
  if (Harness == "png") o.Ok = io.LoadFromStreamPNG(s, "fuzz.png");
  if (Harness == "gif") {
    io.Params().ImageIndex = GifFrame;
    io.Params().GIF_ImageIndex = GifFrame;
    // The GIF loader returns a frame count, which ReplayGif uses as such; here any count above 0
    // is a success.
    o.Ok = io.LoadFromStreamGIF(s, "fuzz.gif") > 0;
  }
  // The message is copied out because io is destroyed on return.
  o.Message = io.Params().LastErrorMessage;
  return o;
}

// The harnesses of the library readers: one stream load of the format; the length picks
// the native road and, for TIFF, the page.
TOutcome LoadLibraryStream(const std::string& Harness, const Bytes& Data) {
  // Maps the directory name of a harness to the format and file name given to the loader. A new
  // library harness needs an entry here, otherwise its inputs fail the test.
  static const std::map<std::string, std::pair<TIOFileType, const char*>> kRoads = {
      {"tiff", {ioTIFF, "fuzz.tif"}},
      {"webp", {ioWebP, "fuzz.webp"}},
      {"heif", {ioHEIF, "fuzz.heic"}},
      {"jp2", {ioJP2, "fuzz.jp2"}},
      {"raw", {ioRAW, "fuzz.raw"}}};
  TOutcome o;
  const auto road = kRoads.find(Harness);
  // ADD_FAILURE records the failure but does not leave the function, so the return is needed to
  // keep road from being dereferenced at the end of the map.
  if (road == kRoads.end()) {
    ADD_FAILURE() << "no replay for harness " << Harness;
    return o;
  }
  TIEMemoryStream s = TIEMemoryStream::View(Data.data(), int64_t(Data.size()));
  TPictureIO io;
  io.Params().NativePixelFormat = (Data.size() & 1) != 0;
  // Bit 1 of the length picks the page, independently of bit 0: lengths 4 and 5 load page 0,
  // lengths 6 and 7 page 1, the odd ones natively.
  if (Harness == "tiff") io.Params().ImageIndex = int((Data.size() >> 1) & 1);
  o.Ok = io.LoadFromStream(s, road->second.first, road->second.second);
  o.Message = io.Params().LastErrorMessage;
  return o;
}

// A successful load passes without a look at its pixels; only a failure without a message is
// reported. The check is not fatal, so the remaining inputs are still replayed.
void ExpectClean(const TOutcome& o) {
  if (!o.Ok) {
    EXPECT_FALSE(o.Message.empty()) << "a failed load names no reason";
  }
}

// fuzz_gif: frame 0, then the last and frame 1 of an animation, else one past the end.
void ReplayGif(const Bytes& Data) {
  TIEMemoryStream s = TIEMemoryStream::View(Data.data(), int64_t(Data.size()));
  TPictureIO io;
  io.Params().NativePixelFormat = (Data.size() & 1) != 0;
  const int count = io.LoadFromStreamGIF(s, "fuzz.gif");
  // A count of 0 is a failed load. It still goes on to the else branch below, which then asks for
  // frame 1.
  if (count == 0) {
    EXPECT_FALSE(io.Params().LastErrorMessage.empty());
  }
  // With 5 frames this loads frame 4 and then frame 1. With 2 frames the last one is frame 1
  // already, so the inner test avoids loading it twice.
  if (count > 1) {
    ExpectClean(LoadStream("gif", Data, count - 1));
    if (count > 2) ExpectClean(LoadStream("gif", Data, 1));
  } else {
    // A frame past the end is no image: a failure with its reason.
    const TOutcome past = LoadStream("gif", Data, count + 1);
    // Frames count from 0, so the index count + 1 lies outside the file: 2 for a single image, 1
    // when nothing was read.
    EXPECT_FALSE(past.Ok);
    ExpectClean(past);
  }
}

// fuzz_exif: the block bare, behind an "Exif\0\0" header, and as given with the header
// expected. A block either parses or is refused; the parameters stay usable.
void ReplayExif(const Bytes& Data) {
  {
    TIOParams p;
    (void)LoadExifBlock(Data.data(), int64_t(Data.size()), p, false);
    // Checked whether the block parsed or not, as the result of the load is dropped on purpose.
    EXPECT_GE(p.EXIF_Orientation(), 0);
  }
  {
    Bytes h(Data.size() + 6);
    // The length is given as 6 because the header ends in two zero bytes, which a copy that stops
    // at the first zero would lose.
    std::copy_n("Exif\0\0", 6, h.begin());
    std::copy(Data.begin(), Data.end(), h.begin() + 6);
    TIOParams p;
    (void)LoadExifBlock(h.data(), int64_t(h.size()), p, true);
    EXPECT_GE(p.EXIF_Orientation(), 0);
  }
  {
    // Relies on no input saved under exif starting with the header itself.
    TIOParams p;
    // The bytes carry no "Exif" header: with the header expected they are refused.
    EXPECT_FALSE(LoadExifBlock(Data.data(), int64_t(Data.size()), p, true));
  }
}

// Runs the replay under the fuzzers' settings and puts the previous global settings back, so that
// later tests in the same process do not inherit them.
class FuzzCrashers : public ::testing::Test {
 protected:
  void SetUp() override { fuzzsetup::Init(); }
  void TearDown() override { IEGlobalSettings() = fSaved; }

 private:
  // Initialised when the fixture is constructed, which is before SetUp runs. Taking the copy after
  // fuzzsetup::Init would save the fuzzers' settings instead.
  TIEGlobalSettings fSaved = IEGlobalSettings();
};

TEST_F(FuzzCrashers, EveryInputEndsCleanlyThroughItsHarnessRoad) {
  const fs::path root = fs::path(THUMBCHAIN_SOURCE_DIR) / "fuzz" / "crashes";
  // Fatal, because the directory iterator below throws when the directory does not exist.
  ASSERT_TRUE(fs::is_directory(root)) << root;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  // Directory iteration has no specified order; sorting gives the same sequence on each run.
  std::sort(files.begin(), files.end());
  // Without this an empty directory would pass with nothing replayed.
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    // The directory directly above the file names the harness: png/oom-480e... gives "png". A file
    // lying in crashes itself would give "crashes", which no road accepts.
    const std::string harness = f.parent_path().filename().string();
    const std::string key = harness + "/" + f.filename().string();
    SCOPED_TRACE(key);
    const auto note = kFound.find(key);
    // Not fatal, so an input without a note is still replayed, though the test fails until kFound
    // has an entry under this exact key.
    EXPECT_NE(note, kFound.end()) << "say in kFound what this input found";
    if (note != kFound.end()) SCOPED_TRACE(note->second);
    const Bytes data = ReadAll(f);
    // Names not listed here fall through to LoadLibraryStream, which reports the ones it does not
    // know.
    if (harness == "bmp" || harness == "png")
      ExpectClean(LoadStream(harness, data));
    else if (harness == "gif")
      ReplayGif(data);
    else if (harness == "exif")
      ReplayExif(data);
    else
      ExpectClean(LoadLibraryStream(harness, data));
  }
}

}  // namespace
