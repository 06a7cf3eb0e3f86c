/*
 * Runs the command-line program in a child process and gathers its exit status and output, and
 * makes and reads back the pictures the tests give it or get from it. The encoders turn a
 * TTestImage into file bytes that WriteBytes stores, except for PNG, where libpng writes the file
 * itself. The netpbm, PAM and BMP readers load the whole file through ReadBytes, check its header
 * and sizes, and hand back a TTestImage that can be compared with ==. Trouble in the harness is
 * recorded with ADD_FAILURE and an empty or default result returned, so the calling test carries
 * on after it.
 */
#include "cli/CliHarness.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// A read error ends the loop just as end of file does; the caller then gets what was read up to
// that point.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    s.append(buf, size_t(n));
  }
  return s;
}

// Maps a wait status to one number as a shell does: exit(2) gives 2, death by signal 11 gives 139.
int StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The pointers refer into the strings of args, so args must stay alive and unchanged until execv.
// The closing null is how execv finds the end of the list.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Keeps the low 16 bits only, low byte first: 0x1234 is stored as 34 12.
void PutLE16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void PutLE32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}

}  // namespace

TCliResult RunCli(const std::vector<std::string>& Args) {
  std::vector<std::string> args{THUMBCHAIN_CLI};
  args.insert(args.end(), Args.begin(), Args.end());
  // Writable arrays, because mkstemp replaces the X's in place. Files, unlike pipes, take any
  // amount of output without a reader, so the parent can wait first and read later. Once unlinked
  // they live on through the descriptors alone and leave nothing behind in /tmp.
  char outName[] = "/tmp/tccli-out.XXXXXX";
  char errName[] = "/tmp/tccli-err.XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  TCliResult r;
  if (outFd < 0 || errFd < 0) {
    ADD_FAILURE() << "cannot create capture files";
    return r;
  }
  ::unlink(outName);
  ::unlink(errName);
  const pid_t pid = fork();
  if (pid == 0) {
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    // With an empty stdin, a program that tries to read it meets end of file instead of waiting
    // for the keyboard.
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    auto argv = Argv(args);
    ::execv(argv[0], argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stdio buffers inherited from
    // the test process, which exit would run and flush a second time.
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.Code = StatusOf(status);
  ::lseek(outFd, 0, SEEK_SET);
  ::lseek(errFd, 0, SEEK_SET);
  // The child's descriptors share their file offset with the parent's, so after the run it stands
  // behind the last byte written. Without the rewind above, nothing would be read here.
  r.Out = ReadAll(outFd);
  r.Err = ReadAll(errFd);
  ::close(outFd);
  ::close(errFd);
  return r;
}

TCliResult RunCliOnTerminal(const std::vector<std::string>& Args) {
  std::vector<std::string> args{THUMBCHAIN_CLI};
  args.insert(args.end(), Args.begin(), Args.end());
  TCliResult r;
  int master = -1;
  // The child gets the new terminal as stdin, stdout and stderr at once, so the two output streams
  // arrive mixed; they are returned in Err and Out stays empty.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed: " << std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    auto argv = Argv(args);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  // Reading until the slave side closes (EIO on Linux) collects everything the child showed.
  char buf[4096];
  // Here reading comes before waiting, the reverse of RunCli: a terminal buffers little, so a
  // child with much to say would block in write and never exit.
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof(buf));
    if (n <= 0) break;
    r.Err.append(buf, size_t(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  r.Code = StatusOf(status);
  return r;
}

void PrintTo(const TTestImage& Image, std::ostream* os) {
  *os << Image.Width << " x " << Image.Height << " x " << Image.Channels << " {";
  // The cast to int below makes samples print as numbers, since uint8_t would print as characters.
  for (size_t i = 0; i < Image.Data.size() && i < 24; i++)
    *os << (i ? "," : "") << int(Image.Data[i]);
  *os << (Image.Data.size() > 24 ? ",...}" : "}");
}

// Values depend only on the coordinates and wrap modulo 256, so equal sizes give equal images.
// Pixel (0, 0) is 20, 80, 30, 255 and pixel (1, 0) is 57, 85, 31, 242.
TTestImage MakePattern(int Width, int Height, int Channels) {
  TTestImage im{Width, Height, Channels, {}};
  im.Data.resize(size_t(Width) * Height * Channels);
  for (int y = 0; y < Height; y++)
    for (int x = 0; x < Width; x++) {
      uint8_t* p = im.Pixel(x, y);
      const uint8_t v[4] = {uint8_t(x * 37 + y * 11 + 20), uint8_t(x * 5 + y * 53 + 80),
                            uint8_t(x * x + y * 7 + 30), uint8_t(255 - x * 13 - y * 17)};
      // In a gray+alpha image the second sample takes the formula that RGBA uses for alpha.
      if (Channels <= 2) {
        p[0] = v[0];
        if (Channels == 2) p[1] = v[3];
      } else {
        for (int c = 0; c < Channels; c++) p[c] = v[c];
      }
    }
  return im;
}

std::vector<uint8_t> TestBMPBytes(const TTestImage& Image) {
  // Rows are padded to a multiple of 4 bytes: 3 pixels take 9 bytes and are stored as 12, while 4
  // pixels take exactly 12.
  const uint32_t rowSize = (uint32_t(Image.Width) * 3 + 3) & ~3u;
  const uint32_t imageSize = rowSize * uint32_t(Image.Height);
  std::vector<uint8_t> b{'B', 'M'};
  // 54 is the 14-byte file header plus the 40-byte info header; with no palette, the samples start
  // right there.
  PutLE32(b, 54 + imageSize);
  PutLE32(b, 0);
  PutLE32(b, 54);
  PutLE32(b, 40);
  PutLE32(b, uint32_t(Image.Width));
  PutLE32(b, uint32_t(Image.Height));
  PutLE16(b, 1);
  PutLE16(b, 24);
  PutLE32(b, 0);
  PutLE32(b, imageSize);
  PutLE32(b, 2835);
  PutLE32(b, 2835);
  PutLE32(b, 0);
  PutLE32(b, 0);
  // A positive height in the header means that the bottom row is stored first. Samples go out as
  // B, G, R.
  for (int y = Image.Height - 1; y >= 0; y--) {
    for (int x = 0; x < Image.Width; x++) {
      const uint8_t* p = Image.Pixel(x, y);
      b.push_back(p[2]);
      b.push_back(p[1]);
      b.push_back(p[0]);
    }
    for (uint32_t i = uint32_t(Image.Width) * 3; i < rowSize; i++) b.push_back(0);
  }
  return b;
}

namespace {

// Writes only the headers. The caller must append PaletteEntries 4-byte colours and then exactly
// ImageSize bytes, or the file size and offset stored here are wrong. Two colours put the samples
// at 54 + 8 = 62.
std::vector<uint8_t> BMPHeaders(int Width, int Height, int Bits, uint32_t PaletteEntries,
                                uint32_t ImageSize) {
  const uint32_t offset = 54 + 4 * PaletteEntries;
  std::vector<uint8_t> b{'B', 'M'};
  PutLE32(b, offset + ImageSize);
  PutLE32(b, 0);
  PutLE32(b, offset);
  PutLE32(b, 40);
  PutLE32(b, uint32_t(Width));
  PutLE32(b, uint32_t(Height));
  PutLE16(b, 1);
  PutLE16(b, uint32_t(Bits));
  PutLE32(b, 0);
  PutLE32(b, ImageSize);
  PutLE32(b, 2835);
  PutLE32(b, 2835);
  PutLE32(b, PaletteEntries);
  PutLE32(b, 0);
  return b;
}

}  // namespace

std::vector<uint8_t> TestBMP32Bytes(const TTestImage& Image) {
  // Rows of 4-byte pixels are already multiples of 4, so no padding is needed.
  const uint32_t imageSize = uint32_t(Image.Width) * 4 * uint32_t(Image.Height);
  std::vector<uint8_t> b = BMPHeaders(Image.Width, Image.Height, 32, 0, imageSize);
  for (int y = Image.Height - 1; y >= 0; y--)
    for (int x = 0; x < Image.Width; x++) {
      const uint8_t* p = Image.Pixel(x, y);
      b.insert(b.end(), {p[2], p[1], p[0], p[3]});
    }
  return b;
}

std::vector<uint8_t> TestBMPIndexedBytes(int Width, int Height, int Bits,
                                         const std::vector<uint8_t>& Indices,
                                         const std::vector<std::array<uint8_t, 3>>& PaletteRGB) {
  // Rounds the row's bits up to whole 32-bit words: 10 pixels of 1 bit take 4 bytes, 5 pixels of 8
  // bits take 8.
  const uint32_t rowSize = ((uint32_t(Width) * uint32_t(Bits) + 31) / 32) * 4;
  std::vector<uint8_t> b =
      BMPHeaders(Width, Height, Bits, uint32_t(PaletteRGB.size()), rowSize * uint32_t(Height));
  for (const auto& c : PaletteRGB) b.insert(b.end(), {c[2], c[1], c[0], 0});
  for (int y = Height - 1; y >= 0; y--) {
    // Starting from zeros covers the padding and, at 1 bit, the pixels with index 0.
    std::vector<uint8_t> row(rowSize, 0);
    for (int x = 0; x < Width; x++) {
      const uint8_t v = Indices[size_t(y) * Width + x];
      // At 1 bit the leftmost pixel is the highest bit: x = 9 sets 0x40 in byte 1. A nonzero index
      // counts as 1.
      if (Bits == 8)
        row[x] = v;
      else if (v)
        row[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// Comment goes into a single sub-block counted by one byte, so it must be 1 to 255 bytes long; a
// length of 0 would already mark the end of the extension.
std::vector<uint8_t> TestGIFBytes(const std::string& Comment) {
  // 0x81 announces a global colour table of 2^(1 + 1) = 4 entries, the 12 bytes inserted next.
  std::vector<uint8_t> g{'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x81, 0, 0};
  g.insert(g.end(), {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
  g.insert(g.end(), {0x21, 0xFE, uint8_t(Comment.size())});
  g.insert(g.end(), Comment.begin(), Comment.end());
  g.push_back(0);
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0});
  // LZW, minimum code size 2: clear (4), 0, 1, 2 in 3 bits; after the entries 6 and 7 the
  // codes widen to 4 bits: 3, end (5). Packed from the low bit: 0x53444.
  g.insert(g.end(), {2, 3, 0x44, 0x34, 0x05, 0, 0x3B});
  return g;
}

void WriteTestBMP(const std::string& Path, const TTestImage& Image) {
  WriteBytes(Path, TestBMPBytes(Image));
}

void WriteTestPNG(const std::string& Path, const TTestImage& Image) {
  png_image im;
  std::memset(&im, 0, sizeof(im));
  im.version = PNG_IMAGE_VERSION;
  im.width = png_uint_32(Image.Width);
  im.height = png_uint_32(Image.Height);
  // Indexed by the channel count, so Channels must be 1 to 4; entry 0 is only a filler.
  static const png_uint_32 kFormats[] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB,
                                         PNG_FORMAT_RGBA};
  im.format = kFormats[Image.Channels];
  // A row stride of 0 tells libpng that the rows are packed without gaps, as they are in Data.
  if (!png_image_write_to_file(&im, Path.c_str(), 0, Image.Data.data(), 0, nullptr))
    ADD_FAILURE() << "cannot write " << Path << ": " << im.message;
}

std::vector<uint8_t> EncodeTestJPEG(const TTestImage& Image, int Quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from null and 0, libjpeg allocates the buffer and enlarges it as needed. Both
  // variables are final only after jpeg_finish_compress, and the buffer is the caller's to free.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = JDIMENSION(Image.Width);
  c.image_height = JDIMENSION(Image.Height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on the colour space set above and load their own quantisation tables, so
  // the quality has to be set afterwards.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, Quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // libjpeg declares rows as non-const but only reads them when compressing. Each write advances
    // next_scanline, which drives the loop.
    JSAMPROW row = const_cast<JSAMPROW>(Image.Pixel(0, int(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  free(mem);
  return out;
}

void WriteTestJPEGWithExif(const std::string& Path, const TTestImage& Image,
                           const std::string& Make, const std::string& Model,
                           const TTestImage& Thumb) {
  const std::vector<uint8_t> thumb = EncodeTestJPEG(Thumb, 90);
  // TIFF structure, little-endian: header, IFD0 (Make, Model, Orientation), IFD1 (JPEG
  // thumbnail offset and length), then the two texts and the thumbnail.
  std::vector<uint8_t> t{'I', 'I', 42, 0};
  PutLE32(t, 8);
  // A directory is a 2-byte count, 3 entries of 12 bytes and a 4-byte link, 42 in all. Offsets
  // count from the TIFF header: IFD1 is at 50 and Make at 92; a 5-letter Make puts Model at 98,
  // the + 1 being its closing zero.
  const uint32_t ifd0 = 8, ifd0Size = 2 + 3 * 12 + 4;
  const uint32_t ifd1 = ifd0 + ifd0Size, ifd1Size = 2 + 3 * 12 + 4;
  const uint32_t makeOff = ifd1 + ifd1Size;
  const uint32_t modelOff = makeOff + uint32_t(Make.size()) + 1;
  const uint32_t thumbOff = modelOff + uint32_t(Model.size()) + 1;
  // The last field holds the value itself or, if that exceeds 4 bytes, its offset. Make and Model
  // are always given by offset, so each needs at least 4 characters besides its zero.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    PutLE16(t, tag);
    PutLE16(t, type);
    PutLE32(t, count);
    PutLE32(t, value);
  };
  // Entries must stand in ascending tag order, and their number must match this count and the
  // directory sizes above.
  PutLE16(t, 3);
  entry(271, 2, uint32_t(Make.size()) + 1, makeOff);
  entry(272, 2, uint32_t(Model.size()) + 1, modelOff);
  // A 16-bit value belongs in the first two bytes of the field, which is where PutLE32 puts it.
  entry(274, 3, 1, 1);
  PutLE32(t, ifd1);
  PutLE16(t, 3);
  entry(259, 3, 1, 6);
  entry(513, 4, 1, thumbOff);
  entry(514, 4, 1, uint32_t(thumb.size()));
  PutLE32(t, 0);
  t.insert(t.end(), Make.begin(), Make.end());
  t.push_back(0);
  t.insert(t.end(), Model.begin(), Model.end());
  t.push_back(0);
  t.insert(t.end(), thumb.begin(), thumb.end());
  std::vector<uint8_t> app1{'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), t.begin(), t.end());

  // The segment length below is big-endian, unlike the TIFF data, and counts its own two bytes:
  // 1000 bytes of content are stored as 1002, 03 EA. It has 16 bits, so the texts and thumbnail
  // must keep app1 within 65533 bytes.
  std::vector<uint8_t> main = EncodeTestJPEG(Image);
  // The APP1 marker goes right after SOI.
  std::vector<uint8_t> file{
      main[0], main[1], 0xFF, 0xE1, uint8_t((app1.size() + 2) >> 8), uint8_t(app1.size() + 2)};
  file.insert(file.end(), app1.begin(), app1.end());
  file.insert(file.end(), main.begin() + 2, main.end());
  WriteBytes(Path, file);
}

void WriteBytes(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream f(Path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers both opening
  // and writing.
  if (!f) ADD_FAILURE() << "cannot write " << Path;
}

// A file that cannot be opened gives an empty vector, which the header checks of the readers then
// report.
std::vector<uint8_t> ReadBytes(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

namespace {

// Reads a whitespace-separated header token of a netpbm file, skipping comments.
bool NetpbmToken(const std::vector<uint8_t>& b, size_t& pos, std::string& tok) {
  tok.clear();
  while (pos < b.size()) {
    if (b[pos] == '#') {
      while (pos < b.size() && b[pos] != '\n') pos++;
    } else if (std::isspace(b[pos])) {
      pos++;
    } else {
      break;
    }
  }
  while (pos < b.size() && !std::isspace(b[pos])) tok += char(b[pos++]);
  // False means the data ended before a token. Otherwise pos rests on the whitespace byte that
  // ended the token, which ReadNetpbm counts on when it steps to the samples.
  return !tok.empty();
}

}  // namespace

TTestImage ReadNetpbm(const std::string& Path, std::string* Magic) {
  const auto b = ReadBytes(Path);
  size_t pos = 0;
  std::string magic, w, h, maxval;
  if (!NetpbmToken(b, pos, magic) || !NetpbmToken(b, pos, w) || !NetpbmToken(b, pos, h) ||
      !NetpbmToken(b, pos, maxval) || (magic != "P5" && magic != "P6") || maxval != "255") {
    ADD_FAILURE() << Path << ": not a binary 8-bit netpbm file";
    return {};
  }
  // Exactly one, because a first sample of 10 or 32 would look like whitespace too.
  pos++;  // the single whitespace byte after MAXVAL
  if (Magic) *Magic = magic;
  TTestImage im{std::stoi(w), std::stoi(h), magic == "P5" ? 1 : 3, {}};
  const size_t n = size_t(im.Width) * im.Height * im.Channels;
  // The match must be exact, so surplus bytes fail as well as missing ones: a 4 x 3 P6 needs 36.
  if (b.size() != pos + n) {
    ADD_FAILURE() << Path << ": " << b.size() - pos << " bytes of samples, expected " << n;
    return {};
  }
  im.Data.assign(b.begin() + long(pos), b.end());
  return im;
}

TTestImage ReadPAM(const std::string& Path, std::string* TuplType) {
  const auto b = ReadBytes(Path);
  std::string text(b.begin(), b.end());
  const size_t end = text.find("ENDHDR\n");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) {
    ADD_FAILURE() << Path << ": not a PAM file";
    return {};
  }
  std::istringstream head(text.substr(3, end - 3));
  std::string key, tupl;
  int w = 0, h = 0, depth = 0, maxval = 0;
  // Keys may come in any order. A field that is absent keeps its 0, so a header without MAXVAL or
  // DEPTH fails the check below.
  while (head >> key) {
    if (key == "WIDTH")
      head >> w;
    else if (key == "HEIGHT")
      head >> h;
    else if (key == "DEPTH")
      head >> depth;
    else if (key == "MAXVAL")
      head >> maxval;
    else if (key == "TUPLTYPE")
      head >> tupl;
  }
  if (maxval != 255 || depth < 1 || depth > 4) {
    ADD_FAILURE() << Path << ": MAXVAL " << maxval << ", DEPTH " << depth;
    return {};
  }
  if (TuplType) *TuplType = tupl;
  TTestImage im{w, h, depth, {}};
  // 7 is the length of "ENDHDR\n"; the samples follow at once.
  const size_t pos = end + 7;
  if (b.size() != pos + size_t(w) * h * depth) {
    ADD_FAILURE() << Path << ": wrong amount of samples";
    return {};
  }
  im.Data.assign(b.begin() + long(pos), b.end());
  return im;
}

TTestImage ReadBMP24(const std::string& Path) {
  const auto b = ReadBytes(Path);
  auto le32 = [&](size_t o) {
    return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 |
           uint32_t(b[o + 3]) << 24;
  };
  auto le16 = [&](size_t o) { return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8; };
  // The size test must come first: le32 and le16 index without a bounds check, and 54 bytes cover
  // all the header fields read here.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || le32(14) != 40 || le16(28) != 24 ||
      le32(30) != 0) {
    ADD_FAILURE() << Path << ": not an uncompressed 24-bit BMP";
    return {};
  }
  const int w = int(le32(18)), h = int(le32(22));
  const uint32_t offset = le32(10), rowSize = (uint32_t(w) * 3 + 3) & ~3u;
  // Also turns away top-down files, which carry a negative height.
  if (h <= 0 || le32(2) != b.size() || offset + size_t(rowSize) * h != b.size()) {
    ADD_FAILURE() << Path << ": sizes in the header do not match the file";
    return {};
  }
  TTestImage im{w, h, 3, std::vector<uint8_t>(size_t(w) * h * 3)};
  for (int y = 0; y < h; y++) {
    // Undoes the bottom-up order: with h = 3, y = 0 is the third stored row.
    const uint8_t* row = &b[offset + size_t(rowSize) * (h - 1 - y)];
    for (int x = 0; x < w; x++) {
      im.Pixel(x, y)[0] = row[3 * x + 2];
      im.Pixel(x, y)[1] = row[3 * x + 1];
      im.Pixel(x, y)[2] = row[3 * x];
    }
  }
  return im;
}

namespace {

// The error pointer is the 256-byte message buffer of ReadPNG, so the two sizes must agree. libpng
// does not allow an error handler to return, hence the jump back to ReadPNGRows.
void PngTestError(png_structp png, png_const_charp msg) {
  std::snprintf(static_cast<char*>(png_get_error_ptr(png)), 256, "%s", msg);
  png_longjmp(png, 1);
}

// The whole decode below the setjmp; Rows and the file belong to the caller.
bool ReadPNGRows(png_structp png, png_infop info, std::FILE* f, TTestImage& out,
                 std::vector<png_bytep>& rows) {
  // Zero on the direct call, nonzero when PngTestError jumps back. The jump runs no destructors,
  // so objects that own memory must not be local to this function.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_info(png, info);
  // Samples as stored, expanded to 8 bits; no gamma or colour handling.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  // Must follow the transformations, so that the channel count read next is the one after
  // expansion: a palette image reports 3 or 4, not 1.
  png_read_update_info(png, info);
  out.Width = int(png_get_image_width(png, info));
  out.Height = int(png_get_image_height(png, info));
  out.Channels = png_get_channels(png, info);
  out.Data.resize(size_t(out.Width) * out.Height * out.Channels);
  rows.resize(size_t(out.Height));
  // The pointers lead into out.Data, which must not be resized again until the image is read.
  for (int y = 0; y < out.Height; y++) rows[y] = out.Pixel(0, y);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

TTestImage ReadPNG(const std::string& Path) {
  std::FILE* f = std::fopen(Path.c_str(), "rb");
  if (!f) {
    ADD_FAILURE() << "cannot open " << Path;
    return {};
  }
  char message[256] = "";
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, message, PngTestError, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  TTestImage out;
  std::vector<png_bytep> rows;
  const bool ok = info && ReadPNGRows(png, info, f, out, rows);
  // Reached on success and failure alike, since a libpng error in ReadPNGRows comes back as a
  // plain false. Null pointers from a failed creation are accepted.
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  if (!ok) {
    ADD_FAILURE() << Path << ": " << message;
    return {};
  }
  return out;
}

// A final line feed adds no empty line: "a\nb\n" gives two lines, "a\n\nb" three. Carriage returns
// stay in the lines.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> lines;
  std::istringstream s(Text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

void TCliFolderTest::SetUp() {
  char dir[] = "/tmp/tccli.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Set only once the folder exists, so after a failed SetUp there is no path for TearDown to
  // delete.
  fDir = dir;
}

void TCliFolderTest::TearDown() {
  // With an error code, remove_all does not throw for a file it cannot delete, and the test result
  // stays as it was.
  std::error_code ec;
  std::filesystem::remove_all(fDir, ec);
}

std::string TCliFolderTest::P(const std::string& Name) const {
  // Name may contain subfolders, as in "sub/in0.bmp", but they are not created here. An absolute
  // Name would replace the folder altogether.
  return (std::filesystem::path(fDir) / Name).string();
}
