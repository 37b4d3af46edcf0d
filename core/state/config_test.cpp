/*
 * Tests ConfigStore and the config.json codec against a real data directory from the DataDirTest
 * fixture. The cases cover defaults without a file, a full round trip with the key protected on
 * disk, plain and unopenable keys, mistyped members and unknown modes. They also cover unusable
 * files moved aside, saves that neither block readers nor let an older state win, and a failed
 * save kept for the next one. Each load builds a fresh store, so what a test sees after load is
 * exactly what the file gave.
 */
#include "core/state/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/state/datadir_testing.h"
#include "support/hang.h"
#include "support/sandbox.h"

namespace vd {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kPin = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

class ConfigTest : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // A store on the fixture's data directory. load() replaces it, so a test that changes dataDir_
    // gets a store on the new folder only after its next load.
    store_ = std::make_unique<ConfigStore>(dataDir_);
  }
  void writeConfig(const std::string& text) {
    // An Error is false on success, hence ASSERT_FALSE here and around makeDirs, removeFile and
    // save().
    ASSERT_FALSE(writeFileAtomic(file("config.json"), text));
  }
  std::string readConfig() { return readFile(file("config.json")).value_or("<none>"); }
  // A fresh store that reads the file.
  Config load() {
    store_ = std::make_unique<ConfigStore>(dataDir_);
    store_->load();
    return store_->get();
  }
  void save(const Config& c) {
    store_->change([&](Config& mine) {
      mine = c;
      return true;
    });
  }
  void save() { ASSERT_FALSE(store_->save()); }

  std::unique_ptr<ConfigStore> store_;
};

TEST_F(ConfigTest, DefaultsWithoutAFile) {
  Config cfg = load();
  EXPECT_FALSE(cfg.Drasso);
  EXPECT_EQ(cfg.PMode, "main");
  EXPECT_EQ(cfg.Server, nullptr);
  EXPECT_TRUE(cfg.Off.empty());
  // Only ProxyPort is set: Pending stays 0 and is left out of the expected text, and with no
  // server there is no server member.
  cfg.ProxyPort = 52577;
  save(cfg);
  EXPECT_EQ(readConfig(),
            "{\n  \"drasso\": false,\n  \"mode\": \"main\",\n  \"off\": {},\n"
            "  \"proxy_port\": 52577\n}");
  struct stat st;
  ASSERT_EQ(stat(file("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(pathExists(file("config.json.tmp")));
}

TEST_F(ConfigTest, RoundTripKeepsEveryFieldAndProtectsTheKey) {
  auto s = std::make_shared<Server>();
  s->Host = "203.0.113.7";
  s->Port = 443;
  s->Key = kKey;
  s->Pin = kPin;
  HzInfo hz;
  hz.ID = 4711;
  hz.Type = "cx22";
  hz.Location = "nbg1";
  hz.City = "Nürnberg";
  hz.EurMonth = 4.51;
  hz.Arch = "amd64";
  hz.Build = "1.0.0-2";
  s->Hetzner = hz;
  Config cfg;
  cfg.Drasso = true;
  cfg.PMode = "bond";
  cfg.Server = s;
  // Listed out of order on purpose: the std::map keeps them by name, which the order check below
  // relies on.
  cfg.Off = {{"wlan0", true}, {"eth0", true}};
  cfg.Pending = 99;
  cfg.ProxyPort = 60000;
  save(cfg);

  std::string text = readConfig();
  // The clear key must appear nowhere in the file, only its protected form.
  EXPECT_EQ(text.find(kKey), std::string::npos);
  Json j = jParse(text);
  std::string stored = j["server"]["key"].get<std::string>();
  EXPECT_EQ(stored.rfind("dp1:", 0), 0u);
  EXPECT_FALSE(isHex64(stored));
  // Members in field order, "off" sorted by name.
  EXPECT_LT(text.find("\"drasso\""), text.find("\"mode\""));
  EXPECT_LT(text.find("\"mode\""), text.find("\"server\""));
  EXPECT_LT(text.find("\"server\""), text.find("\"off\""));
  EXPECT_LT(text.find("\"eth0\""), text.find("\"wlan0\""));
  EXPECT_LT(text.find("\"eur_month\""), text.find("\"arch\""));
  EXPECT_NE(text.back(), '\n');

  cfg = load();
  ASSERT_NE(cfg.Server, nullptr);
  EXPECT_EQ(cfg.Server->Key, kKey);
  EXPECT_EQ(cfg.Server->Pin, kPin);
  EXPECT_EQ(cfg.Server->Host, "203.0.113.7");
  EXPECT_EQ(cfg.Server->Port, 443);
  ASSERT_TRUE(cfg.Server->Hetzner.has_value());
  EXPECT_EQ(cfg.Server->Hetzner->ID, 4711);
  EXPECT_EQ(cfg.Server->Hetzner->City, "Nürnberg");
  EXPECT_DOUBLE_EQ(cfg.Server->Hetzner->EurMonth, 4.51);
  EXPECT_EQ(cfg.Server->Hetzner->Build, "1.0.0-2");
  EXPECT_TRUE(cfg.Drasso);
  EXPECT_EQ(cfg.PMode, "bond");
  EXPECT_TRUE(cfg.isOff("wlan0"));
  EXPECT_EQ(cfg.Pending, 99);
  EXPECT_EQ(cfg.ProxyPort, 60000);
}

TEST_F(ConfigTest, PlainKeyIsReadAndThenStoredProtected) {
  writeConfig("{\"drasso\":false,\"server\":{\"host\":\"h\",\"port\":1,\"key\":\"" + kKey +
              "\",\"pin\":\"" + kPin + "\"}}");
  Config cfg = load();
  ASSERT_NE(cfg.Server, nullptr);
  EXPECT_EQ(cfg.Server->Key, kKey);
  // The explicit save writes the protected form, so the clear key is gone from the file.
  save();
  EXPECT_EQ(readConfig().find(kKey), std::string::npos);
}

TEST_F(ConfigTest, UnreadableKeyIsKeptAsItIs) {
  // A key protected for another user stays in the file unchanged.
  auto prot = protectServerKey(kKey);
  ASSERT_TRUE(prot.has_value());
  testing::TempDir other;
  // After this environment change the stored text no longer unprotects, so it lands in
  // KeyProtected and Key stays empty.
  testing::setEnv("XDG_DATA_HOME", other.file("data"));
  writeConfig("{\"server\":{\"host\":\"h\",\"port\":1,\"key\":\"" + *prot + "\",\"pin\":\"" + kPin +
              "\"}}");
  Config cfg = load();
  ASSERT_NE(cfg.Server, nullptr);
  EXPECT_EQ(cfg.Server->Key, "");
  save();
  EXPECT_EQ(jParse(readConfig())["server"]["key"].get<std::string>(), *prot);
}

TEST_F(ConfigTest, WrongTypesAreSkipped) {
  // Every member has the wrong type: string drasso, numeric mode, string port, fractional pending
  // and string proxy_port all keep their defaults. The server object and its string members are
  // still taken.
  writeConfig(R"({"drasso":"yes","mode":7,"server":{"host":"h","port":"x","pin":"p"},
                  "off":{"a":true,"b":"no","c":false},"pending":1.5,"proxy_port":"80"})");
  Config cfg = load();
  EXPECT_FALSE(cfg.Drasso);
  EXPECT_EQ(cfg.PMode, "main");
  ASSERT_NE(cfg.Server, nullptr);
  EXPECT_EQ(cfg.Server->Host, "h");
  EXPECT_EQ(cfg.Server->Port, 0);
  EXPECT_EQ(cfg.Server->Pin, "p");
  EXPECT_TRUE(cfg.isOff("a"));
  EXPECT_FALSE(cfg.isOff("b"));
  EXPECT_FALSE(cfg.isOff("c"));
  EXPECT_EQ(cfg.Pending, 0);
  EXPECT_EQ(cfg.ProxyPort, 0);
}

TEST_F(ConfigTest, ModeFromTheFileIsKeptAndMissingOffIsEmpty) {
  // An empty or unreadable mode means "main"; any other text stays as it
  // was, also through a save.
  const struct {
    const char* member;
    const char* want;
  } cases[] = {
      {R"(,"mode":"spread")", "spread"}, {R"(,"mode":"BOND")", "BOND"},
      {R"(,"mode":"bond")", "bond"},     {R"(,"mode":"")", "main"},
      {R"(,"mode":7)", "main"},          {"", "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    writeConfig(std::string(R"({"drasso":true)") + c.member + "}");
    Config cfg = load();
    EXPECT_TRUE(cfg.Drasso);
    EXPECT_EQ(cfg.PMode, c.want);
    save();
    Json j = jParse(readConfig());
    EXPECT_EQ(j["mode"], c.want);
    // A file without an off member still yields an empty off object in the saved text.
    EXPECT_EQ(j["off"], Json::object());
  }
}

TEST_F(ConfigTest, UnusableFileIsKeptAndMovedAsideBeforeTheFirstSave) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  // Each case makes config.json something that cannot be read as a plain file. The load must
  // finish within kHang and fall back to defaults, and the original must stay in place until the
  // first save.
  std::vector<Case> cases = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"symbolic link",
       [this](const std::string& p) {
         ASSERT_FALSE(writeFileAtomic(home_.file("elsewhere.json"), "{\"drasso\":true}"));
         ASSERT_EQ(symlink(home_.file("elsewhere.json").c_str(), p.c_str()), 0);
       }},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"over the size cap",
       [](const std::string& p) {
         // Sparse: the size is what counts, and nothing is read.
         ASSERT_FALSE(writeFileAtomic(p, "{\"drasso\":true}"));
         // 17 << 20 is 17 MiB; the sparse file gets that size without taking the disk space.
         ASSERT_EQ(truncate(p.c_str(), off_t{17} << 20), 0);
       }},
  };
  // Root reads a file without permission all the same.
  if (geteuid() != 0) {
    cases.push_back({"no permission", [](const std::string& p) {
                       ASSERT_FALSE(writeFileAtomic(p, "{\"drasso\":true}"));
                       // Mode 0 leaves the owner no read access, so the load cannot read the file.
                       ASSERT_EQ(chmod(p.c_str(), 0), 0);
                     }});
  }
  int n = 0;
  // Each case gets its own data directory, so a config.json.broken left by one case does not
  // affect the next.
  auto freshDir = [&] {
    dataDir_ = home_.file("vd-" + std::to_string(++n));
    ASSERT_FALSE(makeDirs(dataDir_, 0700));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDir();
    const std::string path = file("config.json");
    c.make(path);
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    // Loaded on another thread so that an open that blocks, as on a FIFO, shows up as a timeout
    // instead of a hung test.
    auto loading = std::async(std::launch::async, [&] { return load(); });
    ASSERT_EQ(loading.wait_for(testing::kHang), std::future_status::ready) << "load hangs";
    Config cfg = loading.get();
    EXPECT_FALSE(cfg.Drasso);
    EXPECT_EQ(cfg.PMode, "main");
    save();
    struct stat aside;
    ASSERT_EQ(lstat(file("config.json.broken").c_str(), &aside), 0);
    EXPECT_EQ(aside.st_ino, before.st_ino) << "the original, moved";
    EXPECT_NE(readConfig().find("\"drasso\": false"), std::string::npos);
  }

  // While it cannot be moved aside, nothing replaces it.
  freshDir();
  writeConfig("{\"drasso\": tru");
  // config.json.broken and config.json.broken-2 through -9 all exist, so moving the file aside
  // fails.
  for (int i = 1; i <= 9; i++) {
    ASSERT_FALSE(writeFileAtomic(
        file("config.json.broken" + (i == 1 ? std::string() : "-" + std::to_string(i))), "old"));
  }
  load();
  EXPECT_TRUE(store_->save());
  EXPECT_EQ(readConfig(), "{\"drasso\": tru");
  // Freeing one name lets the next save use it, so the old text lands in config.json.broken-5.
  ASSERT_FALSE(removeFile(file("config.json.broken-5")));
  save();  // the next save moves it and writes
  EXPECT_EQ(readFile(file("config.json.broken-5")).value_or(""), "{\"drasso\": tru");
  EXPECT_NE(readConfig().find("\"drasso\": false"), std::string::npos);
}

TEST_F(ConfigTest, ReadersDoNotWaitForASaveAndTheNewestStateWins) {
  load();
  // A save that takes its time (a slow disk): readers go on meanwhile.
  std::promise<void> inSave, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  // The hook blocks only the first save until released, holding saveMu_ while the configuration
  // lock is free.
  store_->setSaveHookForTest([&] {
    if (!first) return;
    first = false;
    inSave.set_value();
    released.wait();
  });
  auto slow = std::async(std::launch::async, [&] {
    store_->change([](Config& c) {
      c.PMode = "bond";
      return true;
    });
  });
  inSave.get_future().wait();
  // A read taken while the save is held already sees bond, since the change was applied before the
  // save began.
  auto reader = std::async(std::launch::async,
                           [&] { return store_->read([](const Config& c) { return c.PMode; }); });
  ASSERT_EQ(reader.wait_for(testing::kHang), std::future_status::ready)
      << "a reader waits for the disk";
  EXPECT_EQ(reader.get(), "bond");
  // A later change saved meanwhile is not overwritten by the earlier one.
  auto later = std::async(std::launch::async, [&] {
    store_->change([](Config& c) {
      c.Drasso = true;
      return true;
    });
  });
  // The later change is applied in memory, but its save waits on saveMu_, so it cannot finish
  // within 100 ms.
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "saves overlap";
  release.set_value();
  slow.get();
  later.get();
  // The held save writes generation 1, then the later one writes generation 2, which holds both
  // changes.
  EXPECT_NE(readConfig().find("\"drasso\": true"), std::string::npos);
  EXPECT_NE(readConfig().find("\"mode\": \"bond\""), std::string::npos);
  store_->setSaveHookForTest(nullptr);
}

TEST_F(ConfigTest, BrokenFileIsMovedAsideBeforeTheFirstSave) {
  writeConfig("{\"drasso\": tru");
  Config cfg = load();
  EXPECT_FALSE(cfg.Drasso);
  EXPECT_EQ(readConfig(), "{\"drasso\": tru");  // loading alone changes nothing
  save();
  EXPECT_EQ(readFile(file("config.json.broken")).value_or(""), "{\"drasso\": tru");
  EXPECT_NE(readConfig().find("\"drasso\": false"), std::string::npos);
  save();  // a second save does not move the good file aside
  EXPECT_EQ(readFile(file("config.json.broken")).value_or(""), "{\"drasso\": tru");
}

TEST_F(ConfigTest, FailedSaveKeepsTheChangeForTheNextSave) {
  // A folder where the temporary file goes: every save fails.
  const std::string blocker = file("config.json.tmp");
  ASSERT_FALSE(makeDirs(blocker, 0700));
  ConfigStore store(dataDir_);
  store.change([](Config& c) {
    c.PMode = "bond";
    return true;
  });
  // The failed save is only reported, so the change stays in memory.
  EXPECT_EQ(store.get().PMode, "bond");
  EXPECT_TRUE(store.save());

  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  store.change([](Config& c) {
    c.Drasso = true;
    return true;
  });
  // The second change's save writes both values, so the first change was kept after its failed
  // save.
  Json j = jParse(readFile(file("config.json")).value_or(""));
  EXPECT_EQ(j["mode"], "bond");
  EXPECT_EQ(j["drasso"], true);
}

}  // namespace
}  // namespace vd
