// Data files that are not what they should be: read without ever blocking,
// refused as damaged, and moved aside without replacing anything.
#include "core/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include "support/hang.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

TEST(DataFiles, ReadNeverBlocksAndRefusesWhatIsNoFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    FileState want;
    bool rootReads = false;  // root reads it all the same
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, FileState::kMissing},
      {"regular", [](const std::string& p) { ASSERT_FALSE(writeFileAtomic(p, "{}")); },
       FileState::kOk},
      {"empty", [](const std::string& p) { ASSERT_FALSE(writeFileAtomic(p, "")); }, FileState::kOk},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       FileState::kDamaged},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       FileState::kDamaged},
      {"symbolic link",
       [](const std::string& p) { ASSERT_EQ(symlink("/etc/hostname", p.c_str()), 0); },
       FileState::kDamaged},
      {"over the cap",
       [](const std::string& p) { ASSERT_FALSE(writeFileAtomic(p, std::string(1025, 'x'))); },
       FileState::kDamaged},
      {"no permission",
       [](const std::string& p) {
         ASSERT_FALSE(writeFileAtomic(p, "{}"));
         ASSERT_EQ(chmod(p.c_str(), 0), 0);
       },
       FileState::kDamaged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.file("data.json");
    c.make(path);
    auto read = std::async(std::launch::async, [&] { return readDataFile(path, 1024); });
    ASSERT_EQ(read.wait_for(testing::kHang), std::future_status::ready) << "the read hangs";
    FileRead r = read.get();
    FileState want = c.rootReads && geteuid() == 0 ? FileState::kOk : c.want;
    EXPECT_EQ(r.state, want);
    if (r.state == FileState::kDamaged) EXPECT_FALSE(r.why.message().empty());
    EXPECT_EQ(readFile(path, 1024).has_value(), want == FileState::kOk);
  }
}

// Bytes this process has read so far, from the kernel's count.
uint64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t n = 0;
  while (io >> key >> n)
    if (key == "rchar:") return n;
  return 0;
}

TEST(DataFiles, AFileOverTheCapIsJudgedByItsSizeUnread) {
  testing::TempDir dir;
  const std::string path = dir.file("data.json");
  ASSERT_FALSE(writeFileAtomic(path, "{}"));
  // A sparse gigabyte: costs no disk, and reading it to the cap would
  // take the cap's worth of reads.
  ASSERT_EQ(truncate(path.c_str(), off_t{1} << 30), 0);
  const uint64_t before = bytesRead();
  FileRead r = readDataFile(path, 16 << 20);
  const uint64_t read = bytesRead() - before;
  EXPECT_EQ(r.state, FileState::kDamaged);
  EXPECT_NE(r.why.message().find("größer als"), std::string::npos) << r.why.message();
  EXPECT_LT(read, 1u << 20);
}

TEST(DataFiles, MoveAsideNeverReplacesAnything) {
  testing::TempDir dir;
  const std::string path = dir.file("config.json");
  std::string to;
  for (int i = 1; i <= 9; i++) {
    ASSERT_FALSE(writeFileAtomic(path, "v" + std::to_string(i)));
    ASSERT_FALSE(moveAside(path, &to)) << i;
    EXPECT_EQ(to, path + ".broken" + (i == 1 ? std::string() : "-" + std::to_string(i)));
    EXPECT_FALSE(pathExists(path));
  }
  // Every name taken: the file stays where it is.
  ASSERT_FALSE(writeFileAtomic(path, "v10"));
  EXPECT_TRUE(moveAside(path));
  EXPECT_EQ(readFile(path).value_or(""), "v10");
  for (int i = 1; i <= 9; i++) {
    std::string name = path + ".broken" + (i == 1 ? std::string() : "-" + std::to_string(i));
    EXPECT_EQ(readFile(name).value_or(""), "v" + std::to_string(i));
  }
  // Not only regular files.
  const std::string fifo = dir.file("lasttest.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_FALSE(moveAside(fifo, &to));
  struct stat st;
  ASSERT_EQ(lstat(to.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(DataFiles, AtomicWriteReplacesWhateverSitsAtTheTemporaryName) {
  testing::TempDir dir;
  const std::string path = dir.file("f.json"), tmp = dir.file("f.json.tmp");
  ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0);
  auto w = std::async(std::launch::async, [&] { return writeFileAtomic(path, "new", tmp); });
  ASSERT_EQ(w.wait_for(testing::kHang), std::future_status::ready) << "the write hangs on a FIFO";
  EXPECT_FALSE(w.get());
  EXPECT_EQ(readFile(path).value_or(""), "new");
}

// Through the handle of the folder it was opened as: the folder renamed away
// and a link to another folder put in its place change nothing.
TEST(DataFiles, AFolderIsUsedAsOpenedWhateverHappensToItsPath) {
  testing::TempDir dir;
  const std::string path = dir.file("data"), moved = dir.file("moved"), other = dir.file("other");
  ASSERT_FALSE(makeDirs(path));
  ASSERT_FALSE(makeDirs(other));
  Folder f(path);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f.writeAtomic("config.json", "v1"));
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);

  EXPECT_EQ(f.read("config.json").value_or(""), "v1");
  ASSERT_FALSE(f.writeAtomic("config.json", "v2"));
  std::string to;
  ASSERT_FALSE(f.moveAside("config.json", &to));
  EXPECT_EQ(to, joinPath(path, "config.json.broken")) << "named by the path it was opened as";
  EXPECT_EQ(readFile(joinPath(moved, "config.json.broken")).value_or(""), "v2");
  ASSERT_FALSE(f.writeAtomic("lasttest.json", "r"));
  EXPECT_TRUE(f.exists("lasttest.json"));
  EXPECT_FALSE(f.remove("lasttest.json"));
  int fd = f.open("core.lock", O_RDWR | O_CREAT);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(pathExists(joinPath(moved, "core.lock")));
  EXPECT_FALSE(pathExists(joinPath(other, "core.lock")));
  EXPECT_FALSE(pathExists(joinPath(other, "config.json.broken")));

  // A file inside that is a link is not followed; a name is one component.
  ASSERT_EQ(::symlink(joinPath(other, "x").c_str(), joinPath(moved, "config.json").c_str()), 0);
  EXPECT_EQ(f.readData("config.json").state, FileState::kDamaged);
  EXPECT_LT(f.open("config.json", O_RDWR | O_CREAT), 0);
  EXPECT_FALSE(pathExists(joinPath(other, "x")));
  for (const char* bad : {"", ".", "..", "../other/y", "sub/y"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(f.writeAtomic(bad, "no"));
    EXPECT_FALSE(f.exists(bad));
  }
  // No folder: nothing read, every write fails.
  Folder none("");
  EXPECT_FALSE(none);
  EXPECT_EQ(none.readData("config.json").state, FileState::kMissing);
  EXPECT_TRUE(none.writeAtomic("config.json", "x"));
  EXPECT_EQ(none.pathOf("config.json"), "");
}

}  // namespace
}  // namespace vd
