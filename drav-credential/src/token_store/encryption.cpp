/*
 * Seals tokens with AES-256-GCM and opens them again under one key record, a key plus a counter,
 * whose home is the Secret Service or a file. encrypt_token and decrypt_token both take the
 * cache's semaphore first and let fill_cache load or make the record. Sealing then takes the
 * file's lock, re-reads both homes, stores the advanced counter and only after that uses the old
 * value as its nonce. Opening needs just the key from the cache, because the counter travels in
 * front of the sealed bytes. The locks are taken in the order semaphore, then file lock, and the
 * cipher runs after both scopes have ended.
 */
#include "drav_credential/token_store/encryption.h"

#include <array>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <memory>

#include "drav_base/log/log.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_credential/token_store/secret_store.h"
#include "token_store/crypto_library.h"
#include "token_store/process_state.h"
#include "token_store/store_file.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace drav_credential::token_store {

namespace {

namespace rt = drav_base::runtime;
namespace fs = std::filesystem;
using drav_base::Err;
using drav_error_set::StringError;
constexpr std::string_view kTarget = "drav_credential::token_store";
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kPlainTextWarning =
    "Failed to store secret in secure storage, encryption key will be stored in plain text";

void debug(std::string_view text) { DRAV_LOG_DEBUG(kTarget, text); }
void warn(std::string_view text) { DRAV_LOG_WARN(kTarget, text); }

// The single permit guards `record`. Callers hold it across co_await while the record is loaded or
// its counter is stored, so calls in this process take their counters one after another.
struct KeyCache {
  rt::Semaphore lock{1};
  std::optional<KeyRecord> record;
};

// Never destroyed: a call the process's exit has not stopped yet may still wait for its lock.
KeyCache& key_cache() {
  static KeyCache* const cache = new KeyCache;
  return *cache;
}

// Set once a write to the Secret Service failed: the rest of the process keeps the key in the
// fallback file. A flag, not the environment, which other threads read concurrently.
std::atomic<bool> g_switched_to_fallback{false};

// Only the exact value "fallback" counts; an unset variable or any other text leaves the Secret
// Service in use.
bool environment_selects_fallback() {
  const char* value = std::getenv("DRAV_AUTH_STORE");
  return value && std::string_view(value) == "fallback";
}

// What the Secret Service said about the key item.
struct KeyringAnswer {
  // The kinds differ in what may follow when no file holds a key: Failed forbids making a new one,
  // NoService allows it only while no sealed tokens are stored, and Missing or NotAsked allows it
  // at once.
  enum Kind { NotAsked, NoService, Found, Missing, Failed } kind = NotAsked;
  std::string text;  // the bytes when found, the reason otherwise
};

rt::Task<KeyringAnswer> ask_keyring() {
  // The store's calls are synchronous, so they run as a blocking job and the coroutine awaits the
  // answer.
  auto job = rt::spawn_blocking([]() -> KeyringAnswer {
    SecretEntry entry = secret_entry();
    if (!entry.store) return {KeyringAnswer::NoService, entry.unavailable};
    SecretRead read = entry.store->read(kKeyAccount);
    if (auto* found = std::get_if<SecretFound>(&read)) return {KeyringAnswer::Found, std::move(found->bytes)};
    if (std::holds_alternative<SecretMissing>(read)) return {KeyringAnswer::Missing, {}};
    return {KeyringAnswer::Failed, std::get<SecretFailure>(read).text};
  });
  // This answer stands if the job throws. It has to be Failed and not Missing, because Missing
  // would let load_or_init_encryption make a new key and reset the tokens.
  KeyringAnswer answer{KeyringAnswer::Failed, "the Secret Service request did not complete"};
  try {
    answer = co_await std::move(job);
  } catch (const std::exception&) {
  }
  co_return answer;
}

// Writes to the Secret Service; the error text on failure, "" when there is no entry.
rt::Task<std::optional<std::optional<std::string>>> write_keyring(std::string bytes) {
  // Three results are told apart: an empty outer optional means there is no entry to write to, an
  // empty inner one means the bytes were stored, and an inner text is the reason the write failed.
  auto job = rt::spawn_blocking([bytes = std::move(bytes)]() -> std::optional<std::optional<std::string>> {
    SecretEntry entry = secret_entry();
    if (!entry.store) return std::nullopt;
    return entry.store->write(kKeyAccount, bytes);
  });
  // The outer optional is set here, so a job that throws counts as a failed write and not as a
  // missing entry.
  std::optional<std::optional<std::string>> result =
      std::optional<std::string>("the Secret Service request did not complete");
  try {
    result = co_await std::move(job);
  } catch (const std::exception&) {
  }
  co_return result;
}

// The returned path names both the key file and the lock that callers take through
// lock_store_file, so all of them must get it from here to exclude one another.
TokenStoreResult<fs::path> fallback_path(bool create) {
  auto base = base_path(create);
  if (!base) {
    warn("Failed to make fallback path: " + base.error().message());
    return Err(TokenStoreError::internal_with_context(std::move(base).error(), "Failed to make fallback path"));
  }
  return base.value() / ("sec-" + std::string(kKeyAccount));
}

// The record in the fallback file: none when the file is missing; with the file's lock held.
TokenStoreResult<std::optional<std::string>> read_fallback(const fs::path& path) {
  auto bytes = read_store_file(path);
  if (bytes) return std::optional<std::string>(std::move(bytes).value());
  const ReadFailure& failure = bytes.error();
  // Only a failed open with "no such file" means there is no record. Any other failure is returned
  // as an error, so that an unreadable key file is not taken for an absent one and replaced by a
  // new key.
  if (failure.opening && failure.code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  warn("Failed to read secret from fallback path: " + failure.code.message());
  return Err(TokenStoreError::internal_with_context(failure.code, "Failed to read secret from fallback path"));
}

// Stores the record's bytes in its home, with the fallback file's lock held.
rt::Task<TokenStoreResult<void>> set_secret_in_store(std::string bytes) {
  if (use_secure_store()) {
    auto pending_1 = write_keyring(bytes);
    auto written = co_await std::move(pending_1);
    // The outer value is set and the inner one empty: the Secret Service has the record, and the
    // file is left untouched.
    if (written && !*written) co_return TokenStoreResult<void>{};
    if (written) {
      warn(std::string(kPlainTextWarning) + ": " + **written);
      // From here on use_secure_store() is false, so the file becomes the primary home. When there
      // was merely no entry, the flag stays as it is and the record still goes to the file below.
      g_switched_to_fallback = true;
    }
  }
  auto path = fallback_path(true);
  if (!path) co_return Err(std::move(path).error());
  if (std::error_code code = replace_store_file(path.value(), bytes)) {
    warn("Failed to write secret to fallback path: " + code.message());
    co_return Err(TokenStoreError::internal_with_context(code, "Failed to write secret to fallback path"));
  }
  co_return TokenStoreResult<void>{};
}

// Both homes of the record, read under the fallback file's lock.
struct StoredRecords {
  KeyringAnswer keyring;
  std::optional<KeyRecord> from_keyring;
  std::optional<KeyRecord> from_file;
  bool file_short = false;  // a file of fewer than 5 bytes
};

rt::Task<TokenStoreResult<StoredRecords>> read_homes(const fs::path& path) {
  StoredRecords homes;
  // This asks about the environment alone, not use_secure_store(): after a failed write has
  // switched the process to the file, the keyring's copy is still read, because its counter may be
  // the larger one.
  if (!environment_selects_fallback()) {
    auto pending_2 = ask_keyring();
    homes.keyring = co_await std::move(pending_2);
    // Bytes too short for a record leave `from_keyring` empty while the kind stays Found, so
    // callers have to test both.
    if (homes.keyring.kind == KeyringAnswer::Found) homes.from_keyring = key_record_from(homes.keyring.text);
  }
  auto file = read_fallback(path);
  if (!file) co_return Err(std::move(file).error());
  if (file.value()) {
    homes.from_file = key_record_from(*file.value());
    homes.file_short = !homes.from_file;
  }
  co_return homes;
}

// The key record when the cache is empty: from the Secret Service, else the fallback file;
// made anew only when the homes say clearly that there is none.
rt::Task<TokenStoreResult<KeyRecord>> load_or_init_encryption() {
  auto path = fallback_path(true);
  if (!path) co_return Err(std::move(path).error());
  // Held across the decision, so that two processes never both make a key.
  auto pending_3 = lock_store_file(path.value());
  auto lock = co_await std::move(pending_3);
  if (!lock) co_return Err(std::move(lock).error());
  auto pending_4 = read_homes(path.value());
  auto homes = co_await std::move(pending_4);
  if (!homes) co_return Err(std::move(homes).error());
  const StoredRecords& stored = homes.value();
  // After a switch to the file the keyring's answer is set aside here, and the decision rests on
  // the file alone.
  const KeyringAnswer::Kind keyring = use_secure_store() ? stored.keyring.kind : KeyringAnswer::NotAsked;
  if (keyring == KeyringAnswer::Found && stored.from_keyring) co_return *stored.from_keyring;
  if (keyring == KeyringAnswer::Failed || keyring == KeyringAnswer::NoService)
    debug("Failed to load secret from secure store " + std::string(kKeyAccount) + ": " + stored.keyring.text);
  // The file's record is accepted whatever the keyring answered, even a failure, so a process that
  // cannot reach its keyring keeps working with a key stored here earlier.
  if (stored.from_file) co_return *stored.from_file;

  if (keyring == KeyringAnswer::Failed) {
    // A locked or failing keyring may well hold the key: a new one would drop every token.
    co_return Err(TokenStoreError::internal_with_context(StringError{stored.keyring.text},
                                                         "Failed to load the encryption key from secure storage"));
  }
  if (keyring == KeyringAnswer::NoService) {
    // No Secret Service answers here, but one may hold the key of the stored tokens in another
    // session: make a key in the fallback file only when no token would be lost.
    auto pending_5 = holds_sealed_tokens();
    auto holds = co_await std::move(pending_5);
    if (!holds) co_return Err(std::move(holds).error());
    if (holds.value())
      co_return Err(TokenStoreError::internal_with_context(
          StringError{"no Secret Service answers (" + stored.keyring.text +
                      ") and no fallback key file exists, while tokens are stored"},
          "Failed to load the encryption key"));
  }

  debug("Encryption key not found in secure store or fallback, generate new key and reset tokens");
  // AES-256 takes a 32-byte key; the zeros only reserve the room that rand_bytes fills. The
  // counter starts at 1, so the first token sealed under this key uses nonce 1 and leaves 2
  // stored.
  KeyRecord fresh{std::string(32, '\0'), 1};
  std::string unavailable;
  const CryptoLibrary* crypto = crypto_library(unavailable);
  if (!crypto)
    co_return Err(TokenStoreError::internal_with_context(StringError{unavailable}, "Failed to generate encryption key"));
  // RAND_bytes reports success with exactly 1. Any other result must stop here, or the key would
  // not be random.
  if (crypto->rand_bytes(reinterpret_cast<unsigned char*>(fresh.key.data()), static_cast<int>(fresh.key.size())) != 1)
    co_return Err(TokenStoreError::internal("Failed to generate encryption key"));
  debug("Generated new encryption key");
  // Existing tokens cannot be opened with the new key, so they are reset before it is stored. If
  // the reset fails, the new key is dropped unwritten and a later call decides afresh.
  auto pending_6 = reset_tokens();
  auto reset = co_await std::move(pending_6);
  if (!reset) co_return Err(std::move(reset).error());
  auto pending_7 = set_secret_in_store(key_record_bytes(fresh));
  auto stored_new = co_await std::move(pending_7);
  if (!stored_new) co_return Err(std::move(stored_new).error());
  co_return fresh;
}

// The caller must hold the cache's semaphore. A failed load leaves the record empty, so the next
// call tries again instead of remembering the error.
rt::Task<TokenStoreResult<void>> fill_cache(KeyCache& cache) {
  if (cache.record) co_return TokenStoreResult<void>{};
  auto pending_8 = load_or_init_encryption();
  auto loaded = co_await std::move(pending_8);
  if (!loaded) co_return Err(std::move(loaded).error());
  cache.record = std::move(loaded).value();
  co_return TokenStoreResult<void>{};
}

// Reports only the length of the unsuitable key, which keeps its bytes out of the log and the
// error.
TokenStoreError unbound_key(std::size_t length) {
  const std::string reason = "key of " + std::to_string(length) + " bytes, expected 32";
  warn("Failed to create unbound key: " + reason);
  return TokenStoreError::internal_with_context(StringError{reason}, "Failed to create unbound key");
}

TokenStoreError decrypt_failure(std::string reason) {
  warn("Failed to decrypt user token: " + reason);
  return TokenStoreError::internal_with_context(StringError{std::move(reason)}, "Failed to decrypt user token");
}

// The counter fills the last four of the twelve nonce bytes, high byte first, and the rest stay
// zero: 258 gives 1 in byte 10 and 2 in byte 11. Different counters therefore give different
// nonces, which GCM needs under one key. The stored prefix uses the opposite byte order.
std::array<unsigned char, 12> nonce_of(std::uint32_t counter) {
  std::array<unsigned char, 12> nonce{};
  nonce[8] = static_cast<unsigned char>(counter >> 24);
  nonce[9] = static_cast<unsigned char>(counter >> 16);
  nonce[10] = static_cast<unsigned char>(counter >> 8);
  nonce[11] = static_cast<unsigned char>(counter);
  return nonce;
}

// Owns one cipher context and frees it on every return path. `ctx` is null when the allocation
// failed, so users test it before the first call; freeing null does nothing in OpenSSL.
struct CipherContext {
  explicit CipherContext(const CryptoLibrary& library) : crypto(library), ctx(library.cipher_ctx_new()) {}
  ~CipherContext() { crypto.cipher_ctx_free(ctx); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  const CryptoLibrary& crypto;
  EVP_CIPHER_CTX* ctx;
};

// Low byte first, so 258 becomes the bytes 2, 1, 0, 0. Both the key record and the sealed token
// start with this form.
void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads the first four bytes without checking the length, so callers make sure that `b` has at
// least four.
std::uint32_t get_u32_le(std::string_view b) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return v;
}

// The result is the counter in 4 bytes, the ciphertext, then the 16-byte tag. Sixteen zero bytes
// are appended to the token before sealing, and decrypt_token cuts them off again. A token of 100
// bytes gives 4 + 116 + 16 = 136 bytes.
std::optional<std::string> seal(const CryptoLibrary& crypto, const std::string& key, std::uint32_t counter,
                                std::string_view token) {
  std::string plain(token);
  plain.append(16, '\0');
  const auto nonce = nonce_of(counter);
  CipherContext c(crypto);
  std::string out;
  put_u32_le(out, counter);
  out.resize(4 + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + 4);
  int len = 0, tail = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce set. The tag exists only after the final step; GCM output is as long as its input,
  // so the tag goes right behind the ciphertext.
  if (!c.ctx || crypto.encrypt_init(c.ctx, crypto.aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      crypto.cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      crypto.encrypt_init(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce.data()) != 1 ||
      crypto.encrypt_update(c.ctx, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      crypto.encrypt_final(c.ctx, dst + len, &tail) != 1 ||
      crypto.cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + plain.size()) != 1)
    return std::nullopt;
  return out;
}

// `tag` must hold at least 16 bytes, since that many are copied from it; decrypt_token checks this
// before it splits the token.
std::optional<std::string> open_sealed(const CryptoLibrary& crypto, const std::string& key, std::uint32_t counter,
                                       std::string_view body, std::string_view tag) {
  const auto nonce = nonce_of(counter);
  CipherContext c(crypto);
  std::string plain(body.size(), '\0');
  int len = 0, tail = 0;
  std::array<unsigned char, kTagSize> tag_copy{};
  std::memcpy(tag_copy.data(), tag.data(), kTagSize);
  // The expected tag has to be set before the final step, which compares it. Until that step
  // succeeds the decrypted bytes are unverified, so a failure returns nothing and drops them.
  if (!c.ctx || crypto.decrypt_init(c.ctx, crypto.aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      crypto.cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      crypto.decrypt_init(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce.data()) != 1 ||
      crypto.decrypt_update(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) != 1 ||
      crypto.cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag_copy.data()) != 1 ||
      crypto.decrypt_final(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace

// Takes no lock, so no encrypt or decrypt call may be running.
void forget_key_for_testing() {
  key_cache().record.reset();
  g_switched_to_fallback = false;
}

bool use_secure_store() { return !environment_selects_fallback() && !g_switched_to_fallback; }

// The layout is the counter in 4 bytes followed by the raw key, 36 bytes for a 32-byte key. Both
// homes hold this same form, and key_record_from reads it back.
std::string key_record_bytes(const KeyRecord& record) {
  std::string out;
  put_u32_le(out, record.counter);
  out += record.key;
  return out;
}

std::optional<KeyRecord> key_record_from(std::string_view bytes) {
  // Four counter bytes and at least one key byte are needed. The key's length is not judged here;
  // the sealing and opening paths require 32 bytes themselves.
  if (bytes.size() < 5) return std::nullopt;
  return KeyRecord{std::string(bytes.substr(4)), get_u32_le(bytes)};
}

TokenStoreTask<std::string> encrypt_token(std::string token) {
  std::string key;
  std::uint32_t counter = 0;
  {
    KeyCache& cache = key_cache();
    auto permit = co_await cache.lock.acquire();
    auto pending_9 = fill_cache(cache);
    auto filled = co_await std::move(pending_9);
    if (!filled) co_return Err(std::move(filled).error());
    // Only a starting point: another process may have advanced the counter or replaced the key
    // since the cache was filled.
    KeyRecord current = *cache.record;
    if (current.key.size() != 32) co_return Err(unbound_key(current.key.size()));

    // The counter step: under the cross-process lock, continue from the largest counter any
    // home holds for this key, and store the next value before sealing with this one.
    auto path = fallback_path(true);
    if (!path) co_return Err(std::move(path).error());
    auto pending_10 = lock_store_file(path.value());
    auto lock = co_await std::move(pending_10);
    if (!lock) co_return Err(std::move(lock).error());
    auto pending_11 = read_homes(path.value());
    auto homes = co_await std::move(pending_11);
    if (!homes) co_return Err(std::move(homes).error());
    const StoredRecords& stored = homes.value();
    // A keyring that fails may hold a larger counter than any seen here, and going on could repeat
    // a nonce. NoService is let through, and the file's record and the cached one then decide.
    if (stored.keyring.kind == KeyringAnswer::Failed)
      co_return Err(TokenStoreError::internal_with_context(StringError{stored.keyring.text},
                                                           "Failed to read the encryption key counter"));
    const std::optional<KeyRecord>& primary = use_secure_store() ? stored.from_keyring : stored.from_file;
    // A different key in the home now in use wins over the cached one, so new tokens match what
    // other processes will load. A stored key of another length is ignored.
    if (primary && primary->key != current.key && primary->key.size() == 32) {
      debug("The encryption key was replaced by another process; using the stored key");
      current = *primary;
    }
    // Takes the largest counter known for this key; homes with another key do not count. With 5
    // cached, 7 in the keyring and 9 in the file, this token uses 9 and 10 is stored.
    std::uint32_t next = current.counter;
    for (const auto* home : {&stored.from_keyring, &stored.from_file})
      if (*home && (*home)->key == current.key) next = std::max(next, (*home)->counter);
    // The largest 32-bit value is never sealed with, because storing its successor would wrap to 0
    // and start repeating nonces.
    if (next == std::numeric_limits<std::uint32_t>::max())
      co_return Err(TokenStoreError::internal("Failed to encrypt user token: the key's counter is exhausted"));
    // Stored before the sealing, so a crash or a cipher failure afterwards merely skips a counter.
    // In the other order the same counter could be handed out twice.
    auto pending_12 = set_secret_in_store(key_record_bytes(KeyRecord{current.key, next + 1}));
    auto written = co_await std::move(pending_12);
    if (!written) co_return Err(std::move(written).error());
    // The cache moves on only once the write has succeeded, and it also takes over a key adopted
    // from another process.
    cache.record = KeyRecord{current.key, next + 1};
    key = current.key;
    counter = next;
  }
  std::string unavailable;
  const CryptoLibrary* crypto = crypto_library(unavailable);
  if (!crypto) {
    warn("Failed to encrypt user token: " + unavailable);
    co_return Err(TokenStoreError::internal_with_context(StringError{unavailable}, "Failed to encrypt user token"));
  }
  auto sealed = seal(*crypto, key, counter, token);
  if (!sealed) {
    warn("Failed to encrypt user token: the cipher refused to seal");
    co_return Err(TokenStoreError::internal("Failed to encrypt user token"));
  }
  co_return util::base64_encode(*sealed, util::Base64Alphabet::Standard);
}

// Unlike encrypt_token, this neither re-reads the homes nor changes the counter; with a filled
// cache the semaphore is held just long enough to copy the key.
TokenStoreTask<std::string> decrypt_token(std::string sealed) {
  std::string key;
  {
    KeyCache& cache = key_cache();
    auto permit = co_await cache.lock.acquire();
    auto pending_13 = fill_cache(cache);
    auto filled = co_await std::move(pending_13);
    if (!filled) co_return Err(std::move(filled).error());
    key = cache.record->key;
  }
  auto bytes = util::base64_decode(sealed, util::Base64Alphabet::Standard);
  if (!bytes) co_return Err(decrypt_failure("invalid base64"));
  if (bytes->size() < 4) co_return Err(TokenStoreError::internal("Failed to decrypt user token"));
  const std::uint32_t counter = get_u32_le(*bytes);
  if (key.size() != 32) co_return Err(unbound_key(key.size()));
  std::string_view rest = std::string_view(*bytes).substr(4);
  if (rest.size() < kTagSize) co_return Err(decrypt_failure("sealed token too short"));
  std::string unavailable;
  const CryptoLibrary* crypto = crypto_library(unavailable);
  if (!crypto) co_return Err(decrypt_failure(unavailable));
  // The last 16 bytes are the tag and the rest is ciphertext. Of 136 decoded bytes, 4 are the
  // counter, 116 the body and 16 the tag, and the 116 opened bytes shrink to a token of 100 below.
  auto plain = open_sealed(*crypto, key, counter, rest.substr(0, rest.size() - kTagSize),
                           rest.substr(rest.size() - kTagSize));
  if (!plain) co_return Err(decrypt_failure("authentication tag mismatch"));
  // Drops the 16 zero bytes that seal appended.
  if (plain->size() >= 16) plain->resize(plain->size() - 16);
  if (!util::is_utf8(*plain)) co_return Err(decrypt_failure("token is not UTF-8"));
  co_return std::move(*plain);
}

}  // namespace drav_credential::token_store
