// JPEG marker segments that break the pre-scans: segment lengths below 2, ICC chunks
// numbered 0 or twice, short ICC, EXIF and XMP headers, and an EXIF resolution too large
// for a 32-bit field. The image itself is fine in every case.

#include <gtest/gtest.h>

#include "hostile/HostileFixtures.h"
#include "imaging/buffer/TIEGlobalSettings.h"

using namespace hostile;

namespace {

// A segment with a correct length field.
Bytes Segment(uint8_t Marker, const Bytes& Payload) {
  Bytes b = {0xFF, Marker};
  Put16BE(b, uint32_t(Payload.size() + 2));
  Append(b, Payload);
  return b;
}

Bytes IccChunk(uint8_t Number, uint8_t Count, size_t DataBytes) {
  Bytes p;
  PutStr(p, "ICC_PROFILE");
  p.push_back(0);
  p.push_back(Number);
  p.push_back(Count);
  p.insert(p.end(), DataBytes, 0x41);
  return Segment(0xE2, p);
}

// The file with Segments placed right after the JFIF APP0 marker.
Bytes WithSegments(const std::vector<Bytes>& Segments) {
  TJpegOptions o;
  o.Width = 16;
  o.Height = 8;
  Bytes j = EncodeJpeg(o);
  const size_t app0End = 4 + (size_t(j[4]) << 8 | j[5]);
  Bytes out(j.begin(), j.begin() + long(app0End));
  for (const Bytes& s : Segments) Append(out, s);
  out.insert(out.end(), j.begin() + long(app0End), j.end());
  return out;
}

struct TMarkerCase {
  const char* Name;
  Bytes File;
  /// False when libjpeg itself refuses the file (a clean failure is all that is asked).
  bool MustLoad;
};

std::vector<TMarkerCase> Cases() {
  std::vector<TMarkerCase> v;
  // Chunk number 0 would write slot -1.
  v.push_back({"icc_chunk_number_0", WithSegments({IccChunk(0, 1, 40)}), true});
  // Two chunks numbered 1 of 2: the joined size differs from the sum of the chunks.
  v.push_back({"icc_duplicate_chunk_numbers",
               WithSegments({IccChunk(1, 2, 40), IccChunk(1, 2, 60)}), true});
  // A count of 0 and a chunk past its count.
  v.push_back({"icc_count_0_and_number_past_count",
               WithSegments({IccChunk(1, 0, 20), IccChunk(3, 2, 20)}), true});
  // An APP2 payload shorter than the 14-byte ICC header: L - 16 is negative.
  {
    Bytes p;
    PutStr(p, "ICC_PROF");
    v.push_back({"icc_segment_shorter_than_its_header", WithSegments({Segment(0xE2, p)}), true});
  }
  // Length fields 0 and 1 make "skip L - 2 bytes" step backwards.
  v.push_back({"app2_length_0", WithSegments({Bytes{0xFF, 0xE2, 0x00, 0x00}}), false});
  v.push_back({"app2_length_1", WithSegments({Bytes{0xFF, 0xE2, 0x00, 0x01, 0xAA}}), false});
  // An APP1 "Exif" payload shorter than 6 bytes: Length - 6 is negative.
  v.push_back(
      {"exif_payload_of_4_bytes", WithSegments({Segment(0xE1, Bytes{'E', 'x', 'i', 'f'})}), true});
  // An XMP header without the zero byte that ends it: nothing follows.
  {
    Bytes p;
    PutStr(p, "http://ns.adobe.com/xap/1.0/");
    v.push_back({"xmp_without_zero_byte", WithSegments({Segment(0xE1, p)}), true});
  }
  // JFIF 1:1 takes the EXIF resolution: 4e9 dots per inch does not fit a 32-bit field.
  {
    TTiffWriter t;
    t.Ifd(8, {{0x011A, 5, 1, 0x40}, {0x011B, 5, 1, 0x40}, {0x0128, 3, 1, 2}}, 0);
    Bytes r;
    Put32LE(r, 4000000000u);
    Put32LE(r, 1);
    t.At(0x40, r);
    v.push_back({"exif_resolution_above_32_bits",
                 WithSegments({Segment(0xE1, ExifPayload(t.Data()))}), true});
  }
  return v;
}

}  // namespace

TEST(JpegMarkers, BrokenSegmentsEndThePreScansCleanly) {
  for (const TMarkerCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    TPictureIO io;
    const TLoadResult r = LoadStream(TFormat::Jpeg, c.File, &io);
    if (c.MustLoad) {
      EXPECT_TRUE(r.Ok) << r.Message;
      EXPECT_EQ(r.Width, 16);
      EXPECT_EQ(r.Height, 8);
      EXPECT_GE(io.Params().DpiX(), 2);
      EXPECT_GE(io.Params().DpiY(), 2);
    } else if (!r.Ok) {
      EXPECT_FALSE(r.Message.empty()) << "a failure says why";
    }
  }
}

// 60 000 empty comment markers before the frame: the image loads, the
// markers kept stay within the metadata setting (each costs its bytes and a record), and
// the ones kept are the first, in order. Kept by libjpeg's own list, every marker walked
// the whole list before it: seconds for this file, minutes for a few megabytes.
TEST(JpegMarkers, ManyMarkersStayWithinTheMetadataSetting) {
  TLimitsGuard guard;
  const int64_t limit = int64_t(1) << 20;
  IEGlobalSettings().MaxMetadataBytes = limit;
  std::vector<Bytes> segments;
  segments.push_back(Segment(0xFE, Bytes{'f', 'i', 'r', 's', 't'}));
  for (int i = 0; i < 60000; i++) segments.push_back(Segment(0xFE, {}));
  TPictureIO io;
  const TLoadResult r = LoadStream(TFormat::Jpeg, WithSegments(segments), &io);
  EXPECT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(r.Width, 16);
  EXPECT_EQ(r.Height, 8);
  // The JFIF header is still read (its density) although our processor takes APP0.
  EXPECT_GE(io.Params().DpiX(), 2);
  const TIEMarkerList& ml = io.Params().JPEG_MarkerList;
  int64_t bytes = 0;
  for (int i = 0; i < ml.GetCount(); i++) bytes += ml.GetMarkerLength(i);
  EXPECT_GT(ml.GetCount(), 1000);
  EXPECT_LT(ml.GetCount(), 60000);
  EXPECT_LE(bytes + int64_t(ml.GetCount()) * 16, limit);
  ASSERT_GT(ml.GetCount(), 0);
  EXPECT_EQ(ml.GetMarkerType(0), 0xFE);
  EXPECT_EQ(ml.GetMarkerLength(0), 5);
}
