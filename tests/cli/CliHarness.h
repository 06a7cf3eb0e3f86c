#pragma once

// Runs the built thumbchain-cli and builds the picture files it reads, independently of the
// program's own writers: BMP byte by byte, PNG and JPEG through libpng and libjpeg.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct TCliResult {
  int Code = -1;  // exit status, or 128 + signal
  std::string Out, Err;
};

/// A test with a fresh temporary folder of its own, removed after it.
class TCliFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  /// The path of Name in the folder.
  std::string P(const std::string& Name) const;
  std::string fDir;
};

/// Runs the program with Args, stdout and stderr captured.
TCliResult RunCli(const std::vector<std::string>& Args);
/// Runs the program with stderr (and stdout) on a pseudo-terminal; returns what it showed.
TCliResult RunCliOnTerminal(const std::vector<std::string>& Args);

/// An 8-bit image in memory, rows from the top, samples R, G, B[, A] or G[, A].
struct TTestImage {
  int Width = 0, Height = 0, Channels = 3;
  std::vector<uint8_t> Data;
  uint8_t* Pixel(int x, int y) { return &Data[(size_t(y) * Width + x) * Channels]; }
  const uint8_t* Pixel(int x, int y) const { return &Data[(size_t(y) * Width + x) * Channels]; }
  bool operator==(const TTestImage&) const = default;
};
/// For failure messages: size, channels and the first samples.
void PrintTo(const TTestImage& Image, std::ostream* os);

/// A colourful pattern where neighbouring pixels differ in every channel.
TTestImage MakePattern(int Width, int Height, int Channels = 3);

/// Writes a 24-bit bottom-up BMP (3 channels).
void WriteTestBMP(const std::string& Path, const TTestImage& Image);
/// The bytes such a BMP file holds.
std::vector<uint8_t> TestBMPBytes(const TTestImage& Image);
/// A 32-bit BI_RGB BMP of an RGBA image (the fourth byte holds alpha).
std::vector<uint8_t> TestBMP32Bytes(const TTestImage& Image);
/// A 1- or 8-bit palette BMP: Indices holds one palette index per pixel, rows from the top.
std::vector<uint8_t> TestBMPIndexedBytes(int Width, int Height, int Bits,
                                         const std::vector<uint8_t>& Indices,
                                         const std::vector<std::array<uint8_t, 3>>& PaletteRGB);
/// A 2 x 2 GIF89a (red, green / blue, white) with one comment extension holding Comment.
std::vector<uint8_t> TestGIFBytes(const std::string& Comment);
/// Writes an 8-bit PNG: gray, gray+alpha, RGB or RGBA by Channels.
void WriteTestPNG(const std::string& Path, const TTestImage& Image);
/// Encodes an RGB image as a baseline JPEG.
std::vector<uint8_t> EncodeTestJPEG(const TTestImage& Image, int Quality = 95);
/// Writes a JPEG of Image whose APP1 EXIF block names Make and Model and holds Thumb as
/// the IFD1 JPEG thumbnail.
void WriteTestJPEGWithExif(const std::string& Path, const TTestImage& Image,
                           const std::string& Make, const std::string& Model,
                           const TTestImage& Thumb);

void WriteBytes(const std::string& Path, const std::vector<uint8_t>& Bytes);
std::vector<uint8_t> ReadBytes(const std::string& Path);

// Independent readers for the outputs. Each fails the test (ADD_FAILURE) and returns an
// empty image when the file is not what it should be.
/// P5 or P6; TuplType receives "GRAYSCALE" or "RGB".
TTestImage ReadNetpbm(const std::string& Path, std::string* Magic = nullptr);
/// P7; TuplType receives the TUPLTYPE line.
TTestImage ReadPAM(const std::string& Path, std::string* TuplType = nullptr);
/// 24-bit uncompressed BMP.
TTestImage ReadBMP24(const std::string& Path);
/// Any PNG, through libpng, with its own channel count (gray 1, gray+alpha 2, RGB 3, RGBA 4)
/// after expansion to 8 bits.
TTestImage ReadPNG(const std::string& Path);

/// Splits text into lines (without their line feeds).
std::vector<std::string> SplitLines(const std::string& Text);
