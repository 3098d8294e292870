// The Secret Service entry over libsecret. Items are found with a search that neither unlocks
// nor prompts, so that a locked item is reported as a failure and never looks like "no item"
// (a plain password lookup answers both the same way).
#include <libsecret/secret.h>

#include <mutex>

#include "drav_credential/token_store/secret_store.h"

namespace drav_credential::token_store {

namespace {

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
  if (error) g_error_free(error);
  return text;
}

struct Attributes {
  GHashTable* table;
  explicit Attributes(std::string_view account) {
    const std::string service(kSecretService);
    const std::string name(account);
    table = secret_attributes_build(schema(), "service", service.c_str(), "account", name.c_str(), nullptr);
  }
  ~Attributes() { g_hash_table_unref(table); }
};

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(SecretService* service) : service_(service) {}
  ~LibsecretStore() override { g_object_unref(service_); }

  SecretRead read(std::string_view account) override {
    Attributes attributes(account);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service_, schema(), attributes.table, SECRET_SEARCH_ALL, nullptr, &error);
    if (error) return SecretFailure{take_error(error)};
    if (!items) return SecretMissing{};
    SecretItem* item = SECRET_ITEM(items->data);
    SecretRead result = SecretMissing{};
    if (secret_item_get_locked(item)) {
      result = SecretFailure{"the keyring that holds the encryption key is locked"};
    } else if (!secret_item_load_secret_sync(item, nullptr, &error)) {
      result = SecretFailure{take_error(error)};
    } else if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      result = SecretFound{std::string(data, length)};
      secret_value_unref(value);
    } else {
      result = SecretFailure{"the Secret Service returned no secret for the encryption key"};
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  std::optional<std::string> write(std::string_view account, std::string_view bytes) override {
    Attributes attributes(account);
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    const std::string label = std::string(kSecretService) + " " + std::string(account);
    const gboolean stored = secret_service_store_sync(service_, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!stored) return take_error(error);
    return std::nullopt;
  }

 private:
  SecretService* service_;
};

std::mutex g_mu;
std::optional<SecretEntry> g_entry;

SecretEntry make_entry() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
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
