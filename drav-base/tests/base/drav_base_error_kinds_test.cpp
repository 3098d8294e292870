/*
 * Pins the exact user-facing message and the debug text of the error kinds. The plain kinds and
 * those carrying one text are checked through tables, where a row pairs the printed forms with the
 * two expected strings. Kinds with structured values, and texts that need escaping, have tests of
 * their own. The two forms differ on purpose: messages insert a text as it is, while debug output
 * names the kind and quotes and escapes its text.
 */
#include <gtest/gtest.h>

#include "drav_base/error/kinds.h"

using namespace drav_base::error;

namespace {

// Holds both forms as owned strings, so a table row outlives the temporary error it was made from.
struct Printed {
  std::string message;
  std::string debug;
};

// Lets unrelated kinds share one table; a kind just needs message() and debug() that convert to
// strings.
template <class K>
Printed print(const K& k) {
  return {k.message(), k.debug()};
}

}  // namespace

// Wording and capitalisation are part of the interface: callers show them as they are.
TEST(ErrorKinds, KindsWithoutFields) {
  // Rows hold the message first and the debug text second. For a kind without fields, the debug
  // text is its bare type name, with no braces.
  const std::pair<Printed, std::pair<const char*, const char*>> cases[] = {
      {print(NoRemote{}), {"No remote configured", "NoRemote"}},
      {print(NotFound{}), {"Not found", "NotFound"}},
      {print(SlowDown{}), {"Store overloaded, slow down", "SlowDown"}},
      {print(Divergent{}), {"Branch history is divergent", "Divergent"}},
      {print(Maintenance{}), {"Server is in maintenance mode", "Maintenance"}},
      {print(Disconnected{}), {"Disconnected from server", "Disconnected"}},
      {print(LinkNotFound{}), {"Link not found", "LinkNotFound"}},
      {print(LockNotFound{}), {"lock does not exist", "LockNotFound"}},
      {print(LockNotOwned{}), {"resource locked by somebody else", "LockNotOwned"}},
      {print(NodeNotFound{}), {"Node not found", "NodeNotFound"}},
      {print(AlreadyLinked{}), {"Target repository is already used in a layer", "AlreadyLinked"}},
      {print(LayerNotFound{}), {"Layer not found", "LayerNotFound"}},
      {print(NotAuthorized{}), {"Not authorized to access repository", "NotAuthorized"}},
      {print(NothingStaged{}), {"Nothing staged for commit", "NothingStaged"}},
      {print(TokenNotFound{}), {"No token stored", "TokenNotFound"}},
      {print(WriteRequired{}), {"Operation requires write access", "WriteRequired"}},
      {print(BranchAdvanced{}),
       {"Branch has been advanced by another instance, sync and re-stage to commit", "BranchAdvanced"}},
      {print(MissingIdentity{}),
       {"No commit identity configured; pass --identity or set identity in .drav/config.toml", "MissingIdentity"}},
      {print(NotAuthenticated{}), {"Not authenticated", "NotAuthenticated"}},
      {print(IdenticalMetadata{}), {"New metadata was identical to original", "IdenticalMetadata"}},
      {print(LocalModifications{}), {"Local modifications prevent synchronization", "LocalModifications"}},
      {print(MaxHistorySearchDepth{}), {"Branch history has reached maximum search depth", "MaxHistorySearchDepth"}},
  };
  for (const auto& [printed, expected] : cases) {
    // Compares contents, not pointers, because one side is a std::string. A mismatch is recorded
    // and the loop goes on, so one run shows all the rows that differ.
    EXPECT_EQ(printed.message, expected.first);
    EXPECT_EQ(printed.debug, expected.second);
  }
}

TEST(ErrorKinds, KindsCarryingOneText) {
  // The debug text also pins the field's name, which varies by kind: path, context, resource,
  // reason, operation, branch, revision or repository. Renaming such a field in the output
  // therefore breaks a row even when the message is unchanged.
  const std::pair<Printed, std::pair<const char*, const char*>> cases[] = {
      {print(Conflict{"a.txt"}), {"Unable to commit when a.txt is still in conflict", "Conflict { path: \"a.txt\" }"}},
      {print(NotALink{"x"}), {"Path is not a link: x", "NotALink { path: \"x\" }"}},
      {print(NotALayer{"x"}), {"Path is not a layer: x", "NotALayer { path: \"x\" }"}},
      {print(Oversized{"x"}), {"Oversized: x", "Oversized { context: \"x\" }"}},
      {print(InvalidPath{"x"}), {"invalid path: x", "InvalidPath { path: \"x\" }"}},
      {print(FileNotFound{"x"}), {"file not found: x", "FileNotFound { resource: \"x\" }"}},
      {print(NotConnected{"x"}), {"Not connected to remote: x", "NotConnected { reason: \"x\" }"}},
      {print(NotSupported{"x"}), {"Operation not supported: x", "NotSupported { operation: \"x\" }"}},
      {print(DeleteCurrent{"x"}), {"Cannot delete the current branch: x", "DeleteCurrent { branch: \"x\" }"}},
      {print(DeleteDefault{"x"}), {"Unable to delete default branch: x", "DeleteDefault { branch: \"x\" }"}},
      {print(DeleteProtected{"x"}), {"Unable to delete a protected branch: x", "DeleteProtected { branch: \"x\" }"}},
      {print(BranchNotFound{"x"}), {"branch not found: x", "BranchNotFound { branch: \"x\" }"}},
      {print(BranchAlreadyExists{"x"}),
       {"Branch x already exists, use switch instead", "BranchAlreadyExists { branch: \"x\" }"}},
      {print(InvalidArguments{"x"}), {"invalid arguments: x", "InvalidArguments { reason: \"x\" }"}},
      {print(LinkPathNotFound{"x"}), {"Link not found at path: x", "LinkPathNotFound { path: \"x\" }"}},
      {print(RevisionNotFound{"x"}), {"revision not found: x", "RevisionNotFound { revision: \"x\" }"}},
      {print(RepositoryNotFound{"x"}), {"Repository not found: x", "RepositoryNotFound { repository: \"x\" }"}},
      {print(RepositoryAlreadyExists{"x"}),
       {"Repository already exist in path x", "RepositoryAlreadyExists { path: \"x\" }"}},
      {print(SharedStoreNotFound{"x"}),
       {"A shared store was supposed to exist at x", "SharedStoreNotFound { path: \"x\" }"}},
  };
  for (const auto& [printed, expected] : cases) {
    // The message carries the text without quotes, while the debug form puts it in quotes after
    // the field name.
    EXPECT_EQ(printed.message, expected.first);
    EXPECT_EQ(printed.debug, expected.second);
  }
  // Checked outside the table because just its message is pinned here.
  EXPECT_EQ(InvalidAddress{"bad"}.message(), "invalid address: bad");
}

TEST(ErrorKinds, EmptyAndSpecialTexts) {
  EXPECT_EQ(InvalidPath{""}.message(), "invalid path: ");
  EXPECT_EQ(InvalidPath{""}.debug(), "InvalidPath { path: \"\" }");

  // Combines a quote, a backslash, a newline, a tab and a control character, so that each kind of
  // escaping shows up in one string.
  const InvalidPath tricky{"say \"hi\"\\\nnext\t\x01"};
  // The message keeps these characters raw, including the line break.
  EXPECT_EQ(tricky.message(), "invalid path: say \"hi\"\\\nnext\t\x01");
  EXPECT_EQ(tricky.debug(), R"(InvalidPath { path: "say \"hi\"\\\nnext\t\u{1}" })");
  // Passing true selects the layout over several lines: four spaces of indent, a comma after the
  // last field and the closing brace on its own line. The escaping stays the same.
  EXPECT_EQ(tricky.debug(true), "InvalidPath {\n    path: \"say \\\"hi\\\"\\\\\\nnext\\t\\u{1}\",\n}");
}

TEST(ErrorKinds, KindsCarryingValues) {
  // The copy initialisation also checks that an Address converts implicitly to this kind.
  const AddressNotFound zero = drav_base::Address();
  // 64 digits for the 32-byte hash, a dash and 32 digits for the 16-byte context.
  const std::string zero_text = std::string(64, '0') + "-" + std::string(32, '0');
  EXPECT_EQ(zero.message(), "Address not found: " + zero_text);
  // Kinds wrapping a single value print it in parentheses, with neither a field name nor quotes.
  EXPECT_EQ(zero.debug(), "AddressNotFound(" + zero_text + ")");

  // from_u64 stores the low byte first, so 0xab appears at the start of the text, followed by 62
  // zeros. The context repeats one byte 16 times, giving 32 digits.
  drav_base::Address a(drav_base::Hash::from_u64(0xab), drav_base::Context::from_bytes(std::vector<std::uint8_t>(16, 0xcd)));
  std::string cd;
  for (int i = 0; i < 16; ++i) cd += "cd";
  EXPECT_EQ(AddressNotFound(a).message(), "Address not found: ab" + std::string(62, '0') + "-" + cd);

  const PayloadNotFound payload{drav_base::Hash::from_u64(1)};
  EXPECT_EQ(payload.message(), "Payload not found: 01" + std::string(62, '0'));
  EXPECT_EQ(payload.debug(), "PayloadNotFound(01" + std::string(62, '0') + ")");

  // The fields are node, expected parent and actual parent. The message names the actual parent 3
  // before the expected 2, so three different numbers reveal a swap.
  const InvalidNodeHierarchy h{7, 2, 3};
  EXPECT_EQ(h.message(), "Node 7 has parent 3 but was reached as a child of 2");
  EXPECT_EQ(h.debug(), "InvalidNodeHierarchy { node: 7, expected_parent: 2, actual_parent: 3 }");
}
