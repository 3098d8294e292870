// The revision metadata calls through the public header: keys set on the staged state are read
// back by get and list, carried into the next commit together with the commit's own keys, and
// removed by clear; Unicode and empty texts round-trip; arrays that do not line up and numbers
// that do not parse change nothing.
#include "../file/file_call_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using namespace file_test;

// Collects what one call reports through its events, so a test can compare it after the call
// returns. Every call in these tests takes the same callback, and each kind of event lands in its
// own member.
struct MetadataEvents {
  // A mutex can be neither copied nor moved; holding it through a pointer keeps the struct
  // movable, which list and get need to return it by value. A moved-from collector has no mutex
  // left and must not be handed to another call.
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();
  std::map<std::string, std::string> strings;
  std::map<std::string, std::uint64_t> numbers;
  std::map<std::string, std::vector<std::uint8_t>> addresses;
  // Keeps the keys in the order they arrive, duplicates included. The maps sort and merge their
  // keys, so checks on order or on presence go through this vector.
  std::vector<std::string> keys;
  std::vector<std::string> errors;
  // Filled together with errors, so the same index in both belongs to the same error event.
  std::vector<std::int32_t> codes;
  std::vector<std::uint8_t> committed;
  std::size_t cleared = 0;
  // Static, so that it converts to the plain function pointer the calls take; the collector comes
  // back through user_data. The lock keeps the members consistent should events arrive on more
  // than one thread.
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<MetadataEvents *>(user_data);
    std::lock_guard guard(*self->mu);
    // The text is copied by its length, so it outlives the event and needs no terminator. With a
    // length of zero the pointer is not looked at.
    auto text = [](const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); };
    if (event->kind == DRAV_EVENT_METADATA) {
      const auto &m = event->data.metadata;
      self->keys.push_back(text(m.key));
      // value_type says which member of value holds the data, so each map is filled only under its
      // own type. The key is recorded above whatever the type.
      if (m.value_type == DRAV_METADATA_VALUE_STRING) self->strings[text(m.key)] = text(m.value.string);
      if (m.value_type == DRAV_METADATA_VALUE_U64) self->numbers[text(m.key)] = m.value.u64;
      if (m.value_type == DRAV_METADATA_VALUE_ADDRESS) {
        self->addresses[text(m.key)].assign(m.value.bytes, m.value.bytes + 48);
      }
    } else if (event->kind == DRAV_EVENT_ERROR) {
      self->errors.push_back(text(event->data.error.message));
      self->codes.push_back(event->data.error.code);
    } else if (event->kind == DRAV_EVENT_COMMIT) {
      self->committed.assign(event->data.commit.revision, event->data.commit.revision + 32);
    } else if (event->kind == DRAV_EVENT_REVISION_METADATA_CLEAR || event->kind == DRAV_EVENT_FILE_METADATA_CLEAR) {
      // Revision clears and file clears share this counter, so a test that counts one of them uses
      // a fresh collector for it.
      ++self->cleared;
    }
  }
  // The callback turns this number back into a pointer, so the collector has to stay alive and in
  // place until the call returns.
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
};

// Returns the status instead of checking it, because some tests expect 0 and others 1. Each array
// goes in with its own length, which lets a test pass arrays that do not line up. In the formats
// used here 2 is a string, 1 a number and 0 a file whose content is stored.
std::uint32_t set(Repository &repo, MetadataEvents &events, const std::vector<std::string> &keys,
                  const std::vector<std::string> &values, const std::vector<DravMetadataType> &formats) {
  // A DravString is a pointer and a length, so these vectors and the texts behind them must last
  // until the call has returned.
  std::vector<DravString> k = Repository::texts(keys), v = Repository::texts(values);
  DravRevisionMetadataSetArgs args{};
  args.keys = DravStringArray{k.data(), k.size()};
  args.values = DravStringArray{v.data(), v.size()};
  args.formats = DravMetadataTypeArray{formats.data(), formats.size()};
  return drav_revision_metadata_set(&repo.globals(), &args, events.user_data(), &MetadataEvents::callback);
}

// Expects success but still returns what was collected: a fatal ASSERT needs a function returning
// void, so EXPECT is used here and in get.
MetadataEvents list(Repository &repo, const std::string &revision = "") {
  MetadataEvents events;
  DravRevisionMetadataListArgs args{};
  args.revision = text(revision);
  EXPECT_EQ(drav_revision_metadata_list(&repo.globals(), &args, events.user_data(), &MetadataEvents::callback), 0u)
      << (events.errors.empty() ? "" : events.errors[0]);
  return events;
}

// A key that is not there is no failure: the call still returns 0 and simply reports no metadata.
// Tests for absence therefore look at keys, not at the status.
MetadataEvents get(Repository &repo, const std::string &key, const std::string &revision = "") {
  MetadataEvents events;
  DravRevisionMetadataGetArgs args{};
  args.key = text(key);
  args.revision = text(revision);
  EXPECT_EQ(drav_revision_metadata_get(&repo.globals(), &args, events.user_data(), &MetadataEvents::callback), 0u)
      << (events.errors.empty() ? "" : events.errors[0]);
  return events;
}

std::string hex(const std::vector<std::uint8_t> &bytes) {
  std::string out;
  // Two digits and the terminating null. The padding in the format keeps a small byte at two
  // digits, so 10 becomes "0a" and a 32-byte hash gives 64 characters.
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

TEST(RevisionMetadataCalls, SetValuesAreReadBackAndCarriedIntoTheNextCommit) {
  Repository repo;
  repo.write("a.txt", "alpha");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);

  // Mixes UTF-8 sequences of two, three and four bytes, so a text cut or converted on the way
  // would no longer compare equal.
  const std::string unicode = "Zoë ✓ 提交 \xF0\x9F\x9A\x80";
  MetadataEvents written;
  // The arrays are matched by position: "+42" has format 1 and is read as the number 42, so a
  // leading plus is accepted. An empty value and an empty key are both legal.
  ASSERT_EQ(set(repo, written, {"reviewer", "build", "empty", ""}, {unicode, "+42", "", "keyless"}, {2, 1, 2, 2}), 0u)
      << (written.errors.empty() ? "" : written.errors[0]);
  EXPECT_EQ(written.strings["reviewer"], unicode);
  EXPECT_EQ(written.numbers["build"], 42u);

  auto listed = list(repo);
  // The listing keeps the order in which the keys were set. The extra parentheses stop the macro
  // from splitting the braced list at its commas.
  EXPECT_EQ(listed.keys, (std::vector<std::string>{"reviewer", "build", "empty", ""}));
  // Looking up a missing key in the map also gives an empty string, so it is the comparison of
  // keys above that proves this entry exists.
  EXPECT_EQ(listed.strings["empty"], "");
  EXPECT_EQ(listed.strings[""], "keyless");
  auto one = get(repo, "reviewer");
  EXPECT_EQ(one.keys, std::vector<std::string>{"reviewer"});
  EXPECT_EQ(one.strings["reviewer"], unicode);

  const std::string message = "with metadata";
  DravRevisionCommitArgs commit{};
  commit.message = text(message);
  MetadataEvents committed;
  ASSERT_EQ(drav_revision_commit(&repo.globals(), &commit, committed.user_data(), &MetadataEvents::callback), 0u)
      << (committed.errors.empty() ? "" : committed.errors[0]);
  // The commit reports the carried keys and its own "message" key through the same kind of event,
  // so one collector sees both.
  EXPECT_EQ(committed.strings["reviewer"], unicode);
  EXPECT_EQ(committed.strings["message"], "with metadata");

  // With nothing staged the calls read the current revision, also when named by its hash, a
  // prefix of it, or the branch's latest revision.
  const std::string full = hex(committed.committed);
  for (const std::string &revision : {std::string(), full, full.substr(0, 12), std::string("@latest")}) {
    auto after = list(repo, revision);
    EXPECT_EQ(after.strings["reviewer"], unicode) << revision;
    EXPECT_EQ(after.strings["message"], "with metadata") << revision;
    EXPECT_EQ(after.numbers["build"], 42u) << revision;
  }
}

TEST(RevisionMetadataCalls, RefusedValuesChangeNothing) {
  Repository repo;
  MetadataEvents first;
  // A known key goes in first. After each refused call the list must hold exactly this key, which
  // catches both a partly applied call and a lost earlier value. No file has to be staged for
  // this.
  ASSERT_EQ(set(repo, first, {"kept"}, {"yes"}, {2}), 0u) << (first.errors.empty() ? "" : first.errors[0]);
  struct Case {
    const char *name;
    std::vector<std::string> keys, values;
    std::vector<DravMetadataType> formats;
  };
  // In the first two cases the entry for "a" is complete on its own, yet it must not be stored
  // either: a call is taken whole or not at all. 18446744073709551616 is 2^64, one more than the
  // largest unsigned 64-bit number.
  const std::vector<Case> cases = {
      {"fewer values", {"a", "b"}, {"1"}, {2, 2}},
      {"fewer formats", {"a", "b"}, {"1", "2"}, {2}},
      {"negative number", {"n"}, {"-1"}, {1}},
      {"number past 64 bits", {"n"}, {"18446744073709551616"}, {1}},
      {"sign alone", {"n"}, {"+"}, {1}},
  };
  for (const Case &c : cases) {
    // A fresh collector for each case, so that a count of one error speaks for this call alone.
    MetadataEvents refused;
    EXPECT_EQ(set(repo, refused, c.keys, c.values, c.formats), 1u) << c.name;
    EXPECT_EQ(refused.errors.size(), 1u) << c.name;
    EXPECT_EQ(list(repo).keys, std::vector<std::string>{"kept"}) << c.name;
  }
}

TEST(RevisionMetadataCalls, UnknownRevisionNamesAreRefused) {
  Repository repo;
  // Nothing has been committed, so no revision has the number 7. The last name has the full 64
  // digits of a hash and is well formed, but no revision carries it.
  for (const std::string &revision : {std::string("@7"), std::string("not-a-revision"), std::string(64, 'f')}) {
    MetadataEvents events;
    DravRevisionMetadataListArgs args{};
    args.revision = text(revision);
    EXPECT_EQ(drav_revision_metadata_list(&repo.globals(), &args, events.user_data(), &MetadataEvents::callback), 1u)
        << revision;
    EXPECT_EQ(events.errors.size(), 1u) << revision;
  }
}

// A binary value names a file; its content is stored and the key holds the content's address:
// the same content gives the same address, other content another.
TEST(RevisionMetadataCalls, BinaryValuesStoreTheNamedFileAndKeepItsAddress) {
  Repository repo;
  repo.write("thumb.png", "thumbnail bytes");
  repo.write("copy.png", "thumbnail bytes");
  repo.write("other.png", "other bytes");
  MetadataEvents written;
  // With format 0 the value is a path, not the data itself. thumb.png and copy.png differ in name
  // but hold the same bytes, which is what makes their addresses equal.
  ASSERT_EQ(set(repo, written, {"thumb", "copy", "other"}, {repo.at("thumb.png"), repo.at("copy.png"), repo.at("other.png")},
                {0, 0, 0}),
            0u)
      << (written.errors.empty() ? "" : written.errors[0]);
  auto listed = list(repo);
  // This stops the test if a key is missing; the lookups below would otherwise insert empty
  // entries and compare those.
  ASSERT_EQ(listed.addresses.size(), 3u);
  EXPECT_EQ(listed.addresses["thumb"], listed.addresses["copy"]);
  EXPECT_NE(listed.addresses["thumb"], listed.addresses["other"]);
  // Two addresses that were never filled in would also be equal, so 48 zero bytes are ruled out
  // separately.
  EXPECT_NE(listed.addresses["thumb"], std::vector<std::uint8_t>(48, 0));

  MetadataEvents refused;
  // The file must exist when the key is set: the call fails with one error, and the three earlier
  // addresses stay as they were.
  EXPECT_EQ(set(repo, refused, {"missing"}, {repo.at("no-such-file.png")}, {0}), 1u);
  EXPECT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(list(repo).addresses.size(), 3u);
}

TEST(RevisionMetadataCalls, ClearRemovesTheStagedMetadata) {
  Repository repo;
  MetadataEvents written;
  ASSERT_EQ(set(repo, written, {"a", "b"}, {"1", "2"}, {2, 1}), 0u);
  ASSERT_EQ(list(repo).keys.size(), 2u);
  MetadataEvents cleared;
  DravRevisionMetadataClearArgs args{};
  ASSERT_EQ(drav_revision_metadata_clear(&repo.globals(), &args, cleared.user_data(), &MetadataEvents::callback), 0u)
      << (cleared.errors.empty() ? "" : cleared.errors[0]);
  // One event stands for the whole clear, not one for each of the two keys.
  EXPECT_EQ(cleared.cleared, 1u);
  EXPECT_TRUE(list(repo).keys.empty());
  EXPECT_TRUE(get(repo, "a").keys.empty());
}

// File metadata: set on files of the staged state, read back, kept by the commit, cleared.
TEST(FileMetadataCalls, SetReadCommitAndClear) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("dir/b.txt", "beta");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
  const std::string unicode = "Grüße ✓";
  {
    std::vector<std::string> path_texts = {repo.at("a.txt"), repo.at("dir/b.txt")};
    std::vector<DravString> paths = Repository::texts(path_texts);
    const std::vector<std::string> key_texts = {"owner", "size", "owner"};
    const std::vector<std::string> value_texts = {unicode, "7", ""};
    std::vector<DravString> keys = Repository::texts(key_texts);
    std::vector<DravString> values = Repository::texts(value_texts);
    const std::vector<DravMetadataType> formats = {2, 1, 2};
    // Says how many keys each path takes, in order: a.txt takes the first two, "owner" and "size",
    // and dir/b.txt takes the third, "owner" with an empty value. The same key can thus appear
    // once for each file.
    const std::vector<std::uint32_t> entries = {2, 1};
    DravFileMetadataSetArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    args.keys = DravStringArray{keys.data(), keys.size()};
    args.values = DravStringArray{values.data(), values.size()};
    args.formats = DravMetadataTypeArray{formats.data(), formats.size()};
    args.entries = DravU32Array{entries.data(), entries.size()};
    MetadataEvents set;
    ASSERT_EQ(drav_file_metadata_set(&repo.globals(), &args, set.user_data(), &MetadataEvents::callback), 0u)
        << (set.errors.empty() ? "" : set.errors[0]);
  }
  auto file_list = [&](const std::string &path, const std::string &revision = "") {
    MetadataEvents events;
    DravFileMetadataListArgs args{};
    // The path is kept in a named string because args only points at its characters, which must
    // still be there during the call.
    const std::string absolute = repo.at(path);
    args.path = text(absolute);
    args.revision = text(revision);
    EXPECT_EQ(drav_file_metadata_list(&repo.globals(), &args, events.user_data(), &MetadataEvents::callback), 0u)
        << (events.errors.empty() ? "" : events.errors[0]);
    return events;
  };
  auto a = file_list("a.txt");
  EXPECT_EQ(a.keys, (std::vector<std::string>{"owner", "size"}));
  EXPECT_EQ(a.strings["owner"], unicode);
  EXPECT_EQ(a.numbers["size"], 7u);
  auto b = file_list("dir/b.txt");
  EXPECT_EQ(b.keys, std::vector<std::string>{"owner"});
  EXPECT_EQ(b.strings["owner"], "");

  const std::string message = "files with metadata";
  DravRevisionCommitArgs commit{};
  commit.message = text(message);
  MetadataEvents committed;
  ASSERT_EQ(drav_revision_commit(&repo.globals(), &commit, committed.user_data(), &MetadataEvents::callback), 0u)
      << (committed.errors.empty() ? "" : committed.errors[0]);
  // Reads the committed revision by its hash, so the value must have moved from the staged state
  // into the commit.
  EXPECT_EQ(file_list("a.txt", hex(committed.committed)).strings["owner"], unicode);

  MetadataEvents cleared;
  const std::string path = repo.at("a.txt");
  DravFileMetadataClearArgs clear{};
  clear.path = text(path);
  ASSERT_EQ(drav_file_metadata_clear(&repo.globals(), &clear, cleared.user_data(), &MetadataEvents::callback), 0u)
      << (cleared.errors.empty() ? "" : cleared.errors[0]);
  EXPECT_EQ(cleared.cleared, 1u);
  // The clear shows only when no revision is named. The committed revision, asked for by its hash
  // below, still holds the owner.
  EXPECT_TRUE(file_list("a.txt").keys.empty());
  EXPECT_EQ(file_list("a.txt", hex(committed.committed)).strings["owner"], unicode);

  // A path no state holds.
  MetadataEvents missing;
  const std::string nowhere = repo.at("nowhere.txt");
  DravFileMetadataListArgs args{};
  args.path = text(nowhere);
  // Called directly because file_list expects success.
  EXPECT_EQ(drav_file_metadata_list(&repo.globals(), &args, missing.user_data(), &MetadataEvents::callback), 1u);
  ASSERT_EQ(missing.errors.size(), 1u);
  // The call was given the absolute path, but the message names the file relative to the
  // repository root.
  EXPECT_EQ(missing.errors[0], "file not found: nowhere.txt");
}

// What a caller can tell from the error event of a failed metadata call: 1 for a value or an
// argument the call refuses, 101 for a file no state holds, -1 for a revision that does not
// resolve; counts that leave keys unused are accepted.
TEST(MetadataCalls, FailuresCarryTheCodeOfTheirKind) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("b.txt", "beta");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
  const std::string a = repo.at("a.txt"), b = repo.at("b.txt"), nowhere = repo.at("nowhere.txt");
  const std::string key = "k", unknown_revision = "not-a-revision";

  // The file counterpart of set: status returned, every array with its own length, so that counts
  // and arrays can disagree on purpose.
  auto file_set = [&](MetadataEvents &events, const std::vector<std::string> &path_texts,
                      const std::vector<std::string> &key_texts, const std::vector<std::string> &value_texts,
                      const std::vector<DravMetadataType> &formats, const std::vector<std::uint32_t> &entries) {
    std::vector<DravString> paths = Repository::texts(path_texts), keys = Repository::texts(key_texts),
                            values = Repository::texts(value_texts);
    DravFileMetadataSetArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    args.keys = DravStringArray{keys.data(), keys.size()};
    args.values = DravStringArray{values.data(), values.size()};
    args.formats = DravMetadataTypeArray{formats.data(), formats.size()};
    args.entries = DravU32Array{entries.data(), entries.size()};
    return drav_file_metadata_set(&repo.globals(), &args, events.user_data(), &MetadataEvents::callback);
  };
  struct Case {
    const char *name;
    std::function<std::uint32_t(MetadataEvents &)> run;
    // The code carried by the error event, not the return value, which is 1 in every case.
    std::int32_t code;
    std::string message;
  };
  const std::string invalid = "invalid arguments: ";
  // The lambdas capture the test's locals by reference and run only in the loop below, one call
  // each. "12a" shows that a number must parse to its end. Counts {1} leave the second path
  // without one, and {1, 2} ask for three keys where two are given; both get the same message.
  const std::vector<Case> cases = {
      {"revision set, a number with a minus sign",
       [&](MetadataEvents &e) { return set(repo, e, {"n"}, {"-1"}, {1}); }, 1,
       invalid + "invalid metadata value '-1': invalid numeric value"},
      {"revision set, fewer values than keys",
       [&](MetadataEvents &e) { return set(repo, e, {"a", "b"}, {"1"}, {2, 2}); }, 1,
       invalid + "metadata value or format array shorter than key array"},
      {"file set, a number that does not parse",
       [&](MetadataEvents &e) { return file_set(e, {a}, {"n"}, {"12a"}, {1}, {1}); }, 1,
       invalid + "invalid metadata value '12a': invalid numeric value"},
      {"file set, fewer counts than paths",
       [&](MetadataEvents &e) { return file_set(e, {a, b}, {"k", "l"}, {"x", "y"}, {2, 2}, {1}); }, 1,
       invalid + "metadata entries do not match paths, keys or values"},
      {"file set, counts past the keys",
       [&](MetadataEvents &e) { return file_set(e, {a, b}, {"k", "l"}, {"x", "y"}, {2, 2}, {1, 2}); }, 1,
       invalid + "metadata entries do not match paths, keys or values"},
      {"file set, an unknown format",
       [&](MetadataEvents &e) { return file_set(e, {a}, {"k"}, {"x"}, {7}, {1}); }, 1,
       invalid + "unknown metadata format 7"},
      {"file list, a file found nowhere",
       [&](MetadataEvents &e) {
         DravFileMetadataListArgs args{};
         args.path = text(nowhere);
         return drav_file_metadata_list(&repo.globals(), &args, e.user_data(), &MetadataEvents::callback);
       },
       101, "file not found: nowhere.txt"},
      {"file get, a file found nowhere",
       [&](MetadataEvents &e) {
         DravFileMetadataGetArgs args{};
         args.path = text(nowhere);
         args.key = text(key);
         return drav_file_metadata_get(&repo.globals(), &args, e.user_data(), &MetadataEvents::callback);
       },
       101, "file not found: nowhere.txt"},
      {"file clear, a file found nowhere",
       [&](MetadataEvents &e) {
         DravFileMetadataClearArgs args{};
         // Unlike list and get, clear repeats the path in its message just as it was passed, so
         // the expected text uses the absolute path.
         args.path = text(nowhere);
         return drav_file_metadata_clear(&repo.globals(), &args, e.user_data(), &MetadataEvents::callback);
       },
       101, "file not found: " + nowhere},
      {"revision list, a revision that does not resolve",
       [&](MetadataEvents &e) {
         DravRevisionMetadataListArgs args{};
         // The message starts with the same prefix as the refused arguments above; only the code,
         // -1 instead of 1, sets this kind apart.
         args.revision = text(unknown_revision);
         return drav_revision_metadata_list(&repo.globals(), &args, e.user_data(), &MetadataEvents::callback);
       },
       -1, invalid + "invalid revision"},
  };
  for (const Case &c : cases) {
    MetadataEvents events;
    EXPECT_EQ(c.run(events), 1u) << c.name;
    // Exactly one error event is required before the first entries are read; errors has the same
    // length as codes.
    ASSERT_EQ(events.codes.size(), 1u) << c.name;
    EXPECT_EQ(events.codes[0], c.code) << c.name;
    EXPECT_EQ(events.errors[0], c.message) << c.name;
  }

  // Keys beyond the counts are left unused: path a takes the first key alone.
  MetadataEvents surplus;
  // The counts add up to 1 and there are two keys. Too few counts for the keys are accepted, while
  // counts that exceed the keys are refused, as in the case with {1, 2}.
  ASSERT_EQ(file_set(surplus, {a}, {"owner", "spare"}, {"ann", "x"}, {2, 2}, {1}), 0u)
      << (surplus.errors.empty() ? "" : surplus.errors[0]);
  MetadataEvents listed;
  DravFileMetadataListArgs args{};
  args.path = text(a);
  ASSERT_EQ(drav_file_metadata_list(&repo.globals(), &args, listed.user_data(), &MetadataEvents::callback), 0u);
  // Besides the unused "spare", this shows that the refused calls above left neither "n" nor "k"
  // on the same file.
  EXPECT_EQ(listed.keys, std::vector<std::string>{"owner"});
  EXPECT_EQ(listed.strings["owner"], "ann");
}

}  // namespace
