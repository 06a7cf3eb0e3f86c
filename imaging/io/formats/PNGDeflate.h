#pragma once

// The image data of a PNG file filtered and deflated in bands of rows at once, each band on
// a thread of its own and joined into one zlib stream: libpng deflates a whole image on
// one thread, and zlib has no parallel mode. Private to imaging/io/formats.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace iepng {

struct TDeflateSettings {
  int Level = 6;     // zlib's 0 to 9
  int Strategy = 0;  // zlib's Z_DEFAULT_STRATEGY to Z_FIXED
  int Filter = -1;   // the PNG filter type (0 to 4) of every row; -1: for each row the one
                     // whose bytes, read as signed, sum to the least (libpng's choice)
};

/// Rows rows of RowBytes bytes each (Bpp bytes a pixel, for the filters), taken in the file's
/// layout through Fetch(y, dest) on the calling thread, band after band. The zlib stream
/// goes out through Emit in order, on the calling thread. Each band is deflated as raw
/// data with the 32 KB of filtered bytes before it as its dictionary, ended by a sync
/// flush (the last by the final block), and the bands' Adler-32 sums are combined. False
/// with Why when Fetch or Emit says false, memory runs out or zlib fails.
bool DeflateBands(int Rows, size_t RowBytes, int Bpp, const TDeflateSettings& Settings,
                  const std::function<bool(int, uint8_t*)>& Fetch,
                  const std::function<bool(const uint8_t*, size_t)>& Emit, std::string& Why);

/// The filter type the rule of TDeflateSettings::Filter -1 gives Row (N bytes) after Prev
/// (none for the first row), and Row filtered by it into Out (N + 1 bytes, the type first).
int FilterRow(int Filter, const uint8_t* Row, const uint8_t* Prev, size_t N, int Bpp, uint8_t* Out);

}  // namespace iepng
