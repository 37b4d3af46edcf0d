#include "core/cloud/hetzner.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/test_seams_testing.h"
#include "core/cloud/cloudinit.h"
#include "core/cloud/hetzner_testing.h"
#include "core/cloud/token.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using std::chrono::seconds;

const char kPin[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// A cloud with two offers (cx22 in fsn1, cax11 in nbg1), a virtual clock and a
// scripted probe. Every API call is logged as "METHOD path token".
struct FakeCloud {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  Json lastBody;                   // guarded by mu
  Clock::time_point t{};           // virtual time, guarded by mu
  std::vector<Clock::duration> sleeps;
  std::vector<double> probeAt;  // virtual seconds of each probe
  std::vector<Clock::duration> probeTimeouts;

  int runningAfter = 2;  // polls answered "initializing" first
  bool giveIp = true;
  long createStatus = 0;                 // 0: created
  std::map<int64_t, long> deleteStatus;  // id -> status; missing: deleted
  int64_t nextId = 500;
  std::map<int64_t, int> polls;
  bool certFails = false;
  // The probe answers from this many seconds into the install wait on;
  // negative: never.
  double answersAfter = 0;
  double installStart = -1;
  std::function<void()> onProbe;

  double now() { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

  HzResult api(const std::string& token, const std::string& method, const std::string& path,
               const JValue* body, Json* reply) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(method + " " + path + " " + token);
    auto fail = [](long status) {
      return HzResult{errOther("Hetzner meldet Fehler " + std::to_string(status) + ": nein"),
                      status};
    };
    if (path == "/server_types?per_page=50") {
      *reply = Json::parse(R"({"server_types":[
        {"name":"cx22","cores":2,"memory":4.0,"cpu_type":"shared","architecture":"x86",
         "deprecated":false,"deprecation":null,"prices":[{"location":"fsn1",
         "price_hourly":{"gross":"0.0071"},"price_monthly":{"gross":"4.5101"},
         "included_traffic":21990232555520}]},
        {"name":"cax11","cores":2,"memory":4.0,"cpu_type":"shared","architecture":"arm",
         "deprecated":false,"deprecation":null,"prices":[{"location":"nbg1",
         "price_hourly":{"gross":"0.0071"},"price_monthly":{"gross":"4.5101"},
         "included_traffic":21990232555520}]}]})");
      return {};
    }
    if (path == "/pricing") {
      *reply = Json::parse(R"({"pricing":{"primary_ips":[{"type":"ipv4","prices":[
        {"location":"fsn1","price_hourly":{"gross":"0.0010"},"price_monthly":{"gross":"0.6000"}},
        {"location":"nbg1","price_hourly":{"gross":"0.0010"},"price_monthly":{"gross":"0.6000"}}
        ]}]}})");
      return {};
    }
    if (method == "POST" && path == "/servers") {
      lastBody = Json::parse(*jsonEncode(*body));
      if (createStatus) return fail(createStatus);
      *reply = Json{{"server", {{"id", nextId}, {"status", "initializing"}}}};
      return {};
    }
    int64_t id = std::stoll(path.substr(std::string("/servers/").size()));
    if (method == "DELETE") {
      auto it = deleteStatus.find(id);
      return it == deleteStatus.end() ? HzResult{} : fail(it->second);
    }
    int n = polls[id]++;
    bool running = runningAfter >= 0 && n >= runningAfter;
    *reply = Json{{"server",
                   {{"status", running ? "running" : "initializing"},
                    {"public_net", {{"ipv4", {{"ip", running && giveIp ? "203.0.113.7" : ""}}}}}}}};
    return {};
  }

  ProvisionEnv env() {
    ProvisionEnv e;
    e.api = [this](const std::string& tok, const std::string& m, const std::string& p,
                   const JValue* b, Json* r) { return api(tok, m, p, b, r); };
    e.makeCert = [this] {
      if (certFails) return std::make_pair(tlsutil::Cert(), errOther("keine Kurve"));
      return std::make_pair(tlsutil::Cert{"-----BEGIN CERTIFICATE-----\nQUJD\n-----END "
                                          "CERTIFICATE-----\n",
                                          "-----BEGIN EC PRIVATE KEY-----\nREVG\n-----END EC "
                                          "PRIVATE KEY-----\n",
                                          kPin},
                            Error());
    };
    e.probe = [this](const Server&, Clock::duration timeout) {
      if (onProbe) onProbe();
      std::lock_guard<std::mutex> lock(mu);
      if (installStart < 0) installStart = now();
      probeAt.push_back(now() - installStart);
      probeTimeouts.push_back(timeout);
      if (answersAfter >= 0 && now() - installStart >= answersAfter) return Error();
      return errOther("connect: connection refused");
    };
    e.now = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return t;
    };
    e.sleep = [this](Clock::duration d) {
      std::lock_guard<std::mutex> lock(mu);
      sleeps.push_back(d);
      t += d;
      return true;
    };
    return e;
  }

  std::vector<std::string> callList() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

class ProvisionTest : public testing::CoreStateTest {
 protected:
  std::vector<int> pcts() {
    std::vector<int> out;
    for (const auto& e : events("setup"))
      if (e.contains("pct")) out.push_back(e["pct"].get<int>());
    return out;
  }
  std::string lastSetupError() {
    auto s = events("setup");
    return s.empty() || !s.back().contains("error") ? "<none>"
                                                    : s.back()["error"].get<std::string>();
  }
  Json configFile() { return Json::parse(readFile(dataFile("config.json")).value_or("{}")); }
  static ServerPtr rented(int64_t id, const std::string& type, const std::string& loc) {
    auto s = std::make_shared<Server>();
    s->Host = "198.51.100.1";
    s->Port = 443;
    s->Key = std::string(64, 'a');
    s->Pin = kPin;
    HzInfo h;
    h.ID = id;
    h.Type = type;
    h.Location = loc;
    h.Build = "1.0.0-1";
    s->Hetzner = h;
    return s;
  }

  FakeCloud cloud_;
  // A new server's port is 443 whatever the environment says.
  testing::ScopedTestSeams seams_;
};

TEST_F(ProvisionTest, CreateRunsThroughAndStoresTheServer) {
  testing::ScopedTestSeams seams([](TestSeams& s) { s.serverPort = 8443; });
  cloud_.runningAfter = 3;
  cloud_.answersAfter = 8;
  prov(cloud_.env()).hetznerCreate("  tok \n", "cx22@fsn1", nullptr);

  EXPECT_EQ(pcts(), (std::vector<int>{4, 10, 12, 12, 12, 13, 40, 41, 42}));
  auto setup = events("setup");
  EXPECT_EQ(setup[0]["step"], "Preise werden geprüft …");
  EXPECT_EQ(setup[1]["step"], "Server wird bei Hetzner angelegt …");
  EXPECT_EQ(setup[2]["step"], "Server startet …");
  EXPECT_EQ(setup[6]["step"], "Velquin-Drasso-Server wird installiert …");
  EXPECT_EQ(setup.back(), (Json{{"ev", "setup"}, {"done", true}}));
  EXPECT_EQ(events().back()["ev"], "state");
  EXPECT_EQ(cloud_.sleeps, (std::vector<Clock::duration>{seconds(2), seconds(2), seconds(2),
                                                         seconds(4), seconds(4)}));
  EXPECT_EQ(cloud_.probeTimeouts.front(), seconds(8));

  Json body = cloud_.lastBody;
  EXPECT_EQ(body["server_type"], "cx22");
  EXPECT_EQ(body["location"], "fsn1");
  EXPECT_EQ(body["image"], "ubuntu-24.04");
  EXPECT_EQ(body["labels"], (Json{{"velquin-drasso", "1"}}));
  EXPECT_EQ(body["public_net"], (Json{{"enable_ipv4", true}, {"enable_ipv6", true}}));
  EXPECT_EQ(body["start_after_create"], true);
  std::string name = body["name"];
  ASSERT_EQ(name.size(), std::string("velquin-drasso-").size() + 6);
  EXPECT_EQ(name.rfind("velquin-drasso-", 0), 0u);

  ServerPtr s = server();
  ASSERT_TRUE(s && s->Hetzner);
  EXPECT_EQ(s->Host, "203.0.113.7");
  EXPECT_EQ(s->Port, 8443);
  EXPECT_EQ(s->Pin, kPin);
  ASSERT_TRUE(isHex64(s->Key));
  // The key that went to the server is the one stored; its config listens on 443.
  std::string ud = body["user_data"];
  EXPECT_EQ(ud, cloudInit("amd64", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n",
                          "-----BEGIN EC PRIVATE KEY-----\nREVG\n-----END EC PRIVATE KEY-----\n",
                          s->Key));
  EXPECT_NE(ud.find("\"listen\": \":443\""), std::string::npos);
  EXPECT_EQ(s->Hetzner->ID, 500);
  EXPECT_EQ(s->Hetzner->Type, "cx22");
  EXPECT_EQ(s->Hetzner->Location, "fsn1");
  EXPECT_EQ(s->Hetzner->City, "Falkenstein");
  EXPECT_DOUBLE_EQ(s->Hetzner->EurMonth, 4.5101 + 0.6);
  EXPECT_EQ(s->Hetzner->Arch, "amd64");
  EXPECT_EQ(s->Hetzner->Build, "1.0.0-2");
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(secretGet(dir()), "tok");
  Json file = configFile();
  EXPECT_FALSE(file.contains("pending"));
  EXPECT_EQ(file["server"]["host"], "203.0.113.7");
  EXPECT_NE(file["server"]["key"], s->Key);  // protected at rest
  for (const auto& c : cloud_.callList()) EXPECT_EQ(c.substr(c.size() - 4), " tok") << c;
}

TEST_F(ProvisionTest, BootWaitGivesUpAfterNinetyPolls) {
  struct Case {
    const char* what;
    int runningAfter;
    bool giveIp;
    long deleteStatus;
    int64_t pendingAfter;
  };
  for (const Case& c :
       {Case{"never running", -1, true, 0, 0}, Case{"running without an address", 0, false, 0, 0},
        Case{"deleted already", -1, true, 404, 0}, Case{"delete fails", -1, true, 500, 500}}) {
    SCOPED_TRACE(c.what);
    fresh();
    FakeCloud cloud;
    cloud.runningAfter = c.runningAfter;
    cloud.giveIp = c.giveIp;
    if (c.deleteStatus) cloud.deleteStatus[500] = c.deleteStatus;
    prov(cloud.env()).hetznerCreate("tok", "cx22@fsn1", nullptr);

    std::vector<int> want = {4, 10};
    for (int n = 0; n < 90; n++) want.push_back(n / 3 + 12);
    EXPECT_EQ(pcts(), want);
    EXPECT_EQ(cloud.sleeps, std::vector<Clock::duration>(90, seconds(2)));
    EXPECT_EQ(cloud.callList().back(), "DELETE /servers/500 tok");
    EXPECT_EQ(lastSetupError(), kHzBootFailed);
    EXPECT_EQ(pending(), c.pendingAfter);
    EXPECT_TRUE(cloud.probeAt.empty());
    // The token stays while a server is pending; it is stored in every case.
    EXPECT_EQ(secretGet(dir()), "tok");
  }
}

TEST_F(ProvisionTest, InstallWaitProbesEveryFourSecondsFor720) {
  for (long del : {0L, 500L}) {
    SCOPED_TRACE(del);
    fresh();
    FakeCloud cloud;
    cloud.answersAfter = -1;
    if (del) cloud.deleteStatus[500] = del;
    prov(cloud.env()).hetznerCreate("tok", "cax11@nbg1", nullptr);

    ASSERT_EQ(cloud.probeAt.size(), 181u);  // at 0, 4, ..., 720 s
    for (size_t i = 0; i < cloud.probeAt.size(); i++) EXPECT_EQ(cloud.probeAt[i], 4.0 * i);
    std::vector<int> all = pcts();
    std::vector<int> install(all.begin() + 2 + 3, all.end());
    ASSERT_EQ(install.size(), 181u);
    for (size_t i = 0; i < install.size(); i++)
      EXPECT_EQ(install[i], std::min(95, static_cast<int>(4 * i / 3) + 40)) << i;
    EXPECT_EQ(cloud.callList().back(), "DELETE /servers/500 tok");
    EXPECT_EQ(lastSetupError(), del ? kHzNoAnswerKept : kHzNoAnswerDeleted);
    EXPECT_EQ(pending(), del ? 500 : 0);
    EXPECT_EQ(server(), nullptr);
  }
}

TEST_F(ProvisionTest, PercentStepsBackWhenTheBootWaitNeedsItsLastPolls) {
  cloud_.runningAfter = 89;
  prov(cloud_.env()).hetznerCreate("tok", "cx22@fsn1", nullptr);
  auto p = pcts();
  ASSERT_EQ(p.size(), 93u);
  EXPECT_EQ(p[2 + 89], 41);
  EXPECT_EQ(p[2 + 90], 40);
  EXPECT_EQ(events("setup").back()["done"], true);
}

TEST_F(ProvisionTest, ErrorsBeforeTheServerExists) {
  struct Case {
    const char* what;
    std::string token, pick;
    bool certFails;
    long createStatus;
    std::string error;
    size_t calls;  // API calls made
  };
  const std::vector<Case> cases = {
      {"no @ in the pick", "tok", "cx22", false, 0, kHzNeedInput, 0},
      {"no token, none stored", " ", "cx22@fsn1", false, 0, kHzNeedInput, 0},
      {"pick not offered", "tok", "cx22@hel1", false, 0, kHzNoSuchOffer, 2},
      {"further @ stay in the location", "tok", "cx22@fsn1@x", false, 0, kHzNoSuchOffer, 2},
      {"certificate", "tok", "cx22@fsn1", true, 0, "Zertifikat konnte nicht erstellt werden.", 2},
      {"create refused", "tok", "cx22@fsn1", false, 422, "Hetzner meldet Fehler 422: nein", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    FakeCloud cloud;
    cloud.certFails = c.certFails;
    cloud.createStatus = c.createStatus;
    prov(cloud.env()).hetznerCreate(c.token, c.pick, nullptr);
    EXPECT_EQ(lastSetupError(), c.error);
    EXPECT_EQ(cloud.callList().size(), c.calls);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(secretGet(dir()), "");  // nothing was created: nothing stored
    EXPECT_FALSE(pathExists(dataFile("config.json")));
  }
}

TEST_F(ProvisionTest, AnEmptyTokenFieldUsesTheStoredToken) {
  EXPECT_FALSE(secretSet(dir(), "stored-tok"));
  prov(cloud_.env()).hetznerCreate(" \t", "cx22@fsn1", nullptr);
  EXPECT_EQ(events("setup").back()["done"], true);
  for (const auto& c : cloud_.callList()) EXPECT_EQ(c.substr(c.size() - 11), " stored-tok") << c;
  EXPECT_EQ(secretGet(dir()), "stored-tok");
}

TEST_F(ProvisionTest, APendingServerIsDeletedBeforeANewOne) {
  for (long del : {0L, 404L, 500L}) {
    SCOPED_TRACE(del);
    fresh();
    FakeCloud cloud;
    if (del) cloud.deleteStatus[99] = del;
    EXPECT_FALSE(secretSet(dir(), "old-tok"));
    setPending(99);
    prov(cloud.env()).hetznerCreate("new-tok", "cx22@fsn1", nullptr);
    auto calls = cloud.callList();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[2], "DELETE /servers/99 old-tok");
    if (del == 500) {
      EXPECT_EQ(lastSetupError(),
                "Ein unfertiger Server von vorhin konnte bei Hetzner nicht gelöscht werden: "
                "Hetzner meldet Fehler 500: nein");
      EXPECT_EQ(calls.size(), 3u);  // no new server
      EXPECT_EQ(pending(), 99);
      EXPECT_EQ(secretGet(dir()), "old-tok");
    } else {
      EXPECT_EQ(calls[3], "POST /servers new-tok");
      EXPECT_EQ(events("setup").back()["done"], true);
      EXPECT_EQ(pending(), 0);
      EXPECT_EQ(secretGet(dir()), "new-tok");
    }
  }
}

TEST_F(ProvisionTest, UpdateReplacesTheRentedServer) {
  for (long del : {0L, 404L, 500L}) {
    SCOPED_TRACE(del);
    fresh();
    FakeCloud cloud;
    if (del) cloud.deleteStatus[7] = del;
    EXPECT_FALSE(secretSet(dir(), "tok"));
    ServerPtr old = rented(7, "cax11", "nbg1");
    setServer(old);
    prov(cloud.env()).hetznerUpdate();

    auto calls = cloud.callList();
    EXPECT_EQ(calls.back(), "DELETE /servers/7 tok");
    auto setup = events("setup");
    ASSERT_GE(setup.size(), 2u);
    EXPECT_EQ(setup[setup.size() - 2]["pct"], 98);
    EXPECT_EQ(setup[setup.size() - 2]["step"], "Alter Server wird gelöscht …");
    EXPECT_EQ(setup.back()["done"], true);
    ServerPtr s = server();
    ASSERT_TRUE(s && s->Hetzner);
    EXPECT_EQ(s->Hetzner->ID, 500);
    EXPECT_EQ(s->Hetzner->Type, "cax11");
    EXPECT_EQ(s->Hetzner->Arch, "arm64");
    EXPECT_NE(s->Key, old->Key);
    // An old server that could not be deleted is left for the clean-up.
    EXPECT_EQ(pending(), del == 500 ? 7 : 0);
  }
}

TEST_F(ProvisionTest, UpdateFailuresLeaveEverythingAsItWas) {
  EXPECT_FALSE(secretSet(dir(), "tok"));
  prov(cloud_.env()).hetznerUpdate();
  EXPECT_EQ(lastSetupError(), "Kein eigener Hetzner-Server eingerichtet.");

  auto joined = std::make_shared<Server>(*rented(7, "cx22", "fsn1"));
  joined->Hetzner.reset();
  setServer(joined);
  prov(cloud_.env()).hetznerUpdate();
  EXPECT_EQ(lastSetupError(), "Kein eigener Hetzner-Server eingerichtet.");
  EXPECT_TRUE(cloud_.callList().empty());

  ServerPtr old = rented(7, "cx11", "fsn1");  // no longer offered
  setServer(old);
  prov(cloud_.env()).hetznerUpdate();
  EXPECT_EQ(lastSetupError(), kHzNoSuchOffer);
  EXPECT_EQ(server(), old);
  EXPECT_EQ(cloud_.callList().size(), 2u);
}

TEST_F(ProvisionTest, OneProvisioningAtATime) {
  std::mutex m;
  std::condition_variable cv;
  bool inProbe = false, release = false;
  cloud_.answersAfter = 0;
  cloud_.onProbe = [&] {
    std::unique_lock<std::mutex> lock(m);
    inProbe = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Provisioning p = prov(cloud_.env());
  std::thread first([&] { p.hetznerCreate("tok", "cx22@fsn1", nullptr); });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return inProbe; });
  }
  size_t before = cloud_.callList().size();
  p.hetznerCreate("tok", "cx22@fsn1", nullptr);
  EXPECT_EQ(lastSetupError(), kHzBusy);
  setServer(rented(7, "cx22", "fsn1"));
  p.hetznerUpdate();
  EXPECT_EQ(lastSetupError(), kHzBusy);
  p.cleanupPending();  // leaves the running creation's id alone
  EXPECT_EQ(cloud_.callList().size(), before);
  EXPECT_EQ(pending(), 500);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(events("setup").back()["done"], true);
  // Free again afterwards.
  cloud_.onProbe = nullptr;
  p.hetznerCreate("tok", "cx22@fsn1", nullptr);
  EXPECT_EQ(events("setup").back()["done"], true);
}

TEST_F(ProvisionTest, QuittingStopsTheCreationAndLeavesItPending) {
  cloud_.runningAfter = -1;
  ProvisionEnv env = cloud_.env();
  int left = 3;
  env.sleep = [&](Clock::duration) { return --left > 0; };
  prov(env).hetznerCreate("tok", "cx22@fsn1", nullptr);
  EXPECT_EQ(pending(), 500);
  EXPECT_EQ(configFile()["pending"], 500);
  EXPECT_EQ(lastSetupError(), "<none>");
  EXPECT_EQ(cloud_.callList().back(), "GET /servers/500 tok");
}

TEST_F(ProvisionTest, Delete) {
  struct Case {
    const char* what;
    bool hasServer, isRented, tokenStored;
    long deleteStatus;
    int64_t pendingBefore;
    bool ok;
    std::string msg;
    bool forgotten, tokenLeft;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"no server", false, false, true, 0, 0, true, "", false, true, 0},
      {"joined server: only forgotten", true, false, true, 0, 0, true, "", true, true, 0},
      {"no token", true, true, false, 0, 0, false,
       "Das Hetzner-Token fehlt. Bitte den Server direkt bei Hetzner löschen.", false, false, 0},
      {"deleted", true, true, true, 0, 0, true, "", true, false, 1},
      {"gone already", true, true, true, 404, 0, true, "", true, false, 1},
      {"refused", true, true, true, 500, 0, false, "Hetzner meldet Fehler 500: nein", false, true,
       1},
      {"token kept while a server is pending", true, true, true, 0, 33, true, "", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    FakeCloud cloud;
    if (c.deleteStatus) cloud.deleteStatus[7] = c.deleteStatus;
    if (c.tokenStored) ASSERT_FALSE(secretSet(dir(), "tok"));
    ServerPtr s;
    if (c.hasServer) {
      auto r = std::make_shared<Server>(*rented(7, "cx22", "fsn1"));
      if (!c.isRented) r->Hetzner.reset();
      s = r;
    }
    setServer(s);
    setPending(c.pendingBefore);
    prov(cloud.env()).hetznerDelete();

    auto all = events();
    ASSERT_FALSE(all.empty());
    Json want = {{"ev", "deleted"}, {"ok", c.ok}};
    if (!c.ok) want["msg"] = c.msg;
    EXPECT_EQ(all.back(), want);
    EXPECT_EQ(all.size(), c.forgotten ? 2u : 1u);
    if (c.forgotten) {
      EXPECT_EQ(all[0]["ev"], "state");
    }
    EXPECT_EQ(server() == nullptr, c.forgotten || !c.hasServer);
    EXPECT_EQ(secretGet(dir()) == "tok", c.tokenLeft);
    EXPECT_EQ(cloud.callList().size(), c.calls);
    if (c.calls) {
      EXPECT_EQ(cloud.callList()[0], "DELETE /servers/7 tok");
    }
    EXPECT_EQ(pending(), c.pendingBefore);
  }
}

TEST_F(ProvisionTest, CleanupAtStart) {
  struct Case {
    const char* what;
    int64_t pendingBefore;
    bool tokenStored;
    long deleteStatus;
    int64_t pendingAfter;
    size_t calls;
  };
  for (const Case& c :
       {Case{"nothing pending", 0, true, 0, 0, 0}, Case{"deleted", 41, true, 0, 0, 1},
        Case{"gone already", 41, true, 404, 0, 1},
        Case{"refused: try again next start", 41, true, 500, 41, 1},
        Case{"no token: kept, and the user told", 41, false, 0, 41, 0}}) {
    SCOPED_TRACE(c.what);
    fresh();
    FakeCloud cloud;
    if (c.deleteStatus) cloud.deleteStatus[41] = c.deleteStatus;
    if (c.tokenStored) ASSERT_FALSE(secretSet(dir(), "tok"));
    setPending(c.pendingBefore);
    prov(cloud.env()).cleanupPending();
    EXPECT_EQ(pending(), c.pendingAfter);
    EXPECT_EQ(cloud.callList().size(), c.calls);
    if (c.calls) {
      EXPECT_EQ(cloud.callList()[0], "DELETE /servers/41 tok");
    }
    if (c.pendingBefore && !c.tokenStored) {
      auto toasts = events("toast");
      ASSERT_EQ(toasts.size(), 1u);
      EXPECT_EQ(toasts[0]["msg"], pendingWithoutTokenText(41));
      EXPECT_NE(pendingWithoutTokenText(41).find("(Nummer 41)"), std::string::npos);
    } else {
      EXPECT_TRUE(events().empty());
    }
  }
}

}  // namespace
}  // namespace vd
