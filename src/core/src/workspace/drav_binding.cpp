#include "drav_binding.h"

#include <stdexcept>

#include "workspace_files.h"

namespace nalvo::workspace_detail {

namespace fs = std::filesystem;

namespace {

bool all_zero(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

std::string hex_or_empty(const std::uint8_t* hash) { return all_zero(hash, 32) ? std::string() : drav_hash_hex(hash); }

std::string change_text(std::uint32_t code) {
  switch (code) {
    case 1: return "add";
    case 2: return "delete";
    case 3: return "move";
    case 4: return "copy";
    default: return "modify";
  }
}

void append_path(std::vector<std::string>& list, std::string path) {
  if (!path.empty()) list.push_back(std::move(path));
}

// The remote URL recorded on the configuration's first line; plain text search, since the
// library writes remote_url first as a one-line basic string.
std::string configured_remote_url(const fs::path& checkout) {
  const std::string text = read_text_file(checkout / ".drav" / "config.toml");
  const std::size_t key = text.find("remote_url");
  if (key == std::string::npos) return {};
  const std::size_t open = text.find('"', key);
  if (open == std::string::npos) return {};
  const std::size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return {};
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

std::string drav_string_to_std(const drav_string_t& text) {
  if (text.ptr == nullptr || text.len == 0) return {};
  return std::string(text.ptr, static_cast<std::size_t>(text.len));
}

std::string drav_hash_hex(const std::uint8_t* hash) {
  static const char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = digits[hash[i] >> 4];
    out[2 * i + 1] = digits[hash[i] & 15];
  }
  return out;
}

drav_string_t drav_string_view(const std::string& text) {
  return text.empty() ? drav_string_t{nullptr, 0} : drav_string_t{text.data(), text.size()};
}

DravStringArray drav_string_array_view(const std::vector<std::string>& texts, std::vector<drav_string_t>& storage) {
  storage.clear();
  storage.reserve(texts.size());
  for (const std::string& text : texts) storage.push_back(drav_string_view(text));
  return DravStringArray{storage.empty() ? nullptr : storage.data(), storage.size()};
}

drav_globals_t drav_globals_for(const fs::path& checkout, const std::string& remote_url) {
  thread_local std::string path_buffer;
  const fs::path absolute = absolute_normalized(checkout);
  path_buffer = absolute.string();
  const std::string url = !remote_url.empty() ? remote_url : configured_remote_url(absolute);
  drav_globals_t globals{};
  globals.repository_path = drav_string_view(path_buffer);
  if (url.empty()) {
    globals.offline = 1;
    globals.local = 1;
  }
  globals.content_cache = 1;
  return globals;
}

drav_globals_t drav_remote_globals_for(const fs::path& checkout, const std::string& remote_url) {
  drav_globals_t globals = drav_globals_for(checkout, remote_url);
  globals.offline = 0;
  globals.local = 0;
  globals.remote = 1;
  return globals;
}

void drav_workspace_callback(const drav_event_t* event, std::uint64_t user_data) {
  if (event == nullptr || user_data == 0) return;
  auto& state = *reinterpret_cast<DravWorkspaceState*>(user_data);
  const auto& d = event->data;
  switch (event->kind) {
    case DRAV_EVENT_ERROR: state.error_message = drav_string_to_std(d.error.message); break;
    case DRAV_EVENT_COMPLETION: state.status = d.completion.status; break;
    case DRAV_EVENT_METADATA: {
      const auto& m = d.metadata;
      std::string value;
      if (m.value_type == DRAV_METADATA_VALUE_BOOL) {
        value = m.value.boolean != 0 ? "true" : "false";
      } else if (m.value_type == DRAV_METADATA_VALUE_U64) {
        value = std::to_string(m.value.u64);
      } else if (m.value_type == DRAV_METADATA_VALUE_STRING) {
        value = drav_string_to_std(m.value.string);
      }
      state.metadata[drav_string_to_std(m.key)] = std::move(value);
      break;
    }
    case DRAV_EVENT_BRANCH_CREATED: state.revision_id = drav_hash_hex(d.branch_created.latest); break;
    case DRAV_EVENT_BRANCH_LIST_ENTRY: {
      const auto& b = d.branch_list_entry;
      ProjectWorkspace w;
      w.id = drav_string_to_std(b.name);
      w.name = w.id;
      w.head_key = hex_or_empty(b.latest);
      w.archived = b.archived != 0;
      w.created_at = std::to_string(b.created);
      w.updated_at = w.created_at;
      w.author = drav_string_to_std(b.creator);
      state.branch_categories[w.id] = drav_string_to_std(b.category);
      state.branches.push_back(std::move(w));
      break;
    }
    case DRAV_EVENT_BRANCH_DIFF_CHANGE:
      state.diff_entries.push_back(
          {drav_string_to_std(d.branch_diff_node.path), change_text(d.branch_diff_node.action), false});
      break;
    case DRAV_EVENT_BRANCH_DIFF_CONFLICT:
      state.diff_entries.push_back(
          {drav_string_to_std(d.branch_diff_conflict.first.path), change_text(d.branch_diff_conflict.first.action), true});
      break;
    case DRAV_EVENT_BRANCH_MERGE_INTO_CHANGE:
      state.diff_entries.push_back(
          {drav_string_to_std(d.merge_into_change.path), change_text(d.merge_into_change.action), false});
      break;
    case DRAV_EVENT_BRANCH_MERGE_CONFLICT: append_path(state.conflict_paths, drav_string_to_std(d.merge_path.path)); break;
    case DRAV_EVENT_FILE_INFO:
      if (d.file_info.is_file != 0 && !all_zero(d.file_info.hash, 32)) {
        state.file_identities.push_back(
            {drav_string_to_std(d.file_info.path), drav_hash_hex(d.file_info.hash), d.file_info.size});
      }
      break;
    case DRAV_EVENT_STAGE_STATE: state.revision_id = drav_hash_hex(d.stage_state.staged); break;
    case DRAV_EVENT_STAGE_FILE: append_path(state.paths, drav_string_to_std(d.stage_file.path)); break;
    case DRAV_EVENT_NODE_DUMP: {
      const std::string info = drav_string_to_std(d.node_dump.info);
      if (info.size() >= 69 && info.compare(0, 5, "addr ") == 0) {
        state.file_identities.push_back({drav_string_to_std(d.node_dump.path), info.substr(5, 64), d.node_dump.size});
      }
      break;
    }
    case DRAV_EVENT_STATUS_REVISION: {
      const auto& s = d.status_revision;
      state.revision_id = hex_or_empty(s.revision);
      state.remote_revision_id = hex_or_empty(s.revision_remote);
      state.revision_number = s.revision_number;
      state.remote_revision_number = s.revision_remote_number;
      break;
    }
    case DRAV_EVENT_STATUS_FILE: append_path(state.paths, drav_string_to_std(d.status_file.path)); break;
    case DRAV_EVENT_COMMIT:
      state.revision_id = drav_hash_hex(d.commit.revision);
      state.revision_number = d.commit.revision_number;
      break;
    case DRAV_EVENT_REVISION_INFO:
      state.revision_id = drav_hash_hex(d.revision_info.revision);
      state.revision_number = d.revision_info.revision_number;
      break;
    case DRAV_EVENT_REVISION_INFO_DELTA: ++state.delta_count; break;
    case DRAV_EVENT_REVISION_DIFF_FILE: append_path(state.diff_paths, drav_string_to_std(d.revision_diff_file.path)); break;
    case DRAV_EVENT_REVISION_HISTORY_ENTRY: {
      const auto& h = d.history_entry;
      ProjectWorkspaceRevision r;
      r.revision_id = drav_hash_hex(h.revision);
      r.revision_number = h.revision_number;
      r.parent_revision_id = hex_or_empty(h.parent_self);
      r.other_parent_revision_id = hex_or_empty(h.parent_other);
      state.revisions.push_back(std::move(r));
      break;
    }
    case DRAV_EVENT_RESTORE_FILE: append_path(state.restored_paths, drav_string_to_std(d.restore_file.path)); break;
    case DRAV_EVENT_RESTORE:
      state.revision_id = drav_hash_hex(d.restore.revision);
      state.revision_number = d.restore.revision_number;
      break;
    case DRAV_EVENT_REVISION_SYNCED: state.revision_id = drav_hash_hex(d.synced.revision); break;
    default: break;
  }
}

void require_drav_success(const std::string& name, std::uint32_t status, const DravWorkspaceState& state) {
  if (status == 0 && state.status == 0) return;
  if (state.error_message.empty()) throw std::runtime_error(name + " failed");
  throw std::runtime_error(name + ": " + state.error_message);
}

void set_drav_branch_metadata(const fs::path& checkout, const std::string& branch,
                              const std::unordered_map<std::string, std::string>& entries) {
  std::vector<std::string> keys, values;
  std::vector<DravMetadataType> formats;
  for (const auto& [key, value] : entries) {
    keys.push_back(key);
    values.push_back(value);
    formats.push_back(DRAV_METADATA_TYPE_STRING);
  }
  std::vector<drav_string_t> key_storage, value_storage;
  DravBranchMetadataSetArgs args{};
  args.branch = drav_string_view(branch);
  args.keys = drav_string_array_view(keys, key_storage);
  args.values = drav_string_array_view(values, value_storage);
  args.formats = DravMetadataTypeArray{formats.empty() ? nullptr : formats.data(), formats.size()};
  const drav_globals_t globals = drav_globals_for(checkout, "");
  DravWorkspaceState state;
  const std::uint32_t status =
      drav_branch_metadata_set(&globals, &args, state.user_data(), &drav_workspace_callback);
  require_drav_success("drav_branch_metadata_set", status, state);
}

void push_drav_branch(const fs::path& checkout, const std::string& branch, const std::string& remote_url,
                      bool force) {
  if (branch.empty() || remote_url.empty()) return;
  drav_globals_t globals = drav_globals_for(checkout, remote_url);
  globals.force = force ? 1 : 0;
  DravBranchPushArgs args{};
  args.branch = drav_string_view(branch);
  args.fast_forward_merge = 1;
  DravWorkspaceState state;
  const std::uint32_t status = drav_branch_push(&globals, &args, state.user_data(), &drav_workspace_callback);
  require_drav_success("drav_branch_push", status, state);
}

}  // namespace nalvo::workspace_detail
