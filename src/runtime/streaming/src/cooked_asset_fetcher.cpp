#include "nalvo/streaming/cooked_asset_fetcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "nalvo/client/request_urls.h"

namespace nalvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kMaxRetries = 2;
constexpr std::chrono::seconds kFetchAgeLimit{120};

bool asset_client_logs_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("NALVO_RUNTIME_LOGS");
    if (value == nullptr) return false;
    const std::string_view v(value);
    return !v.empty() && v != "0" && v != "false" && v != "FALSE";
  }();
  return enabled;
}

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

std::string texture_usage_from_path(const std::string& path) {
  const std::size_t question = path.find('?');
  if (question == std::string::npos) return "color";
  std::string_view query = std::string_view(path).substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (item.starts_with("usage=")) {
      const std::string_view value = item.substr(6);
      return value.empty() ? "color" : std::string(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "color";
}

struct CookedAssetFetchers::Shared : std::enable_shared_from_this<CookedAssetFetchers::Shared> {
  HttpSession& session;
  NativeAssetClient client;
  BlobDownloader blobs;
  AddressProvider provider;
  CookedFetchCompletions done;

  Shared(HttpSession& s, VeskClientContentCache* cache, AddressProvider p, CookedFetchCompletions c)
      : session(s),
        client(s),
        // One request per blob download: a failed one starts the fetch again at the path's
        // request, which may name the blob anew (an expired link, content moved meanwhile).
        blobs(s, cache, [this](const std::string& url) { return client.authorization_for(base(), url); }, 1),
        provider(std::move(p)),
        done(std::move(c)) {
    guard_completion(done.mesh);
    guard_completion(done.mesh_blob);
    guard_completion(done.resolve_mesh);
    guard_completion(done.collision);
    guard_completion(done.texture_blob);
    guard_completion(done.note_texture);
    guard_completion(done.coalesce_texture);
    guard_completion(done.texture_artifact);
    guard_completion(done.font_blob);
    guard_completion(done.sound);
  }

  std::string base() const { return provider ? provider() : std::string(); }

  // Closing. A fetch's answer may come long after its renderer went (a retry waits, a slow
  // service answers late), and the completions report into process-wide state that the next
  // renderer owns by then: a late failure would mark that renderer's own request for the same
  // content failed. Completions are called only while open, and closing waits for any being
  // called to return.
  std::mutex delivery_mutex;
  std::condition_variable delivery_idle;
  bool closed = false;
  int delivering = 0;

  bool is_closed() {
    std::lock_guard lock(delivery_mutex);
    return closed;
  }
  bool enter_delivery() {
    std::lock_guard lock(delivery_mutex);
    if (closed) return false;
    ++delivering;
    return true;
  }
  void leave_delivery() {
    {
      std::lock_guard lock(delivery_mutex);
      --delivering;
    }
    delivery_idle.notify_all();
  }
  void close() {
    std::unique_lock lock(delivery_mutex);
    closed = true;
    delivery_idle.wait(lock, [this] { return delivering == 0; });
  }
  // Runs `call` unless closed; a closed delivery answers the type's empty value.
  template <typename R, typename Call>
  R deliver(Call&& call) {
    if (!enter_delivery()) return R();
    struct Leave {
      Shared* shared;
      ~Leave() { shared->leave_delivery(); }
    } leave{this};
    return call();
  }
  template <typename R, typename... A>
  void guard_completion(std::function<R(A...)>& completion) {
    if (!completion) return;
    completion = [this, inner = std::move(completion)](A... args) -> R {
      return deliver<R>([&] { return inner(args...); });
    };
  }

  struct Request {
    AssetFetchKind kind = AssetFetchKind::Mesh;
    std::uint64_t asset = 0;
    std::uint64_t hash = 0;
    std::string path;
    VeskRequestScope scope;
    Clock::time_point start;
    unsigned attempt = 0;
    unsigned processing_polls = 0;
    // Per attempt.
    Clock::time_point attempt_start;
    std::string base;
    std::string url;
    std::string id_text, hash_text;
  };
  using RequestPtr = std::shared_ptr<Request>;
  // The fetch went with its scope or its fetchers.
  bool ended(const Request& r) { return is_closed() || client.request_scope() != r.scope; }

  static long long elapsed_ms(const Request& r) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.attempt_start).count();
  }
  static void log(const Request& r, const char* what, const std::string& rest) {
    if (!asset_client_logs_enabled()) return;
    std::printf("Nalvo asset e2e %s assetId=%llu%s\n", what, static_cast<unsigned long long>(r.asset), rest.c_str());
    std::fflush(stdout);
  }
  static std::string elapsed(const Request& r) { return " elapsedMs=" + std::to_string(elapsed_ms(r)); }

  bool young(const Request& r) const {
    return r.start != Clock::time_point{} && Clock::now() - r.start < kFetchAgeLimit;
  }

  void fail(const Request& r, bool blob_stage) {
    const std::string id = std::to_string(r.asset), hash = std::to_string(r.hash);
    switch (r.kind) {
      case AssetFetchKind::Collision:
        if (done.collision) done.collision(id.c_str(), hash.c_str(), nullptr, 0);
        return;
      case AssetFetchKind::Sound:
        if (done.sound) done.sound(id.c_str(), hash.c_str(), SoundArtifactAnswer{});
        return;
      case AssetFetchKind::Texture:
        if (r.path.find("/api/asset-representations") != std::string::npos) {
          const std::string usage = texture_usage_from_path(r.path);
          if (done.texture_artifact) done.texture_artifact(id.c_str(), hash.c_str(), usage.c_str(), "", false, nullptr, 0);
        } else if (done.texture_blob) {
          done.texture_blob(id.c_str(), hash.c_str(), 0, nullptr, 0);
        }
        return;
      case AssetFetchKind::Font:
        if (done.font_blob) done.font_blob(id.c_str(), hash.c_str(), 0, nullptr, 0);
        return;
      case AssetFetchKind::Mesh:
      default:
        if (blob_stage) {
          if (done.mesh_blob) done.mesh_blob(id.c_str(), hash.c_str(), 0, nullptr, 0);
        } else if (done.mesh) {
          done.mesh(id.c_str(), hash.c_str(), nullptr, 0);
        }
        return;
    }
  }

  // A transport retry starts again at the path's request; false when none is left.
  bool retry(const RequestPtr& r) {
    if (r->attempt + 1 > kMaxRetries || !young(*r)) return false;
    auto next = std::make_shared<Request>(*r);
    next->attempt = r->attempt + 1;
    next->processing_polls = 0;
    session.post_after(std::chrono::milliseconds(next->attempt == 1 ? 0 : 200),
                       [self = shared_from_this(), next] { self->attempt(next); });
    return true;
  }

  void attempt(const RequestPtr& r) {
    if (ended(*r)) return;
    if (!young(*r)) {
      fail(*r, false);
      return;
    }
    r->base = base();
    r->url = vesk_scoped_api_url(r->base, r->path, r->scope);
    r->attempt_start = Clock::now();
    r->id_text = std::to_string(r->asset);
    r->hash_text = std::to_string(r->hash);
    log(*r, "request", " hash=" + r->hash_text + " url=" + r->url);
    if (r->url.empty() || !is_http_url(r->url)) {
      log(*r, "invalid-url", elapsed(*r));
      fail(*r, false);
      return;
    }
    HttpRequest request;
    request.url = r->url;
    request.timeout_seconds = 12.0;
    // The answer describes the current state of the content: never from an intermediary's copy.
    request.headers.emplace_back("Cache-Control", "no-cache");
    if (std::optional<std::string> authorization = client.authorization_for(r->base, r->url)) {
      request.headers.emplace_back("Authorization", std::move(*authorization));
    }
    session.start(std::move(request),
                  [self = shared_from_this(), r](HttpResponse response) { self->metadata_answer(r, std::move(response)); });
  }

  void metadata_answer(const RequestPtr& r, HttpResponse response) {
    if (ended(*r)) return;
    if (!http_response_succeeded(response)) {
      log(*r, "metadata-failed", " status=" + std::to_string(response.status) + elapsed(*r));
      if (http_response_retryable(response) && retry(r)) return;
      fail(*r, false);
      return;
    }
    if (!representation_body_is_json(response.content_type, r->url)) {
      log(*r, "inline", " bytes=" + std::to_string(response.body.size()) + elapsed(*r));
      if (done.mesh) done.mesh(r->id_text.c_str(), r->hash_text.c_str(), response.body.data(), response.body.size());
      return;
    }
    std::optional<RepresentationAnswer> answer = parse_representation_answer(response.body, r->kind);
    if (!answer) {
      log(*r, "metadata-json-failed", " bytes=" + std::to_string(response.body.size()) + elapsed(*r));
      fail(*r, false);
      return;
    }
    if (answer->processing) {
      log(*r, "processing", elapsed(*r));
      if (!young(*r)) {
        fail(*r, false);
        return;
      }
      auto next = std::make_shared<Request>(*r);
      next->processing_polls = r->processing_polls + 1;
      session.post_after(std::chrono::milliseconds(representation_poll_delay_ms(answer->retry_after_ms, r->processing_polls)),
                         [self = shared_from_this(), next] { self->attempt(next); });
      return;
    }
    if (!answer->accepted) {
      log(*r, "metadata-rejected", elapsed(*r));
      fail(*r, false);
      return;
    }
    const std::string blob_url = vesk_scoped_api_url(r->base, answer->content_url, r->scope);
    if (answer->content_url.empty() || blob_url.empty() || !is_http_url(blob_url)) {
      log(*r, "blob-invalid-url", elapsed(*r));
      fail(*r, false);
      return;
    }
    if (!representation_hash_accepted(r->hash, *answer)) {
      log(*r, "metadata-hash-mismatch",
          " requestedHash=" + r->hash_text + " resolvedHash=" + std::to_string(answer->content_hash.value_or(0)) +
              elapsed(*r));
      fail(*r, false);
      return;
    }
    const std::string resolved = std::to_string(answer->content_hash.value_or(0));
    log(*r, "metadata",
        " hash=" + resolved + " compressedBytes=" + std::to_string(answer->compressed_size) +
            " uncompressedBytes=" + std::to_string(answer->uncompressed_size) + elapsed(*r));

    if (r->kind == AssetFetchKind::Mesh && done.resolve_mesh &&
        done.resolve_mesh(r->id_text.c_str(), resolved.c_str(), answer->uncompressed_size)) {
      log(*r, "resident-reuse", " hash=" + resolved + elapsed(*r));
      return;
    }
    if (r->kind == AssetFetchKind::Sound && answer->has_selected) {
      SoundArtifactAnswer sound;
      sound.uncompressed_size = answer->uncompressed_size;
      sound.content_url = blob_url;
      sound.content_key = answer->content_key;
      sound.download_size = answer->download_size;
      if (answer->audio) sound.audio = *answer->audio;
      sound.seek_index_text = answer->seek_index_text;
      if (done.sound) done.sound(r->id_text.c_str(), resolved.c_str(), sound);
      return;
    }
    const bool texture_artifact = r->kind == AssetFetchKind::Texture && answer->has_selected;
    if (texture_artifact) {
      if (answer->average_rgba && done.note_texture) {
        const auto& c = *answer->average_rgba;
        if (done.note_texture(r->id_text.c_str(), resolved.c_str(), answer->usage.c_str(), c[0], c[1], c[2], c[3],
                              answer->maximum_dimension, answer->final) == 2) {
          return;
        }
      }
      if (done.coalesce_texture &&
          done.coalesce_texture(r->id_text.c_str(), resolved.c_str(), answer->usage.c_str(), answer->recipe_key.c_str()) > 0) {
        return;
      }
    }
    download_blob(r, *answer, blob_url, resolved, texture_artifact);
  }

  void complete_blob(const Request& r, const RepresentationAnswer& answer, const std::string& resolved,
                     bool texture_artifact, const std::vector<std::uint8_t>& bytes) {
    const char* id = r.id_text.c_str();
    const char* hash = resolved.c_str();
    if (texture_artifact) {
      if (done.texture_artifact) {
        done.texture_artifact(id, hash, answer.usage.c_str(), answer.recipe_key.c_str(), answer.final, bytes.data(),
                              bytes.size());
      }
      return;
    }
    switch (r.kind) {
      case AssetFetchKind::Collision:
        if (done.collision) done.collision(id, hash, bytes.data(), bytes.size());
        return;
      case AssetFetchKind::Sound:
        if (done.sound) {
          SoundArtifactAnswer sound;
          sound.uncompressed_size = answer.uncompressed_size;
          done.sound(id, hash, sound);
        }
        return;
      case AssetFetchKind::Texture:
        if (done.texture_blob) done.texture_blob(id, hash, answer.uncompressed_size, bytes.data(), bytes.size());
        return;
      case AssetFetchKind::Font:
        if (done.font_blob) done.font_blob(id, hash, answer.uncompressed_size, bytes.data(), bytes.size());
        return;
      case AssetFetchKind::Mesh:
      default:
        if (done.mesh_blob) done.mesh_blob(id, hash, answer.uncompressed_size, bytes.data(), bytes.size());
        return;
    }
  }

  void download_blob(const RequestPtr& r, const RepresentationAnswer& answer, const std::string& blob_url,
                     const std::string& resolved, bool texture_artifact) {
    blobs.fetch(blob_url, [self = shared_from_this(), r, answer, resolved, texture_artifact](BlobDownloadResult result) {
      if (self->ended(*r)) return;
      if (result.succeeded) {
        log(*r, result.from_cache ? "blob-cache-hit" : "blob",
            " hash=" + resolved + " bytes=" + std::to_string(result.bytes.size()) + elapsed(*r));
        self->complete_blob(*r, answer, resolved, texture_artifact, result.bytes);
        return;
      }
      log(*r, "blob-failed", " status=" + std::to_string(result.status) + elapsed(*r));
      if (result.retryable && self->retry(r)) return;
      self->fail(*r, true);
    }, r->asset);
  }
};

CookedAssetFetchers::CookedAssetFetchers(HttpSession& session, VeskClientContentCache* cache, AddressProvider provider,
                                         CookedFetchCompletions completions)
    : shared_(std::make_shared<Shared>(session, cache, std::move(provider), std::move(completions))) {}

CookedAssetFetchers::~CookedAssetFetchers() { close(); }

void CookedAssetFetchers::close() { shared_->close(); }

CookedAssetFetchers::Fetcher CookedAssetFetchers::fetcher(AssetFetchKind kind) const {
  return [shared = shared_, kind](std::uint64_t asset, std::uint64_t hash, const std::string& path) {
    if (shared->is_closed()) return;
    auto r = std::make_shared<Shared::Request>();
    r->kind = kind;
    r->asset = asset;
    r->hash = hash;
    r->path = path;
    r->scope = shared->client.request_scope();
    r->start = Clock::now();
    // The caller holds the lock the completions take: even an immediate failure is reported
    // from the session's threads.
    shared->session.post([shared, r] { shared->attempt(r); });
  };
}

CookedAssetFetchers::RangeFetcher CookedAssetFetchers::range_fetcher() const {
  return [shared = shared_](const std::string& path, std::uint64_t offset, std::uint64_t length,
                            std::function<void(std::vector<std::uint8_t>)> done) {
    if (shared->is_closed()) return;
    // The range fetch's steps use the client: the fetchers' state stays while it runs.
    shared->client.fetch_content_range(shared->provider, path, offset, length,
                                       [shared, done = std::move(done)](std::vector<std::uint8_t> bytes) {
                                         shared->deliver<void>([&] { done(std::move(bytes)); });
                                       });
  };
}

void CookedAssetFetchers::set_bearer_token(std::string token) { shared_->client.set_bearer_token(std::move(token)); }

void CookedAssetFetchers::set_request_scope(const VeskRequestScope& scope) {
  if (shared_->client.set_request_scope(scope)) shared_->blobs.close_counting_window();
}

NativeAssetClient& CookedAssetFetchers::client() { return shared_->client; }
BlobDownloader& CookedAssetFetchers::blobs() { return shared_->blobs; }

}  // namespace nalvo::runtime
