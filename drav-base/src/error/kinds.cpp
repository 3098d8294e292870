/*
 * Builds the texts of the error kinds: message() gives the sentence for people, debug() a
 * structured form naming the kind and its fields. Two macros generate the regular kinds, one for
 * fixed sentences and one for sentences around a single text field, while kinds that carry
 * addresses, hashes or node numbers are written out by hand. Field text is quoted and escaped in
 * the debug form but goes into the message as it is.
 */
#include "drav_base/error/kinds.h"

#include <cstdio>

namespace drav_base::error {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// "Kind { field: \"text\" }", or the field on its own indented line.
std::string text_debug(std::string_view kind, std::string_view field, std::string_view value, bool pretty) {
  std::string out(kind);
  // The pretty form spreads over three lines, with a four-space indent and a comma after the
  // value.
  if (pretty) return out + " {\n    " + std::string(field) + ": " + debug_quote(value) + ",\n}";
  // With kind "K", field "path" and value a"b this gives K { path: "a\"b" }. The field name is the
  // member's own name, turned into text by the macro below, so renaming a member changes the debug
  // output.
  return out + " { " + std::string(field) + ": " + debug_quote(value) + " }";
}

// before + text + after (built by appending: the template texts are fixed).
std::string fill(std::string_view before, std::string_view text, std::string_view after) {
  std::string out;
  // Reserving the exact total means the three appends need at most one allocation.
  out.reserve(before.size() + text.size() + after.size());
  out.append(before).append(text).append(after);
  return out;
}

}  // namespace

// Defines message() only. The kind's class must already declare it, since this is an out-of-class
// definition.
#define DRAV_BASE_EMPTY_MESSAGE(Kind, text) \
  std::string Kind::message() const { return text; }

DRAV_BASE_EMPTY_MESSAGE(NoRemote, "No remote configured")
DRAV_BASE_EMPTY_MESSAGE(NotFound, "Not found")
DRAV_BASE_EMPTY_MESSAGE(SlowDown, "Store overloaded, slow down")
DRAV_BASE_EMPTY_MESSAGE(Divergent, "Branch history is divergent")
DRAV_BASE_EMPTY_MESSAGE(Maintenance, "Server is in maintenance mode")
DRAV_BASE_EMPTY_MESSAGE(Disconnected, "Disconnected from server")
DRAV_BASE_EMPTY_MESSAGE(LinkNotFound, "Link not found")
DRAV_BASE_EMPTY_MESSAGE(LockNotFound, "lock does not exist")
DRAV_BASE_EMPTY_MESSAGE(LockNotOwned, "resource locked by somebody else")
DRAV_BASE_EMPTY_MESSAGE(NodeNotFound, "Node not found")
DRAV_BASE_EMPTY_MESSAGE(AlreadyLinked, "Target repository is already used in a layer")
DRAV_BASE_EMPTY_MESSAGE(LayerNotFound, "Layer not found")
DRAV_BASE_EMPTY_MESSAGE(NotAuthorized, "Not authorized to access repository")
DRAV_BASE_EMPTY_MESSAGE(NothingStaged, "Nothing staged for commit")
DRAV_BASE_EMPTY_MESSAGE(TokenNotFound, "No token stored")
DRAV_BASE_EMPTY_MESSAGE(WriteRequired, "Operation requires write access")
DRAV_BASE_EMPTY_MESSAGE(BranchAdvanced, "Branch has been advanced by another instance, sync and re-stage to commit")
DRAV_BASE_EMPTY_MESSAGE(MissingIdentity,
                        "No commit identity configured; pass --identity or set identity in .drav/config.toml")
DRAV_BASE_EMPTY_MESSAGE(NotAuthenticated, "Not authenticated")
DRAV_BASE_EMPTY_MESSAGE(IdenticalMetadata, "New metadata was identical to original")
DRAV_BASE_EMPTY_MESSAGE(LocalModifications, "Local modifications prevent synchronization")
DRAV_BASE_EMPTY_MESSAGE(MaxHistorySearchDepth, "Branch history has reached maximum search depth")
#undef DRAV_BASE_EMPTY_MESSAGE

#define DRAV_BASE_TEXT_MESSAGE(Kind, field, before, after)                                      \
  std::string Kind::message() const { return fill(before, field, after); }                      \
  std::string Kind::debug(bool pretty) const { return text_debug(kName, #field, field, pretty); }

DRAV_BASE_TEXT_MESSAGE(Conflict, path, "Unable to commit when ", " is still in conflict")
DRAV_BASE_TEXT_MESSAGE(NotALink, path, "Path is not a link: ", "")
DRAV_BASE_TEXT_MESSAGE(NotALayer, path, "Path is not a layer: ", "")
DRAV_BASE_TEXT_MESSAGE(Oversized, context, "Oversized: ", "")
DRAV_BASE_TEXT_MESSAGE(InvalidPath, path, "invalid path: ", "")
DRAV_BASE_TEXT_MESSAGE(FileNotFound, resource, "file not found: ", "")
DRAV_BASE_TEXT_MESSAGE(NotConnected, reason, "Not connected to remote: ", "")
DRAV_BASE_TEXT_MESSAGE(NotSupported, operation, "Operation not supported: ", "")
DRAV_BASE_TEXT_MESSAGE(DeleteCurrent, branch, "Cannot delete the current branch: ", "")
DRAV_BASE_TEXT_MESSAGE(DeleteDefault, branch, "Unable to delete default branch: ", "")
DRAV_BASE_TEXT_MESSAGE(DeleteProtected, branch, "Unable to delete a protected branch: ", "")
DRAV_BASE_TEXT_MESSAGE(BranchNotFound, branch, "branch not found: ", "")
DRAV_BASE_TEXT_MESSAGE(BranchAlreadyExists, branch, "Branch ", " already exists, use switch instead")
DRAV_BASE_TEXT_MESSAGE(InvalidArguments, reason, "invalid arguments: ", "")
DRAV_BASE_TEXT_MESSAGE(LinkPathNotFound, path, "Link not found at path: ", "")
DRAV_BASE_TEXT_MESSAGE(RevisionNotFound, revision, "revision not found: ", "")
DRAV_BASE_TEXT_MESSAGE(RepositoryNotFound, repository, "Repository not found: ", "")
DRAV_BASE_TEXT_MESSAGE(RepositoryAlreadyExists, path, "Repository already exist in path ", "")
DRAV_BASE_TEXT_MESSAGE(SharedStoreNotFound, path, "A shared store was supposed to exist at ", "")
#undef DRAV_BASE_TEXT_MESSAGE

// The kinds spell the hexadecimal text themselves rather than relying on the printed
// form of Address, so the message stays fixed whatever that form becomes.
std::string AddressNotFound::message() const {
  // The hash gives 64 digits and the context 32, and the context is written even when it is all
  // zeros.
  std::string text = "Address not found: " + hex_encode(address.hash.bytes) + "-" + hex_encode(address.context.bytes);
  // The reason is optional; when it is empty, no brackets are added.
  if (!refused.empty()) text += " (" + refused + ")";
  return text;
}
// The pretty flag is ignored, so this form stays on one line in both modes.
std::string AddressNotFound::debug(bool) const {
  // The bracket opened here is closed in the return statement, after the optional reason, which is
  // quoted here but not in message().
  std::string text = "AddressNotFound(" + hex_encode(address.hash.bytes) + "-" + hex_encode(address.context.bytes);
  if (!refused.empty()) text += ", " + debug_quote(refused);
  return text + ")";
}

std::string PayloadNotFound::message() const { return "Payload not found: " + hex_encode(hash.bytes); }
std::string PayloadNotFound::debug(bool) const { return "PayloadNotFound(" + hex_encode(hash.bytes) + ")"; }

std::string InvalidNodeHierarchy::message() const {
  // With node 7, actual parent 5 and expected parent 3 this reads "Node 7 has parent 5 but was
  // reached as a child of 3".
  return "Node " + std::to_string(node) + " has parent " + std::to_string(actual_parent) +
         " but was reached as a child of " + std::to_string(expected_parent);
}
std::string InvalidNodeHierarchy::debug(bool pretty) const {
  // The debug forms list the expected parent before the actual one, the reverse of the message, so
  // take care not to swap `e` and `a`.
  const std::string n = std::to_string(node), e = std::to_string(expected_parent), a = std::to_string(actual_parent);
  if (pretty)
    return "InvalidNodeHierarchy {\n    node: " + n + ",\n    expected_parent: " + e + ",\n    actual_parent: " + a +
           ",\n}";
  return "InvalidNodeHierarchy { node: " + n + ", expected_parent: " + e + ", actual_parent: " + a + " }";
}

}  // namespace drav_base::error
