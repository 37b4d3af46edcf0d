#include <libsecret/secret.h>

#include <chrono>
#include <thread>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/state/keyring.h"
#include "core/sync/mutex.h"

// The Secret Service through libsecret. Only calls that never prompt are
// made: searches without unlocking, secrets of unlocked items only, and new
// items only in an unlocked default collection (none is ever made). A
// service that is not running is not started for us, and every call is
// bounded in time, so a start-up never waits long for a keyring.

namespace vd {

namespace {

constexpr auto kCallLimit = std::chrono::seconds(5);
constexpr int kNameCheckMs = 2000;
constexpr char kServiceName[] = "org.freedesktop.secrets";
constexpr char kLabel[] = "Velquin Drasso: Schlüssel für Token und Server-Schlüssel";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "de.orlemar.velquindrasso.MasterKey";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

GHashTable* attributes() {
  return secret_attributes_build(schema(), "purpose", "protect-key", nullptr);
}

// Cancels what runs under it once the limit has passed.
class Bound {
 public:
  Bound() : c_(g_cancellable_new()) {
    t_ = std::thread([this] {
      MutexLock lock(mu_);
      const auto limit = std::chrono::steady_clock::now() + kCallLimit;
      while (!done_ && cv_.waitUntil(lock, limit)) {
      }
      if (!done_) g_cancellable_cancel(c_);
    });
  }
  ~Bound() {
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    cv_.notifyAll();
    t_.join();
    g_object_unref(c_);
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
  GCancellable* get() const { return c_; }

 private:
  GCancellable* c_;
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread t_;
};

// The session's service, when the session has a bus and the service runs
// on it; null otherwise.
SecretService* service(SecretServiceFlags flags, const Bound& bound) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, bound.get(), nullptr);
  if (!bus) return nullptr;
  // libsecret shares this connection: a bus that goes away must not end
  // the core.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kNameCheckMs, bound.get(), nullptr);
  g_object_unref(bus);
  if (!owned) return nullptr;
  gboolean running = FALSE;
  g_variant_get(owned, "(b)", &running);
  g_variant_unref(owned);
  if (!running) return nullptr;
  return secret_service_get_sync(flags, bound.get(), nullptr);
}

class SecretServiceVault : public KeyVault {
 public:
  VaultLookup lookup() override {
    VaultLookup res;
    Bound bound;
    SecretService* svc = service(SECRET_SERVICE_NONE, bound);
    if (!svc) return res;
    GHashTable* attrs = attributes();
    GError* err = nullptr;
    GList* items =
        secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_ALL, bound.get(), &err);
    g_hash_table_unref(attrs);
    if (err) {
      g_error_free(err);
      g_object_unref(svc);
      return res;
    }
    res.answer = items ? VaultAnswer::kLocked : VaultAnswer::kAbsent;
    for (GList* l = items; l && res.answer != VaultAnswer::kFound; l = l->next) {
      SecretItem* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item) || !secret_item_load_secret_sync(item, bound.get(), nullptr))
        continue;
      SecretValue* v = secret_item_get_secret(item);
      if (!v) continue;
      gsize n = 0;
      const gchar* p = secret_value_get(v, &n);
      std::optional<Bytes> key = hexDecode(std::string_view(p, n));
      secret_value_unref(v);
      if (key) {
        res.answer = VaultAnswer::kFound;
        res.key = std::move(*key);
      }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(svc);
    return res;
  }

  Error store(const Bytes& key) override {
    Bound bound;
    SecretService* svc = service(SECRET_SERVICE_OPEN_SESSION, bound);
    if (!svc) return errOther("kein Schlüsselbund");
    // Making a default collection or unlocking one would ask the user.
    SecretCollection* col = secret_collection_for_alias_sync(
        svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, bound.get(), nullptr);
    g_object_unref(svc);
    if (!col) return errOther("kein Standard-Schlüsselbund");
    if (secret_collection_get_locked(col)) {
      g_object_unref(col);
      return errOther("der Schlüsselbund ist gesperrt");
    }
    std::string hex = hexEncode(key);
    SecretValue* v = secret_value_new(hex.data(), static_cast<gssize>(hex.size()), "text/plain");
    secureZero(hex.data(), hex.size());
    GHashTable* attrs = attributes();
    GError* err = nullptr;
    SecretItem* item = secret_item_create_sync(col, schema(), attrs, kLabel, v,
                                               SECRET_ITEM_CREATE_REPLACE, bound.get(), &err);
    g_hash_table_unref(attrs);
    secret_value_unref(v);
    g_object_unref(col);
    if (!item) {
      Error e = errOther(std::string("Schlüsselbund: ") + (err ? err->message : "abgelehnt"));
      if (err) g_error_free(err);
      return e;
    }
    g_object_unref(item);
    return Error();
  }
};

KeyVault* testVault = nullptr;

}  // namespace

KeyVault& desktopKeyVault() {
  if (testVault) return *testVault;
  static SecretServiceVault vault;
  return vault;
}

void setKeyVaultForTesting(KeyVault* vault) { testVault = vault; }

}  // namespace vd
