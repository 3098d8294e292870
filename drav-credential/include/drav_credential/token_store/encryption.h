#pragma once
// The token encryption key and the sealed form of a token.
//
// Key record (36 bytes when made here): a u32 little-endian counter (the value the next
// sealing uses) and the 32-byte AES-256 key. It lives in the Secret Service (service
// "com.zelvik.zorq", account "drav_encryption_key") or, where the Secret Service is not used,
// in the owner-only file "sec-drav_encryption_key" of the token store directory.
//
// Sealed token: base64 (standard, padded) of the u32 little-endian counter n, then the
// AES-256-GCM ciphertext of the token's bytes followed by 16 zero bytes, then the 16-byte tag;
// the nonce is 8 zero bytes and n big-endian.
//
// No counter value ever seals twice under one key: every sealing reads the stored counter from
// both homes under the fallback file's cross-process lock, continues from the largest, and
// stores the next value before it seals.
//
// A new key (which drops every stored token) is made only when the key's homes answer clearly
// that there is none. A locked or failing keyring fails the call and leaves the tokens alone.
#include <cstdint>
#include <string>

#include "drav_credential/token_store/token_store.h"

namespace drav_credential::token_store {

inline constexpr std::string_view kKeyAccount = "drav_encryption_key";

struct KeyRecord {
  std::string key;  // 32 bytes when well formed
  std::uint32_t counter = 0;
};

TokenStoreTask<std::string> encrypt_token(std::string token);
TokenStoreTask<std::string> decrypt_token(std::string sealed);

// The stored form of a record, and a record read from one (none below 5 bytes).
std::string key_record_bytes(const KeyRecord& record);
std::optional<KeyRecord> key_record_from(std::string_view bytes);

// Whether the Secret Service is used: not when DRAV_AUTH_STORE holds "fallback", nor after a
// failed write to it in this process.
bool use_secure_store();

}  // namespace drav_credential::token_store
