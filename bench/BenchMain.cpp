// thumbchain-bench: loading, each filter, the thumbnail, "Process" and "Apply", each at one
// thread and at every core, with a summary table at the end.
//
// Own flags (besides Google Benchmark's):
//   --inputs=DIR            where the generated input files live (made when missing)
//   --write-inputs          make the inputs and print their paths, run nothing
//   --serial-pixels=N       work below N pixels stays on the calling thread (default: the
//                           library's threshold); shows what threads cost on thumbnails
//   --apply-peak-child=JPG  (internal) load JPG, run "Apply", print the peak resident size

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchInputs.h"
#include "bench/LoadMemory.h"
#include "bench/ReaderMemory.h"
#include "imaging/buffer/IEParallel.h"
#include "imaging/chain/TFilterChain.h"
#include "imaging/io/TPictureIO.h"
#include "imaging/io/formats/IEFormatWriters.h"
#include "imaging/proc/TPictureProc.h"

namespace {

std::string gInputDir;
int gAllThreads = 1;

void SetThreads(int n) { ieparallel::SetMaxThreads(n); }

const bench::TInputFiles& Inputs() {
  static const bench::TInputFiles files = bench::PrepareInputs(gInputDir);
  return files;
}

/// The 24-megapixel ie24RGB picture, made once.
TIEBitmap& Picture24() {
  static TIEBitmap* picture = [] {
    auto* b = new TIEBitmap;
    bench::FillBitmap(bench::MakePicture(bench::kWidth, bench::kHeight), *b);
    return b;
  }();
  return *picture;
}

/// The thumbnail the window builds from it: one eighth of the width, nearest sample.
TIEBitmap& Thumbnail() {
  static TIEBitmap* thumb = [] {
    auto* t = new TIEBitmap(Picture24());
    t->Resample(t->Width() / 8, -1, rfNone, false);
    return t;
  }();
  return *thumb;
}

/// Benchmark names of the nine chain filters, by registry row.
constexpr const char* kFilterNames[kChainFilterCount] = {
    "AutoImageEnhance3", "BrightnessContrast", "GammaCorrect", "IntensityRGBAll", "Sharpen", "Blur",
    "LumSatHistogram",   "Temperature",        "Tint"};

/// The chain of "Process" and "Apply" with every filter active, at its defaults.
const TFilterChain& NineFilters() {
  static const TFilterChain chain = [] {
    TFilterChain c;
    for (size_t i = 0; i < c.Count(); ++i) c.Row(i).Active = true;
    return c;
  }();
  return chain;
}

/// What a worker does: a private copy of the view's image, the chain on it, and the result
/// into the view: copied back for the thumbnail, handed over whole for the full picture.
void RunChain(TIEBitmap& View, bool FullPicture) {
  TIEBitmap work(View);
  {
    auto proc = TPictureProc::CreateFromBitmap(&work);
    proc->SetAutoUndo(false);
    RunChain(NineFilters(), *proc);
  }
  if (FullPicture)
    work.SwitchTo(View);
  else
    View.Assign(&work);
}

void BM_Load(benchmark::State& state, std::string bench::TInputFiles::*file) {
  SetThreads(int(state.range(0)));
  const std::string path = Inputs().*file;
  for (auto _ : state) {
    TIEBitmap bmp;
    TPictureIO io(&bmp);
    if (!io.LoadFromFile(path)) {
      state.SkipWithError(("cannot load " + path).c_str());
      break;
    }
    benchmark::DoNotOptimize(bmp.Scanline(0));
  }
}

void BM_Filter(benchmark::State& state, size_t index) {
  SetThreads(int(state.range(0)));
  TIEBitmap& source = Picture24();
  TIEBitmap work(source);
  auto proc = TPictureProc::CreateFromBitmap(&work);
  proc->SetAutoUndo(false);
  const TFilterDef& filter = TFilterChain::Filter(index);
  const TFilterValues values = DefaultValues(filter);
  for (auto _ : state) {
    state.PauseTiming();
    work.AssignImage(&source);
    state.ResumeTiming();
    filter.Run(*proc, values);
    benchmark::ClobberMemory();
  }
}

void BM_ThumbnailResample(benchmark::State& state) {
  SetThreads(int(state.range(0)));
  TIEBitmap& source = Picture24();
  auto proc = TPictureProc::CreateFromBitmap(&source);
  for (auto _ : state) {
    TIEBitmap target;
    proc->ResampleTo(&target, source.Width() / 8, -1, rfNone, false);
    benchmark::DoNotOptimize(target.Scanline(0));
  }
}

void BM_Process(benchmark::State& state) {
  SetThreads(int(state.range(0)));
  TIEBitmap view(Thumbnail());
  for (auto _ : state) {
    state.PauseTiming();
    view.AssignImage(&Thumbnail());
    state.ResumeTiming();
    RunChain(view, false);
  }
}

/// One filter of the chain alone on the thumbnail, at its defaults: what each stage of
/// "Process" costs, and how many band loops it starts (each a start and a join of the team).
void BM_ThumbnailFilter(benchmark::State& state, size_t index) {
  SetThreads(int(state.range(0)));
  TIEBitmap work(Thumbnail());
  auto proc = TPictureProc::CreateFromBitmap(&work);
  proc->SetAutoUndo(false);
  const TFilterDef& filter = TFilterChain::Filter(index);
  const TFilterValues values = DefaultValues(filter);
  int64_t loops = 0;
  for (auto _ : state) {
    state.PauseTiming();
    work.AssignImage(&Thumbnail());
    state.ResumeTiming();
    const int64_t before = ieparallel::TeamsStarted().load();
    filter.Run(*proc, values);
    loops = ieparallel::TeamsStarted().load() - before;
    benchmark::ClobberMemory();
  }
  state.counters["loops"] = double(loops);
}

/// A value change on the panel to the new thumbnail shown, the window's road: a worker
/// thread of its own for the request (as the live preview starts one), its copy of the
/// unprocessed thumbnail (into the buffer of the last result shown, as the window refills
/// it), the nine filters through the chain runner with its stop check, and the copy into the
/// view (the hand-over's part outside Qt) once the worker is done.
void BM_ValueChange(benchmark::State& state) {
  const int threads = int(state.range(0));
  SetThreads(threads);  // the copies on this thread too
  TIEBitmap view(Thumbnail());
  TFilterChain chain = NineFilters();
  std::atomic<uint64_t> generation{0};
  TChainRunHooks hooks;
  uint64_t mine = 0;
  hooks.StopRequested = [&] { return generation.load() != mine; };
  int amount = 45;
  std::unique_ptr<TIEBitmap> spare;
  for (auto _ : state) {
    amount = amount == 45 ? 46 : 45;  // the tint slider moved by one degree
    chain.Row(kChainFilterCount - 1).Values[0] = amount;
    mine = generation.fetch_add(1) + 1;
    std::unique_ptr<TIEBitmap> work = std::move(spare);
    if (work) {
      work->AssignImage(&Thumbnail());
      work->SetModified(false);
    } else {
      work = std::make_unique<TIEBitmap>(Thumbnail());
    }
    bool stopped = false;
    std::thread worker([&] {
      SetThreads(threads);
      auto proc = TPictureProc::CreateFromBitmap(work.get());
      proc->SetAutoUndo(false);
      stopped = !RunChain(chain, *proc, hooks);
    });
    worker.join();
    if (stopped) state.SkipWithError("the run stopped");
    view.Assign(work.get());
    benchmark::DoNotOptimize(view.Scanline(0));
    spare = std::move(work);
  }
}

void BM_Apply(benchmark::State& state) {
  SetThreads(int(state.range(0)));
  TIEBitmap view(Picture24());
  for (auto _ : state) {
    state.PauseTiming();
    view.AssignImage(&Picture24());
    state.ResumeTiming();
    RunChain(view, true);
  }
}

/// The five per-pixel filters (brightness/contrast, gamma, intensity, temperature, tint) at
/// their defaults through the chain runner on the 24-megapixel picture: in one pass over
/// each band, and one by one (StepByStep), to show what the pass saves.
void BM_PerPixelChain(benchmark::State& state, bool StepByStep) {
  SetThreads(int(state.range(0)));
  TFilterChain chain;
  for (size_t row : {1, 2, 3, 7, 8}) chain.Row(row).Active = true;
  TChainRunHooks hooks;
  hooks.StepByStep = StepByStep;
  TIEBitmap& source = Picture24();
  TIEBitmap work(source);
  auto proc = TPictureProc::CreateFromBitmap(&work);
  proc->SetAutoUndo(false);
  for (auto _ : state) {
    state.PauseTiming();
    work.AssignImage(&source);
    state.ResumeTiming();
    RunChain(chain, *proc, hooks);
    benchmark::ClobberMemory();
  }
}

/// The buffer's whole-image operations on the 24-megapixel picture: a copy into a buffer of
/// the same size and format, a conversion to ie32RGB (a new 96 MB image) and a fill.
void BM_BufferCopy(benchmark::State& state) {
  SetThreads(int(state.range(0)));
  TIEBitmap& source = Picture24();
  TIEBitmap target(source);
  for (auto _ : state) {
    target.AssignImage(&source);
    benchmark::ClobberMemory();
  }
}

void BM_BufferConvert(benchmark::State& state) {
  SetThreads(int(state.range(0)));
  TIEBitmap& source = Picture24();
  TIEBitmap work(source);
  for (auto _ : state) {
    state.PauseTiming();
    work.FreeImage(true);
    work.Assign(&source);
    state.ResumeTiming();
    work.SetPixelFormat(ie32RGB);
    benchmark::ClobberMemory();
  }
}

void BM_BufferFill(benchmark::State& state) {
  SetThreads(int(state.range(0)));
  TIEBitmap work(Picture24());
  for (auto _ : state) {
    work.Fill(double(0x3A7F12));
    benchmark::ClobberMemory();
  }
}

/// A stream that keeps nothing: the writers' figures are the encoder's, without the disk.
class TCountingStream : public TIEStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t Count) override {
    fPosition += Count;
    fSize = std::max(fSize, fPosition);
    return Count;
  }
  int64_t Seek(int64_t Offset, TIESeekOrigin Origin) override {
    fPosition = Origin == soBeginning ? Offset
                : Origin == soCurrent ? fPosition + Offset
                                      : fSize + Offset;
    return fPosition;
  }
  int64_t Size() override { return fSize; }

 private:
  int64_t fPosition = 0, fSize = 0;
};

/// The writers at the command line's defaults (JPEG quality 92, so 4:4:4; PNG level 6) and
/// at the peers' settings (JPEG 4:2:0 as cjpeg; PNG as OpenCV's imwrite and libvips).
void BM_Write(benchmark::State& state, TIEWriteFunction Write, void (*Options)(TIOParams&)) {
  SetThreads(int(state.range(0)));
  TIOParams params;
  Options(params);
  int64_t bytes = 0;
  for (auto _ : state) {
    TCountingStream out;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    Write(out, Picture24(), params, progress);
    if (aborting) state.SkipWithError(params.LastErrorMessage.c_str());
    bytes = out.Size();
  }
  state.counters["file_MB"] = double(bytes) / 1e6;
}

/// What a band loop costs beside its work: the start and the join of 32 bands that do almost
/// nothing, one loop right after the other as the passes of a chain follow each other.
void BM_TeamLoop(benchmark::State& state) {
  SetThreads(int(state.range(0)));
  std::vector<uint64_t> sums(32 * 8);
  for (auto _ : state) {
    ieparallel::ForBands(32, 1, true, [&](int band, int, int) { sums[size_t(band) * 8] += 1; });
    benchmark::ClobberMemory();
  }
}

/// One memcpy pass and one scalar byte-table pass over the picture's bytes: what the
/// memory system allows a whole-image pass at this thread count.
///
/// A pass of the unit comes from memory, not from a cache. With one source and one target,
/// each thread copies the same slice every time: 144 MB over 15 threads is under 10 MB a
/// thread, which the last-level caches of a many-core part hold, so the "pass" ran from
/// cache at twice the memory's bandwidth. The copies therefore go round a ring of
/// kRefPairs source-target pairs (every pair is touched again only after the others, 432
/// MB, have gone through the caches), and the slices move by one thread's share from one
/// pair to the next, so that no thread reads what it wrote before.
constexpr int kRefPairs = 4;

void BM_RefMemcpy(benchmark::State& state) {
  SetThreads(int(state.range(0)));
  const size_t n = size_t(bench::kWidth) * bench::kHeight * 3;
  std::vector<std::vector<uint8_t>> a(kRefPairs), b(kRefPairs);
  for (int p = 0; p < kRefPairs; ++p) {
    a[size_t(p)].assign(n, 1);  // every page touched before the clock runs
    b[size_t(p)].assign(n, 2);
  }
  const long chunks = 4000;
  long round = 0;
  for (auto _ : state) {
    const uint8_t* src = a[size_t(round % kRefPairs)].data();
    uint8_t* dst = b[size_t(round % kRefPairs)].data();
    const long shift = round * chunks / std::max(1, ieparallel::MaxThreads());
    ieparallel::ForLines(int(chunks), 1 << 30, [&](int i) {
      const long c = (i + shift) % chunks;
      const size_t lo = n * size_t(c) / chunks, hi = n * size_t(c + 1) / chunks;
      std::memcpy(dst + lo, src + lo, hi - lo);
    });
    benchmark::ClobberMemory();
    ++round;
  }
}

/// The same ring, in place: the table pass reads and writes one image of the ring a time.
void BM_RefByteTable(benchmark::State& state) {
  SetThreads(int(state.range(0)));
  const size_t n = size_t(bench::kWidth) * bench::kHeight * 3;
  std::vector<std::vector<uint8_t>> ring(2 * kRefPairs);
  for (std::vector<uint8_t>& a : ring) {
    a.resize(n);
    for (size_t i = 0; i < n; ++i) a[i] = uint8_t(i * 2654435761u >> 24);
  }
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = uint8_t(255 - i);
  const long chunks = 4000;
  long round = 0;
  for (auto _ : state) {
    uint8_t* a = ring[size_t(round % (2 * kRefPairs))].data();
    const long shift = round * chunks / std::max(1, ieparallel::MaxThreads());
    ieparallel::ForLines(int(chunks), 1 << 30, [&](int i) {
      const long c = (i + shift) % chunks;
      const size_t lo = n * size_t(c) / chunks, hi = n * size_t(c + 1) / chunks;
      for (size_t k = lo; k < hi; ++k) a[k] = table[a[k]];
    });
    benchmark::ClobberMemory();
    ++round;
  }
}

/// Resident peak of a fresh process that loads the baseline JPEG and runs "Apply".
void BM_ApplyPeakMemory(benchmark::State& state) {
  const int threads = int(state.range(0));
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) {
    state.SkipWithError("cannot find the bench executable");
    return;
  }
  exe[len] = 0;
  const std::string cmd = "OMP_NUM_THREADS=" + std::to_string(threads) + " '" + exe +
                          "' --apply-peak-child='" + Inputs().BaselineJpeg + "'";
  long loadKb = 0, peakKb = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p || std::fscanf(p, "%ld %ld", &loadKb, &peakKb) != 2) {
      if (p) pclose(p);
      state.SkipWithError("the measuring process failed");
      return;
    }
    if (pclose(p) != 0) {
      state.SkipWithError("the measuring process failed");
      return;
    }
  }
  const double image = double(bench::kWidth) * bench::kHeight * 3;
  state.counters["loaded_MB"] = double(loadKb) * 1024 / 1e6;
  state.counters["peak_MB"] = double(peakKb) * 1024 / 1e6;
  state.counters["peak_x_image"] = double(peakKb) * 1024 / image;
}

int ApplyPeakChild(const std::string& jpeg) {
  TIEBitmap view;
  {
    TPictureIO io(&view);
    if (!io.LoadFromFile(jpeg)) return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const long loaded = ru.ru_maxrss;
  RunChain(view, true);
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%ld %ld\n", loaded, long(ru.ru_maxrss));
  return 0;
}

/// Collects the runs for the summary while the console shows them as usual.
class TSummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& r : reports) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      std::string name = r.run_name.function_name;
      const int threads = std::atoi(r.run_name.args.c_str() + r.run_name.args.find(':') + 1);
      Row& row = fRows[name];
      if (row.order < 0) row.order = int(fRows.size());
      double ms = r.GetAdjustedRealTime();
      switch (r.time_unit) {
        case benchmark::kNanosecond:
          ms /= 1e6;
          break;
        case benchmark::kMicrosecond:
          ms /= 1e3;
          break;
        case benchmark::kSecond:
          ms *= 1e3;
          break;
        default:
          break;
      }
      (threads == 1 ? row.one : row.all) = ms;
      if (r.counters.count("peak_MB"))
        (threads == 1 ? row.note1 : row.noteAll) =
            std::to_string(int(r.counters.at("peak_MB").value)) + " MB (" +
            std::to_string(r.counters.at("peak_x_image").value).substr(0, 4) + " x image)";
    }
  }

  void PrintSummary(int allThreads) const {
    std::vector<std::pair<int, std::string>> order;
    for (const auto& [name, row] : fRows) order.emplace_back(row.order, name);
    std::sort(order.begin(), order.end());
    std::printf("\n%-34s %12s %12s %8s\n", "operation (24 MP unless named)", "1 thread ms",
                (std::to_string(allThreads) + " threads ms").c_str(), "speedup");
    for (const auto& [o, name] : order) {
      const Row& row = fRows.at(name);
      std::printf("%-34s %12.2f %12.2f %7.2fx", name.c_str(), row.one, row.all,
                  row.all > 0 ? row.one / row.all : 0.0);
      if (!row.note1.empty())
        std::printf("   peak %s / %s", row.note1.c_str(), row.noteAll.c_str());
      std::printf("\n");
    }
  }

 private:
  struct Row {
    int order = -1;
    double one = 0, all = 0;
    std::string note1, noteAll;
  };
  std::map<std::string, Row> fRows;
};

void Register() {
  const std::vector<int64_t> threads =
      gAllThreads > 1 ? std::vector<int64_t>{1, gAllThreads} : std::vector<int64_t>{1};
  auto add = [&](benchmark::internal::Benchmark* b) {
    b->ArgName("omp")->ArgsProduct({threads})->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  using F = bench::TInputFiles;
  add(benchmark::RegisterBenchmark("Load/BaselineJpeg", BM_Load, &F::BaselineJpeg));
  add(benchmark::RegisterBenchmark("Load/ProgressiveJpeg", BM_Load, &F::ProgressiveJpeg));
  add(benchmark::RegisterBenchmark("Load/Png", BM_Load, &F::Png));
  add(benchmark::RegisterBenchmark("Load/Gif", BM_Load, &F::Gif));
  add(benchmark::RegisterBenchmark("Load/Bmp", BM_Load, &F::Bmp));
  for (size_t i = 0; i < kChainFilterCount; ++i)
    add(benchmark::RegisterBenchmark((std::string("Filter/") + kFilterNames[i]).c_str(), BM_Filter,
                                     i));
  add(benchmark::RegisterBenchmark("Thumbnail/Resample8", BM_ThumbnailResample));
  for (size_t i = 0; i < kChainFilterCount; ++i)
    add(benchmark::RegisterBenchmark((std::string("Thumbnail/") + kFilterNames[i]).c_str(),
                                     BM_ThumbnailFilter, i));
  add(benchmark::RegisterBenchmark("Process/Thumbnail750x500", BM_Process));
  add(benchmark::RegisterBenchmark("Apply/Nine", BM_Apply));
  add(benchmark::RegisterBenchmark("LivePreview/ValueChange750x500", BM_ValueChange));
  add(benchmark::RegisterBenchmark("Chain/PerPixelFused", BM_PerPixelChain, false));
  add(benchmark::RegisterBenchmark("Chain/PerPixelOneByOne", BM_PerPixelChain, true));
  add(benchmark::RegisterBenchmark("Apply/PeakMemory", BM_ApplyPeakMemory)->Iterations(1));
  RegisterLoadMemoryBenchmarks();
  RegisterReaderMemoryBenchmarks();
  add(benchmark::RegisterBenchmark("Buffer/Copy", BM_BufferCopy));
  add(benchmark::RegisterBenchmark("Buffer/ConvertTo32RGB", BM_BufferConvert));
  add(benchmark::RegisterBenchmark("Buffer/Fill", BM_BufferFill));
  add(benchmark::RegisterBenchmark("Write/Jpeg92", BM_Write, &WriteJpegStream, [](TIOParams& p) {
    p.JPEG_Quality = 92;
    p.JPEG_CromaSubsampling = IEJpegDefaultSubsampling(92);
  }));
  add(benchmark::RegisterBenchmark("Write/Jpeg92_420", BM_Write, &WriteJpegStream,
                                   [](TIOParams& p) {
                                     p.JPEG_Quality = 92;
                                     p.JPEG_CromaSubsampling = ioJPEG_HIGH;
                                   }));
  add(benchmark::RegisterBenchmark("Write/Png", BM_Write, &WritePngStream,
                                   [](TIOParams& p) { p.PNG_Compression = 6; }));
  add(benchmark::RegisterBenchmark("Write/Png1", BM_Write, &WritePngStream,
                                   [](TIOParams& p) { p.PNG_Compression = 1; }));
  // The peers' own settings: OpenCV's imwrite given level 6 (libpng's filter choice,
  // Z_DEFAULT_STRATEGY) and by default (level 1, sub, Z_RLE); libvips' pngsave (no filter).
  add(benchmark::RegisterBenchmark("Write/Png6_default_strategy", BM_Write, &WritePngStream,
                                   [](TIOParams& p) {
                                     p.PNG_Compression = 6;
                                     p.PNG_Strategy = ioPNG_STRATEGY_DEFAULT;
                                   }));
  add(benchmark::RegisterBenchmark("Write/Png1_sub_rle", BM_Write, &WritePngStream,
                                   [](TIOParams& p) {
                                     p.PNG_Compression = 1;
                                     p.PNG_Filter = ioPNG_FILTER_SUB;
                                     p.PNG_Strategy = ioPNG_STRATEGY_RLE;
                                   }));
  add(benchmark::RegisterBenchmark("Write/Png_parallel", BM_Write, &WritePngStream,
                                   [](TIOParams& p) { p.PNG_ParallelDeflate = true; }));
  add(benchmark::RegisterBenchmark("Write/Png1_sub_rle_parallel", BM_Write, &WritePngStream,
                                   [](TIOParams& p) {
                                     p.PNG_Compression = 1;
                                     p.PNG_Filter = ioPNG_FILTER_SUB;
                                     p.PNG_Strategy = ioPNG_STRATEGY_RLE;
                                     p.PNG_ParallelDeflate = true;
                                   }));
  add(benchmark::RegisterBenchmark("Write/Png6_none", BM_Write, &WritePngStream, [](TIOParams& p) {
    p.PNG_Compression = 6;
    p.PNG_Filter = ioPNG_FILTER_NONE;
  }));
  add(benchmark::RegisterBenchmark("Ref/Memcpy", BM_RefMemcpy));
  add(benchmark::RegisterBenchmark("Ref/ByteTable", BM_RefByteTable));
  benchmark::internal::Benchmark* loop =
      benchmark::RegisterBenchmark("Team/Loop32Bands", BM_TeamLoop);
  add(loop);
  loop->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gInputDir = bench::DefaultInputDir();
  bool writeOnly = false;
  std::string peakChild;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--inputs=", 0) == 0) {
      gInputDir = a.substr(9);
    } else if (a.rfind("--serial-pixels=", 0) == 0) {
      ieparallel::ParallelSettings().SerialPixels = std::stoll(a.substr(16));
    } else if (a == "--write-inputs") {
      writeOnly = true;
    } else if (a.rfind("--apply-peak-child=", 0) == 0) {
      peakChild = a.substr(19);
    } else {
      std::fprintf(stderr, "thumbchain-bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!peakChild.empty()) return ApplyPeakChild(peakChild);
  if (writeOnly) {
    const bench::TInputFiles& f = Inputs();
    std::printf("%s\n%s\n%s\n%s\n%s\n", f.BaselineJpeg.c_str(), f.ProgressiveJpeg.c_str(),
                f.Png.c_str(), f.Gif.c_str(), f.Bmp.c_str());
    return 0;
  }
  gAllThreads = ieparallel::DefaultThreads();
  Register();
  TSummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary(gAllThreads);
  benchmark::Shutdown();
  return 0;
}
