// clang-format off
#include "imaging/io/JPEG.h"
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// clang-format off
// jpeglib.h needs <cstdio> first; jerror.h needs jpeglib.h first.
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "imaging/buffer/IEOrientation.h"
#include "imaging/buffer/TIEGlobalSettings.h"
#include "imaging/io/EXIF.h"
#include "imaging/io/IEFileFormats.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/IEReaderUtils.h"
#include "imaging/io/IEWriteMetadata.h"
#include "imaging/io/TIEBufferedReadStream.h"
#include "imaging/io/formats/IEFormatWriters.h"
#include "imaging/io/formats/IEWriterUtils.h"

// libjpeg reports fatal errors through error_exit, which must not return. Ours longjmps
// back to the setjmp of the thin Jpeg* function that made the library call. Those
// functions hold only trivially destructible locals, and every object with a destructor
// lives in the decoder object or on the heap, above the jump. No C++ exception ever
// passes through libjpeg's frames: the callbacks below catch everything.

namespace {

// Compressed data is read in blocks of up to 256 KB, never much more than the stream holds,
// so a small embedded thumbnail does not pay for a large buffer. Each page of the buffer is
// faulted in once per process, which costs more than the extra reads of a smaller block
// save: a 24-megapixel photo takes some thirty.
constexpr int64_t kSourceBufferMax = int64_t(1) << 18;
constexpr int64_t kSourceBufferMin = 4096;

// libjpeg's memory for one decode: at least the floor, and 8 KB per byte of data. A
// progressive frame keeps 2 bytes a sample (up to 8 a pixel for CMYK), so every frame
// that passes the pixels-per-byte rule of Huffman coding fits: a flat 48-megapixel
// progressive photo of 560 KB is a real file.
constexpr int64_t kJpegMemoryFloor = int64_t(256) << 20;
constexpr int64_t kJpegMemoryPerByte = 8192;

// A kind of warning (libjpeg's message code), how often it came and its first text: a
// damaged file can warn once per block, and the user needs each kind once.
struct TJpegWarningKind {
  int Code;
  int Count;
  char Text[JMSG_LENGTH_MAX];
};
constexpr int kJpegWarningKinds = 8;

struct TJpegErr {
  jpeg_error_mgr pub;
  jmp_buf jmp;
  bool* Aborting;
  bool AbortingEnabled;
  int Warnings;
  int LastWarning;
  TJpegWarningKind Kinds[kJpegWarningKinds];
  int KindCount;
  int FatalCode;
  char Message[JMSG_LENGTH_MAX];
  void (*StdFormat)(j_common_ptr, char*);
};

struct TJpegSrc {
  jpeg_source_mgr pub;
  TIEStream* Stream;
  bool* Aborting;
  bool StartOfFile;
  JOCTET* Buffer;
  int64_t BufferSize;
  bool FedEOI;
};

struct TJpegProgress {
  jpeg_progress_mgr pub;
  bool ScanLimitHit;
  bool ScanWorkHit;
  // Every scan passes over the whole image, whatever data it holds: the pixels one scan
  // costs, and what is left of the work that the file's data can account for.
  int64_t ScanPixels;
  int64_t ScanWorkLeft;
  int LastScan;
};

// Scan work (scans x pixels) a byte of data may account for, and the work always allowed.
// Real progressive files have about ten scans and hold far more than a byte per hundred
// pixels; a few kilobytes of empty refinement scans over a large frame cost seconds.
constexpr int64_t kScanWorkPerByte = 1024;
constexpr int64_t kScanWorkFloor = int64_t(1) << 30;

// Huffman coding spends at least one bit on a block's DC and one on its end: 256 pixels
// a byte for a flat gray image, 170 for 4:2:0 colour; cjpeg and Pillow reach exactly
// that on flat 64-megapixel images, baseline or progressive, with optimised tables. A
// progressive file can leave the ends to a few end-of-band runs and spend one bit a
// block on its DC scan alone: 512 a byte. The bounds leave an eighth above those, so a
// header padded with zeros needs 1.4 MB to claim 400 MP (it needed 400 KB).
// Arithmetic coding can go lower and keeps the general ratio.
constexpr int64_t kMaxHuffmanPixelsPerByte = 288;
constexpr int64_t kMaxProgressivePixelsPerByte = 576;

struct TJpegMarker {
  int Code;
  std::vector<uint8_t> Data;
};

struct TJpegCtx {
  jpeg_decompress_struct cinfo;
  TJpegErr err;
  TJpegSrc src;
  TJpegProgress progress;
  bool created = false;
  // APPn and comment markers in file order, kept by KeepMarker rather than by libjpeg,
  // whose list appends by walking to its end: 100 000 empty markers (400 KB) cost it
  // minutes. Together they stay within the metadata setting.
  std::vector<TJpegMarker> Markers;
  int64_t MarkerBytesLeft = 0;
};

// What a kept marker costs beyond its data (its record and its copy in the marker list):
// a file of empty markers stays within the setting too.
constexpr int64_t kMarkerOverhead = 64;

const JOCTET kFakeEOI[2] = {0xFF, JPEG_EOI};

void ErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<TJpegErr*>(cinfo->err);
  if (e->AbortingEnabled && e->Aborting) *e->Aborting = true;
  e->FatalCode = e->pub.msg_code;
  e->Message[0] = 0;
  if (e->StdFormat) e->StdFormat(cinfo, e->Message);
  longjmp(e->jmp, 1);
}

void EmitMessage(j_common_ptr cinfo, int msg_level) {
  auto* e = reinterpret_cast<TJpegErr*>(cinfo->err);
  if (msg_level == -1) {
    ++e->Warnings;
    e->LastWarning = e->pub.msg_code;
    for (int i = 0; i < e->KindCount; i++)
      if (e->Kinds[i].Code == e->pub.msg_code) {
        e->Kinds[i].Count++;
        return;
      }
    if (e->KindCount < kJpegWarningKinds) {
      TJpegWarningKind& k = e->Kinds[e->KindCount++];
      k.Code = e->pub.msg_code;
      k.Count = 1;
      k.Text[0] = 0;
      if (e->StdFormat) e->StdFormat(cinfo, k.Text);
    }
  }
}

void OutputMessage(j_common_ptr) {}
void FormatMessageNone(j_common_ptr, char* buffer) {
  if (buffer) buffer[0] = 0;
}
void ResetErrorMgr(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<TJpegErr*>(cinfo->err);
  e->pub.msg_code = 0;
  e->Warnings = 0;
  e->KindCount = 0;
  e->pub.num_warnings = 0;
}

void ProgressMonitor(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* p = reinterpret_cast<TJpegProgress*>(cinfo->progress);
  if (d->input_scan_number > IEJpegMaxScans) {
    p->ScanLimitHit = true;
    cinfo->err->msg_code = JERR_NOTIMPL;
    ErrorExit(cinfo);
  }
  if (d->input_scan_number > p->LastScan) {
    p->LastScan = d->input_scan_number;
    p->ScanWorkLeft -= p->ScanPixels;
    if (p->ScanWorkLeft < 0) {
      p->ScanWorkHit = true;
      cinfo->err->msg_code = JERR_NOTIMPL;
      ErrorExit(cinfo);
    }
  }
}

void InitSource(j_decompress_ptr cinfo) {
  reinterpret_cast<TJpegSrc*>(cinfo->src)->StartOfFile = true;
}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<TJpegSrc*>(cinfo->src);
  int64_t n = 0;
  try {
    n = s->Stream->Read(s->Buffer, s->BufferSize);
  } catch (...) {
    n = 0;  // a failing stream ends the data like an early end would
  }
  if (n <= 0) {
    if (s->StartOfFile && s->Aborting) *s->Aborting = true;
    // Feed an end-of-image marker: libjpeg warns and completes the missing rows.
    s->FedEOI = true;
    s->pub.next_input_byte = kFakeEOI;
    s->pub.bytes_in_buffer = 2;
  } else {
    s->pub.next_input_byte = s->Buffer;
    s->pub.bytes_in_buffer = size_t(n);
  }
  s->StartOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long num_bytes) {
  auto* s = reinterpret_cast<TJpegSrc*>(cinfo->src);
  if (num_bytes <= 0) return;
  while (num_bytes > long(s->pub.bytes_in_buffer)) {
    num_bytes -= long(s->pub.bytes_in_buffer);
    FillInputBuffer(cinfo);
  }
  s->pub.next_input_byte += num_bytes;
  s->pub.bytes_in_buffer -= size_t(num_bytes);
}

void TermSource(j_decompress_ptr) {}

void SetSource(TJpegCtx* c, TIEStream* stream) {
  c->src.Stream = stream;
  c->src.pub.next_input_byte = nullptr;
  c->src.pub.bytes_in_buffer = 0;
  c->src.StartOfFile = true;
  c->src.FedEOI = false;
}

// ---- thin functions around the library calls: one setjmp each.

bool JpegCreate(TJpegCtx* c) {
  if (setjmp(c->err.jmp)) return false;
  jpeg_create_decompress(&c->cinfo);
  c->created = true;
  return true;
}

bool JpegReadHeader(TJpegCtx* c, bool requireImage) {
  if (setjmp(c->err.jmp)) return false;
  jpeg_read_header(&c->cinfo, requireImage ? TRUE : FALSE);
  return true;
}

// Bytes through the source manager, copied to Dest or (null) passed over. Our source
// never suspends: at the end of the data it feeds an end-of-image marker.
void SourceBytes(j_decompress_ptr cinfo, uint8_t* Dest, size_t n) {
  jpeg_source_mgr* s = cinfo->src;
  while (n > 0) {
    if (s->bytes_in_buffer == 0) (*s->fill_input_buffer)(cinfo);
    const size_t k = std::min(n, s->bytes_in_buffer);
    if (Dest) {
      std::memcpy(Dest, s->next_input_byte, k);
      Dest += k;
    }
    s->next_input_byte += k;
    s->bytes_in_buffer -= k;
    n -= k;
  }
}

// The marker processor for COM and APP0 to APP15. It also does what libjpeg's own does
// with APP0 (the JFIF header: version and density) and APP14 (Adobe: the colour
// transform), since the colour space depends on them. It raises an error only when no
// memory is left for a marker's copy.
boolean KeepMarker(j_decompress_ptr cinfo) {
  auto* c = static_cast<TJpegCtx*>(cinfo->client_data);
  const int code = cinfo->unread_marker;
  uint8_t lenBytes[2];
  SourceBytes(cinfo, lenBytes, 2);
  // A length below 2 holds nothing; like libjpeg, such a marker is not kept.
  const int len = ((lenBytes[0] << 8) | lenBytes[1]) - 2;
  if (len < 0) return TRUE;
  const size_t n = size_t(len);
  uint8_t head[14];
  const size_t h = std::min<size_t>(n, sizeof head);
  SourceBytes(cinfo, head, h);
  bool kept = false;
  if (int64_t(n) + kMarkerOverhead <= c->MarkerBytesLeft) {
    // No exception may pass through libjpeg's frames: a copy that cannot be had ends
    // the decode through the error manager, once nothing with a destructor is alive here.
    bool noMemory = false;
    try {
      c->Markers.push_back(TJpegMarker{code, std::vector<uint8_t>(n)});
      kept = true;
    } catch (...) {
      noMemory = true;
    }
    if (noMemory) {
      cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
      cinfo->err->msg_parm.i[0] = 0;
      (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
  }
  if (kept) {
    c->MarkerBytesLeft -= int64_t(n) + kMarkerOverhead;
    std::vector<uint8_t>& d = c->Markers.back().Data;
    if (h > 0) std::memcpy(d.data(), head, h);
    SourceBytes(cinfo, d.data() + h, n - h);
  } else {
    SourceBytes(cinfo, nullptr, n - h);
  }
  if (code == JPEG_APP0 && h >= 14 && std::memcmp(head, "JFIF", 5) == 0) {
    cinfo->saw_JFIF_marker = TRUE;
    cinfo->JFIF_major_version = head[5];
    cinfo->JFIF_minor_version = head[6];
    cinfo->density_unit = head[7];
    cinfo->X_density = uint16_t((head[8] << 8) | head[9]);
    cinfo->Y_density = uint16_t((head[10] << 8) | head[11]);
    if (head[5] != 1 && head[5] != 2) {
      cinfo->err->msg_code = JWRN_JFIF_MAJOR;
      cinfo->err->msg_parm.i[0] = head[5];
      cinfo->err->msg_parm.i[1] = head[6];
      (*cinfo->err->emit_message)(reinterpret_cast<j_common_ptr>(cinfo), -1);
    }
  } else if (code == JPEG_APP0 + 14 && h >= 12 && std::memcmp(head, "Adobe", 5) == 0) {
    cinfo->saw_Adobe_marker = TRUE;
    cinfo->Adobe_transform = head[11];
  }
  return TRUE;
}

bool JpegSaveMarkers(TJpegCtx* c) {
  if (setjmp(c->err.jmp)) return false;
  c->cinfo.client_data = c;
  c->Markers.clear();
  const int64_t limit = IEGlobalSettings().MaxMetadataBytes;
  c->MarkerBytesLeft = limit > 0 ? limit : INT64_MAX;
  jpeg_set_marker_processor(&c->cinfo, JPEG_COM, KeepMarker);
  for (int i = 0; i < 16; ++i) jpeg_set_marker_processor(&c->cinfo, JPEG_APP0 + i, KeepMarker);
  return true;
}

bool JpegStart(TJpegCtx* c) {
  if (setjmp(c->err.jmp)) return false;
  jpeg_start_decompress(&c->cinfo);
  return true;
}

// Rows read, or -1 after a fatal error.
int JpegReadRow(TJpegCtx* c, JSAMPROW row) {
  if (setjmp(c->err.jmp)) return -1;
  JSAMPROW rows[1] = {row};
  return int(jpeg_read_scanlines(&c->cinfo, rows, 1));
}

bool JpegFinish(TJpegCtx* c) {
  if (setjmp(c->err.jmp)) return false;
  jpeg_finish_decompress(&c->cinfo);
  return true;
}

void JpegDestroy(TJpegCtx* c) {
  if (c->created) jpeg_destroy_decompress(&c->cinfo);
  c->created = false;
}

// ---- colour-profile pre-scan

void PrescanICCProfile(TIEStream& stream, TIOParams& params) {
  int64_t p0 = stream.Position();
  std::vector<std::vector<uint8_t>> slots;
  std::vector<bool> seen;
  int64_t total = 0;
  int chunksSeen = 0;
  const int64_t limit = IEGlobalSettings().MaxMetadataBytes;
  {
    TIEBufferedReadStream bs(&stream, 65536, false);
    auto readLen = [&](int& L) {
      uint8_t b[2];
      if (bs.Read(b, 2) != 2) return false;
      L = b[0] << 8 | b[1];
      return true;
    };
    uint8_t c;
    bool afterFF = false;
    while (bs.Read(&c, 1) == 1) {
      if (!afterFF) {
        afterFF = c == 0xFF;
        continue;
      }
      afterFF = c == 0xFF;
      if (c <= 0xBF || (c >= 0xD0 && c <= 0xD8) || c == 0xFF) continue;
      bool skip = c == 0xC4 || c == 0xC8 || c == 0xCC || (c >= 0xDA && c <= 0xE1) ||
                  (c >= 0xE3 && c <= 0xFE);
      if (!skip && c != 0xE2) break;  // a frame header or the end of the image
      int L = 0;
      // A length below 2 would step backwards: the segment structure is broken here.
      if (!readLen(L) || L < 2) break;
      if (skip) {
        bs.Seek(L - 2, soCurrent);
        if (bs.OverPosition()) break;
        continue;
      }
      std::vector<uint8_t> payload(size_t(L - 2));
      if (bs.Read(payload.data(), L - 2) != L - 2) break;
      static const char kICC[] = "ICC_PROFILE";  // 12 bytes with its zero
      if (payload.size() < 14 || std::memcmp(payload.data(), kICC, 12) != 0) continue;
      int n = payload[12], N = payload[13];
      // Chunk numbers count from 1 and never exceed the count; a repeated number would
      // make the joined profile differ from the sum of the parts. Such chunks are skipped.
      if (n < 1 || N < 1 || n > N) continue;
      if (size_t(n) > slots.size()) {
        slots.resize(size_t(n));
        seen.resize(size_t(n), false);
      }
      if (seen[size_t(n - 1)]) continue;
      if (total + int64_t(payload.size() - 14) > limit) break;
      seen[size_t(n - 1)] = true;
      slots[size_t(n - 1)].assign(payload.begin() + 14, payload.end());
      total += int64_t(payload.size() - 14);
      if (++chunksSeen == N) break;
    }
  }
  stream.SetPosition(p0);
  if (total <= 0) return;
  std::vector<uint8_t> joined;
  joined.reserve(size_t(total));
  for (auto& s : slots) joined.insert(joined.end(), s.begin(), s.end());
  TIEICC icc;
  if (icc.LoadFromBuffer(joined.data(), int64_t(joined.size())))
    params.InputICCProfile = std::make_unique<TIEICC>(std::move(icc));
}

// What a decode holds at its peak: the buffer of the output size and, for a progressive
// or multi-scan file, libjpeg's whole-image coefficient array (one 128-byte block per 8 x 8
// samples of each component). Valid once jpeg_read_header has reached the first scan.
int64_t JpegPeakBytes(const jpeg_decompress_struct& ci, bool NativePixelFormat, unsigned Denom) {
  const int64_t d = std::max(1u, Denom);
  const int64_t ow = (int64_t(ci.image_width) + d - 1) / d;
  const int64_t oh = (int64_t(ci.image_height) + d - 1) / d;
  int bits = 24;
  if (NativePixelFormat && ci.jpeg_color_space == JCS_GRAYSCALE) bits = 8;
  if (NativePixelFormat && (ci.jpeg_color_space == JCS_CMYK || ci.jpeg_color_space == JCS_YCCK))
    bits = 32;
  int64_t peak = iereader::BufferBytes(ow, oh, bits) + ow * 4;
  if (ci.progressive_mode || ci.comps_in_scan < ci.num_components)
    for (int i = 0; i < ci.num_components; i++) {
      const jpeg_component_info& c = ci.comp_info[i];
      const int64_t rows =
          (int64_t(c.height_in_blocks) + c.v_samp_factor - 1) / c.v_samp_factor * c.v_samp_factor;
      peak += int64_t(c.width_in_blocks) * rows * int64_t(sizeof(JBLOCK));
    }
  return peak;
}

// ---- automatic scale

int AutoScaleDenominator(int W, int H, int w, int h) {
  if (W <= 0 || H <= 0 || w <= 0 || h <= 0) return 1;
  long double x = std::min((long double)H / h, (long double)W / w);
  int64_t W2 = std::max<int64_t>(1, std::min<int64_t>(W, Round(w * x)));
  int64_t H2 = std::max<int64_t>(1, std::min<int64_t>(H, Round(h * x)));
  for (int d : {8, 4, 2, 1})
    if (w / d >= W2 && h / d >= H2) return d;
  return 1;
}

int TruncDpi(long double v) {
  if (!(v > 0)) return 0;
  if (v > 2147483647.0L) return INT32_MAX;
  return int(Trunc(v));
}

void ReportFatal(TJpegCtx* c, TIOParams& params) {
  if (c->progress.ScanWorkHit) {
    params.LastErrorMessage =
        "JPEG: its scans are more work than its data can account for. Possible corrupt input?";
    return;
  }
  if (c->err.FatalCode == JERR_NO_BACKING_STORE && !c->progress.ScanLimitHit) {
    // The memory bound set before jpeg_start_decompress was reached.
    params.LastErrorMessage =
        "JPEG: decoding this frame needs more memory than its data can account for. Possible "
        "corrupt input?";
    return;
  }
  int n = c->err.FatalCode + 1;
  char text[64];
  if (c->progress.ScanLimitHit)
    std::snprintf(text, sizeof text, "JPEG: more than %d scans", IEJpegMaxScans);
  else if (c->err.FatalCode == JERR_SOF_UNSUPPORTED)
    std::snprintf(text, sizeof text, "%s (#%d)", "Unsupported JPEG process", n);
  else
    std::snprintf(text, sizeof text, "JPEG Corrupted (#%d)", n);
  params.LastErrorMessage = text;
  // The scan limit is ours; libjpeg's text for the code that stopped it would mislead.
  if (c->err.Message[0] && !c->progress.ScanLimitHit)
    params.LastErrorMessage += std::string(": ") + c->err.Message;
}

// One decode of one JPEG: libjpeg's decompressor with our managers, the caller's objects,
// and what each stage hands on to the next. The destructor destroys the decompressor on
// every path, an exception included; libjpeg is entered only through the thin functions
// above, so no exception ever passes through its frames.
class TJpegDecoder {
 public:
  TJpegDecoder(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
               const TJpegDecodeOptions& Options)
      : Stream(Stream),
        Bitmap(Bitmap),
        IOParams(IOParams),
        Progress(Progress),
        Options(Options),
        io(IEIOSettings()) {
    Aborting = Progress.Aborting ? Progress.Aborting : &localAbort;
  }
  TJpegDecoder(const TJpegDecoder&) = delete;
  TJpegDecoder& operator=(const TJpegDecoder&) = delete;
  ~TJpegDecoder() {
    if (c) JpegDestroy(c);
  }

  /// The rows decoded; failure only through *Aborting and IOParams.LastErrorMessage.
  int Run();

 private:
  bool ThumbnailMode(int& Rows);
  void CreateDecompressor();
  void ReadHeaderAndMarkers();
  void ReadMetadata();
  void ChooseColorSpace();
  void ChooseScale();
  void StartDecompress();
  void AllocateOutput();
  void ReadScanlines();
  int ReadCMYKRow(uint8_t* row, int ow, TIEConvertColorFunction convert);
  void Finish();
  void ApplyOrientation();

  TIEStream& Stream;
  TIEBitmap& Bitmap;
  TIOParams& IOParams;
  TProgressRec& Progress;
  const TJpegDecodeOptions& Options;
  TIEIOSettings& io;
  bool localAbort = false;
  bool* Aborting = nullptr;
  std::unique_ptr<TJpegCtx> ctx;
  TJpegCtx* c = nullptr;
  std::vector<JOCTET> srcBuffer;
  std::vector<uint8_t> rowBuffer;
  int rowsDone = 0;
  bool orient = false;
  bool cms = false;
  bool transformActive = false;
  TIEPixelFormat format = ie24RGB;
};

// The EXIF thumbnail in place of the image; without one, a reduced load of the image
// (at most 300 x 300) when no scale is set. True when that settled the result.
bool TJpegDecoder::ThumbnailMode(int& Rows) {
  if (IOParams.EXIF_Bitmap) IOParams.EXIF_Bitmap->FreeImage(true);
  IOParams.JPEG_GetExifThumbnail = false;
  int w = IOParams.Width(), h = IOParams.Height();
  int64_t p = Stream.Position();
  TIEBitmap scratch;
  TJpegDecodeOptions paramsOnly = Options;
  paramsOnly.TablesSource = nullptr;
  paramsOnly.ParamsOnly = true;
  paramsOnly.Raw = false;
  paramsOnly.ReadMetaData = true;
  paramsOnly.ApplyICC = false;
  paramsOnly.PrescanICC = false;
  paramsOnly.MaxRows = -1;
  DecodeJpegStream(Stream, scratch, IOParams, Progress, paramsOnly);
  Stream.SetPosition(p);
  IOParams.JPEG_GetExifThumbnail = true;
  if (IOParams.EXIF_Bitmap && !IOParams.EXIF_Bitmap->IsEmpty()) {
    Bitmap.AssignEx(IOParams.EXIF_Bitmap.get(), false);
    Rows = Bitmap.Height();
    return true;
  }
  if (IOParams.JPEG_Scale == ioJPEG_FULLSIZE) {
    IOParams.LoadToWidth = 300;
    IOParams.LoadToHeight = 300;
    IOParams.JPEG_Scale = ioJPEG_AUTOCALC;
    IOParams.JPEG_GetExifThumbnail = false;
    TJpegDecodeOptions reduced = paramsOnly;
    reduced.ParamsOnly = false;
    reduced.ApplyICC = true;
    reduced.PrescanICC = true;
    Rows = DecodeJpegStream(Stream, Bitmap, IOParams, Progress, reduced);
    IOParams.JPEG_Scale = ioJPEG_FULLSIZE;
    IOParams.SetWidth(w);
    IOParams.SetHeight(h);
    IOParams.JPEG_GetExifThumbnail = true;
    return true;
  }
  IOParams.SetWidth(w);
  IOParams.SetHeight(h);
  IOParams.OriginalWidth = w;
  IOParams.OriginalHeight = h;
  Rows = 0;
  return false;
}

int TJpegDecoder::Run() {
  // Engine: only the linked libjpeg is part of this program.
  if (io.ActiveJPEGEngine == ieenNone || io.ActiveJPEGEngine == ieenWIC) {
    *Aborting = true;
    IOParams.LastErrorMessage = "JPEG: no decoder engine selected";
    return 0;
  }
  if (IOParams.JPEG_GetExifThumbnail) {
    int rows = 0;
    if (ThumbnailMode(rows)) return rows;
  }
  IOParams.JPEG_WarningTot = 0;
  IOParams.JPEG_WarningCode = 0;
  int64_t p = FindJpegStart(Stream, true);
  if (p < 0) {
    *Aborting = true;
    IOParams.LastErrorMessage = "JPEG: no start of image within the first 150 bytes";
    return 0;
  }
  Stream.SetPosition(p);
  if (Options.PrescanICC) PrescanICCProfile(Stream, IOParams);

  CreateDecompressor();
  if (!*Aborting) ReadHeaderAndMarkers();
  if (!*Aborting) ReadMetadata();
  if (!*Aborting) {
    ChooseColorSpace();
    ChooseScale();
  }
  if (!*Aborting && Options.ParamsOnly) {
    IOParams.SetWidth(int(c->cinfo.image_width));
    IOParams.SetHeight(int(c->cinfo.image_height));
  } else if (!*Aborting) {
    StartDecompress();
  }
  if (!*Aborting && !Options.ParamsOnly) AllocateOutput();
  if (!*Aborting && !Options.ParamsOnly) ReadScanlines();
  Finish();
  ApplyOrientation();
  return rowsDone;
}

// The decompressor, its error manager, source manager and progress hook.
void TJpegDecoder::CreateDecompressor() {
  ctx = std::make_unique<TJpegCtx>();
  srcBuffer.resize(
      size_t(std::clamp<int64_t>(std::max<int64_t>(Stream.Size() - Stream.Position(), 0),
                                 kSourceBufferMin, kSourceBufferMax)));
  c = ctx.get();
  std::memset(&c->cinfo, 0, sizeof c->cinfo);
  c->cinfo.err = jpeg_std_error(&c->err.pub);
  c->err.StdFormat = c->err.pub.format_message;
  c->err.pub.error_exit = ErrorExit;
  c->err.pub.emit_message = EmitMessage;
  c->err.pub.output_message = OutputMessage;
  c->err.pub.format_message = FormatMessageNone;
  c->err.pub.reset_error_mgr = ResetErrorMgr;
  c->err.Aborting = Aborting;
  c->err.AbortingEnabled = true;
  c->err.Warnings = 0;
  c->err.LastWarning = 0;
  c->err.KindCount = 0;
  c->err.FatalCode = 0;
  c->err.Message[0] = 0;
  if (!JpegCreate(c)) *Aborting = true;
  if (*Aborting) return;
  c->src.pub.init_source = InitSource;
  c->src.pub.fill_input_buffer = FillInputBuffer;
  c->src.pub.skip_input_data = SkipInputData;
  c->src.pub.resync_to_restart = jpeg_resync_to_restart;
  c->src.pub.term_source = TermSource;
  c->src.Buffer = srcBuffer.data();
  c->src.BufferSize = int64_t(srcBuffer.size());
  c->src.Aborting = Aborting;
  c->cinfo.src = &c->src.pub;
  c->progress.pub.progress_monitor = ProgressMonitor;
  c->progress.ScanLimitHit = false;
  c->progress.ScanWorkHit = false;
  c->progress.ScanPixels = 0;
  c->progress.ScanWorkLeft = INT64_MAX;
  c->progress.LastScan = 0;
  c->cinfo.progress = &c->progress.pub;
  if (Options.TablesSource && Options.TablesSource != &Stream && !Options.ParamsOnly) {
    SetSource(c, Options.TablesSource);
    if (!JpegReadHeader(c, false)) *Aborting = true;
  }
  SetSource(c, &Stream);
}

// The header with the markers kept on the way: the density as stored and the marker list.
void TJpegDecoder::ReadHeaderAndMarkers() {
  if (!(JpegSaveMarkers(c) && JpegReadHeader(c, true))) {
    *Aborting = true;
    return;
  }
  jpeg_decompress_struct& ci = c->cinfo;
  // Density, as stored (a 1:1 aspect ratio gives 1 and 1).
  if (ci.density_unit == 0 || ci.density_unit == 1)
    IOParams.StoreDpi(ci.X_density, ci.Y_density);
  else if (ci.density_unit == 2)
    IOParams.StoreDpi(TruncDpi(ci.X_density * 2.54L), TruncDpi(ci.Y_density * 2.54L));
  // Markers, without the file's first APP0 (the JFIF header).
  IOParams.JPEG_MarkerList.Clear();
  bool firstApp0 = true;
  for (const TJpegMarker& m : c->Markers) {
    if (m.Code == JPEG_APP0 && firstApp0) {
      firstApp0 = false;
      continue;
    }
    IOParams.JPEG_MarkerList.AddMarker(uint8_t(m.Code), m.Data.data(), int(m.Data.size()));
  }
}

// IPTC, EXIF (with the resolution it gives) and XMP from the markers; the input profile.
void TJpegDecoder::ReadMetadata() {
  if (Options.ReadMetaData && IOParams.GetMetaData) {
    TIEMarkerList& ml = IOParams.JPEG_MarkerList;
    for (int i = 0; i < ml.GetCount(); ++i)
      if (ml.GetMarkerType(i) == 0xED) {
        TIEIPTCInfoList iptc;
        if (iptc.LoadFromStandardBuffer(ml.GetMarkerData(i), ml.GetMarkerLength(i))) {
          IOParams.IPTC_Info = std::move(iptc);
          break;
        }
      }
    int rx = IOParams.DpiX(), ry = IOParams.DpiY();
    // EXIF and XMP both walk the APP1 payloads in file order.
    std::vector<std::vector<uint8_t>> app1;
    for (int i = 0; i < ml.GetCount(); ++i)
      if (ml.GetMarkerType(i) == 0xE1)
        app1.emplace_back(ml.GetMarkerData(i), ml.GetMarkerData(i) + ml.GetMarkerLength(i));
    for (auto& d : app1)
      if (LoadExifBlock(d.data(), int64_t(d.size()), IOParams, true)) break;
    if (rx != 1 || ry != 1) {
      IOParams.SetDpiX(rx);
      IOParams.SetDpiY(ry);
    } else {
      // Both from the EXIF values as read: the first setter may rewrite EXIF_YResolution.
      long double f = IOParams.EXIF_ResolutionUnit == 3 ? 2.54L : 1.0L;
      int vx = TruncDpi(IOParams.EXIF_XResolution * f),
          vy = TruncDpi(IOParams.EXIF_YResolution * f);
      IOParams.SetDpiX(vx);
      IOParams.SetDpiY(vy);
    }
    orient = IOParams.JPEG_EnableAdjustOrientation && !Options.ParamsOnly;
    static const char kXmp[] = "http://ns.adobe.com/xap/1.0/";
    for (auto& d : app1) {
      if (d.size() < 30 || std::memcmp(d.data(), kXmp, 24) != 0) continue;
      auto z = std::find(d.begin(), d.end(), uint8_t(0));
      IOParams.XMP_Info = z == d.end() ? std::string() : std::string(z + 1, d.end());
      break;
    }
  }
  // Interoperability index R03 names Adobe RGB (1998).
  if (IOParams.EXIF_InteropIndex == "R03" && !IOParams.InputICCProfile &&
      io.EXIFInteroperabilityIndexUsage != ieiiNone) {
    IOParams.InputICCProfile = std::make_unique<TIEICC>();
    IOParams.InputICCProfile->Assign_AdobeRGB1998();
  }
  cms = IOParams.InputICCProfile && IOParams.InputICCProfile->IsValid() && io.EnableCMS;
}

// The output colour space for the file's, and the parameters that follow from the header.
void TJpegDecoder::ChooseColorSpace() {
  jpeg_decompress_struct& ci = c->cinfo;
  IOParams.ImageCount = 1;
  IOParams.BitsPerSample = 8;
  switch (ci.jpeg_color_space) {
    case JCS_GRAYSCALE:
      IOParams.JPEG_ColorSpace = ioJPEG_GRAYLEV;
      IOParams.SamplesPerPixel = 1;
      ci.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_RGB:
      // libjpeg-turbo's BGR output reorders RGB-stored files too, which is the swap
      // such files need to land in the buffer's blue, green, red order (raw or not).
      IOParams.JPEG_ColorSpace = ioJPEG_RGB;
      IOParams.SamplesPerPixel = 3;
      ci.out_color_space = JCS_EXT_BGR;
      break;
    case JCS_YCbCr:
      IOParams.JPEG_ColorSpace = ioJPEG_YCbCr;
      IOParams.SamplesPerPixel = 3;
      ci.out_color_space = Options.Raw ? JCS_YCbCr : JCS_EXT_BGR;
      break;
    case JCS_CMYK:
      IOParams.JPEG_ColorSpace = ioJPEG_CMYK;
      IOParams.SamplesPerPixel = 4;
      ci.out_color_space = JCS_CMYK;
      break;
    case JCS_YCCK:
      IOParams.JPEG_ColorSpace = ioJPEG_YCbCrK;
      IOParams.SamplesPerPixel = 4;
      ci.out_color_space = JCS_CMYK;
      break;
    default:
      ci.out_color_space = JCS_UNKNOWN;
      break;
  }
  ci.dct_method = IOParams.JPEG_DCTMethod == ioJPEG_IFAST   ? JDCT_IFAST
                  : IOParams.JPEG_DCTMethod == ioJPEG_FLOAT ? JDCT_FLOAT
                                                            : JDCT_ISLOW;
  IOParams.FreeColorMap();
  IOParams.JPEG_Progressive = ci.progressive_mode != 0;
  IOParams.OriginalWidth = int(ci.image_width);
  IOParams.OriginalHeight = int(ci.image_height);
}

// libjpeg's scaling by 1/1, 1/2, 1/4 or 1/8.
void TJpegDecoder::ChooseScale() {
  jpeg_decompress_struct& ci = c->cinfo;
  int d = 1;
  switch (IOParams.JPEG_Scale) {
    case ioJPEG_FULLSIZE:
      d = 1;
      break;
    case ioJPEG_HALF:
      d = 2;
      break;
    case ioJPEG_QUARTER:
      d = 4;
      break;
    case ioJPEG_EIGHTH:
      d = 8;
      break;
    case ioJPEG_AUTOCALC:
      d = AutoScaleDenominator(IOParams.LoadToWidth, IOParams.LoadToHeight, int(ci.image_width),
                               int(ci.image_height));
      break;
  }
  ci.scale_num = 1;
  ci.scale_denom = unsigned(d);
  IOParams.JPEG_ScaleUsed = d;
}

void TJpegDecoder::StartDecompress() {
  jpeg_decompress_struct& ci = c->cinfo;
  // Refuse impossible frames before libjpeg allocates anything for them (a progressive
  // image's whole coefficient array is allocated inside jpeg_start_decompress).
  int64_t pixels = int64_t(ci.image_width) * int64_t(ci.image_height);
  int64_t remaining =
      std::max<int64_t>(Stream.Size() - Stream.Position(), 0) + int64_t(c->src.pub.bytes_in_buffer);
  char msg[160];
  const std::string refusal =
      iereader::DeclaredSizeRefusal(ci.image_width, ci.image_height,
                                    JpegPeakBytes(ci, Options.NativePixelFormat, ci.scale_denom));
  if (!refusal.empty()) {
    IOParams.LastErrorMessage = "JPEG: " + refusal;
    *Aborting = true;
  } else if (!iereader::PlausibleForData(pixels, remaining,
                                         ci.arith_code         ? iereader::kMaxPixelsPerByte
                                         : ci.progressive_mode ? kMaxProgressivePixelsPerByte
                                                               : kMaxHuffmanPixelsPerByte)) {
    std::snprintf(msg, sizeof msg,
                  "JPEG: frame %ux%u cannot be encoded in the %lld bytes that follow. Possible "
                  "corrupt input?",
                  ci.image_width, ci.image_height, (long long)remaining);
    IOParams.LastErrorMessage = msg;
    *Aborting = true;
  }
  if (*Aborting) return;
  // libjpeg's own memory, above all the whole-image coefficient array of a progressive or
  // multi-scan file (2 bytes per sample: six per pixel for 4:4:4 colour), is bounded by
  // the data that follows, so that an arithmetic-coded frame claiming more than its data
  // can carry is refused too; past the bound libjpeg refuses the frame.
  int64_t memory = std::max(
      kJpegMemoryFloor, std::min(remaining, INT64_MAX / kJpegMemoryPerByte) * kJpegMemoryPerByte);
  if (IEGlobalSettings().MaxLoadBytes > 0)
    memory = std::min(memory, IEGlobalSettings().MaxLoadBytes);
  c->cinfo.mem->max_memory_to_use = long(memory);
  c->progress.ScanPixels = pixels;
  c->progress.ScanWorkLeft = std::max(
      kScanWorkFloor, std::min(remaining, INT64_MAX / kScanWorkPerByte) * kScanWorkPerByte);
  if (!JpegStart(c)) *Aborting = true;
}

void TJpegDecoder::AllocateOutput() {
  jpeg_decompress_struct& ci = c->cinfo;
  int ow = int(ci.output_width), oh = int(ci.output_height);
  IOParams.SetWidth(ow);
  IOParams.SetHeight(oh);
  rowBuffer.assign(size_t(ow) * 4, 0);
  if (Options.NativePixelFormat) {
    if (ci.out_color_space == JCS_GRAYSCALE)
      format = ie8g;
    else if (ci.out_color_space == JCS_CMYK)
      format = ieCMYK;
  }
  if (!Bitmap.Allocate(ow, oh, format, -1, 255)) {
    *Aborting = true;
    IOParams.LastErrorMessage = "JPEG: not enough memory for the image";
  }
}

// The CMYK route: stored as it is for a native ieCMYK buffer, else through the colour
// conversion (the file's profile, the CMYK profile or the ink formula) into BGR.
int TJpegDecoder::ReadCMYKRow(uint8_t* row, int ow, TIEConvertColorFunction convert) {
  if (format == ieCMYK) return JpegReadRow(c, row);
  int got = JpegReadRow(c, rowBuffer.data());
  if (got > 0) {
    if (Options.InvertCMYK)
      for (size_t i = 0; i < size_t(ow) * 4; ++i) rowBuffer[i] = uint8_t(255 - rowBuffer[i]);
    convert(rowBuffer.data(), iecmsCMYK, row, iecmsBGR, ow, &IOParams);
  }
  return got;
}

void TJpegDecoder::ReadScanlines() {
  jpeg_decompress_struct& ci = c->cinfo;
  int ow = int(ci.output_width), oh = int(ci.output_height);
  const int maxRows = Options.MaxRows < 0 ? Bitmap.Height() : Options.MaxRows;
  if (cms && (ci.out_color_space == JCS_EXT_BGR || ci.out_color_space == JCS_CMYK)) {
    TIEICC srgb;
    srgb.Assign_sRGBProfile();
    TIEICCFormat in = ci.out_color_space == JCS_CMYK
                          ? (Options.InvertCMYK ? iefCMYK8 : iefCMYK8Inverted)
                          : iefBGR8;
    transformActive = IOParams.InputICCProfile->InitTransform(srgb, in, iefBGR8);
  }
  TIEConvertColorFunction convert = io.ConvertColorFunction;
  if (!convert) convert = IEDefaultConvertColorFunction;
  long double per1 = 100.0L / oh;
  Progress.per1 = double(per1);
  Progress.val = 0;
  int counter = 0, lastPercent = -1, lastCount = 1;
  while (int(ci.output_scanline) < oh && rowsDone < maxRows) {
    auto* row = static_cast<uint8_t*>(Bitmap.Scanline(rowsDone));
    if (!row) break;
    int got = lastCount;
    switch (ci.out_color_space) {
      case JCS_GRAYSCALE:
        got = JpegReadRow(c, row);
        if (format != ie8g) {
          // Decoded into the row itself and widened in place from the right: each level
          // is read before the three bytes it becomes can reach it.
          for (int x = ow - 1; x >= 0 && got > 0; --x) {
            const uint8_t level = row[size_t(x)];
            std::memset(row + size_t(x) * 3, level, 3);
          }
        }
        break;
      case JCS_EXT_BGR:
      case JCS_RGB:
      case JCS_YCbCr:
        if (cms && transformActive && ci.out_color_space == JCS_EXT_BGR) {
          got = JpegReadRow(c, rowBuffer.data());
          if (got > 0) convert(rowBuffer.data(), iecmsBGR, row, iecmsBGR, ow, &IOParams);
        } else {
          got = JpegReadRow(c, row);
        }
        break;
      case JCS_CMYK:
        got = ReadCMYKRow(row, ow, convert);
        break;
      default:
        break;  // a colour space without a row conversion: rows stay as allocated
    }
    if (got < 0) {
      *Aborting = true;
      break;
    }
    if (ci.out_color_space == JCS_CMYK && *Aborting) break;
    lastCount = got;
    rowsDone += got;
    counter += got;
    Progress.val = counter;
    int percent = int(Trunc(counter * per1));
    if (percent != lastPercent && Progress.OnProgress) {
      try {
        Progress.OnProgress(Progress.Sender, percent);
      } catch (...) {
        // A progress handler's failure never stops the decoder.
      }
    }
    lastPercent = percent;
    if (*Aborting) break;
    if (got == 0) break;  // the decoder gave nothing: suspended input cannot resume
  }
  if (rowsDone < maxRows) *Aborting = true;
}

// The end steps: they run whatever happened before.
void TJpegDecoder::Finish() {
  if (Options.ApplyICC && cms && IOParams.InputICCProfile &&
      IOParams.InputICCProfile->IsTransforming()) {
    IOParams.InputICCProfile->FreeTransform();
    IOParams.InputICCProfileApplied = true;
    IOParams.JPEG_MarkerList.DeleteMarkerInstances(0xE2);
    if (io.EXIFInteroperabilityIndexUsage == ieiiApplyAndReset) {
      IOParams.EXIF_InteropIndex.clear();
      IOParams.EXIF_InteropVersion.clear();
    }
  } else if (IOParams.InputICCProfile && IOParams.InputICCProfile->IsTransforming()) {
    IOParams.InputICCProfile->FreeTransform();
  }
  if (c->created && !*Aborting && !Options.ParamsOnly) {
    c->err.AbortingEnabled = false;
    if (!JpegFinish(c) && c->err.FatalCode != JERR_TOO_LITTLE_DATA) *Aborting = true;
  }
  // Our source feeds an end-of-image marker when the data runs out; libjpeg says nothing
  // when that happens between two scans, and the rest of the picture is made up.
  if (c->src.FedEOI && !*Aborting && !Options.ParamsOnly)
    IOParams.AddLoadWarning(
        "JPEG: the file ends before its end-of-image marker; the picture may be incomplete");
  if (c->err.Warnings > 0) {
    IOParams.JPEG_WarningTot = c->err.Warnings;
    IOParams.JPEG_WarningCode = c->err.LastWarning;
    if (!*Aborting && !Options.ParamsOnly)
      for (int i = 0; i < c->err.KindCount; i++) {
        const TJpegWarningKind& k = c->err.Kinds[i];
        std::string text = std::string("JPEG: ") + (k.Text[0] ? k.Text : "warning");
        if (k.Count > 1) text += " (" + std::to_string(k.Count) + " times)";
        IOParams.AddLoadWarning(text);
      }
  }
  if (*Aborting && IOParams.LastErrorMessage.empty() && c->err.FatalCode != 0)
    ReportFatal(c, IOParams);
}

void TJpegDecoder::ApplyOrientation() {
  if (!orient) return;
  IEApplyOrientation(Bitmap, IOParams.EXIF_Orientation());
  IOParams.SetEXIF_Orientation(1);
}

}  // namespace

int DecodeJpegStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, const TJpegDecodeOptions& Options) {
  TJpegDecoder decoder(Stream, Bitmap, IOParams, Progress, Options);
  return decoder.Run();
}

void IEReadJpeg(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                TIEReadContext& Context) {
  const int64_t headerStart = Stream.Position();
  bool hasHeader = false;
  uint8_t header[12] = {};
  if (Context.StreamHeaders) {
    hasHeader = Stream.Read(header, 12) == 12 && std::memcmp(header, "JFIF", 5) == 0;
    if (!hasHeader) Stream.SetPosition(headerStart);
  }
  TJpegDecodeOptions options;
  options.NativePixelFormat = Params.NativePixelFormat;
  DecodeJpegStream(Stream, Bitmap, Params, Progress, options);
  if (hasHeader) {
    const uint32_t size = uint32_t(header[8]) | uint32_t(header[9]) << 8 |
                          uint32_t(header[10]) << 16 | uint32_t(header[11]) << 24;
    Stream.SetPosition(headerStart + 12 + int64_t(size));
  }
}

// ---- Writer

namespace {

// Compressed data leaves in blocks of 256 KB: few stream writes for a large photo.
constexpr size_t kDestBuffer = 256 * 1024;

// An APP1 or APP2 payload is at most 65533 bytes (the 16-bit length counts itself).
constexpr size_t kMaxMarkerPayload = 65533;
constexpr char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // with its terminating zero

struct TJpegWriteError {
  jpeg_error_mgr Pub;
  jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

void JpegWriteErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegWriteError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->Message);
  longjmp(err->Jump, 1);
}

void JpegWriteOutput(j_common_ptr) {}

struct TJpegDest {
  jpeg_destination_mgr Pub;
  TIEStream* Stream = nullptr;
  std::vector<JOCTET> Buffer;
};

void JpegInitDest(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TJpegDest*>(cinfo->dest);
  d->Pub.next_output_byte = d->Buffer.data();
  d->Pub.free_in_buffer = d->Buffer.size();
}

boolean JpegEmptyBuffer(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TJpegDest*>(cinfo->dest);
  if (d->Stream->Write(d->Buffer.data(), int64_t(d->Buffer.size())) != int64_t(d->Buffer.size()))
    ERREXIT(cinfo, JERR_FILE_WRITE);
  d->Pub.next_output_byte = d->Buffer.data();
  d->Pub.free_in_buffer = d->Buffer.size();
  return TRUE;
}

void JpegTermDest(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TJpegDest*>(cinfo->dest);
  const int64_t n = int64_t(d->Buffer.size() - d->Pub.free_in_buffer);
  if (n > 0 && d->Stream->Write(d->Buffer.data(), n) != n) ERREXIT(cinfo, JERR_FILE_WRITE);
}

struct TJpegWriteJob {
  iewriter::TWriteRows* Rows = nullptr;
  TProgressRec* Progress = nullptr;
  const TIOParams* Params = nullptr;
  const std::vector<uint8_t>* Exif = nullptr;  // APP1 payload with its header, or empty
  const std::vector<uint8_t>* Xmp = nullptr;   // likewise
  const std::vector<uint8_t>* ICC = nullptr;
  jpeg_destination_mgr* Dest = nullptr;
  bool RowFailed = false;
};

void SetSampling(jpeg_compress_struct& c, TIOJPEGCromaSubsampling s) {
  int h = 1, v = 1;
  switch (s) {
    case ioJPEG_NONE:
      break;
    case ioJPEG_MEDIUM:
      h = 2;
      break;
    case ioJPEG_HIGH:
      h = v = 2;
      break;
    case ioJPEG_LOW:
      h = 4;
      break;
  }
  c.comp_info[0].h_samp_factor = h;
  c.comp_info[0].v_samp_factor = v;
  for (int i = 1; i < c.num_components; i++)
    c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
}

// Every libjpeg call of a write, under one setjmp; the frame holds nothing with a
// destructor (the job's vectors live in the caller).
bool JpegCompress(jpeg_compress_struct* c, TJpegWriteError* err, TJpegWriteJob* job) {
  if (setjmp(err->Jump)) return false;
  // jpeg_create_compress clears the struct but for its error manager.
  jpeg_create_compress(c);
  c->dest = job->Dest;
  iewriter::TWriteRows& rows = *job->Rows;
  const TIOParams& p = *job->Params;
  c->image_width = JDIMENSION(rows.Width());
  c->image_height = JDIMENSION(rows.Height());
  c->input_components = rows.Gray() ? 1 : 3;
  c->in_color_space = rows.Gray() ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, std::clamp(p.JPEG_Quality, 1, 100), TRUE);
  if (!rows.Gray()) SetSampling(*c, p.JPEG_CromaSubsampling);
  c->optimize_coding = p.JPEG_OptimalHuffman ? TRUE : FALSE;
  c->smoothing_factor = std::clamp(p.JPEG_Smooth, 0, 100);
  if (p.JPEG_DCTMethod == ioJPEG_IFAST) c->dct_method = JDCT_IFAST;
  if (p.JPEG_DCTMethod == ioJPEG_FLOAT) c->dct_method = JDCT_FLOAT;
  if (p.JPEG_Progressive) jpeg_simple_progression(c);
  c->density_unit = 1;
  c->X_density = UINT16(std::clamp(p.DpiX(), 1, 65535));
  c->Y_density = UINT16(std::clamp(p.DpiY(), 1, 65535));
  jpeg_start_compress(c, TRUE);
  if (!job->Exif->empty())
    jpeg_write_marker(c, JPEG_APP0 + 1, job->Exif->data(), unsigned(job->Exif->size()));
  if (!job->ICC->empty()) jpeg_write_icc_profile(c, job->ICC->data(), unsigned(job->ICC->size()));
  if (!job->Xmp->empty())
    jpeg_write_marker(c, JPEG_APP0 + 1, job->Xmp->data(), unsigned(job->Xmp->size()));
  int last = -1;
  for (int y = 0; y < rows.Height(); y++) {
    JSAMPROW row = const_cast<JSAMPROW>(rows.Row(y));
    if (!row) {
      job->RowFailed = true;
      return false;
    }
    jpeg_write_scanlines(c, &row, 1);
    iewriter::RowProgress(*job->Progress, y, rows.Height(), last);
    if (job->Progress->Aborting && *job->Progress->Aborting) return false;
  }
  jpeg_finish_compress(c);
  return true;
}

std::vector<uint8_t> MarkerPayload(const char* Header, size_t HeaderLength, const uint8_t* Data,
                                   size_t Length) {
  std::vector<uint8_t> v;
  if (Length == 0 || HeaderLength + Length > kMaxMarkerPayload) return v;
  v.assign(Header, Header + HeaderLength);
  v.insert(v.end(), Data, Data + Length);
  return v;
}

}  // namespace

TIOJPEGCromaSubsampling IEJpegDefaultSubsampling(int Quality) {
  return Quality < 90 ? ioJPEG_HIGH : ioJPEG_NONE;
}

void WriteJpegStream(TIEStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                     TProgressRec& Progress) {
  std::unique_ptr<iewriter::TWriteRows> rows;
  try {
    rows = std::make_unique<iewriter::TWriteRows>(Bitmap, iewriter::TRowWants{false, false, true});
  } catch (const std::exception& e) {
    return iewriter::Fail(Progress, Params, std::string("JPEG: ") + e.what());
  }
  const TIEWriteMetadata meta = IEMetadataForWrite(Params, rows->Width(), rows->Height());
  // An EXIF block or XMP packet too large for one marker has no place in the file.
  const std::vector<uint8_t> exif =
      MarkerPayload(kExifHeader, sizeof(kExifHeader), meta.Exif.data(), meta.Exif.size());
  const std::vector<uint8_t> xmp =
      MarkerPayload(kXmpHeader, sizeof(kXmpHeader),
                    reinterpret_cast<const uint8_t*>(meta.XMP.data()), meta.XMP.size());
  TJpegWriteJob job;
  job.Rows = rows.get();
  job.Progress = &Progress;
  job.Params = &Params;
  job.Exif = &exif;
  job.Xmp = &xmp;
  job.ICC = &meta.ICC;

  auto err = std::make_unique<TJpegWriteError>();
  auto dest = std::make_unique<TJpegDest>();
  auto c = std::make_unique<jpeg_compress_struct>();
  c->err = jpeg_std_error(&err->Pub);
  err->Pub.error_exit = JpegWriteErrorExit;
  err->Pub.output_message = JpegWriteOutput;
  std::snprintf(err->Message, sizeof(err->Message), "the write was cancelled");
  dest->Stream = &Stream;
  dest->Buffer.resize(kDestBuffer);
  dest->Pub.init_destination = JpegInitDest;
  dest->Pub.empty_output_buffer = JpegEmptyBuffer;
  dest->Pub.term_destination = JpegTermDest;
  job.Dest = &dest->Pub;
  const bool ok = JpegCompress(c.get(), err.get(), &job);
  jpeg_destroy_compress(c.get());
  if (!ok)
    iewriter::Fail(Progress, Params,
                   std::string("JPEG: ") + (job.RowFailed ? rows->Failure() : err->Message));
}
