// Writes replace a file whole or not at all: every failure leaves the existing files as
// they were, with a message naming the file and the reason, and no temporary file behind.

#include <sys/mount.h>

#include <random>

#include "imaging/io/IEFileWrite.h"
#include "write/WriteTestUtil.h"

namespace {

using namespace write_test;

// A small tmpfs mounted for the test (root only); unmounted at the end.
struct TMount {
  fs::path Dir;
  bool Mounted = false;
  TMount(const fs::path& Where, const std::string& Options) : Dir(Where) {
    fs::create_directories(Dir);
    Mounted = ::mount("tmpfs", Dir.c_str(), "tmpfs", 0, Options.c_str()) == 0;
  }
  void ReadOnly() {
    Mounted =
        ::mount(nullptr, Dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0 && Mounted;
  }
  ~TMount() {
    if (Mounted) ::umount(Dir.c_str());
  }
};

struct TFailure {
  const char* Name;
  const char* Reason;  // part of the message
};

TEST(SafeWrite, FailuresLeaveTheExistingFilesAsTheyWere) {
  TScratch dir;
  // Noise does not compress: its 120 KB of pixels cannot fit the 16 KB disk below.
  auto image = std::make_unique<TIEBitmap>(200, 200, ie24RGB);
  std::mt19937 gen(7);
  for (int y = 0; y < 200; y++) {
    auto* row = static_cast<uint8_t*>(image->Scanline(y));
    for (int i = 0; i < 600; i++) row[i] = uint8_t(gen());
  }
  const std::string before = "the previous content";
  const TFailure cases[] = {
      {"unwritable folder", "Read-only file system"},
      {"full disk", "No space left on device"},
      {"read-only target", "read-only"},
      {"input as output", "the loaded file"},
  };
  for (const TFailure& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name(c.Name);
    fs::path folder = dir.Dir / "plain";
    std::unique_ptr<TMount> mount;
    if (name == "unwritable folder" || name == "full disk") {
      mount = std::make_unique<TMount>(dir.Dir / "mnt", "size=16k");
      if (!mount->Mounted) {
        std::cout << "skipped \"" << c.Name << "\": mounting a tmpfs needs root\n";
        continue;
      }
      folder = mount->Dir;
    }
    fs::create_directories(folder);
    const std::string target = (folder / "out.png").string();
    PutFile(target, before);
    TPictureIO io(image.get());
    if (name == "unwritable folder") mount->ReadOnly();
    if (name == "read-only target") fs::permissions(target, fs::perms::owner_read);
    if (name == "input as output") {
      // The picture was loaded from the file it is now written to.
      ASSERT_TRUE(io.SaveToFile(target + ".bmp.png"));  // any file to load from
      fs::rename(target + ".bmp.png", target);
      ASSERT_TRUE(io.LoadFromFile(target));
    }
    const std::vector<uint8_t> old = FileBytes(target);
    EXPECT_FALSE(io.SaveToFile(target));
    const std::string& msg = io.Params().LastErrorMessage;
    EXPECT_NE(msg.find(target), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.Reason), std::string::npos) << msg;
    EXPECT_EQ(FileBytes(target), old);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"out.png"});
    std::error_code ec;
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

TEST(SafeWrite, LinksAreWrittenThroughAndRightsKept) {
  TScratch dir;
  auto image = Smooth(9, 5);
  TPictureIO io(image.get());
  // A replaced file keeps its rights.
  const std::string kept = dir / "kept.png";
  PutFile(kept, "old");
  fs::permissions(kept, fs::perms(0640));
  ASSERT_TRUE(io.SaveToFile(kept)) << io.Params().LastErrorMessage;
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0640));
  EXPECT_NE(FileBytes(kept).size(), 3u);
  // A new file gets the usual rights of a new file.
  const mode_t mask = ::umask(022);
  const std::string fresh = dir / "fresh.png";
  ASSERT_TRUE(io.SaveToFile(fresh));
  ::umask(mask);
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0644));
  // Through a chain of two relative links: the file at the end is replaced, the links stay.
  fs::create_directories(dir.Dir / "real");
  const std::string real = dir / "real/target.png";
  PutFile(real, "old");
  fs::create_symlink("real/target.png", dir.Dir / "first.png");
  fs::create_symlink("first.png", dir.Dir / "link.png");
  ASSERT_TRUE(io.SaveToFile(dir / "link.png")) << io.Params().LastErrorMessage;
  EXPECT_TRUE(fs::is_symlink(dir.Dir / "link.png"));
  EXPECT_TRUE(fs::is_symlink(dir.Dir / "first.png"));
  EXPECT_EQ(FileBytes(real), FileBytes(fresh));
  // A link to a file that does not exist yet creates that file.
  fs::create_symlink("real/new.png", dir.Dir / "dangling.png");
  ASSERT_TRUE(io.SaveToFile(dir / "dangling.png"));
  EXPECT_EQ(FileBytes(dir / "real/new.png"), FileBytes(fresh));
  // A loop of links is refused with a reason.
  fs::create_symlink("loop2.png", dir.Dir / "loop1.png");
  fs::create_symlink("loop1.png", dir.Dir / "loop2.png");
  EXPECT_FALSE(io.SaveToFile(dir / "loop1.png"));
  EXPECT_NE(io.Params().LastErrorMessage.find("symbolic links"), std::string::npos);
  // A folder is not a file to replace.
  EXPECT_FALSE(io.SaveToFile(dir / "real"));
}

// What a writer throws removes the temporary file and passes through unchanged.
TEST(SafeWrite, ProducerFailureRemovesTheTemporaryFile) {
  TScratch dir;
  const std::string target = dir / "t.bin";
  PutFile(target, "keep");
  EXPECT_THROW(IEWriteFileAtomically(target,
                                     [](TIEFileWriteStream& s) {
                                       ASSERT_EQ(s.Write("partial", 7), 7);
                                       throw std::runtime_error("encoder gave up");
                                     }),
               std::runtime_error);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"t.bin"});
  EXPECT_EQ(FileBytes(target), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
}

// The write stream reads back what it buffered and writes at any position (libtiff's
// directory rewrites rely on both).
TEST(SafeWrite, WriteStreamSeeksAndReadsBack) {
  TScratch dir;
  const std::string target = dir / "s.bin";
  IEWriteFileAtomically(target, [](TIEFileWriteStream& s) {
    std::string big(300000, 'x');
    ASSERT_EQ(s.Write(big.data(), int64_t(big.size())), int64_t(big.size()));
    ASSERT_EQ(s.Size(), 300000);
    s.Seek(2, soBeginning);
    ASSERT_EQ(s.Write("AB", 2), 2);
    s.Seek(-1, soEnd);
    ASSERT_EQ(s.Write("Z!", 2), 2);
    char back[4] = {};
    s.Seek(1, soBeginning);
    ASSERT_EQ(s.Read(back, 4), 4);
    EXPECT_EQ(std::string(back, 4), "xABx");
    EXPECT_EQ(s.Size(), 300001);
  });
  const std::vector<uint8_t> bytes = FileBytes(target);
  ASSERT_EQ(bytes.size(), 300001u);
  EXPECT_EQ(bytes[2], 'A');
  EXPECT_EQ(bytes[299999], 'Z');
  EXPECT_EQ(bytes[300000], '!');
}

}  // namespace
