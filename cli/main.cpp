// thumbchain-cli: loads pictures with the engine of the window, runs its filters on them and
// writes the result, so that a chain judged in the window can run on a folder, in scripts.

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/CliOutput.h"
#include "cli/CliProgress.h"
#include "cli/FilterOptions.h"
#include "cli/ImageWriters.h"
#include "cli/LoadLimits.h"
#include "cli/ParamsJson.h"
#include "imaging/buffer/IETeam.h"
#include "imaging/buffer/TIEBitmap.h"
#include "imaging/chain/Preset.h"
#include "imaging/io/IEIOSettings.h"
#include "imaging/io/TPictureIO.h"
#include "imaging/proc/TPictureProc.h"

namespace fs = std::filesystem;

namespace {

// Turns the command line into one list of filter operations and one list of jobs, then takes each
// job through load, parameter report, thumbnail, filters and save. main settles every usage
// question first, sets the library's global load settings once, and hands the jobs to RunJobs,
// which works through them in order or spreads them over threads. Each worker drives TCliRun,
// whose Process sets up progress and output for one job and whose Run does the steps. A failed
// step prints its one message and comes back as false, which turns into the exit status while the
// remaining jobs still run.
constexpr const char* kProgram = "thumbchain-cli";
constexpr int kExitOk = 0;
// Also the status when the folder of --out-dir cannot be created.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The usage line that CLI11 would derive from the options cannot show the two call forms, one
// INPUT with an optional OUTPUT or several with --out-dir, so this text replaces it and ignores
// the arguments passed in.
class TUsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string("Usage: ") + kProgram + " [OPTIONS] INPUT [OUTPUT]\n       " + kProgram +
           " [OPTIONS] --out-dir DIR [--format EXT] INPUT...\n";
  }
};

// Filled by main and only read once the jobs start, because all workers share the one object by
// reference without a lock.
struct TCliSettings {
  bool Native = false;
  bool AutoOrient = false;
  bool ToSRGB = false;
  bool Thumbnail = false;
  bool ExifThumbnail = false;
  bool Params = false;
  TCliLoadLimits Limits;
  TCliWriteOptions Write;
  // Preset filters come first, then those of --chain, then each --filter in the order given.
  // Workers run the same entries from several threads at once, each on its own processor, so an
  // operation must not keep changing state between calls.
  std::vector<TCliOperation> Operations;
};

/// One input and where its result goes (no output: load, report and filter only).
struct TCliJob {
  // As typed, so it may carry an image index; IESplitImageIndex has to take that off before the
  // name is used as a path.
  std::string Input;
  // Empty when a single INPUT was given without an OUTPUT; Run then stops after the filters and
  // counts that as success.
  std::string Output;
  TCliOutputFormat Format = cofPNG;
};

/// Runs jobs one after the other: the jobs of one run may write the same output, so one run
/// never has two jobs going at once.
class TCliRun {
 public:
  TCliRun(const TCliSettings& Settings, bool PrintLines, bool Bar)
      : fSettings(Settings), fPrintLines(PrintLines), fBar(Bar) {}

  /// Runs one job with its messages going to Output; on failure writes the one message line
  /// and returns false.
  bool Process(const TCliJob& Job, TCliOutput& Output);

 private:
  bool Run(const TCliJob& Job);
  // Needs fProgress and fOut, so it may only be called while Process is running. The progress
  // display is interrupted before the message is written, and the constant false lets callers
  // return the failure in one statement.
  bool Fail(const std::string& Text) {
    fProgress->Interrupt();
    fOut->Err(std::string(kProgram) + ": " + Text + "\n");
    return false;
  }
  bool LoadFailed(const std::string& File, const std::string& Reason) {
    return Fail("cannot load " + File + ": " + Reason);
  }
  bool OperationFailed(const std::string& Operation, const std::string& Reason) {
    return Fail(Operation + " failed: " + Reason);
  }
  bool Load(const TCliJob& Job, TPictureIO& IO, TIEBitmap& Bitmap);
  bool Save(const TCliJob& Job, TIEBitmap& Bitmap, const TIOParams& Params);

  // A reference, so the settings must outlive the run.
  const TCliSettings& fSettings;
  bool fPrintLines, fBar;
  // This pointer and fProgress are set only for the length of one Process call; fProgress points
  // at a local of that call.
  TCliOutput* fOut = nullptr;
  TCliProgress* fProgress = nullptr;
  // Canonical paths of the outputs this run has completed; Save refuses to write one of them a
  // second time.
  std::set<std::string> fWritten;
};

// The loader answers a missing file with an unknown extension by "no reader" without saying
// why; the system's own reason is clearer, so the file is tried first.
std::string OpenProblem(const std::string& FileName) {
  std::error_code ec;
  // On POSIX systems a directory can be opened read-only without an error, so the open below would
  // not catch it.
  if (fs::is_directory(FileName, ec)) return "is a directory";
  // A named pipe would block the open until some writer appears.
  if (fs::exists(FileName, ec) && !fs::is_regular_file(FileName, ec)) return "not a regular file";
  // O_NONBLOCK makes the open return at once even if the name has become a pipe since the check
  // above. The descriptor only proves that the file can be read and is closed again; the loader
  // opens the file by name itself.
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return {};
}

// Bitmap must be the one IO was built on: the loader fills it through IO, and here it is only
// checked for content. A false return means that the message is already written.
bool TCliRun::Load(const TCliJob& Job, TPictureIO& IO, TIEBitmap& Bitmap) {
  std::string fileName;
  int index = 0;
  // The split name serves for the file check and the progress text only; LoadFromFile gets the
  // full input, index included.
  if (!IESplitImageIndex(Job.Input, fileName, index)) fileName = Job.Input;
  const std::string problem = OpenProblem(fileName);
  if (!problem.empty()) return LoadFailed(Job.Input, problem);

  // Options go in through Params() before the load, while the outcome is read from TargetParams()
  // afterwards.
  IO.Params().NativePixelFormat = fSettings.Native;
  IO.OnProgress = fProgress->ProgressEvent();
  IO.OnFinishWork = fProgress->FinishEvent();
  fProgress->Begin("Loading " + fs::path(fileName).filename().string());
  bool loaded = false;
  try {
    loaded = IO.LoadFromFile(Job.Input, true);
  } catch (const std::exception& e) {
    return LoadFailed(Job.Input, e.what());
  }
  if (!loaded) {
    // The reason is looked for in the target parameters, then in the loader's own, and last made
    // up from the file type, where 0 means that no format was recognised.
    std::string reason = IO.TargetParams().LastErrorMessage;
    if (reason.empty()) reason = IO.Params().LastErrorMessage;
    if (reason.empty())
      reason =
          IO.TargetParams().FileType == 0 ? "unknown file format" : "the file could not be decoded";
    return LoadFailed(Job.Input, reason);
  }
  // A load can report success and still leave no pixels, which the filters and writers must not be
  // given.
  if (Bitmap.IsEmpty() || Bitmap.PixelFormat() == ieNull)
    return LoadFailed(Job.Input, "the file holds no image");
  if (IO.TargetParams().LoadWarnings.empty()) return true;
  fProgress->Interrupt();
  // Warnings are printed even under --strict, so the user sees what was damaged before the line
  // that declares the failure.
  fOut->Err(LoadWarningText(kProgram, Job.Input, IO.TargetParams()));
  if (fSettings.Limits.Strict) return LoadFailed(Job.Input, "the load gave warnings (--strict)");
  return true;
}

// Refuses two targets before anything is written: the input itself, and a file this run has
// already produced. Params supplies the metadata that came with the loaded file.
bool TCliRun::Save(const TCliJob& Job, TIEBitmap& Bitmap, const TIOParams& Params) {
  const std::string operation = "save " + Job.Output;
  std::error_code ec;
  // The comparison with the input is only needed when the output exists, since a missing file
  // cannot be the input.
  if (fs::exists(Job.Output, ec)) {
    std::string inputName;
    int index = 0;
    if (!IESplitImageIndex(Job.Input, inputName, index)) inputName = Job.Input;
    // Compares the files and not their names, so a hard link, a symbolic link or another spelling
    // of the path is recognised as the input too.
    if (fs::equivalent(inputName, Job.Output, ec))
      return OperationFailed(operation, Job.Output + " is the input file, which is never replaced");
  }
  // Inputs from different folders can share a name; the second must not silently replace
  // the result of the first.
  const std::string key = fs::weakly_canonical(Job.Output, ec).string();
  if (fWritten.count(key))
    return OperationFailed(operation, Job.Output + " was already written for an earlier input");
  try {
    WriteImageFile(Bitmap, Params, Job.Output, Job.Format, fSettings.Write);
  } catch (const std::exception& e) {
    return OperationFailed(operation, e.what());
  }
  // Entered only after a successful write, so a job that failed to write does not block a later
  // one with the same output.
  fWritten.insert(key);
  return true;
}

// Catches what the steps let through, such as an exception from the parameter report, so that one
// input cannot end the whole run, and so that the two pointers are cleared before the local
// progress object goes away.
bool TCliRun::Process(const TCliJob& Job, TCliOutput& Output) {
  TCliProgress progress(fPrintLines, fBar, Output);
  fOut = &Output;
  fProgress = &progress;
  bool ok = false;
  try {
    ok = Run(Job);
  } catch (const std::exception& e) {
    progress.Interrupt();
    Output.Err(std::string(kProgram) + ": processing " + Job.Input + " failed: " + e.what() + "\n");
  }
  fOut = nullptr;
  fProgress = nullptr;
  return ok;
}

bool TCliRun::Run(const TCliJob& Job) {
  // Declared before the loader and the processor, which both hold its address, so that it is
  // destroyed after them.
  TIEBitmap bitmap;
  TPictureIO io(&bitmap);
  if (!Load(Job, io, bitmap)) return false;
  // A reference into io, which has to stay alive until Save has used the metadata.
  TIOParams& params = io.TargetParams();

  // Printed before the thumbnail and filter steps change the bitmap, so the pixel format and alpha
  // reported are those of the image as loaded.
  if (fSettings.Params) {
    fOut->Out(JsonText(ParamsToJson(params, bitmap)) + "\n");
  }

  auto proc = TPictureProc::CreateFromBitmap(&bitmap);
  // No step is ever taken back here, so undo is switched off.
  proc->SetAutoUndo(false);
  proc->OnProgress = fProgress->ProgressEvent();
  proc->OnFinishWork = fProgress->FinishEvent();

  // Both flags prefer the EXIF thumbnail; they differ only when there is none, where
  // --exif-thumbnail fails and --thumbnail resamples the image.
  if (fSettings.Thumbnail || fSettings.ExifThumbnail) {
    TIEBitmap* exif = params.EXIF_Bitmap.get();
    if (exif && !exif->IsEmpty()) {
      // The thumbnail belongs to the parameters, not to the image: copy pixels only.
      bitmap.AssignEx(exif, false);
    } else if (fSettings.ExifThumbnail) {
      return OperationFailed("EXIF thumbnail", Job.Input + ": the file has no EXIF thumbnail");
    } else {
      fProgress->Begin("Thumbnail");
      try {
        // Integer division: an image 4000 pixels wide becomes 500 wide, one of 4007 as well.
        ResampleChecked(*proc, bitmap.Width() / 8, -1);
      } catch (const std::exception& e) {
        return OperationFailed(IEMsg::ResizeImage, Job.Input + ": " + e.what());
      }
    }
  }

  // Each operation works on the result of the one before. The first failure ends the job before
  // Save, so no output is written from a half-finished chain.
  for (const TCliOperation& op : fSettings.Operations) {
    fProgress->Begin(op.Announcement);
    try {
      op.Run(*proc);
    } catch (const std::exception& e) {
      return OperationFailed(op.Caption, Job.Input + ": " + e.what());
    }
  }
  // The processor is destroyed before the save, so it is finished with the bitmap when the writer
  // reads it.
  proc.reset();
  fProgress->Interrupt();

  if (!Job.Output.empty()) return Save(Job, bitmap, params);
  return true;
}

// The chain labels and the filter syntax are fetched when the text is built, so they follow the
// filter code; the remaining paragraphs are fixed text and must be kept in step with the options
// by hand.
std::string HelpFooter() {
  std::string labels;
  for (const auto& l : ChainLabels()) labels += "  \"" + l + "\"\n";
  return "--chain labels (run in this order, with the values of the window's \"Process\"):\n" +
         labels + "\n--filter operations:\n" + FilterSyntaxHelp() +
         "\n--preset FILE runs a chain saved by the window (\"Save Preset...\"): a JSON document\n"
         "{\"thumbchain-preset\": 1, \"filters\": [{\"filter\": \"sharpen\", \"intensity\": 10}, "
         "...]}\n"
         "whose filters run in the fixed order; a value left out takes its default.\n"
         "\nOUTPUT, by its extension: .ppm or .pgm (binary netpbm), .pam (P7, with alpha when the\n"
         "image has one), .png (8-bit, 16-bit for 16-bit images, alpha when present), .bmp\n"
         "(24-bit), .jpg or .jpeg (--quality, default 92), .tif or .tiff (8 or 16 bits, alpha),\n"
         ".webp (--quality, or --lossless). PNG, JPEG, TIFF and WebP keep the input's EXIF\n"
         "(orientation and size of the result, no thumbnail), ICC profile and XMP unless\n"
         "--strip. Several INPUTs with --out-dir DIR write DIR/<name>.<ext> (--format EXT, png\n"
         "when not given). An existing OUTPUT is replaced only once the new file is complete,\n"
         "never when it is the input or read-only; a symbolic link is written through.\n"
         "Each image is loaded, then its --params printed, then --thumbnail or --exif-thumbnail\n"
         "applied, then the --preset, --chain and the --filter operations run, then the result\n"
         "written.\n"
         "\nA damaged file that still loads (data cut short, corrupt parts skipped) prints\n"
         "\"thumbchain-cli: warning: FILE: REASON\" lines on stderr; with --strict it counts as\n"
         "failed.\n"
         "\nExit status: 0 success; 1 an input cannot be loaded or an operation fails (the other\n"
         "inputs are still processed); 2 usage error.\n";
}

// A name of --png-filter or --png-strategy, in any letter case, or ECliUsage.
template <typename T, size_t N>
T ChoiceFromName(const char* Option, const std::string& Name,
                 const std::pair<const char*, T> (&Choices)[N]) {
  // Only the typed name is lowered, so the names in Choices must be in lower case to be found.
  std::string lower = Name, known;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < N; ++i) {
    if (lower == Choices[i].first) return Choices[i].second;
    // Collects the names passed over, so that a failed search ends with the full list for the
    // message, such as "adaptive, none, sub, up, average or paeth".
    known += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + Choices[i].first;
  }
  throw ECliUsage(std::string(Option) + " " + Name + ": must be " + known);
}

TIOPNGFilter PngFilterFromName(const std::string& Name) {
  static const std::pair<const char*, TIOPNGFilter> kFilters[] = {
      {"adaptive", ioPNG_FILTER_ADAPTIVE}, {"none", ioPNG_FILTER_NONE},
      {"sub", ioPNG_FILTER_SUB},           {"up", ioPNG_FILTER_UP},
      {"average", ioPNG_FILTER_AVERAGE},   {"paeth", ioPNG_FILTER_PAETH}};
  return ChoiceFromName("--png-filter", Name, kFilters);
}

TIOPNGStrategy PngStrategyFromName(const std::string& Name) {
  static const std::pair<const char*, TIOPNGStrategy> kStrategies[] = {
      {"auto", ioPNG_STRATEGY_AUTO},         {"default", ioPNG_STRATEGY_DEFAULT},
      {"filtered", ioPNG_STRATEGY_FILTERED}, {"huffman", ioPNG_STRATEGY_HUFFMAN},
      {"rle", ioPNG_STRATEGY_RLE},           {"fixed", ioPNG_STRATEGY_FIXED}};
  return ChoiceFromName("--png-strategy", Name, kStrategies);
}

// The job list of the positional arguments, or ECliUsage.
std::vector<TCliJob> PlanJobs(const std::vector<std::string>& Files, const std::string& OutDir,
                              const std::string& FormatName) {
  // Files must not be empty, which main checks first, because the form without --out-dir reads
  // Files[0] straight away.
  std::vector<TCliJob> jobs;
  if (OutDir.empty()) {
    if (Files.size() > 2)
      throw ECliUsage("several inputs need --out-dir DIR (or give one INPUT and one OUTPUT)");
    // Two names are always INPUT and OUTPUT here, even if both are existing pictures; one name
    // alone gives a job without output.
    TCliJob job{Files[0], Files.size() == 2 ? Files[1] : std::string(), cofPNG};
    if (!job.Output.empty() &&
        !OutputFormatFromExtension(fs::path(job.Output).extension().string(), job.Format))
      throw ECliUsage("cannot write " + job.Output +
                      ": the extension must be .ppm, .pgm, .pam, .png, .bmp, .jpg, .jpeg, .tif, "
                      ".tiff or .webp");
    jobs.push_back(job);
    return jobs;
  }
  // Stays PNG when --format is absent. The name comes without its dot here, while the extension of
  // an OUTPUT above is passed with it.
  TCliOutputFormat format = cofPNG;
  if (!FormatName.empty() && !OutputFormatFromExtension(FormatName, format))
    throw ECliUsage("--format " + FormatName +
                    ": must be ppm, pgm, pam, png, bmp, jpg, jpeg, tif, tiff or webp");
  std::error_code ec;
  // A folder that does not exist yet is accepted; main creates it after all the usage checks.
  if (fs::exists(OutDir, ec) && !fs::is_directory(OutDir, ec))
    throw ECliUsage("--out-dir " + OutDir + " is not a folder");
  for (const std::string& input : Files) {
    std::string name;
    int index = 0;
    std::string stem;
    // The index goes into the name so that several images of one file do not collide: image 2 of
    // scan.tif becomes scan-2.png.
    if (IESplitImageIndex(input, name, index))
      stem = fs::path(name).stem().string() + "-" + std::to_string(index);
    else
      stem = fs::path(input).stem().string();
    jobs.push_back({input,
                    (fs::path(OutDir) / (stem + "." + OutputFormatExtension(format))).string(),
                    format});
  }
  return jobs;
}

// The files a job reads and writes, as the file system names them.
std::vector<std::string> JobFiles(const TCliJob& Job) {
  std::vector<std::string> files;
  std::string input;
  int index = 0;
  if (!IESplitImageIndex(Job.Input, input, index)) input = Job.Input;
  std::error_code ec;
  // Resolving links and relative parts makes two spellings of one file compare equal in
  // IndependentGroups; if that fails, the name is used as typed.
  files.push_back(fs::weakly_canonical(input, ec).string());
  if (ec) files.back() = input;
  if (!Job.Output.empty()) {
    files.push_back(fs::weakly_canonical(Job.Output, ec).string());
    if (ec) files.back() = Job.Output;
  }
  return files;
}

// The jobs in groups that share no file: a job that writes what another reads or writes
// stays with it, in the order given, so that the results do not depend on which runs first.
std::vector<std::vector<size_t>> IndependentGroups(const std::vector<TCliJob>& Jobs) {
  // A union-find forest: each job starts as its own root, and jobs that share a file are joined
  // under one root. With a.png to x.png, b.png to y.png and x.png to z.png, the third job meets
  // x.png owned by the first, which gives the groups {0, 2} and {1}.
  std::vector<size_t> parent(Jobs.size());
  std::iota(parent.begin(), parent.end(), size_t(0));
  // Follows the parents up to the root and shortens the path on the way, so later lookups take
  // fewer steps.
  auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  // Maps each file to the first job that names it; any later job naming it is joined to that one.
  // Two jobs that merely read the same file are joined as well.
  std::map<std::string, size_t> owner;
  for (size_t i = 0; i < Jobs.size(); ++i)
    for (const std::string& f : JobFiles(Jobs[i])) {
      auto [at, added] = owner.emplace(f, i);
      if (!added) parent[root(i)] = root(at->second);
    }
  std::vector<std::vector<size_t>> groups;
  // A root need not be the lowest index of its group, so groups are numbered by the first member
  // met. Walking the jobs in ascending order also keeps each group in the order given, which its
  // worker relies on.
  std::map<size_t, size_t> groupOf;
  for (size_t i = 0; i < Jobs.size(); ++i) {
    auto [at, added] = groupOf.emplace(root(i), groups.size());
    if (added) groups.emplace_back();
    groups[at->second].push_back(i);
  }
  return groups;
}

// hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
int DefaultJobCount() { return int(std::max(1u, std::thread::hardware_concurrency())); }

// Runs the jobs with up to JobCount of them at once; returns the exit status. The messages
// of each job come out whole and in the order of the jobs, exactly as one at a time.
int RunJobs(const std::vector<TCliJob>& Jobs, const TCliSettings& Settings, int JobCount,
            bool PrintLines, bool Bar) {
  std::vector<std::vector<size_t>> groups;
  // Groups stay empty for one job or a job count of 1, which makes workers 0 and leads to the
  // sequential branch. Jobs that all share files form one group and end there too.
  if (JobCount > 1 && Jobs.size() > 1) groups = IndependentGroups(Jobs);
  const int workers = int(std::min<size_t>(size_t(std::max(JobCount, 1)), groups.size()));
  if (workers <= 1) {
    TCliOutput direct;
    // One run for all jobs, so its record of written outputs covers every one of them.
    TCliRun run(Settings, PrintLines, Bar);
    int status = kExitOk;
    for (const TCliJob& job : Jobs)
      if (!run.Process(job, direct)) status = kExitFailed;
    return status;
  }

  // With several inputs at once, one bar counts the inputs done.
  TCliOutput direct;
  // Print lines are off for this display, because --print-progress reports the operations of each
  // job and not the count of files.
  TCliProgress filesDone(false, Bar, direct);
  std::vector<TCliOutput> outputs;
  outputs.reserve(Jobs.size());
  // One output per job, passed true here unlike the direct one, and flushed by the main thread
  // below. All are created before the workers start, so the vector does not move while they use
  // its elements.
  for (size_t i = 0; i < Jobs.size(); ++i) outputs.emplace_back(true);
  std::vector<char> ok(Jobs.size(), 0), done(Jobs.size(), 0);
  std::mutex lock;
  std::condition_variable finished;
  // The next group to hand out; the atomic increment gives each group to exactly one worker.
  std::atomic<size_t> next{0};
  // The filters' own threads share the thread budget (OMP_NUM_THREADS, else the cores) with
  // the other inputs, so that N inputs at once never run more threads than one at a time.
  const int budget = ieparallel::MaxThreads();
  // With a budget of 8 and 3 workers each gets 2 threads; the lower bound keeps 1 where the
  // division gives 0.
  const int inner = std::max(1, budget / workers);
  auto work = [&] {
    ieparallel::SetMaxThreads(inner);
    for (size_t g = next++; g < groups.size(); g = next++) {
      // A fresh run per group is enough to catch repeated outputs, since jobs with the same output
      // are always in the same group. The bar is off because the main thread shows the one for the
      // files.
      TCliRun run(Settings, PrintLines, false);
      for (size_t i : groups[g]) {
        const bool good = run.Process(Jobs[i], outputs[i]);
        std::lock_guard<std::mutex> hold(lock);
        // Set under the lock together with done, after Process has returned. Once the main thread
        // sees done[i], the worker no longer touches outputs[i], so it can be flushed without the
        // lock.
        ok[i] = good;
        done[i] = 1;
        finished.notify_all();
      }
    }
  };
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) pool.emplace_back(work);

  int status = kExitOk;
  filesDone.Begin("Files");
  for (size_t i = 0; i < Jobs.size(); ++i) {
    {
      std::unique_lock<std::mutex> hold(lock);
      // The condition is tested before waiting, so a job that finished earlier is not missed and a
      // spurious wake-up does no harm.
      finished.wait(hold, [&] { return done[i] != 0; });
    }
    filesDone.Interrupt();
    // Jobs are awaited by index, so the messages of a job that finishes early are held until all
    // before it are out.
    outputs[i].Flush();
    if (!ok[i]) status = kExitFailed;
    // Three inputs give 33, 66 and 100; the last is always exactly 100.
    filesDone.Progress(int((i + 1) * 100 / Jobs.size()));
  }
  filesDone.Finish();
  // The workers use the locals of this function by reference, so they must have ended before it
  // returns.
  for (std::thread& t : pool) t.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Loads pictures, runs the filters of thumbchain on them and writes the result.",
               kProgram};
  app.formatter(std::make_shared<TUsageFormatter>());
  app.footer(HelpFooter());

  TCliSettings settings;
  std::string chain, preset, listFormat, outDir, formatName, pngFilter, pngStrategy;
  std::vector<std::string> filters, files;
  bool progress = false, printProgress = false;
  int jobCount = DefaultJobCount();

  app.add_flag("--native", settings.Native, "load with NativePixelFormat on");
  app.add_flag("--auto-orient", settings.AutoOrient,
               "turn each picture upright by its EXIF orientation when loaded");
  app.add_flag("--to-srgb", settings.ToSRGB,
               "convert pictures with a colour profile (or a HEIF colour description) to sRGB "
               "when loaded");
  auto* thumbOpt = app.add_flag("--thumbnail", settings.Thumbnail,
                                "replace the image by the thumbnail the window builds (the EXIF "
                                "thumbnail, else the image at width div 8)");
  auto* exifOpt = app.add_flag("--exif-thumbnail", settings.ExifThumbnail,
                               "replace the image by the EXIF thumbnail; fails without one");
  thumbOpt->excludes(exifOpt);
  app.add_option("--chain", chain,
                 "run the window's chain as \"Process\" does: the active filter labels, "
                 "comma-separated")
      ->type_name("LIST");
  app.add_option("--preset", preset,
                 "run a saved chain (JSON preset of the window's \"Save Preset...\") before "
                 "--chain and --filter")
      ->type_name("FILE");
  auto* listOpt = app.add_flag("--list-filters", listFormat,
                               "print every filter and operation with its parameters, ranges "
                               "and defaults, and exit; --list-filters=json as JSON")
                      ->type_name("[=json]");
  // Without allow_extra_args(false) a vector option in CLI11 goes on taking arguments, and
  // --filter OP in.png out.png would swallow the file names as operations.
  app.add_option("--filter", filters,
                 "one operation with explicit values (below); repeatable, run in the order "
                 "given, after --chain")
      ->type_name("OP")
      ->allow_extra_args(false);
  app.add_flag("--params", settings.Params,
               "print the loaded image's parameters as one JSON object on stdout");
  app.add_flag("--progress", progress,
               "a progress bar on stderr while loading and filtering (only when stderr is a "
               "terminal; --print-progress takes its place)");
  app.add_flag("--print-progress", printProgress,
               "print \"progress N\" and \"finish\" lines on stderr for every operation");
  app.add_option("--jobs", jobCount,
                 "process up to N inputs at once (default: the number of cores); the results and "
                 "messages are those of one at a time, each input's messages whole and in the "
                 "order of the inputs; with several at once --progress counts the inputs done")
      ->type_name("N")
      ->check(CLI::Range(1, 4096));
  AddLoadLimitOptions(app, settings.Limits);
  auto* outDirOpt = app.add_option("--out-dir", outDir, "write DIR/<name>.<ext> for each INPUT")
                        ->type_name("DIR");
  app.add_option("--format", formatName, "output extension with --out-dir (default png)")
      ->type_name("EXT")
      ->needs(outDirOpt);
  app.add_option("--quality", settings.Write.Quality,
                 "JPEG and lossy WebP quality, 1 to 100 (default 92)")
      ->type_name("N")
      ->check(CLI::Range(1, 100));
  app.add_flag("--lossless", settings.Write.Lossless, "write WebP losslessly");
  app.add_option("--compression", settings.Write.Compression,
                 "PNG zlib level, 0 (none) to 9 (smallest) (default 6)")
      ->type_name("N")
      ->check(CLI::Range(0, 9));
  app.add_option("--png-filter", pngFilter,
                 "PNG row filter: adaptive (default: libpng weighs all five on every row), or "
                 "none, sub, up, average or paeth for every row (none and sub are the fast ones)")
      ->type_name("NAME");
  app.add_option("--png-strategy", pngStrategy,
                 "PNG zlib strategy: auto (default: filtered for filtered rows, else default), "
                 "or default, filtered, huffman, rle or fixed (rle is the fast one)")
      ->type_name("NAME");
  app.add_flag("--png-parallel", settings.Write.PngParallel,
               "deflate PNG outputs in bands of rows on all threads at once: the same pixels "
               "in a file of about the same size, in other bytes than without");
  app.add_flag("--strip", settings.Write.Strip,
               "write no metadata (EXIF, ICC profile, XMP) into the output");
  app.add_option("INPUT", files, "INPUT [OUTPUT], or several INPUTs with --out-dir")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as an exception with exit code 0, and exit() prints the text for it.
    // Real errors get this program's own status 2 in place of CLI11's codes.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", kProgram, e.what());
    return kExitUsage;
  }

  // These settings are global to the library, so they are set before any worker thread can load a
  // picture.
  ApplyLoadLimits(settings.Limits);
  IEIOSettings().AutoOrientation = settings.AutoOrient;
  IEIOSettings().ConvertToSRGB = settings.ToSRGB;
  // Handled before the check for INPUT, because listing the filters needs no file.
  if (listOpt->count() > 0) {
    if (listFormat == "true") listFormat = "text";  // the flag without a value
    if (listFormat != "text" && listFormat != "json") {
      std::fprintf(stderr, "%s: --list-filters=%s: the format must be text or json\n", kProgram,
                   listFormat.c_str());
      return kExitUsage;
    }
    // The temporary strings live until the end of the full expression, so their c_str() stays
    // valid for the whole fputs call.
    std::fputs(
        listFormat == "json" ? (FilterRegistryJson() + "\n").c_str() : FilterListText().c_str(),
        stdout);
    return kExitOk;
  }
  if (files.empty()) {
    std::fprintf(stderr, "%s: INPUT is required\nRun with --help for more information.\n",
                 kProgram);
    return kExitUsage;
  }

  // A preset that cannot be read is a mistake of the command line like a bad --filter, but
  // its message names the file and says enough without the usage hint.
  if (app.count("--preset")) {
    try {
      settings.Operations = ChainOperations(ReadPresetFile(preset));
    } catch (const EPresetError& e) {
      std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
      return kExitUsage;
    }
  }
  std::vector<TCliJob> jobs;
  try {
    if (app.count("--chain")) {
      for (TCliOperation& op : ParseChain(chain)) settings.Operations.push_back(std::move(op));
    }
    for (const std::string& f : filters) settings.Operations.push_back(ParseFilter(f));
    if (app.count("--png-filter")) settings.Write.PngFilter = PngFilterFromName(pngFilter);
    if (app.count("--png-strategy")) settings.Write.PngStrategy = PngStrategyFromName(pngStrategy);
    jobs = PlanJobs(files, outDir, formatName);
  } catch (const ECliUsage& e) {
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", kProgram, e.what());
    return kExitUsage;
  }
  // Done only after every usage check has passed, so a mistyped option leaves no new folder
  // behind. A folder that already exists is not an error.
  if (!outDir.empty()) {
    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec) {
      std::fprintf(stderr, "%s: create %s failed: %s\n", kProgram, outDir.c_str(),
                   ec.message().c_str());
      return kExitFailed;
    }
  }

  // Called before the first output is written and before any worker thread exists.
  IERemoveTempFilesOnSignals();
  return RunJobs(jobs, settings, jobCount, printProgress, progress);
}
