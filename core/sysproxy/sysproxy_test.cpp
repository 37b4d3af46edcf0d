/*
 * Drives ProxySwitch against FakeStore, an in-memory desktop setting whose open, writes and entry
 * can be made to fail, with the marker file proxy-saved.json kept in a temporary folder. The tests
 * pin the expected order: marker and restore entry come before any write to the setting, and
 * switching off works only from the marker. The marker and entry are kept until the setting is
 * really put back. Codec tests fix the marker's JSON layout, the optional kde part and the local
 * PAC address format.
 */
#include "core/sysproxy/sysproxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/base/files.h"
#include "support/sandbox.h"

namespace vd {
namespace {

// The desktop setting in memory, with failures to order.
class FakeStore : public SysProxyStore {
 public:
  // No value means no address at all; an empty string is an address that happens to be empty.
  std::optional<std::string> url;
  std::string mode = "none";
  bool hasEntry = false;
  std::string entryExe, entryDir;
  // failOpen fails both open and check; failWrite fails setAuto and putBack after they have been
  // counted; failEntry fails only setRestoreEntry.
  bool failOpen = false, failWrite = false, failEntry = false;
  // Counts every write attempt, failed ones included, so a test can prove nothing was touched.
  int writes = 0;

  Error open() override { return failOpen ? errOther("key") : Error(); }
  SavedProxy current() override {
    SavedProxy s;
    s.HadAuto = url.has_value();
    s.Auto = url.value_or("");
    s.Mode = mode;
    return s;
  }
  Error setAuto(const std::string& u, const SavedProxy&) override {
    writes++;
    if (failWrite) return errOther("write");
    url = u;
    mode = "auto";
    return Error();
  }
  Error putBack(const SavedProxy& s) override {
    writes++;
    if (failWrite) return errOther("write");
    url = previousAuto(s);
    mode = s.Mode.empty() ? "none" : s.Mode;
    return Error();
  }
  std::string check() override {
    if (failOpen) return "err";
    // An address is reported only in auto mode, and an empty string otherwise.
    return mode == "auto" ? url.value_or("") : "";
  }
  Error setRestoreEntry(const std::string& exe, const std::string& dir) override {
    if (failEntry) return errOther("entry");
    hasEntry = true;
    entryExe = exe;
    entryDir = dir;
    return Error();
  }
  Error delRestoreEntry() override {
    hasEntry = false;
    return Error();
  }
};

class SysProxyTest : public ::testing::Test {
 protected:
  std::string marker() const { return dir_.file("proxy-saved.json"); }
  SavedProxy saved() const { return decodeSavedProxy(readFile(marker()).value_or("")); }

  testing::TempDir dir_;
  FakeStore store;
  // Declared after dir_ and store so that both exist when the switch is built from them, since
  // members are initialised in declaration order.
  ProxySwitch sw{store, dir_.path()};
};

bool isOurs(const std::optional<std::string>& url, int port) {
  std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/velquin-drasso.pac?t=";
  // True only for the local PAC prefix with this exact port, followed by at least one character of
  // the t value.
  return url && url->rfind(prefix, 0) == 0 && url->size() > prefix.size();
}

TEST_F(SysProxyTest, OnOffPutsThePreviousSettingBack) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::string mode;
    std::optional<std::string> backUrl;  // none: the address is deleted
  };
  const Case cases[] = {
      {"no address before", std::nullopt, "none", std::nullopt},
      {"manual proxy before", std::nullopt, "manual", std::nullopt},
      {"own PAC address before", "http://wpad.example/p.pac", "auto", "http://wpad.example/p.pac"},
      {"empty address before", "", "none", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place so that the switch, built over this object, sees the fresh fake.
    store = FakeStore();
    store.url = c.url;
    store.mode = c.mode;
    ASSERT_FALSE(sw.enable(41000));
    EXPECT_TRUE(isOurs(store.url, 41000));
    EXPECT_EQ(store.mode, "auto");
    EXPECT_EQ(sw.check(), *store.url);
    EXPECT_TRUE(store.hasEntry);
    EXPECT_EQ(store.entryDir, dir_.path());
    SavedProxy s = saved();
    EXPECT_EQ(s.HadAuto, c.url.has_value());
    EXPECT_EQ(s.Auto, c.url.value_or(""));
    EXPECT_EQ(s.Mode, c.mode);
    // The record carries a positive time of switching.
    EXPECT_GT(s.At, 0);

    // Switching on again keeps the first record.
    ASSERT_FALSE(sw.enable(41001));
    EXPECT_TRUE(isOurs(store.url, 41001));
    EXPECT_EQ(saved().Auto, c.url.value_or(""));

    // Switching off should bring back the old mode and address, remove the entry and delete the
    // marker.
    sw.disable();
    EXPECT_FALSE(sw.switched());
    EXPECT_EQ(store.url, c.backUrl);
    EXPECT_EQ(store.mode, c.mode);
    EXPECT_FALSE(store.hasEntry);
    EXPECT_FALSE(pathExists(marker()));
  }
}

TEST_F(SysProxyTest, MarkerFormat) {
  store.url = "http://a/\"b\".pac";
  store.mode = "auto";
  ASSERT_FALSE(sw.enable(1));
  std::string text = readFile(marker()).value_or("");
  std::string at = std::to_string(saved().At);
  // Keys come in the order had_auto, auto, at, mode, and quotes inside the address are escaped.
  EXPECT_EQ(text, "{\"had_auto\":true,\"auto\":\"http://a/\\\"b\\\".pac\",\"at\":" + at +
                      ",\"mode\":\"auto\"}");
}

TEST(SavedProxyTest, KdeBesideTheMainSetting) {
  SavedProxy s;
  s.HadAuto = true;
  s.Auto = "http://a/p.pac";
  s.At = 7;
  s.Mode = "auto";
  // Positional fields, read back below as File, Group, Eol, Type and Script; the absent Script is
  // left out of the JSON.
  s.Kde = SavedKde{true, false, false, std::string(" 1"), std::nullopt};
  const std::string text = encodeSavedProxy(s);
  EXPECT_EQ(text,
            "{\"had_auto\":true,\"auto\":\"http://a/p.pac\",\"at\":7,\"mode\":\"auto\","
            "\"kde\":{\"file\":true,\"group\":false,\"eol\":false,\"type\":\" 1\"}}");
  SavedProxy back = decodeSavedProxy(text);
  ASSERT_TRUE(back.Kde);
  EXPECT_EQ(back.Auto, s.Auto);
  EXPECT_EQ(back.Mode, "auto");
  EXPECT_TRUE(back.Kde->File);
  EXPECT_FALSE(back.Kde->Group);
  EXPECT_FALSE(back.Kde->Eol);
  EXPECT_EQ(back.Kde->Type, " 1");
  EXPECT_EQ(back.Kde->Script, std::nullopt);
  EXPECT_TRUE(hasMainSetting(back));

  // A record of before KDE was switched too, and one made where only KDE's
  // setting was there.
  SavedProxy old =
      decodeSavedProxy("{\"had_auto\":false,\"auto\":\"\",\"at\":1,\"mode\":\"none\"}");
  EXPECT_FALSE(old.Kde);
  EXPECT_TRUE(hasMainSetting(old));
  // Even unparsable text counts as having a main setting.
  EXPECT_TRUE(hasMainSetting(decodeSavedProxy("{not json")));
  // A record with a kde part and no mode is the only shape here without a main setting; a missing
  // eol reads back as true.
  SavedProxy kdeOnly = decodeSavedProxy("{\"had_auto\":false,\"auto\":\"\",\"at\":1,\"kde\":{}}");
  ASSERT_TRUE(kdeOnly.Kde);
  EXPECT_FALSE(hasMainSetting(kdeOnly));
  EXPECT_TRUE(kdeOnly.Kde->Eol);
}

TEST(SavedProxyTest, LocalPacUrl) {
  EXPECT_EQ(localPacUrl(52577, 12), "http://127.0.0.1:52577/velquin-drasso.pac?t=12");
  EXPECT_TRUE(isLocalPacUrl(localPacUrl(1, 2)));
  // Rejected: empty text, a missing port, another host and another file name.
  for (const char* other : {"", "http://127.0.0.1:/velquin-drasso.pac?t=1",
                            "http://wpad/velquin-drasso.pac?t=1", "http://127.0.0.1:5/x.pac"})
    EXPECT_FALSE(isLocalPacUrl(other)) << other;
}

TEST_F(SysProxyTest, NothingChangesWithoutPortOrKey) {
  // Port 0 means there is no local service and is refused before anything else.
  Error e = sw.enable(0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "kein lokaler Dienst");
  store.failOpen = true;
  // With the setting unreachable, there must be no marker, no write and no entry.
  EXPECT_TRUE(sw.enable(5));
  EXPECT_FALSE(pathExists(marker()));
  EXPECT_EQ(store.writes, 0);
  EXPECT_FALSE(store.hasEntry);
  EXPECT_EQ(sw.check(), "err");
}

TEST_F(SysProxyTest, OffWithoutMarkerTouchesNothing) {
  store.url = "http://mine/";
  store.mode = "auto";
  store.hasEntry = true;
  // Without a marker, switching off writes nothing and leaves even an existing entry alone.
  sw.disable();
  EXPECT_FALSE(sw.switched());
  EXPECT_EQ(store.writes, 0);
  EXPECT_TRUE(store.hasEntry);
}

TEST_F(SysProxyTest, FailedOnLeavesWhatOffNeeds) {
  store.mode = "manual";
  store.failWrite = true;
  // The write fails after the marker and entry are in place, which is what lets the later disable
  // restore manual.
  EXPECT_TRUE(sw.enable(7));
  // Marker and entry were written first; a later switching-off mends it.
  EXPECT_TRUE(pathExists(marker()));
  EXPECT_TRUE(store.hasEntry);
  store.failWrite = false;
  sw.disable();
  EXPECT_FALSE(sw.switched());
  EXPECT_EQ(store.mode, "manual");
  EXPECT_FALSE(pathExists(marker()));
}

TEST_F(SysProxyTest, OnWithoutEntryStillWorks) {
  store.failEntry = true;
  // A failing restore entry does not stop switching on.
  EXPECT_FALSE(sw.enable(7));
  EXPECT_EQ(store.mode, "auto");
}

TEST_F(SysProxyTest, OffThatCannotPutBackKeepsMarkerAndEntry) {
  store.mode = "manual";
  ASSERT_FALSE(sw.enable(9));
  for (int failure = 0; failure < 2; failure++) {
    SCOPED_TRACE(failure == 0 ? "key cannot be opened" : "write fails");
    store.failOpen = failure == 0;
    store.failWrite = failure == 1;
    // Either failure keeps switched true and keeps the marker, with its recorded manual mode, and
    // the entry for a later try.
    sw.disable();
    EXPECT_TRUE(sw.switched());
    EXPECT_TRUE(pathExists(marker()));
    EXPECT_TRUE(store.hasEntry);
    EXPECT_EQ(saved().Mode, "manual");
  }
  store.failOpen = store.failWrite = false;
  sw.disable();
  EXPECT_FALSE(sw.switched());
  EXPECT_EQ(store.mode, "manual");
  EXPECT_FALSE(store.hasEntry);
  EXPECT_FALSE(pathExists(marker()));
}

TEST_F(SysProxyTest, DamagedMarkerDeletesTheAddress) {
  // Unparsable JSON, a non-object and wrong field types all count as damaged.
  for (const char* text : {"{not json", "[1,2]", "{\"had_auto\":\"yes\",\"auto\":7}"}) {
    SCOPED_TRACE(text);
    store.url = "http://127.0.0.1:1/velquin-drasso.pac?t=1";
    store.mode = "auto";
    store.hasEntry = true;
    ASSERT_FALSE(writeFileAtomic(marker(), text));
    // A damaged marker still ends with the address deleted, the mode none, the entry removed and
    // the marker gone.
    sw.disable();
    EXPECT_FALSE(sw.switched());
    EXPECT_EQ(store.url, std::nullopt);
    EXPECT_EQ(store.mode, "none");
    EXPECT_FALSE(store.hasEntry);
    EXPECT_FALSE(pathExists(marker()));
  }
}

TEST_F(SysProxyTest, UnreadableMarkerRefusesSwitchingOnAndChangesNothing) {
  // Switching on would work, switching off could never put the setting back.
  for (const char* kind : {"directory", "FIFO", "over the cap"}) {
    SCOPED_TRACE(kind);
    store.url = "http://wpad.example/proxy.pac";
    store.mode = "auto";
    store.writes = 0;
    std::string k = kind;
    if (k == "directory") {
      ASSERT_EQ(mkdir(marker().c_str(), 0700), 0);
    } else if (k == "FIFO") {
      ASSERT_EQ(mkfifo(marker().c_str(), 0600), 0);
    } else {
      // 2 << 20 is 2 MiB of spaces, expected to be more than the marker reader accepts.
      ASSERT_FALSE(writeFileAtomic(marker(), std::string(2 << 20, ' ')));
    }
    Error e = sw.enable(40123);
    ASSERT_TRUE(e);
    // The error must name the marker file.
    EXPECT_NE(e.message().find("proxy-saved.json"), std::string::npos) << e.message();
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.url, "http://wpad.example/proxy.pac");
    EXPECT_FALSE(store.hasEntry);
    EXPECT_TRUE(pathExists(marker()));
    sw.disable();
    EXPECT_TRUE(sw.switched());  // nothing to put back from it, and it stays
    EXPECT_EQ(store.writes, 0);
    // Each kind is removed so the next one starts clean.
    if (k == "directory") {
      ASSERT_EQ(rmdir(marker().c_str()), 0);
    } else {
      ASSERT_FALSE(removeFile(marker()));
    }
  }
}

}  // namespace
}  // namespace vd
