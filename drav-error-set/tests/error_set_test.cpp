/*
 * Checks what happens to a failure as it moves between error sets that admit different kinds:
 * InnerError takes NotFound and BranchNotFound, OuterError BranchNotFound and FileNotFound,
 * TopError only FileNotFound. Failures start in fail_with or as plain results, pass through
 * forward, internal or map_matched_err, and are then read back through inner(), trace() and
 * debug(). A kind that the target set lacks must arrive as an internal error, and the trace must
 * survive the crossing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "drav_error_set/error_set.h"

using namespace drav_base::error;
using drav_base::Err;
using drav_base::Result;
using namespace drav_error_set;

namespace {

using InnerError = ErrorSet<NotFound, BranchNotFound>;
using OuterError = ErrorSet<BranchNotFound, FileNotFound>;
using TopError = ErrorSet<FileNotFound>;

Result<int, InnerError> fail_with(InnerError e) { return Err(std::move(e)); }

// Restarts one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

// The context callable must run only on failure, so a success never pays for building the text.
// The void result takes the same path without a value.
TEST(Forward, SuccessPassesThroughWithoutBuildingText) {
  bool built = false;
  auto r = forward_with<OuterError>(Result<int, InnerError>(42), [&] {
    built = true;
    return std::string("never");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), 42);
  EXPECT_FALSE(built);
  EXPECT_TRUE(forward<OuterError>(Result<void, InnerError>(), "x"));
}

// How each kind of failure looks after crossing into another set.
TEST(Forward, AdmittedKindsKeepTheirMessageOthersBecomeInternal) {
  // event_text is what inner() must return after the crossing. An admitted kind shows its bare
  // message, while an internal error puts the context in front, so "reading head" is expected in
  // two of the three rows.
  struct Case {
    const char* name;
    InnerError error;
    bool internal_after;
    std::string event_text;
  } cases[] = {
      {"admitted kind", InnerError(BranchNotFound{"main"}), false, "branch not found: main"},
      {"kind the outer set lacks", InnerError(NotFound{}), true, "reading head: Not found"},
      {"inner internal error", InnerError::internal("disk on fire"), true, "reading head: disk on fire"},
  };
  for (auto& c : cases) {
    auto r = forward<OuterError>(fail_with(c.error), "reading head");
    ASSERT_FALSE(r) << c.name;
    const OuterError& e = r.error();
    EXPECT_EQ(e.is_internal(), c.internal_after) << c.name;
    EXPECT_EQ(e.inner(), c.event_text) << c.name;
    // The trace kept the origin and gained the forwarding call site with its context.
    ASSERT_EQ(e.trace().locations().size(), 2u) << c.name;
    // The context pointer is null for a location without text; the size check above makes back()
    // the forwarding site, which has one.
    EXPECT_EQ(*e.trace().locations().back().context, "reading head") << c.name;
  }
  // An admitted kind keeps its fields too.
  auto r = forward<OuterError>(fail_with(InnerError(BranchNotFound{"dev"})), "x");
  ASSERT_NE(r.error().get<BranchNotFound>(), nullptr);
  EXPECT_EQ(r.error().get<BranchNotFound>()->inner.branch, "dev");
}

// The first forward carries an internal error over and the second does so again into a narrower
// set. Wrapping instead of reusing would show "Internal {" twice in the dump. The trace holds
// three locations: the origin, "first" and "second".
TEST(Forward, InternalErrorsNeverNest) {
  auto once = forward<OuterError>(fail_with(InnerError::internal("root cause")), "first");
  auto twice = forward<TopError>(Result<int, OuterError>(Err(std::move(once).error())), "second");
  ASSERT_FALSE(twice);
  const std::string dump = twice.error().debug();
  EXPECT_EQ(count_of(dump, "Internal {"), 1u) << dump;
  EXPECT_EQ(count_of(dump, "StringError(\"root cause\")"), 1u) << dump;
  EXPECT_EQ(twice.error().inner(), "second: root cause");
  EXPECT_EQ(twice.error().trace().locations().size(), 3u);
}

// InnerError is forwarded into itself, so the kind stays admitted and only the trace changes.
TEST(Forward, TraceKeepsTheSixteenNewestLocations) {
  // One location from the origin plus 15 forwards: exactly full, no overflow yet.
  Result<int, InnerError> r = fail_with(InnerError(NotFound{}));
  for (int i = 1; i <= 15; ++i) r = forward<InnerError>(std::move(r), "step " + std::to_string(i));
  EXPECT_EQ(r.error().trace().locations().size(), 16u);
  EXPECT_FALSE(r.error().trace().overflow());
  EXPECT_EQ(r.error().trace().locations().front().context, nullptr);  // the origin

  // The 17th location pushes out the origin, which makes "step 1" the oldest entry and sets the
  // overflow flag.
  r = forward<InnerError>(std::move(r), "step 16");
  const Trace& t = r.error().trace();
  EXPECT_EQ(t.locations().size(), 16u);
  EXPECT_TRUE(t.overflow());
  EXPECT_EQ(*t.locations().front().context, "step 1");  // the origin is gone
  EXPECT_EQ(*t.locations().back().context, "step 16");
  EXPECT_EQ(r.error().inner(), "Not found");  // still the admitted kind's message
}

// Covers an internal error with no context, with two, and with one given at creation. In the
// second row NotFound turns internal at "older", yet the text reads "newest: Not found": contexts
// are not chained, and the older one remains only in the trace.
TEST(InternalError, EventTextUsesOnlyTheNewestContext) {
  struct Case {
    const char* name;
    Result<int, TopError> result;
    std::string event_text;
  } cases[] = {
      {"text alone", Err(TopError::internal("no context anywhere")), "no context anywhere"},
      {"two contexts",
       forward<TopError>(forward<OuterError>(fail_with(InnerError(NotFound{})), "older"), "newest"),
       "newest: Not found"},
      {"context given on creation", Err(TopError::internal_with_context(StringError{"cause"}, "while reading")),
       "while reading: cause"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().inner(), c.event_text) << c.name;
  }
}

TEST(InternalError, ForeignErrorsBecomeTheCause) {
  // The expected wording below comes from the generic category's message for ENOENT, so it depends
  // on the platform's text.
  Result<int, std::error_code> io = Err(std::error_code(ENOENT, std::generic_category()));
  auto r = internal<TopError>(std::move(io), "opening config.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().inner(), "opening config.toml: No such file or directory");
  // A std::error_code brings no trace of its own, so the single location is the call to internal.
  ASSERT_EQ(r.error().trace().locations().size(), 1u);
  // Locations name the source as the repository knows it.
  EXPECT_STREQ(r.error().trace().locations()[0].file, "drav-error-set/tests/error_set_test.cpp");

  bool built = false;
  auto ok = internal_with<TopError>(Result<int, std::error_code>(7), [&] {
    built = true;
    return "x";
  });
  EXPECT_TRUE(ok);
  EXPECT_FALSE(built);

  // The same conversion must work for a void result and for an error type that is not a
  // std::error_code.
  Result<void, drav_base::HexError> parse = Err(drav_base::HexError{drav_base::HexError::Kind::InvalidLength});
  EXPECT_EQ(internal<TopError>(std::move(parse), "reading address").error().inner(),
            "reading address: Invalid string length");
}

TEST(MapMatched, OneKindTurnsIntoAnotherTheRestForwards) {
  // Receives the failure as a variant of Traced kinds. Moving nf->trace into the new FileNotFound
  // keeps the origin; a fresh trace would lose it and the size check below would fail. Whatever is
  // not NotFound goes on to forward_matched.
  auto convert = [](InnerError::Matched&& m) -> TopError {
    if (auto* nf = std::get_if<Traced<NotFound>>(&m))
      return TopError(typename TopError::Matched(Traced<FileNotFound>{FileNotFound{"a/b.txt"}, std::move(nf->trace)}));
    return forward_matched<TopError>(std::move(m));
  };
  auto converted = map_matched_err(fail_with(InnerError(NotFound{})), "looking up node", convert);
  ASSERT_FALSE(converted);
  // FileNotFound is admitted by TopError, so the context shows up in the trace and not in the
  // message.
  EXPECT_EQ(converted.error().inner(), "file not found: a/b.txt");
  EXPECT_EQ(converted.error().trace().locations().size(), 2u);

  auto other = map_matched_err(fail_with(InnerError(BranchNotFound{"x"})), "looking up node", convert);
  // TopError does not admit BranchNotFound, so this one becomes internal and its text does carry
  // the context.
  EXPECT_TRUE(other.error().is_internal());
  EXPECT_EQ(other.error().inner(), "looking up node: branch not found: x");
}

TEST(Debug, DumpShowsKindTraceAndContexts) {
  auto r = forward<OuterError>(fail_with(InnerError(BranchNotFound{"m\"x"})), "ctx");
  const std::string dump = r.error().debug();
  // rfind with position 0 can match only at the start, which makes this a prefix test. The literal
  // stops before the line number, which moves whenever this file is edited. The quote in the
  // branch name must come out escaped.
  EXPECT_EQ(dump.rfind("BranchNotFound(Traced { inner: BranchNotFound { branch: \"m\\\"x\" }, trace: Trace { locations: [Location { file: \"drav-error-set/tests/error_set_test.cpp\", line: ", 0), 0u) << dump;
  EXPECT_NE(dump.find("context: None }, Location {"), std::string::npos) << dump;
  EXPECT_NE(dump.find("context: Some(\"ctx\") }], overflow: false } })"), std::string::npos) << dump;
  const std::string pretty = r.error().debug(true);
  // Eight spaces are two levels (Traced, Trace) and twelve are three, with the list adding one.
  // This breaks if indent is skipped or applied twice at a level.
  EXPECT_NE(pretty.find("\n        locations: [\n            Location {\n"), std::string::npos) << pretty;
}
