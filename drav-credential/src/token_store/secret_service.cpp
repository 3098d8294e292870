// The Secret Service entry over libsecret. Items are found with a search that neither unlocks
// nor prompts, so that a locked item is reported as a failure and never looks like "no item"
// (a plain password lookup answers both the same way).
//
// libsecret and the GLib libraries below it (a dozen shared libraries) are loaded when the
// entry is first needed, not with the library: most calls never touch a token, and each
// process paid for loading and relocating them at its start.
#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "drav_credential/token_store/secret_store.h"
#include "drav_base/loading/library_symbols.h"

namespace drav_credential::token_store {

namespace {

// The functions of libsecret, GLib and GObject this entry calls, looked up once.
struct Secret {
  decltype(&::g_error_free) error_free;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::g_list_free_full) list_free_full;
  decltype(&::g_object_unref) object_unref;
  decltype(&::secret_attributes_build) attributes_build;
  decltype(&::secret_item_get_locked) item_get_locked;
  decltype(&::secret_item_get_secret) item_get_secret;
  decltype(&::secret_item_load_secret_sync) item_load_secret_sync;
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_service_search_sync) service_search_sync;
  decltype(&::secret_service_store_sync) service_store_sync;
  decltype(&::secret_value_get) value_get;
  decltype(&::secret_value_new) value_new;
  decltype(&::secret_value_unref) value_unref;
};

// Loaded libraries stay loaded: the service object and its items live until the process ends.
const Secret* load_secret(std::string& failure) {
  drav_base::loading::LibrarySymbols library;
  if (!library.open("libsecret-1.so.0", "the Secret Service library", failure)) return nullptr;
  // libsecret depends on GLib and GObject, so their symbols are found through it.
  static Secret loaded;
  library.find(loaded.error_free, "g_error_free");
  library.find(loaded.hash_table_unref, "g_hash_table_unref");
  library.find(loaded.list_free_full, "g_list_free_full");
  library.find(loaded.object_unref, "g_object_unref");
  library.find(loaded.attributes_build, "secret_attributes_build");
  library.find(loaded.item_get_locked, "secret_item_get_locked");
  library.find(loaded.item_get_secret, "secret_item_get_secret");
  library.find(loaded.item_load_secret_sync, "secret_item_load_secret_sync");
  library.find(loaded.service_get_sync, "secret_service_get_sync");
  library.find(loaded.service_search_sync, "secret_service_search_sync");
  library.find(loaded.service_store_sync, "secret_service_store_sync");
  library.find(loaded.value_get, "secret_value_get");
  library.find(loaded.value_new, "secret_value_new");
  library.find(loaded.value_unref, "secret_value_unref");
  if (!library.complete(failure)) return nullptr;
  return &loaded;
}

// Set once by make_entry, under the entry's mutex, before any store uses it.
const Secret* api = nullptr;

const SecretSchema* schema() {
  static const SecretSchema value = {
      "com.zelvik.zorq.EncryptionKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error) api->error_free(error);
  return text;
}

struct Attributes {
  GHashTable* table;
  explicit Attributes(std::string_view account) {
    const std::string service(kSecretService);
    const std::string name(account);
    table = api->attributes_build(schema(), "service", service.c_str(), "account", name.c_str(), nullptr);
  }
  ~Attributes() { api->hash_table_unref(table); }
};

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(SecretService* service) : service_(service) {}
  ~LibsecretStore() override { api->object_unref(service_); }

  SecretRead read(std::string_view account) override {
    Attributes attributes(account);
    GError* error = nullptr;
    GList* items = api->service_search_sync(service_, schema(), attributes.table, SECRET_SEARCH_ALL, nullptr, &error);
    if (error) return SecretFailure{take_error(error)};
    if (!items) return SecretMissing{};
    auto* item = static_cast<SecretItem*>(items->data);
    SecretRead result = SecretMissing{};
    if (api->item_get_locked(item)) {
      result = SecretFailure{"the keyring that holds the encryption key is locked"};
    } else if (!api->item_load_secret_sync(item, nullptr, &error)) {
      result = SecretFailure{take_error(error)};
    } else if (SecretValue* value = api->item_get_secret(item)) {
      gsize length = 0;
      const gchar* data = api->value_get(value, &length);
      result = SecretFound{std::string(data, length)};
      api->value_unref(value);
    } else {
      result = SecretFailure{"the Secret Service returned no secret for the encryption key"};
    }
    api->list_free_full(items, api->object_unref);
    return result;
  }

  std::optional<std::string> write(std::string_view account, std::string_view bytes) override {
    Attributes attributes(account);
    SecretValue* value = api->value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    const std::string label = std::string(kSecretService) + " " + std::string(account);
    const gboolean stored = api->service_store_sync(service_, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value, nullptr, &error);
    api->value_unref(value);
    if (!stored) return take_error(error);
    return std::nullopt;
  }

 private:
  SecretService* service_;
};

std::mutex g_mu;
std::optional<SecretEntry> g_entry;

SecretEntry make_entry() {
  std::string failure;
  if (!api) api = load_secret(failure);
  if (!api) return SecretEntry{nullptr, failure};
  GError* error = nullptr;
  SecretService* service = api->service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return SecretEntry{nullptr, take_error(error)};
  return SecretEntry{std::make_shared<LibsecretStore>(service), {}};
}

}  // namespace

SecretEntry secret_entry() {
  std::lock_guard lock(g_mu);
  if (!g_entry) g_entry = make_entry();
  return *g_entry;
}

void set_secret_entry_for_testing(std::shared_ptr<SecretStore> store, std::string unavailable) {
  std::lock_guard lock(g_mu);
  g_entry = SecretEntry{std::move(store), std::move(unavailable)};
}

}  // namespace drav_credential::token_store
