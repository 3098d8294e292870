// The repository metadata calls through drav.h: metadata get, set and clear against a gRPC remote that keeps the
// authoritative hash, the refusals made before anything is read, and the compare-and-swap
// that fails a writer working from a stale hash.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../support/remote_fixture.h"

// LeakSanitizer looks this function up by name and skips leaks whose stack passes through either
// library. The attributes keep the symbol visible and stop it from being dropped as unreferenced.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

using namespace remote_fixture;
namespace fs = std::filesystem;

// One metadata entry as the caller sees it.
struct Entry {
  std::string key;
  // Tells which of the fields below was filled; the others keep their defaults.
  std::uint32_t type = 0;
  std::string text;          // strings
  std::uint64_t number = 0;  // u64
  std::vector<std::uint8_t> bytes;
};

// Collects the events of one call. Its own address travels as the user data, so it must stay in
// place until the call is over. The callback locks, but the accessors and the tests' direct reads
// do not, so read it only after the call has returned.
struct MetadataRecorder {
  std::mutex mu;
  std::vector<Entry> entries;
  std::vector<std::pair<std::int32_t, std::string>> errors;
  // Every event kind except log lines, in order of arrival, so that the last element can be
  // checked as the closing event.
  std::vector<std::uint32_t> kinds;

  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<MetadataRecorder*>(user_data);
    std::lock_guard lock(self->mu);
    if (event->kind != DRAV_EVENT_LOG) self->kinds.push_back(event->kind);
    if (event->kind == DRAV_EVENT_METADATA) {
      const DravMetadataEventData& m = event->data.metadata;
      Entry e;
      // The entry owns copies of the key and value, so it stays valid after the event is gone.
      e.key = text(m.key);
      e.type = m.value_type;
      if (m.value_type == DRAV_METADATA_VALUE_STRING) e.text = text(m.value.string);
      if (m.value_type == DRAV_METADATA_VALUE_U64) e.number = m.value.u64;
      // An address is taken as 48 raw bytes, so bytes.size() is 48 for this type and 0 for the
      // others.
      if (m.value_type == DRAV_METADATA_VALUE_ADDRESS) e.bytes.assign(m.value.bytes, m.value.bytes + 48);
      self->entries.push_back(std::move(e));
    } else if (event->kind == DRAV_EVENT_ERROR) {
      self->errors.emplace_back(event->data.error.code, text(event->data.error.message));
    }
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  // The latest error message, or an empty string when none came.
  std::string error() { return errors.empty() ? std::string() : errors.back().second; }
  // Sorts by key and keeps the last entry of a repeated key. Checks on stored order must use
  // entries instead.
  std::map<std::string, Entry> by_key() {
    std::map<std::string, Entry> out;
    for (auto& e : entries) out[e.key] = e;
    return out;
  }
};

// Keeps the strings of one call's arguments alive.
struct Strings {
  // Each string sits in its own allocation: when this vector grows, only the pointers move, and
  // the DravStrings already handed out still point at live characters.
  std::vector<std::unique_ptr<std::string>> held;
  std::vector<std::unique_ptr<std::vector<DravString>>> arrays;
  DravString one(const std::string& s) {
    held.push_back(std::make_unique<std::string>(s));
    return str(*held.back());
  }
  DravStringArray array(const std::vector<std::string>& items) {
    arrays.push_back(std::make_unique<std::vector<DravString>>());
    // The array is filled completely before its data pointer is taken, because push_back may move
    // the elements. An empty list becomes a null pointer with length 0.
    for (const auto& s : items) arrays.back()->push_back(one(s));
    return DravStringArray{arrays.back()->empty() ? nullptr : arrays.back()->data(), arrays.back()->size()};
  }
};

// The remote shared by all tests of this program, with one signed-in user whose id is the identity
// that globals() passes.
struct World {
  Remote remote;
  World() { remote.sign_in("u-alice", "alice"); }
};
World& world() {
  return drav_test::kept_for_program<World>();
}

// Gives each test its own working tree, repository id and URL, so that tests sharing the remote do
// not see each other's metadata. The call helpers act on the working copy named by path.
class RepositoryMetadataCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    // Static because the framework builds a new fixture object for each test; a plain member would
    // start again at 0 and reuse the same tree.
    static int made = 0;
    tree = world().remote.dir.path() / ("tree" + std::to_string(++made));
    fs::create_directories(tree);
    path = tree.string();
    char id[33];
    // Four fixed digits and the counter padded to 28 make 32 hex digits, and the buffer's last
    // byte holds the terminator. The first test gets "5e7a", 27 zeros and "1".
    std::snprintf(id, sizeof id, "5e7a%028x", made);
    repository_id = id;
    url = world().remote.url() + "/meta" + std::to_string(made);
    create_at(path);
  }
  // A working copy of this test's repository (same id, same remote) at `where`.
  void create_at(const std::string& where) {
    MetadataRecorder r;
    drav_globals_t g{};
    g.repository_path = s.one(where);
    g.offline = 1;
    DravRepositoryCreateArgs args{};
    args.repository_url = s.one(url);
    args.id = s.one(repository_id);
    // A failed ASSERT returns from this function only, not from the test that called it.
    ASSERT_EQ(drav_repository_create(&g, &args, r.data(), &MetadataRecorder::callback), 0u) << r.error();
  }
  drav_globals_t globals(bool offline = false, bool local = false) {
    drav_globals_t g{};
    g.repository_path = s.one(path);
    g.identity = s.one("u-alice");
    g.offline = offline ? 1 : 0;
    g.local = local ? 1 : 0;
    return g;
  }
  // An empty key asks for all entries, which is how current() uses it.
  std::uint32_t get(MetadataRecorder& r, const std::string& key, bool local = false) {
    drav_globals_t g = globals(false, local);
    DravRepositoryMetadataGetArgs args{};
    args.key = s.one(key);
    return drav_repository_metadata_get(&g, &args, r.data(), &MetadataRecorder::callback);
  }
  std::uint32_t set(MetadataRecorder& r, const std::vector<std::string>& keys, const std::vector<std::string>& values,
                    std::vector<DravMetadataType> formats) {
    // The C array only points at the formats, so they are moved to storage that lasts as long as
    // the fixture.
    formats_held.push_back(std::make_unique<std::vector<DravMetadataType>>(std::move(formats)));
    drav_globals_t g = globals();
    DravRepositoryMetadataSetArgs args{};
    // Each array is passed with its own length, which lets a test send fewer or more values than
    // keys.
    args.keys = s.array(keys);
    args.values = s.array(values);
    args.formats = DravMetadataTypeArray{formats_held.back()->data(), formats_held.back()->size()};
    return drav_repository_metadata_set(&g, &args, r.data(), &MetadataRecorder::callback);
  }
  std::uint32_t clear(MetadataRecorder& r, const std::vector<std::string>& keys) {
    drav_globals_t g = globals();
    DravRepositoryMetadataClearArgs args{};
    args.keys = s.array(keys);
    return drav_repository_metadata_clear(&g, &args, r.data(), &MetadataRecorder::callback);
  }
  // All entries as a normal, non-local read reports them. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value, so after a failed read the test carries on with
  // whatever entries arrived.
  std::map<std::string, Entry> current() {
    MetadataRecorder r;
    EXPECT_EQ(get(r, ""), 0u) << r.error();
    return r.by_key();
  }

  // Holds the argument strings of all calls in a test until the fixture is destroyed.
  Strings s;
  std::vector<std::unique_ptr<std::vector<DravMetadataType>>> formats_held;
  fs::path tree;
  // The working copy the helpers talk to. A test can point it at another copy and must put it back
  // before using its own again.
  std::string path;
  std::string repository_id;
  std::string url;
};

constexpr DravMetadataType kBinary = DRAV_METADATA_TYPE_BINARY;
constexpr DravMetadataType kNumeric = DRAV_METADATA_TYPE_NUMERIC;
constexpr DravMetadataType kString = DRAV_METADATA_TYPE_STRING;

// The blocks build on each other: four keys are set, "count" is replaced, "note" is cleared, then
// everything but "description" goes. Their order matters.
TEST_F(RepositoryMetadataCalls, SetGetAndClearThroughTheRemote) {
  {
    // Numeric, string and a binary file named relative to the working tree, as a user in the
    // tree names it (a relative user path is taken from the current directory).
    std::ofstream(tree / "icon.bin", std::ios::binary) << std::string("\x00\x01icon", 6);
    const fs::path before = fs::current_path();
    fs::current_path(tree);
    MetadataRecorder r;
    const std::uint32_t status = set(r, {"description", "count", "note", "icon"}, {"a game", "+42", "hello", "icon.bin"},
                                     {kString, kNumeric, kString, kBinary});
    // The current directory belongs to the whole process, so it is restored before the ASSERT
    // below can leave the test.
    fs::current_path(before);
    ASSERT_EQ(status, 0u) << r.error();
    // Every entry of the new record is reported, in stored order.
    std::vector<std::string> keys;
    // The expected order is not alphabetical ("description" precedes "count"), so the keys come
    // from entries and not from by_key().
    for (auto& e : r.entries) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"description", "count", "note", "icon"}));
  }
  auto now = current();
  // Exactly four: the built-in "name" and "created", which the read without a remote reports, are
  // not expected here.
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now["description"].text, "a game");
  EXPECT_EQ(now["count"].type, DRAV_METADATA_VALUE_U64);
  EXPECT_EQ(now["count"].number, 42u);
  EXPECT_EQ(now["note"].text, "hello");
  EXPECT_EQ(now["icon"].type, DRAV_METADATA_VALUE_ADDRESS);
  EXPECT_EQ(now["icon"].bytes.size(), 48u);

  {
    // One key only; an absent key reports nothing and succeeds.
    MetadataRecorder r;
    ASSERT_EQ(get(r, "count"), 0u);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].number, 42u);
    MetadataRecorder none;
    EXPECT_EQ(get(none, "missing"), 0u);
    EXPECT_TRUE(none.entries.empty());
  }
  {
    // More values than keys: the extra value is decoded and ignored.
    MetadataRecorder r;
    // With one key, "7" is stored and "8" has no key to go to. It must still be a valid number, as
    // the "bad surplus value" case below shows.
    ASSERT_EQ(set(r, {"count"}, {"7", "8"}, {kNumeric, kNumeric}), 0u) << r.error();
    EXPECT_EQ(current()["count"].number, 7u);
  }
  {
    MetadataRecorder r;
    // Clearing a key that was never set is no error, and a successful clear reports no entries.
    ASSERT_EQ(clear(r, {"note", "never-set"}), 0u) << r.error();
    EXPECT_TRUE(r.entries.empty());
    auto after = current();
    EXPECT_EQ(after.count("note"), 0u);
    EXPECT_EQ(after.count("count"), 1u);
  }
  {
    // Without keys every key but the built-in ones goes.
    MetadataRecorder r;
    ASSERT_EQ(clear(r, {}), 0u) << r.error();
    auto after = current();
    // "description" counts as built-in for clearing, though it may be set freely.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.begin()->first, "description");
  }
  {
    // The local flag reads the local copy of the hash without asking the remote.
    world().remote.clear_calls();
    MetadataRecorder r;
    ASSERT_EQ(get(r, "", true), 0u) << r.error();
    EXPECT_EQ(r.entries.size(), 1u);
    // The counters were reset just before the read, so zero speaks for this read alone.
    EXPECT_EQ(world().remote.count("RepositoryMetadataGet"), 0u);
  }
}

// Stores "kept" first, then runs calls that must all be refused. Several pair a valid change of
// "description" with a bad item, so finding "kept" at the end proves that a refused set applies
// none of its keys.
TEST_F(RepositoryMetadataCalls, RefusalsChangeNothing) {
  MetadataRecorder first;
  ASSERT_EQ(set(first, {"description"}, {"kept"}, {kString}), 0u) << first.error();
  struct Case {
    const char* what;
    std::vector<std::string> keys, values;
    std::vector<DravMetadataType> formats;
    std::string error;
  };
  // The number cases cover an inner space, a minus sign and 18446744073709551616, which is 2^64
  // and so one more than 64 unsigned bits can hold.
  const std::vector<Case> cases = {
      {"read-only key", {"name"}, {"x"}, {kString}, "invalid arguments: cannot set read-only key 'name'"},
      {"read-only default branch", {"description", "default-branch-name"}, {"x", "y"}, {kString, kString},
       "invalid arguments: cannot set read-only key 'default-branch-name'"},
      {"empty key", {""}, {"x"}, {kString}, "invalid arguments: metadata key cannot be empty"},
      {"bad number", {"description", "n"}, {"changed", "4 2"}, {kString, kNumeric},
       "invalid arguments: invalid metadata value '4 2': invalid numeric value"},
      {"bad surplus value", {"description"}, {"changed", "-1"}, {kString, kNumeric},
       "invalid arguments: invalid metadata value '-1': invalid numeric value"},
      {"too large", {"n"}, {"18446744073709551616"}, {kNumeric},
       "invalid arguments: invalid metadata value '18446744073709551616': invalid numeric value"},
      {"short values", {"description", "n"}, {"changed"}, {kString, kString},
       "invalid arguments: metadata value or format array shorter than key array"},
      {"unknown format", {"description"}, {"changed"}, {7}, "invalid arguments: unknown metadata format 7"},
  };
  for (const Case& c : cases) {
    MetadataRecorder r;
    EXPECT_EQ(set(r, c.keys, c.values, c.formats), 1u) << c.what;
    // A refusal gives exactly one error event, and the end event still comes last.
    ASSERT_EQ(r.errors.size(), 1u) << c.what;
    EXPECT_EQ(r.errors[0].second, c.error) << c.what;
    EXPECT_EQ(r.errors[0].first, -1) << c.what;
    EXPECT_EQ(r.kinds.back(), DRAV_EVENT_END) << c.what;
  }
  for (const std::string key : {"description", "name"}) {
    MetadataRecorder r;
    // The unset "custom" would pass by itself; the built-in key after it makes the whole call
    // fail.
    EXPECT_EQ(clear(r, {"custom", key}), 1u);
    EXPECT_EQ(r.error(), "invalid arguments: cannot clear built-in key '" + key + "'");
  }
  EXPECT_EQ(current()["description"].text, "kept");
}

TEST_F(RepositoryMetadataCalls, StaleWriterLosesTheSwap) {
  // Another working copy of the same repository moves the server's hash first; this one's
  // local copy (the record written when it was created) is then stale. With the server's
  // answer to the read failing, this writer works from its stale copy and the swap refuses it.
  const std::string other = (tree.parent_path() / (tree.filename().string() + "-other")).string();
  fs::create_directories(other);
  // Same id and URL as the first copy, so both work on one record at the remote.
  create_at(other);
  const std::string saved = path;
  path = other;
  {
    MetadataRecorder r;
    ASSERT_EQ(set(r, {"round"}, {"2"}, {kNumeric}), 0u) << r.error();
  }
  path = saved;
  // Armed only after the other copy's write, which might otherwise use up the failure. The stale
  // writer then falls back to its local hash, and the remote, already holding round 2, rejects the
  // swap.
  world().remote.fail_next("RepositoryMetadataGet", 13);
  MetadataRecorder stale;
  EXPECT_EQ(set(stale, {"round"}, {"3"}, {kNumeric}), 1u);
  EXPECT_EQ(stale.error(), "repository metadata was modified concurrently");
  ASSERT_EQ(stale.errors.size(), 1u);
  EXPECT_EQ(stale.errors[0].first, -1);
  // The server kept the first writer's record.
  path = other;
  // Read through the other copy: 2 and not 3 shows that the refused write left no trace.
  EXPECT_EQ(current()["round"].number, 2u);
  path = saved;
}

TEST_F(RepositoryMetadataCalls, WithoutARemoteNothingIsCommitted) {
  // A repository created without a server: reads see no metadata change, writes need a remote.
  const fs::path lone = tree.parent_path() / (tree.filename().string() + "-lone");
  fs::create_directories(lone);
  MetadataRecorder made;
  drav_globals_t g{};
  const std::string lone_path = lone.string();
  // The string is a local that outlives all three calls below, so it needs no place in s.
  g.repository_path = str(lone_path);
  g.offline = 1;
  DravRepositoryCreateArgs args{};
  args.repository_url = s.one("lone");
  ASSERT_EQ(drav_repository_create(&g, &args, made.data(), &MetadataRecorder::callback), 0u) << made.error();

  MetadataRecorder read;
  DravRepositoryMetadataGetArgs get_args{};
  // The zeroed arguments carry no key, so all entries are reported.
  EXPECT_EQ(drav_repository_metadata_get(&g, &get_args, read.data(), &MetadataRecorder::callback), 0u) << read.error();
  auto built_in = read.by_key();
  // The repository's name comes from the URL it was created with, here the bare word "lone".
  EXPECT_EQ(built_in["name"].text, "lone");
  EXPECT_EQ(built_in.count("created"), 1u);

  MetadataRecorder write;
  DravRepositoryMetadataSetArgs set_args{};
  set_args.keys = s.array({"description"});
  set_args.values = s.array({"x"});
  const DravMetadataType formats[] = {kString};
  set_args.formats = DravMetadataTypeArray{formats, 1};
  EXPECT_EQ(drav_repository_metadata_set(&g, &set_args, write.data(), &MetadataRecorder::callback), 1u);
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(write.error().rfind("remote connection required: ", 0), 0u) << write.error();
}

}  // namespace
