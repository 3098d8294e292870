/*
 * A test passes a Recorder's address as the user data of a library call; events come back through
 * the static callback, are copied into owning Seen records under a lock, and are read through the
 * filters once the call returns. Globals supplies the repository path and the offline switch that
 * such a call takes. Strings go to the library as pointer and length without a copy, so the
 * std::string behind them must outlive the call.
 */
#pragma once
// Calls of the repository family through the public header only, with their events recorded
// as the caller sees them.
#include "drav.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace repository_test {

// Fields that an event's kind does not fill keep their zero or empty defaults, so check kind
// before reading a value.
struct Seen {
  std::uint32_t kind = 0;
  std::int32_t code = 0;
  std::uint32_t status = 0;
  std::string text;  // error message, log message, or the path of kinds 131 and 143
  std::string name;  // kind 131: the repository name; kind 143: the branch name
  std::uint8_t flag = 0;  // kind 143: stale; kind 155: source
  std::uint32_t match = 0;
  std::vector<std::uint8_t> id;  // kinds 131, 143
};

// user_data() is this object's address, so a recorder must stay alive and in place while events
// can arrive.
class Recorder {
 public:
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    reinterpret_cast<Recorder *>(user_data)->take(*event);
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }

  // Returns a copy made under the lock, so the filters below can loop over it while another thread
  // appends.
  std::vector<Seen> all() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Everything but log lines.
  std::vector<Seen> events() {
    std::vector<Seen> out;
    for (auto &e : all())
      if (e.kind != DRAV_EVENT_LOG) out.push_back(e);
    return out;
  }
  std::vector<std::uint32_t> kinds() {
    std::vector<std::uint32_t> out;
    for (auto &e : events()) out.push_back(e.kind);
    return out;
  }
  // Filters what events() returns, so asking for DRAV_EVENT_LOG gives nothing; log lines are
  // reached through all().
  std::vector<Seen> of_kind(std::uint32_t kind) {
    std::vector<Seen> out;
    for (auto &e : events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }

 private:
  static std::string text(const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); }
  void take(const DravEvent &event) {
    Seen s;
    s.kind = event.kind;
    switch (event.kind) {
      case DRAV_EVENT_ERROR:
        s.code = event.data.error.code;
        s.text = text(event.data.error.message);
        break;
      case DRAV_EVENT_COMPLETION:
        s.status = event.data.completion.status;
        break;
      case DRAV_EVENT_LOG:
        s.text = text(event.data.log.message);
        break;
      case DRAV_EVENT_REPOSITORY_CREATED:
        s.id.assign(event.data.repository_created.repository_id, event.data.repository_created.repository_id + 16);
        s.name = text(event.data.repository_created.name);
        s.text = text(event.data.repository_created.path);
        break;
      case DRAV_EVENT_REPOSITORY_INSTANCE:
        s.id.assign(event.data.repository_instance.instance_id, event.data.repository_instance.instance_id + 16);
        s.text = text(event.data.repository_instance.path);
        s.name = text(event.data.repository_instance.branch_name);
        s.flag = event.data.repository_instance.stale;
        break;
      case DRAV_EVENT_IMMUTABLE_QUERY:
        s.flag = event.data.immutable_query.source;
        s.match = event.data.immutable_query.match;
        break;
      // Other kinds are still recorded, with the kind alone, so kinds() shows the full order apart
      // from log lines.
      default:
        break;
    }
    // Decoding needs no lock, as it touches only the local record; the append does.
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

inline DravString text(const std::string &s) { return DravString{s.data(), s.size()}; }

// Globals naming a repository path; the string lives as long as the globals are used.
struct Globals {
  std::string path;
  drav_globals_t record{};
  explicit Globals(std::string p, bool offline = true) : path(std::move(p)) {
    // Points into the member, since the parameter has been moved from and ends with the
    // constructor.
    record.repository_path = text(path);
    record.offline = offline ? 1 : 0;
  }
};

inline std::uint32_t create(const Globals &globals, const std::string &url, Recorder &recorder,
                            const std::string &id = "") {
  DravRepositoryCreateArgs args{};
  args.repository_url = text(url);
  args.id = text(id);
  return drav_repository_create(&globals.record, &args, recorder.user_data(), &Recorder::callback);
}

// A file that cannot be opened gives an empty result, just like an empty file. A 5000-byte file
// arrives as 4096 and then 904 bytes.
inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path &path) {
  std::vector<std::uint8_t> out;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    std::uint8_t buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return out;
}

}  // namespace repository_test
