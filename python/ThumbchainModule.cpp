// The Python module: thumbchain's loaders, chain and writers on NumPy arrays. The pixel work
// runs without the interpreter lock, so other Python threads (and a Dask worker's heartbeat)
// go on while a picture loads or a chain runs.

#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/FilterOptions.h"
#include "cli/ImageWriters.h"
#include "cli/LoadLimits.h"
#include "cli/ParamsJson.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/chain/FilterRegistry.h"
#include "imaging/chain/Preset.h"
#include "imaging/chain/TFilterChain.h"
#include "imaging/io/IEFileFormats.h"
#include "imaging/io/TPictureIO.h"
#include "imaging/proc/TPictureProc.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// The module's exception types; the module holds them for the life of the interpreter.
PyObject* gError = nullptr;
PyObject* gLoadError = nullptr;
PyObject* gSaveError = nullptr;
PyObject* gChainError = nullptr;
PyObject* gLoadWarning = nullptr;

// Sets Python's error indicator and throws the C++ exception that carries it out through pybind11.
// The interpreter lock must be held here, which is why code running unlocked stores its failure as
// text and calls this only after the lock is back.
[[noreturn]] void Raise(PyObject* Type, const std::string& Text) {
  PyErr_SetString(Type, Text.c_str());
  throw py::error_already_set();
}

// The loader answers a missing file with "no reader"; the system's reason is clearer, and a
// missing file is the OSError that Python code expects to catch.
void CheckOpenable(const std::string& Path, const std::string& FileName) {
  // The error_code overloads report a failed lookup as false instead of throwing, so a missing or
  // unreachable path falls through to the open below, which yields the system's reason.
  std::error_code ec;
  if (fs::is_directory(FileName, ec)) {
    // Opening a directory read-only succeeds on POSIX systems, so the probe below would not catch
    // it; errno is set by hand to get Python's IsADirectoryError.
    errno = EISDIR;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, FileName.c_str());
    throw py::error_already_set();
  }
  // A named pipe would block the open until some writer appears.
  if (fs::exists(FileName, ec) && !fs::is_regular_file(FileName, ec))
    Raise(gLoadError, "cannot load " + Path + ": not a regular file");
  // Only a probe: the descriptor is closed unread, and the loader opens the path itself later.
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    // Python picks the OSError subclass from errno, such as FileNotFoundError for ENOENT, so no
    // other system call may come between the failed open and this line.
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, FileName.c_str());
    throw py::error_already_set();
  }
  ::close(fd);
}

template <typename T>
py::array_t<T> NewImageArray(int Height, int Width, int Channels) {
  // The result has three dimensions even for one channel, and its samples are uninitialised and
  // contiguous. Callers must fill every one, and may walk it with a single pointer.
  return py::array_t<T>({py::ssize_t(Height), py::ssize_t(Width), py::ssize_t(Channels)});
}

// The rows the command line writes to .ppm (or .pam with alpha), filled straight into the
// array: one pass, no intermediate copy.
py::array Rows8(TIEBitmap& Bitmap, bool Gray, bool Alpha) {
  // Held by pointer so that the raster can be built inside the try block and still be used after
  // it.
  std::unique_ptr<TCliRaster> raster;
  try {
    // Alpha is only a request: without an alpha channel in the image the raster gets no alpha, so
    // the array's channel count is taken from the raster and not from the arguments.
    raster = std::make_unique<TCliRaster>(Bitmap, Gray, Alpha && ImageHasAlpha(Bitmap));
  } catch (const std::exception& e) {
    Raise(gError, e.what());
  }
  // Creating the array and taking its data pointer are Python calls, so both come before the lock
  // is released; the loop below touches raw memory only.
  auto array = NewImageArray<uint8_t>(raster->Height(), raster->Width(), raster->Channels());
  uint8_t* data = array.mutable_data();
  // Computed as size_t because a large picture overflows int: 30000 x 30000 with 3 channels is
  // 2,700,000,000 bytes.
  const size_t rowBytes = size_t(raster->Width()) * raster->Channels();
  {
    py::gil_scoped_release unlocked;
    for (int y = 0; y < raster->Height(); y++) raster->FillRow(y, data + rowBytes * size_t(y));
  }
  return array;
}

// 16-bit buffers keep their precision; an 8-bit alpha channel is scaled by 257 (255 to
// 65535) to sit beside them.
py::array Rows16(TIEBitmap& Bitmap, bool Alpha) {
  // Callers pass only ie16g or ie48RGB buffers; anything that is not ie16g is read as three 16-bit
  // samples per pixel.
  const bool gray = Bitmap.PixelFormat() == ie16g;
  const int colour = gray ? 1 : 3;
  TIEBitmap* alpha = Alpha ? Bitmap.AlphaChannelOpt() : nullptr;
  // The loop below indexes the alpha row with the image's own x and y and reads one byte per
  // pixel, so a channel of another size or format would be read out of bounds or wrongly.
  if (alpha && (alpha->PixelFormat() != ie8g || alpha->Width() != Bitmap.Width() ||
                alpha->Height() != Bitmap.Height()))
    Raise(gError, "the alpha channel does not match the image");
  const int channels = colour + (alpha ? 1 : 0);
  auto array = NewImageArray<uint16_t>(Bitmap.Height(), Bitmap.Width(), channels);
  uint16_t* out = array.mutable_data();
  {
    py::gil_scoped_release unlocked;
    for (int y = 0; y < Bitmap.Height(); y++) {
      const uint16_t* row = static_cast<const uint16_t*>(Bitmap.Scanline(y));
      const uint8_t* a = alpha ? static_cast<const uint8_t*>(alpha->Scanline(y)) : nullptr;
      for (int x = 0; x < Bitmap.Width(); x++) {
        for (int c = 0; c < colour; c++) *out++ = row[size_t(x) * colour + c];
        // An alpha of 128 becomes 32896, which ArrayToBitmap turns back into 128, so 8-bit alpha
        // survives the round trip unchanged.
        if (a) *out++ = uint16_t(a[x] * 257);
      }
    }
  }
  return array;
}

py::array BitmapToArray(TIEBitmap& Bitmap, bool Native, bool Alpha) {
  // Without Native, gray and 16-bit images also go through the 8-bit raster with Gray off; the
  // pixel format matters only from here on.
  if (!Native) return Rows8(Bitmap, false, Alpha);
  switch (Bitmap.PixelFormat()) {
    case ie16g:
    case ie48RGB:
      return Rows16(Bitmap, Alpha);
    default:
      return Rows8(Bitmap, IsGrayPixelFormat(Bitmap.PixelFormat()), Alpha);
  }
}

/// An array's pixels as a buffer of the pixel format its shape and type call for.
std::unique_ptr<TIEBitmap> ArrayToBitmap(const py::array& Array) {
  if (Array.ndim() != 2 && Array.ndim() != 3)
    Raise(PyExc_ValueError,
          "an image array has the shape (height, width) or (height, width, "
          "channels), not " +
              std::to_string(Array.ndim()) + " dimensions");
  const py::ssize_t height = Array.shape(0), width = Array.shape(1);
  // A two-dimensional array counts as one gray channel.
  const py::ssize_t channels = Array.ndim() == 3 ? Array.shape(2) : 1;
  if (channels < 1 || channels > 4)
    Raise(PyExc_ValueError, "an image array has 1 to 4 channels, not " + std::to_string(channels));
  // The upper bound keeps the casts to int in the Allocate call and the int loop counters below
  // exact; an empty array is refused here too.
  if (height < 1 || width < 1 || height > INT32_MAX || width > INT32_MAX)
    Raise(PyExc_ValueError,
          "an image array needs a size of at least 1 x 1 and at most "
          "2147483647 x 2147483647, not " +
              std::to_string(width) + " x " + std::to_string(height));
  // The types are compared by identity, so a uint16 array in the other byte order is another type
  // and ends in the TypeError instead of being read with swapped bytes.
  const bool wide = Array.dtype().is(py::dtype::of<uint16_t>());
  if (!wide && !Array.dtype().is(py::dtype::of<uint8_t>()))
    Raise(PyExc_TypeError, "an image array holds uint8 or uint16 samples, not " +
                               std::string(py::str(Array.dtype())));
  // One channel is gray, two are gray and alpha, three are RGB, four are RGBA; alpha is the last
  // channel and goes to the buffer's separate 8-bit alpha channel.
  const bool gray = channels <= 2, alpha = channels == 2 || channels == 4;
  const TIEPixelFormat format = wide ? (gray ? ie16g : ie48RGB) : (gray ? ie8g : ie24RGB);

  auto bitmap = std::make_unique<TIEBitmap>();
  // The samples are read where they lie, through the array's strides: a slice or a
  // transposed view needs no contiguous copy first.
  const char* base = static_cast<const char*>(Array.data());
  // Strides count bytes and may be negative, hence the char pointer. A contiguous uint8 array of
  // shape (2, 4, 3) has sy = 12, sx = 3, sc = 1; flipped top to bottom it has sy = -12 and base
  // points at the last row in memory.
  const py::ssize_t sy = Array.strides(0), sx = Array.strides(1);
  // With two dimensions there is no channel stride; 0 is harmless, as only channel 0 is then read.
  const py::ssize_t sc = Array.ndim() == 3 ? Array.strides(2) : 0;
  // Carries the outcome out of the unlocked block, because the MemoryError can only be raised with
  // the lock held.
  bool allocated = false;
  {
    py::gil_scoped_release unlocked;
    allocated = bitmap->Allocate(int(width), int(height), format);
    TIEBitmap* alphaChannel = nullptr;
    if (allocated && alpha) {
      alphaChannel = bitmap->AlphaChannel();
      // A missing or differently sized alpha channel counts as a failed allocation, so the copy
      // loop can rely on both buffers having the array's size.
      allocated =
          alphaChannel && alphaChannel->Width() == width && alphaChannel->Height() == height;
    }
    if (allocated) {
      const int colour = gray ? 1 : 3;
      for (int y = 0; y < height; y++) {
        const char* row = base + sy * y;
        uint8_t* a = alphaChannel ? static_cast<uint8_t*>(alphaChannel->Scanline(y)) : nullptr;
        // The 16-bit alpha is rounded to the nearest 8-bit step: 65535 gives (65535 + 128) / 257 =
        // 255 and 32768 gives 128, so the result cannot exceed a byte.
        if (wide) {
          uint16_t* out = static_cast<uint16_t*>(bitmap->Scanline(y));
          for (int x = 0; x < width; x++) {
            const char* p = row + sx * x;
            for (int c = 0; c < colour; c++)
              *out++ = *reinterpret_cast<const uint16_t*>(p + sc * c);
            // 65535 to 255 with rounding: the 8-bit alpha channel is all the buffer holds.
            if (a)
              a[x] = uint8_t((*reinterpret_cast<const uint16_t*>(p + sc * colour) + 128) / 257);
          }
        } else if (gray) {
          uint8_t* out = static_cast<uint8_t*>(bitmap->Scanline(y));
          for (int x = 0; x < width; x++) {
            const char* p = row + sx * x;
            out[x] = uint8_t(p[0]);
            if (a) a[x] = uint8_t(p[sc]);
          }
        } else {
          // The channels are assigned by field name, so the array's R, G, B order holds whatever
          // the order of the fields in TRGB.
          TRGB* out = static_cast<TRGB*>(bitmap->Scanline(y));
          for (int x = 0; x < width; x++) {
            const char* p = row + sx * x;
            out[x].r = uint8_t(p[0]);
            out[x].g = uint8_t(p[sc]);
            out[x].b = uint8_t(p[2 * sc]);
            if (a) a[x] = uint8_t(p[3 * sc]);
          }
        }
      }
    }
  }
  if (!allocated)
    Raise(PyExc_MemoryError,
          "no memory for an image of " + std::to_string(width) + " x " + std::to_string(height));
  return bitmap;
}

// Shapes a chain's result after the input array. 16-bit rows need both a uint16 input and a buffer
// that is still 16-bit; in the other cases the rows are 8-bit. Gray or colour follows the buffer,
// while alpha is asked for only when the input had it.
py::array BitmapToArrayLike(TIEBitmap& Bitmap, const py::array& Like) {
  const bool wide = Like.dtype().is(py::dtype::of<uint16_t>());
  const bool alpha = Like.ndim() == 3 && (Like.shape(2) == 2 || Like.shape(2) == 4);
  py::array result = wide && (Bitmap.PixelFormat() == ie16g || Bitmap.PixelFormat() == ie48RGB)
                         ? Rows16(Bitmap, alpha)
                         : Rows8(Bitmap, IsGrayPixelFormat(Bitmap.PixelFormat()), alpha);
  // A 2-dimensional gray array comes back in its own shape.
  if (Like.ndim() == 2 && result.shape(2) == 1)
    return result.attr("reshape")(result.shape(0), result.shape(1));
  return result;
}

py::tuple Load(const std::string& Path, bool Native, bool Alpha, bool Strict) {
  std::string fileName;
  int index = 0;
  // Path may carry an image index after the file name. Only the bare name is checked on disk;
  // LoadFromFile gets the whole Path and so still sees the index.
  if (!IESplitImageIndex(Path, fileName, index)) fileName = Path;
  CheckOpenable(Path, fileName);

  // Declared before io, which holds a pointer to it, so that io is destroyed first.
  TIEBitmap bitmap;
  TPictureIO io(&bitmap);
  io.Params().NativePixelFormat = Native;
  bool loaded = false;
  std::string failure;
  {
    // Exceptions must be caught inside this block: only their text leaves it, to be raised once
    // the lock is held again.
    py::gil_scoped_release unlocked;
    try {
      loaded = io.LoadFromFile(Path, true);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // The loader can also fail by returning false without throwing; an exception's text, when there
  // is one, takes precedence over the stored messages.
  if (!loaded && failure.empty()) {
    // The reasons in the order the command line gives them.
    failure = io.TargetParams().LastErrorMessage;
    if (failure.empty()) failure = io.Params().LastErrorMessage;
    if (failure.empty())
      failure =
          io.TargetParams().FileType == 0 ? "unknown file format" : "the file could not be decoded";
  }
  // A load that reports success but leaves no pixels is treated as a failure as well.
  if (loaded && (bitmap.IsEmpty() || bitmap.PixelFormat() == ieNull))
    failure = "the file holds no image";
  if (!failure.empty()) Raise(gLoadError, "cannot load " + Path + ": " + failure);
  // Damage the reader made up for: one warning each, as the command line's stderr lines.
  const std::vector<std::string>& warnings = io.TargetParams().LoadWarnings;
  // Strict is tested before the warning loop, so a strict load raises a LoadError with the first
  // message and issues no Python warning at all.
  if (!warnings.empty() && Strict)
    Raise(gLoadError, "cannot load " + Path + ": the load gave warnings (strict): " + warnings[0]);
  // PyErr_WarnEx returns nonzero when the user's warning filters turn the warning into an
  // exception; that exception is then already set and ends the load.
  for (const std::string& w : warnings)
    if (PyErr_WarnEx(gLoadWarning, (Path + ": " + w).c_str(), 1) != 0)
      throw py::error_already_set();

  py::array pixels = BitmapToArray(bitmap, Native, Alpha);
  // One JSON text for the command line's --params and this dictionary.
  py::object params =
      py::module_::import("json").attr("loads")(JsonText(ParamsToJson(io.TargetParams(), bitmap)));
  return py::make_tuple(pixels, params);
}

// The writers of the command line set their own handlers for SIGINT and the like, to remove
// a half-written temporary file; inside the interpreter, Ctrl+C must stay Python's
// KeyboardInterrupt once the write is over.
class TSignalScope {
 public:
  // With a null new action sigaction only reads, so this records the handlers in force, Python's
  // own SIGINT handler among them, without changing them.
  TSignalScope() {
    for (size_t i = 0; i < std::size(kSignals); i++) ::sigaction(kSignals[i], nullptr, &fSaved[i]);
  }
  // Runs when the scope ends, however the write ended. Signal handlers belong to the whole
  // process, so the scope should enclose the write and little else.
  ~TSignalScope() {
    for (size_t i = 0; i < std::size(kSignals); i++) ::sigaction(kSignals[i], &fSaved[i], nullptr);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  // The struct keyword is required, because sigaction also names the function.
  struct sigaction fSaved[std::size(kSignals)]{};
};

void Save(const std::string& Path, const py::array& Array, const py::kwargs& Options) {
  // The path's extension is only the default: a format option replaces it, whatever the path ends
  // in.
  std::string formatName = fs::path(Path).extension().string();
  TCliWriteOptions write;
  for (const auto& item : Options) {
    const std::string key = py::str(item.first);
    if (key == "format") {
      formatName = py::str(item.second);
    } else if (key == "quality") {
      // The command line's range for --quality.
      const int quality = item.second.cast<int>();
      if (quality < 1 || quality > 100)
        Raise(PyExc_ValueError, "quality " + std::to_string(quality) + ": must be 1 to 100");
      write.Quality = quality;
    } else if (key == "lossless") {
      write.Lossless = item.second.cast<bool>();
    } else {
      // Unknown names are refused rather than ignored, so a misspelt option cannot silently write
      // with the defaults. The options and the format are checked before the pixels are copied or
      // a file is touched.
      Raise(PyExc_TypeError, "save() got an unexpected option '" + key + "'");
    }
  }
  TCliOutputFormat format = cofPNG;
  if (!OutputFormatFromExtension(formatName, format))
    Raise(PyExc_ValueError,
          "cannot write " + Path + ": no writer for the format '" + formatName + "'");
  std::unique_ptr<TIEBitmap> bitmap = ArrayToBitmap(Array);
  std::string failure;
  {
    py::gil_scoped_release unlocked;
    // Declared after the lock release and therefore destroyed before it: the handlers are back in
    // place before this thread takes the interpreter lock again.
    TSignalScope signals;
    try {
      WriteImageFile(*bitmap, TIOParams(), Path, format, write);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) Raise(gSaveError, "cannot save " + Path + ": " + failure);
}

void SetLimits(const py::object& MaxMegapixels, const py::object& MaxMemory) {
  TCliLoadLimits limits;
  auto positive = [](const py::object& Value, const char* Name) {
    // None becomes 0, the value that stands for leaving a limit as it is; a 0 given by the caller
    // is refused below, so the two cannot be confused.
    if (Value.is_none()) return 0.0;
    const double v = Value.cast<double>();
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too; isfinite then catches infinity.
    if (!(v > 0) || !std::isfinite(v))
      Raise(PyExc_ValueError, std::string(Name) + " must be a positive number");
    return v;
  };
  limits.MaxMegapixels = positive(MaxMegapixels, "max_megapixels");
  limits.MaxMemoryMB = positive(MaxMemory, "max_memory");
  // Reached only when both values passed, so a bad max_memory leaves max_megapixels unapplied as
  // well.
  ApplyLoadLimits(limits);
}

py::list Formats() {
  py::list formats;
  for (const TIEFileFormatInfo& f : IEFileFormats()) {
    // Formats without a reader are left out, since the list tells what can be loaded.
    if (!f.ReadFunction) continue;
    py::list extensions;
    size_t start = 0;
    // Splits at semicolons and skips empty parts. For "JPG;JPEG", end is 3, then start is 4 and
    // end 8; start becomes 9, past the size of 8, and the loop stops.
    while (start < f.Extensions.size()) {
      size_t end = f.Extensions.find(';', start);
      if (end == std::string::npos) end = f.Extensions.size();
      if (end > start) extensions.append(f.Extensions.substr(start, end - start));
      start = end + 1;
    }
    py::dict entry;
    entry["name"] = f.FullName;
    entry["extensions"] = extensions;
    formats.append(entry);
  }
  return formats;
}

// A preset as a file path, a JSON text or a dict of the preset format; each read by the
// preset reader of the window and the command line.
TFilterChain ChainOf(const py::handle& Preset) {
  try {
    if (py::isinstance<py::dict>(Preset)) {
      // Going through JSON text lets a dict meet the same parser and checks as a preset file. A
      // value that json cannot serialise raises Python's own error, which the handler below does
      // not convert.
      const std::string text = py::str(py::module_::import("json").attr("dumps")(Preset));
      return ParsePreset(text, "<dict>");
    }
    if (py::isinstance<py::str>(Preset)) {
      const std::string text = Preset.cast<std::string>();
      // A string whose first character after white space is an opening brace is JSON; any other
      // string, an empty one included, is a path. A file whose relative name starts with a brace
      // can still be given as a path object.
      const size_t first = text.find_first_not_of(" \t\r\n");
      if (first != std::string::npos && text[first] == '{') return ParsePreset(text, "<text>");
      return ReadPresetFile(text);
    }
    if (py::hasattr(Preset, "__fspath__"))
      return ReadPresetFile(py::str(py::module_::import("os").attr("fspath")(Preset)));
  } catch (const EPresetError& e) {
    Raise(gChainError, e.what());
  }
  Raise(PyExc_TypeError, "a preset is a file path, a JSON text or a dict, not " +
                             std::string(py::str(py::type::of(Preset).attr("__name__"))));
}

py::array Run(const py::array& Array, const py::handle& Preset) {
  // The preset is parsed before the pixels are copied, so a bad preset fails early.
  const TFilterChain chain = ChainOf(Preset);
  // The chain edits this copy in place; the caller's array is not changed.
  std::unique_ptr<TIEBitmap> bitmap = ArrayToBitmap(Array);
  auto proc = TPictureProc::CreateFromBitmap(bitmap.get());
  // Nothing in this call ever undoes a step, so saving undo states would only cost time and
  // memory.
  proc->SetAutoUndo(false);

  // Stays null until the first filter starts; a failure before that is reported without a filter
  // caption.
  const TFilterDef* running = nullptr;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  TChainRunHooks hooks;
  hooks.OnFilterStart = [&running](size_t, const TFilterDef& Filter) { running = &Filter; };
  // Between two filters, Python's signal handlers get their turn: Ctrl+C stops the run
  // there, as a KeyboardInterrupt of this call.
  hooks.StopRequested = [&]() {
    // RunChain calls this hook while the lock is released, so it is taken for the signal check and
    // given up again on return.
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() == 0) return false;
    // Takes the pending exception out of the interpreter and into the three locals, which own the
    // references until PyErr_Restore hands them back after the run. Otherwise it would stay
    // pending while the chain unwinds without the lock.
    PyErr_Fetch(&type, &value, &trace);
    return true;
  };
  std::string failure;
  {
    py::gil_scoped_release unlocked;
    try {
      RunChain(chain, *proc, hooks);
    } catch (const std::exception& e) {
      failure = (running ? std::string(running->Caption) + " failed: " : std::string()) + e.what();
    }
    // The processing frame works on the bitmap, so it is finished with before the result is read;
    // its teardown needs no interpreter lock.
    proc.reset();
  }
  // Tested before failure, so an interrupt wins whether RunChain returns or throws when it is
  // stopped.
  if (type) {
    PyErr_Restore(type, value, trace);
    throw py::error_already_set();
  }
  if (!failure.empty()) Raise(gChainError, failure);
  return BitmapToArrayLike(*bitmap, Array);
}

py::object ListFilters() { return py::module_::import("json").attr("loads")(FilterRegistryJson()); }

}  // namespace

PYBIND11_MODULE(_thumbchain, m) {
  m.doc() = "thumbchain's loaders, filter chain and writers on NumPy arrays";
  auto exception = [&m](const char* Name, const char* Doc, PyObject* Base) {
    // The types are named after the public package and not after _thumbchain, so tracebacks show
    // thumbchain.LoadError and the like.
    const std::string qualified = std::string("thumbchain.") + Name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), Doc, Base, nullptr);
    if (!type) throw py::error_already_set();
    // The borrow adds a reference for the module's attribute. The one from the creation stays with
    // the global pointer and is never released, so the pointer remains valid even if the attribute
    // is deleted.
    m.attr(Name) = py::reinterpret_borrow<py::object>(type);
    return type;
  };
  // Must come first, as the next three types use gError as their base, which lets callers catch
  // them all as thumbchain.Error. A null base means Python's Exception.
  gError = exception("Error", "A failure of thumbchain.", nullptr);
  gLoadError = exception("LoadError", "A file that cannot be loaded.", gError);
  gSaveError = exception("SaveError", "A file that cannot be written.", gError);
  gChainError = exception("ChainError", "A preset or chain that cannot run.", gError);
  // Derives from UserWarning and not from Error, so Python's usual warning filters can show it,
  // silence it or turn it into an exception.
  gLoadWarning = exception("LoadWarning", "Damage a reader made up for in a file that loaded.",
                           PyExc_UserWarning);

  m.def("load", &Load, py::arg("path"), py::arg("native") = false, py::arg("alpha") = false,
        py::arg("strict") = false,
        "load(path, native=False, alpha=False) -> (array, params)\n\n"
        "The picture as a (height, width, channels) array in R, G, B order and its parameters\n"
        "as thumbchain-cli --params prints them. Without native, 8-bit RGB (the pixels of\n"
        "thumbchain-cli's .ppm output); with native, gray stays one channel and 16-bit stays\n"
        "uint16. alpha adds the alpha channel last when the picture has one. Damaged data the\n"
        "reader made up or skipped gives a LoadWarning each, or with strict a LoadError.");
  m.def("set_limits", &SetLimits, py::kw_only(), py::arg("max_megapixels") = py::none(),
        py::arg("max_memory") = py::none(),
        "set_limits(*, max_megapixels=None, max_memory=None)\n\n"
        "The load limits of thumbchain-cli --max-megapixels and --max-memory (megabytes), for\n"
        "every later load of this process; None keeps a limit as it is.");
  m.def("formats", &Formats,
        "formats() -> list\n\nThe formats that load, in the registry's order: their names and "
        "extensions (upper case).");
  m.def("save", &Save, py::arg("path"), py::arg("array"),
        "save(path, array, **options)\n\n"
        "Writes the array with the writer of the file's extension (or format=EXT): uint8 or\n"
        "uint16, 1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA) channels. Options as the\n"
        "command line's: quality=1..100 (JPEG, lossy WebP; default 92), lossless=True (WebP).");
  m.def("run", &Run, py::arg("array"), py::arg("preset"),
        "run(array, preset) -> array\n\n"
        "The array after the preset's chain, as \"Apply\" and thumbchain-cli --preset run it:\n"
        "the preset a file path, a JSON text or a dict of the preset format. Returns a new\n"
        "array of the input's type and channels; Ctrl+C stops between two filters.");
  m.def("list_filters", &ListFilters,
        "list_filters() -> dict\n\nThe filter registry as thumbchain-cli --list-filters=json "
        "prints it.");
}
