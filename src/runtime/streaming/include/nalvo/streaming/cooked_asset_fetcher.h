#pragma once

// The cooked content fetchers: meshes, collision artifacts, sounds, textures and fonts. A fetch
// first asks the path its caller composed (a representation request or a blob path); the answer
// is either the payload itself or a JSON description that is polled while the service still
// prepares the content, checked against the requested content hash, and resolved per kind (a
// resident mesh is reused, a sound is handed over for streaming, a texture artifact notes its
// metadata and may be left to another fetch). Everything else is downloaded through the content
// cache. Every fetch ends in exactly one completion, unless the renderer side answered that no
// download is needed, the request scope changed meanwhile or the fetchers were closed (then it
// ends silently).
//
// Fetches start and complete on the HTTP session's threads, never inside the fetcher call: the
// caller holds the runtime state lock that the completions take.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "nalvo/client/content_cache.h"
#include "nalvo/streaming/blob_download.h"
#include "nalvo/streaming/http_session.h"
#include "nalvo/streaming/native_asset_client.h"
#include "nalvo/streaming/representation_answer.h"

namespace nalvo::runtime {

// What a sound representation answer tells the audio side; all empty and 0 on failure.
struct SoundArtifactAnswer {
  std::uint64_t uncompressed_size = 0;
  std::string content_url;
  std::string content_key;
  std::uint64_t download_size = 0;
  RepresentationAudioFacts audio;
  std::string seek_index_text;
};

// The renderer side's entry points the fetchers report to. Ids and hashes travel as decimal
// text; a failure passes no bytes (null, 0).
struct CookedFetchCompletions {
  std::function<void(const char* id, const char* hash, const std::uint8_t* bytes, std::size_t size)> mesh;
  std::function<void(const char* id, const char* hash, std::uint64_t uncompressed_size, const std::uint8_t* bytes,
                     std::size_t size)>
      mesh_blob;
  std::function<bool(const char* id, const char* hash, std::uint64_t uncompressed_size)> resolve_mesh;
  std::function<void(const char* id, const char* hash, const std::uint8_t* bytes, std::size_t size)> collision;
  std::function<void(const char* id, const char* hash, std::uint64_t uncompressed_size, const void* bytes,
                     std::size_t size)>
      texture_blob;
  std::function<int(const char* id, const char* hash, const char* usage, float red, float green, float blue,
                    float alpha, std::uint32_t maximum_dimension, bool final)>
      note_texture;
  std::function<int(const char* id, const char* hash, const char* usage, const char* recipe_key)> coalesce_texture;
  std::function<void(const char* id, const char* hash, const char* usage, const char* recipe_key, bool final,
                     const void* bytes, std::size_t size)>
      texture_artifact;
  std::function<void(const char* id, const char* hash, std::uint64_t uncompressed_size, const void* bytes,
                     std::size_t size)>
      font_blob;
  std::function<void(const char* id, const char* hash, const SoundArtifactAnswer& answer)> sound;
};

class CookedAssetFetchers {
 public:
  using AddressProvider = NativeAssetClient::AddressProvider;
  // (asset id, content hash or 0 for any revision, request path or absolute URL)
  using Fetcher = std::function<void(std::uint64_t asset, std::uint64_t content_hash, const std::string& path)>;
  using RangeFetcher = std::function<void(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                          std::function<void(std::vector<std::uint8_t>)> done)>;

  // `cache` may be null (no content cache). The provider gives the service address at every
  // attempt.
  CookedAssetFetchers(HttpSession& session, VeskClientContentCache* cache, AddressProvider provider,
                      CookedFetchCompletions completions);
  // Closes the fetchers.
  ~CookedAssetFetchers();
  CookedAssetFetchers(const CookedAssetFetchers&) = delete;
  CookedAssetFetchers& operator=(const CookedAssetFetchers&) = delete;

  Fetcher fetcher(AssetFetchKind kind) const;
  RangeFetcher range_fetcher() const;

  void set_bearer_token(std::string token);
  // A changed scope ends the fetches under way silently and closes the content cache's
  // counting window.
  void set_request_scope(const VeskRequestScope& scope);
  // Ends every fetch under way silently, range fetches too, and makes later fetcher calls do
  // nothing: the side the completions report to is going. Returns once no completion is being
  // called any more. Never call it from a completion.
  void close();

  NativeAssetClient& client();
  BlobDownloader& blobs();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The usage a failed texture representation path names ("usage=" in its query, verbatim), or
// "color".
std::string texture_usage_from_path(const std::string& path);

}  // namespace nalvo::runtime
