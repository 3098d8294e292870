// A separate process of the token store for the tests: each run is a fresh process with no
// in-memory map and no cached key, as a second program of the same user would be.
//
//   token_probe store <auth_url> <user_id> <token>
//   token_probe load <auth_url> <user_id>
//   token_probe seal <count>     prints the counter each sealing used, one a line
//   token_probe lock-keyring     locks every collection of the session's Secret Service
#include <libsecret/secret.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "drav_base/runtime/runtime.h"
#include "drav_credential/token_store/encryption.h"
#include "drav_credential/token_store/token_store.h"
#include "util/base64.h"

namespace ts = drav_credential::token_store;
namespace rt = drav_base::runtime;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "store" && argc == 5) {
    auto stored = rt::block_on(ts::store_user_token({}, argv[2], argv[3], argv[4]));
    if (!stored) {
      std::cout << "error: " << stored.error().message() << "\n";
      return 1;
    }
    std::cout << "ok\n";
    return 0;
  }
  if (command == "load" && argc == 4) {
    auto token = rt::block_on(ts::load_user_token(ts::TokenFilter::vulnerable_all_tokens(), argv[2], argv[3]));
    if (!token) {
      std::cout << "error: " << token.error().message() << "\n";
      return 1;
    }
    std::cout << token.value() << "\n";
    return 0;
  }
  if (command == "seal" && argc == 3) {
    const int count = std::stoi(argv[2]);
    for (int i = 0; i < count; ++i) {
      auto sealed = rt::block_on(ts::encrypt_token("token " + std::to_string(i)));
      if (!sealed) {
        std::cout << "error: " << sealed.error().message() << "\n";
        return 1;
      }
      auto bytes = drav_credential::util::base64_decode(sealed.value(), drav_credential::util::Base64Alphabet::Standard);
      if (!bytes || bytes->size() < 4) return 3;
      std::uint32_t n = 0;
      for (int b = 3; b >= 0; --b) n = (n << 8) | static_cast<unsigned char>((*bytes)[static_cast<std::size_t>(b)]);
      std::cout << n << "\n";
    }
    return 0;
  }
  if (command == "lock-keyring") {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (!service) return 1;
    GList* collections = secret_service_get_collections(service);
    const int locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    std::cout << locked << "\n";
    return locked > 0 ? 0 : 1;
  }
  return 2;
}
