// The pure parts of the branch records: names and ids, the name-to-id key, the stack readers
// and the blob of a new branch.
#include "drav_revision/branch/metadata.h"

#include <gtest/gtest.h>

namespace {

namespace branch = drav_revision::branch;
using drav_base::Context;
using drav_base::Hash;
using drav_revision::metadata::Metadata;
using drav_revision::metadata::MetadataValueType;

// Fills every byte with one value, so different fills give different ids and a failed comparison
// is easy to read.
Context context_of(std::uint8_t fill) {
  Context c;
  c.bytes.fill(fill);
  return c;
}
Hash hash_of(std::uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

// A text that reads as a non-zero id is refused as a name, so the two cannot be confused. That
// takes exactly 32 hexadecimal digits in either case; one digit more, one less or a "g" makes it a
// plain name. Length is accepted up to 1000 and refused at 1001.
TEST(BranchNames, ValidNamesAndIdTexts) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"", false},
      {"main", true},
      {"feature/ünï", true},
      {std::string(1000, 'x'), true},
      {std::string(1001, 'x'), false},
      {"0123456789abcdef0123456789ABCDEF", false},  // a non-zero id, mixed case
      {"00000000000000000000000000000000", true},   // the zero id is a name
      {"0123456789abcdef0123456789abcde", true},    // 31 digits
      {"0123456789abcdef0123456789abcdef0", true},  // 33 digits
      {"0123456789abcdef0123456789abcdeg", true},   // not all hexadecimal
  };
  for (const Case &c : cases) EXPECT_EQ(branch::is_valid_name(c.name), c.valid) << c.name.substr(0, 40);
  // Asserted first because the next line dereferences the result. Upper-case digits are accepted,
  // but the id prints in lower case.
  ASSERT_TRUE(branch::id_of_text("0123456789ABCDEF0123456789abcdef"));
  EXPECT_EQ(branch::id_of_text("0123456789ABCDEF0123456789abcdef")->to_string(), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(branch::id_of_text("0123456789abcdef0123456789abcdeg"));
}

// Two spellings that differ only in case share one name key, so they find the same record, while
// the fallback id depends on the exact spelling.
TEST(BranchNames, NameKeysIgnoreCaseAndFallbackIdsDoNot) {
  const auto lower = branch::branch_name_key("zorq", "id", "main");
  for (const char *name : {"Main", "MAIN", "mAiN"}) {
    EXPECT_EQ(branch::branch_name_key("zorq", "id", name).key, lower.key) << name;
    EXPECT_NE(branch::fallback_id(name), branch::fallback_id("main")) << name;
  }
  // Case folding must cover letters outside ASCII too; folding only A to Z would give these two
  // names different keys.
  EXPECT_EQ(branch::branch_name_key("zorq", "id", "ÄÖÜ").key, branch::branch_name_key("zorq", "id", "äöü").key);
  EXPECT_EQ(lower.kind, 2);
  EXPECT_NE(branch::branch_name_key("zorq", "id", "other").key, lower.key);
  // Per-branch keys: the class follows the record name; repositories keep them apart.
  const Context repo_a = context_of(1), repo_b = context_of(2), id = context_of(3);
  EXPECT_EQ(branch::branch_key("zorq", "branch-head", repo_a, id).kind, 3);
  EXPECT_EQ(branch::branch_key("zorq", "branch-metadata", repo_a, id).kind, 1);
  // This name begins with "branch-head" yet gets class 0, not 3, so the record name has to match
  // whole and not by prefix.
  EXPECT_EQ(branch::branch_key("zorq", "branch-head-status", repo_a, id).kind, 0);
  EXPECT_NE(branch::branch_key("zorq", "branch-head", repo_a, id).key,
            branch::branch_key("zorq", "branch-head", repo_b, id).key);
}

TEST(BranchMetadata, StackReadersAndFallbacks) {
  const branch::Stack two = {{hash_of(0xA1), context_of(0xB1)}, {hash_of(0xA2), context_of(0xB2)}};
  std::vector<std::uint8_t> bytes = branch::stack_bytes(two);
  // Each entry takes 48 bytes, a 32-byte hash and a 16-byte context, so two entries make 96.
  ASSERT_EQ(bytes.size(), 96u);
  // The 4 extra bytes are less than one 48-byte entry, so the reader still returns two entries.
  bytes.resize(100);  // trailing bytes are not an entry
  EXPECT_EQ(branch::stack_from_bytes(bytes), two);

  // With no "stack" entry stored, the reader builds a one-entry stack from "branch-point" and
  // "parent".
  Metadata with_parent;
  with_parent.set_context("parent", context_of(0xB1));
  with_parent.set_hash("branch-point", hash_of(0xA1));
  EXPECT_EQ(branch::stack(with_parent), (branch::Stack{{hash_of(0xA1), context_of(0xB1)}}));

  // A parent equal to the default Context counts as no parent, so no entry is built from it.
  Metadata zero_parent;
  zero_parent.set_context("parent", Context());
  EXPECT_TRUE(branch::stack(zero_parent).empty());

  // The copy still has its parent and branch point, but a stored "stack" takes precedence even
  // when empty. The fallback applies only when the entry is absent.
  Metadata empty_stack = with_parent;
  empty_stack.set("stack", {}, MetadataValueType::binary);
  EXPECT_TRUE(branch::stack(empty_stack).empty());
}

TEST(BranchMetadata, NewBranchBlobAndPatching) {
  Metadata root;
  branch::metadata_populate(root, context_of(7), "main", "", "me", 1234, {});
  EXPECT_EQ(branch::name(root).value(), "main");
  EXPECT_EQ(branch::created(root), 1234u);
  // An empty stack writes neither "stack" nor "parent", whereas "protect" is written explicitly as
  // false.
  EXPECT_FALSE(root.get("stack"));
  EXPECT_FALSE(root.get("parent"));
  EXPECT_EQ(root.get_bool("protect").value(), false);
  // False means nothing had to be filled in: the blob counts as complete although its category was
  // passed as empty text.
  EXPECT_FALSE(branch::patch_missing_metadata_fields(root, "c", "x", 1));

  Metadata child;
  const branch::Stack stack = {{hash_of(0xA1), context_of(0xB1)}, {hash_of(0xA2), context_of(0xB2)}};
  branch::metadata_populate(child, context_of(8), "child", "art", "me", 5, stack);
  EXPECT_EQ(branch::stack(child), stack);
  // The first stack entry is also stored as "parent" and "branch-point", so the nearest parent can
  // be read without decoding the stack.
  EXPECT_EQ(child.get_context("parent").value(), context_of(0xB1));
  EXPECT_EQ(child.get_hash("branch-point").value(), hash_of(0xA1));

  Metadata partial;
  partial.set_string("name", "old");
  partial.set("created", std::vector<std::uint8_t>{1, 2, 3, 4}, MetadataValueType::u64);
  EXPECT_EQ(branch::created(partial), 0u);  // not 8 bytes
  EXPECT_FALSE(branch::creator(partial));
  EXPECT_TRUE(branch::patch_missing_metadata_fields(partial, "cat", "who", 99));
  EXPECT_EQ(branch::category(partial).value(), "cat");
  EXPECT_EQ(branch::creator(partial).value(), "who");
  // The 4-byte "created" was present but unreadable, and patching replaced it with 99 as if it
  // were missing.
  EXPECT_EQ(branch::created(partial), 99u);
}

}  // namespace

namespace {

TEST(BranchMetadata, CondensedRecordReadsEntriesWhateverTheirTypes) {
  Metadata record;
  // The byte 0xff can never occur in UTF-8. Condensing puts U+FFFD, the bytes EF BF BD, in its
  // place and keeps the rest of the name.
  record.set_string("name", "re\xffname");
  // Stored as binary rather than string, yet the condensed record still reads it as text.
  record.set("category", drav_revision::metadata::bytes_of("art"), MetadataValueType::binary);
  record.set_u64("created", 77);
  record.set_context("parent", context_of(0xB1));
  record.set_hash("branch-point", hash_of(0xA1));
  record.set_string("creator", "me");
  const auto condensed = branch::condense_metadata(context_of(9), record, hash_of(0xCC));
  EXPECT_EQ(condensed.id, context_of(9));
  EXPECT_EQ(condensed.name, "re\xEF\xBF\xBDname");
  EXPECT_EQ(condensed.category, "art");
  EXPECT_EQ(condensed.creator, "me");
  EXPECT_EQ(condensed.created, 77u);
  // The latest hash comes from the argument; the record itself holds no such entry.
  EXPECT_EQ(condensed.latest, hash_of(0xCC));
  EXPECT_EQ(condensed.stack, (branch::Stack{{hash_of(0xA1), context_of(0xB1)}}));

  // A blob cut inside its last entry keeps the entries before it; "created" of 4 bytes is 0.
  Metadata cut;
  cut.set_string("name", "kept");
  cut.set("created", std::vector<std::uint8_t>{1, 2, 3, 4}, MetadataValueType::u64);
  cut.set_string("creator", "gone");
  std::vector<std::uint8_t> bytes = cut.bytes();
  // Two bytes fewer leaves the four-letter creator value incomplete, so creator reads as empty
  // below while the name survives.
  bytes.resize(bytes.size() - 2);
  const auto partial = branch::condense_metadata(context_of(1), Metadata::from_bytes(bytes), Hash());
  EXPECT_EQ(partial.name, "kept");
  EXPECT_EQ(partial.created, 0u);
  EXPECT_EQ(partial.creator, "");
  EXPECT_TRUE(partial.stack.empty());
}

}  // namespace
