#include "token_store/crypto_library.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "drav_base/loading/library_symbols.h"

namespace drav_credential::token_store {

namespace {

// The library of the version the headers describe.
constexpr const char* kLibrary = "libcrypto.so." DRAV_LOADING_TEXT(OPENSSL_SHLIB_VERSION);

bool load(CryptoLibrary& loaded, std::string& failure) {
  drav_base::loading::LibrarySymbols library;
  const std::string what = "the crypto library " + std::string(kLibrary);
  if (!library.open(kLibrary, what.c_str(), failure)) return false;
  decltype(&::OPENSSL_init_crypto) init = nullptr;
  library.find(init, "OPENSSL_init_crypto");
  library.find(loaded.cipher_ctx_new, "EVP_CIPHER_CTX_new");
  library.find(loaded.cipher_ctx_free, "EVP_CIPHER_CTX_free");
  library.find(loaded.cipher_ctx_ctrl, "EVP_CIPHER_CTX_ctrl");
  library.find(loaded.aes_256_gcm, "EVP_aes_256_gcm");
  library.find(loaded.encrypt_init, "EVP_EncryptInit_ex");
  library.find(loaded.encrypt_update, "EVP_EncryptUpdate");
  library.find(loaded.encrypt_final, "EVP_EncryptFinal_ex");
  library.find(loaded.decrypt_init, "EVP_DecryptInit_ex");
  library.find(loaded.decrypt_update, "EVP_DecryptUpdate");
  library.find(loaded.decrypt_final, "EVP_DecryptFinal_ex");
  library.find(loaded.rand_bytes, "RAND_bytes");
  if (!library.complete(failure)) return false;
  // Threads of the runtime and of the transport that used the library tear down their state
  // in it as they end, some after the process's exit handlers ran: the library is told, before
  // this process uses it, to leave its own state to the end of the process rather than free it
  // in an exit handler under them (a crash at exit, seen as a hang under the address sanitizer).
  // The remote module, which also brings it, tells it the same as it is loaded.
  if (init(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    failure = what + " could not be initialized";
    return false;
  }
  return true;
}

// A failed load is tried again by the next call.
drav_base::loading::LoadedOnce<CryptoLibrary> g_library;

}  // namespace

const CryptoLibrary* crypto_library(std::string& failure) { return g_library.get(load, failure); }

}  // namespace drav_credential::token_store
