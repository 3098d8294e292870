#pragma once
// The crypto library's functions that seal and open the stored tokens, loaded when a token is
// first sealed or opened, not with the library: most calls never touch a token, and a process
// paid for loading and relocating the library at its start.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

namespace drav_credential::token_store {

struct CryptoLibrary {
  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free;
  decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
  decltype(&::EVP_aes_256_gcm) aes_256_gcm;
  decltype(&::EVP_EncryptInit_ex) encrypt_init;
  decltype(&::EVP_EncryptUpdate) encrypt_update;
  decltype(&::EVP_EncryptFinal_ex) encrypt_final;
  decltype(&::EVP_DecryptInit_ex) decrypt_init;
  decltype(&::EVP_DecryptUpdate) decrypt_update;
  decltype(&::EVP_DecryptFinal_ex) decrypt_final;
  decltype(&::RAND_bytes) rand_bytes;
};

// The functions, loaded on the first call and kept for the rest of the process; null with
// `failure` saying why when the library cannot be loaded or lacks one of them.
const CryptoLibrary* crypto_library(std::string& failure);

}  // namespace drav_credential::token_store
