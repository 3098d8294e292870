#include "nalvo/content/drav_content_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "drav.h"
#include "nalvo/content/content_files.h"
#include "nalvo/content/drav_content_key.h"
#include "nalvo/project/project_repository.h"

namespace nalvo {
namespace {

constexpr const char* kRepositoryDescription = "Vesk content-addressed project repository";

// What one library call reported; filled by drav_callback on the library's threads while the
// caller waits in the blocking call, so it needs no lock.
struct DravCallState {
  std::int32_t status = -1;
  std::string message;
  std::uint64_t store_handle = 0;
  DravHash256 address_hash{};
  DravId128 address_context{};
  std::uint32_t put_result = 3;
  std::uint32_t get_result = 3;
  Bytes data;
};

void drav_callback(const DravEvent* event, std::uint64_t user_data) {
  if (event == nullptr || user_data == 0) return;
  auto& state = *reinterpret_cast<DravCallState*>(static_cast<std::uintptr_t>(user_data));
  switch (event->kind) {
    case DRAV_EVENT_ERROR: {
      const DravString& text = event->data.error.message;
      state.message = text.ptr != nullptr && text.len != 0 ? std::string(text.ptr, text.len) : std::string();
      break;
    }
    case DRAV_EVENT_COMPLETION:
      state.status = static_cast<std::int32_t>(event->data.completion.status);
      break;
    case DRAV_EVENT_STORAGE_OPEN:
      state.store_handle = event->data.storage_open.handle_id;
      break;
    case DRAV_EVENT_STORAGE_PUT: {
      const DravStorageItemResultEventData& result = event->data.storage_result;
      std::memcpy(state.address_hash.data(), result.address, state.address_hash.size());
      std::memcpy(state.address_context.data(), result.address + state.address_hash.size(),
                  state.address_context.size());
      state.put_result = static_cast<std::uint32_t>(result.code);
      break;
    }
    case DRAV_EVENT_STORAGE_GET_SIZE:
      state.data.resize(static_cast<std::size_t>(event->data.storage_get_size.size));
      break;
    case DRAV_EVENT_STORAGE_GET_DATA: {
      const DravStorageGetDataEventData& chunk = event->data.storage_get_data;
      if (chunk.data == nullptr || chunk.len == 0) break;
      const std::uint64_t end = chunk.offset + chunk.len;
      if (end < chunk.offset) break;  // a range past the address space cannot be held
      if (state.data.size() < end) state.data.resize(static_cast<std::size_t>(end));
      std::copy(chunk.data, chunk.data + chunk.len, state.data.begin() + static_cast<std::ptrdiff_t>(chunk.offset));
      break;
    }
    case DRAV_EVENT_STORAGE_GET:
      state.get_result = static_cast<std::uint32_t>(event->data.storage_result.code);
      break;
    default:
      break;
  }
}

std::uint64_t user_data_for(DravCallState& state) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&state));
}

DravString drav_string(const std::string& text) {
  return DravString{text.empty() ? nullptr : text.data(), static_cast<std::uint64_t>(text.size())};
}

bool blocking_get_fallback_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("NALVO_DRAV_BLOCKING_GET_FALLBACK");
    if (value == nullptr) return false;
    const std::string_view text(value);
    return !(text.empty() || text == "0" || text == "false" || text == "FALSE");
  }();
  return enabled;
}

template <std::size_t N>
void copy_id(std::uint8_t (&target)[N], const std::array<std::uint8_t, N>& source) {
  std::copy(source.begin(), source.end(), target);
}

}  // namespace

struct DravContentStore::Impl {
  std::string repository_path;
  std::filesystem::path mirror_root;
  std::string library_repository_path;
  std::string remote_url;
  std::string repository_url;
  std::string base_url;
  DravId128 partition{};
  DravId128 content_context{};
  std::uint64_t store_handle = 0;

  drav_globals_t globals() const {
    drav_globals_t g{};
    g.repository_path = drav_string(library_repository_path);
    g.local = remote_url.empty() ? 1 : 0;
    g.keep_alive = 1;
    g.keep_alive_seconds = 60;
    g.content_cache = 1;
    return g;
  }

  void require_success(const char* name, std::uint32_t status, const DravCallState& state) const {
    if (status == 0) return;
    throw std::runtime_error(!state.message.empty() ? state.message : std::string(name) + " failed");
  }

  void create_repository_if_needed() const {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(repository_path) / ".drav", error))) {
      return;
    }
    std::string url = repository_url;
    if (url.empty()) url = std::filesystem::path(repository_path).filename().string();
    if (url.empty()) url = "VeskProject";
    const std::string description = kRepositoryDescription;
    DravRepositoryCreateArgs args{};
    args.repository_url = drav_string(url);
    args.description = drav_string(description);
    const drav_globals_t g = globals();
    DravCallState state;
    require_success("drav_repository_create", drav_repository_create(&g, &args, user_data_for(state), drav_callback),
                    state);
  }

  void open() {
    DravStorageOpenArgs args{};
    args.repository_path = drav_string(library_repository_path);
    args.in_memory = 0;
    if (!remote_url.empty()) {
      args.remote_config.remote_url = drav_string(remote_url);
      args.has_remote_config = 1;
    }
    const drav_globals_t g = globals();
    DravCallState state;
    require_success("drav_storage_open", drav_storage_open(&g, &args, user_data_for(state), drav_callback), state);
    if (state.store_handle == 0) throw std::runtime_error("drav_storage_open did not return a store handle");
    store_handle = state.store_handle;
  }

  void flush() const {
    DravStorageFlushArgs args{};
    args.handle.handle_id = store_handle;
    const drav_globals_t g = globals();
    DravCallState state;
    require_success("drav_storage_flush", drav_storage_flush(&g, &args, user_data_for(state), drav_callback), state);
  }

  // The blob's file in the mirror, in lower-case digits; empty for a key that does not parse.
  std::filesystem::path mirror_path_for_key(const std::string& key) const {
    const std::optional<DravContentAddress> address = parse_drav_key(key);
    if (!address) return {};
    return mirror_root / drav_mirror_relative_path(*address);
  }
};

DravContentStore::DravContentStore(const std::filesystem::path& repository_path,
                                   const std::filesystem::path& project_path, std::string remote_url,
                                   std::string base_url)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.repository_path = std::filesystem::absolute(repository_path).lexically_normal().string();
  const std::filesystem::path project = std::filesystem::absolute(project_path).lexically_normal();
  s.mirror_root = project / "Content" / "drav_mirror";
  s.library_repository_path = s.repository_path;
  s.remote_url = std::move(remote_url);
  s.base_url = std::move(base_url);
  s.partition = drav_partition_for_project(project);
  s.content_context = drav_context_for_name({});

  std::error_code error;
  std::filesystem::create_directories(s.repository_path, error);
  if (error) throw std::runtime_error("could not create Drav repository path: " + error.message());
  if (std::filesystem::is_regular_file(project / "project.json")) s.repository_url = project_drav_repository_url(project);
  s.create_repository_if_needed();
  s.open();
}

DravContentStore::~DravContentStore() {
  if (!impl_ || impl_->store_handle == 0) return;
  const drav_globals_t g = impl_->globals();
  DravCallState flush_state;
  DravStorageFlushArgs flush{};
  flush.handle.handle_id = impl_->store_handle;
  drav_storage_flush(&g, &flush, user_data_for(flush_state), drav_callback);
  DravCallState close_state;
  DravStorageCloseArgs close{};
  close.handle.handle_id = impl_->store_handle;
  drav_storage_close(&g, &close, user_data_for(close_state), drav_callback);
}

ContentPutResult DravContentStore::put(ByteSpan bytes) { return put(bytes, {}); }

ContentPutResult DravContentStore::put(ByteSpan bytes, std::string_view context_name) {
  const Impl& s = *impl_;
  const DravId128 context = context_name.empty() ? s.content_context : drav_context_for_name(context_name);
  DravStoragePutItem item{};
  item.id = 1;
  copy_id(item.partition.bytes, s.partition);
  copy_id(item.context.bytes, context);
  item.data = bytes.empty() ? nullptr : bytes.data();
  item.data_len = bytes.size();
  item.remote_write = s.remote_url.empty() ? 0 : 1;
  item.cache_on_fetch = 1;
  item.fixed_size_chunk = 0;
  DravStoragePutArgs args{};
  args.handle.handle_id = s.store_handle;
  args.items.ptr = &item;
  args.items.len = 1;
  const drav_globals_t g = s.globals();
  DravCallState state;
  s.require_success("drav_storage_put", drav_storage_put(&g, &args, user_data_for(state), drav_callback), state);
  if (state.put_result != 0) throw std::runtime_error("drav_storage_put item failed");
  if (!s.remote_url.empty()) s.flush();

  // The key names the address the library returned, not the context that was sent.
  const DravContentAddress address{s.partition, state.address_hash, state.address_context};
  ContentPutResult result;
  result.key = make_drav_content_key(address);
  result.path = s.mirror_root / drav_mirror_relative_path(address);
  write_binary_file_atomically(result.path, bytes);
  result.url = url_for(result.key);
  result.size = bytes.size();
  return result;
}

std::optional<Bytes> DravContentStore::get(const std::string& key) const {
  const Impl& s = *impl_;
  const std::optional<DravContentAddress> address = parse_drav_key(key);
  if (!address) return std::nullopt;
  if (std::optional<Bytes> mirrored = read_binary_file(s.mirror_path_for_key(key))) return mirrored;
  if (!blocking_get_fallback_enabled()) return std::nullopt;

  DravStorageGetItem item{};
  item.id = 1;
  copy_id(item.partition.bytes, address->partition);
  std::copy(address->hash.begin(), address->hash.end(), item.address.bytes);
  std::copy(address->context.begin(), address->context.end(), item.address.bytes + 32);
  item.streaming = 0;
  item.local_cache = 1;
  DravStorageGetArgs args{};
  args.handle.handle_id = s.store_handle;
  args.items.ptr = &item;
  args.items.len = 1;
  const drav_globals_t g = s.globals();
  DravCallState state;
  const std::uint32_t status = drav_storage_get(&g, &args, user_data_for(state), drav_callback);
  if (status != 0 || state.status != 0 || state.get_result != 0) return std::nullopt;
  return state.data;
}

std::optional<std::uint64_t> DravContentStore::size(const std::string& key) const {
  return file_size_if_present(impl_->mirror_path_for_key(key));
}

std::optional<Bytes> DravContentStore::get_range(const std::string& key, std::uint64_t offset,
                                                 std::uint64_t length) const {
  return read_binary_file_range(impl_->mirror_path_for_key(key), offset, length);
}

bool DravContentStore::contains(const std::string& key) const {
  const std::filesystem::path path = impl_->mirror_path_for_key(key);
  if (path.empty()) return false;
  return std::filesystem::is_regular_file(std::filesystem::status(path));
}

std::string DravContentStore::url_for(const std::string& key) const {
  return drav_url_for_key(impl_->base_url, key);
}

}  // namespace nalvo
