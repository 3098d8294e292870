// The storage error sets: kinds kept or made internal as errors cross sets, their texts,
// traces, and the conversions from the transport and the store.
#include <gtest/gtest.h>

#include <optional>

#include "drav_storage/errors/storage_error.h"

namespace {

using namespace drav_storage;
namespace k = drav_base::error;
using drav_error_set::forward;

// The same bytes and a default context on each call, so a text built from one address matches the
// text of an error carrying another.
drav_base::Address some_address() {
    drav_base::Hash hash;
    hash.bytes.fill(0xAB);
    return drav_base::Address(hash, drav_base::Context());
}

// Wraps a bare error in a failed result, because forward takes a whole Result and not an error.
// The int is only a placeholder: no test here reads a value.
template <class E>
Result<int, E> failing(E error) {
    return Err(std::move(error));
}

TEST(Forwarding, KindsListedByTheTargetKeepTheirKind) {
    // The target set is named explicitly and the source set, FragmentError, is deduced from the
    // argument.
    auto not_supported = forward<StorageError>(failing(FragmentError(k::NotSupported{"refused codec"})),
                                               "failed to decompress fragment");
    ASSERT_NE(not_supported.error().get<k::NotSupported>(), nullptr);
    // A kept kind shows only its own text. The context "failed to decompress fragment" does not
    // appear in it, unlike with an internal error.
    EXPECT_EQ(not_supported.error().message(), "Operation not supported: refused codec");
    // One entry from making the error and one from forwarding it.
    EXPECT_EQ(not_supported.error().trace().locations().size(), 2u);
}

TEST(Forwarding, KindsTheTargetLacksBecomeItsInternalError) {
    auto internal = forward<FragmentError>(failing(StorageError(k::NotConnected{"no route"})), "loading");
    EXPECT_TRUE(internal.error().is_internal());
    // An internal error reads as its context, a colon and the text of the error it was made from,
    // so the lost kind can still be recognised by its words.
    EXPECT_EQ(internal.error().message(), "loading: Not connected to remote: no route");
    // From there on it stays internal, with the same source and one more entry.
    auto again = forward<StorageError>(failing(std::move(internal).error()), "reading");
    EXPECT_TRUE(again.error().is_internal());
    // The newer context takes the place of "loading" in the text instead of being put in front of
    // it, so the message does not grow with each set crossed.
    EXPECT_EQ(again.error().message(), "reading: Not connected to remote: no route");
    // One entry for the first error and one for each of the two forwards.
    EXPECT_EQ(again.error().trace().locations().size(), 3u);
}

TEST(Forwarding, TheTraceKeepsTheNewestSixteenEntries) {
    StorageError error = StorageError::internal("root cause");
    // The first entry and 17 forwards make 18, two more than the trace holds.
    for (int i = 0; i < 17; ++i) {
        auto moved = forward<StorageError>(failing(std::move(error)), "step " + std::to_string(i));
        // Puts the forwarded error back into the variable that was moved from, so the next pass
        // starts from a valid error.
        error = std::move(moved).error();
    }
    EXPECT_EQ(error.trace().locations().size(), 16u);
    EXPECT_TRUE(error.trace().overflow());
    // Dropping entries does not touch the message: the source text survives from before the first
    // pass, and the context is that of the last pass, i = 16.
    EXPECT_EQ(error.message(), "step 16: root cause");
}

TEST(Display, AnInternalErrorWithoutContextShowsItsSource) {
    EXPECT_EQ(StorageError::internal("zero size or zero hash buffers can not be stored").message(),
              "zero size or zero hash buffers can not be stored");
    EXPECT_EQ(StorageError(k::SlowDown{}).message(), "Store overloaded, slow down");
}

struct ProtocolRow {
    const char* name;
    ProtocolError error;
    std::string expected;
};

TEST(ProtocolConversion, MapsEveryTransportKind) {
    auto address = some_address();
    std::vector<ProtocolRow> rows;
    // A transport error of this kind is built without an address, so the one in the text has to
    // come from the second argument of the conversion. The next row expects the same result.
    rows.push_back({"not found", ProtocolError(k::NotFound{}), k::AddressNotFound(address).message()});
    rows.push_back({"no remote", ProtocolError(k::NoRemote{}), k::AddressNotFound(address).message()});
    rows.push_back({"disconnected", ProtocolError(k::Disconnected{}), "Disconnected from server"});
    rows.push_back({"slow down", ProtocolError(k::SlowDown{}), "Store overloaded, slow down"});
    // From here on the rows expect one kind of text: "Not connected to remote: " followed by the
    // reason, be it a fixed one or the internal error's own.
    rows.push_back({"maintenance", ProtocolError(k::Maintenance{}),
                    "Not connected to remote: Server is in maintenance mode"});
    rows.push_back({"not authorized", ProtocolError(k::NotAuthorized{}),
                    "Not connected to remote: Not authorized to access repository"});
    rows.push_back({"internal", ProtocolError::internal("stream reset"), "Not connected to remote: stream reset"});
    for (auto& row : rows) {
        // Moves the error out of the row, which is why the loop takes rows by non-const reference.
        // The name and expected text are separate members and stay usable below.
        StorageError converted = protocol_error_to_storage(std::move(row.error), address);
        EXPECT_EQ(converted.message(), row.expected) << row.name;
        EXPECT_EQ(converted.trace().locations().size(), 1u) << row.name;
    }
    // The rows compare texts only, so the kind itself is checked here.
    EXPECT_NE(protocol_error_to_storage(ProtocolError(k::NoRemote{}), address).get<k::AddressNotFound>(), nullptr);
}

TEST(StoreConversion, AdmittedKindsStayAndTheRestIsInternal) {
    auto address = some_address();
    // The last argument is a context that shows in the text only when the result is internal:
    // compare "Oversized: too big" with "store put failed: disk full" below.
    auto missing = store_error_to_storage(StoreError::address_not_found(address), address, "store put failed");
    ASSERT_NE(missing.get<k::AddressNotFound>(), nullptr);
    EXPECT_EQ(missing.get<k::AddressNotFound>()->inner.address, address);
    auto oversized = store_error_to_storage(StoreError::oversized("too big"), address, "store put failed");
    ASSERT_NE(oversized.get<k::Oversized>(), nullptr);
    EXPECT_EQ(oversized.message(), "Oversized: too big");
    auto not_found = store_error_to_storage(StoreError::of_kind(StoreError::Kind::NotFound, "Not found"), address,
                                            "store put failed");
    EXPECT_NE(not_found.get<k::NotFound>(), nullptr);
    EXPECT_NE(store_error_to_storage(StoreError::slow_down(), address, "store put failed").get<k::SlowDown>(),
              nullptr);
    // Into a set without the kind: internal, with the kind as its source.
    auto foreign = forward_store_error<FragmentError>(StoreError::of_kind(StoreError::Kind::NotFound, "Not found"),
                                                      address, "looking up");
    EXPECT_TRUE(foreign.is_internal());
    EXPECT_EQ(foreign.message(), "looking up: Not found");
    auto internal = store_error_to_storage(StoreError::internal("disk full"), address, "store put failed");
    EXPECT_TRUE(internal.is_internal());
    EXPECT_EQ(internal.message(), "store put failed: disk full");
}

// A store's failure reaches the pipeline with every place it passed, the store's own first:
// a base kind keeps its kind, an internal one its underlying error, and both their traces.
TEST(StoreConversion, TheStoresTraceTravelsOn) {
    auto address = some_address();
    struct Case {
        const char* name;
        StoreError error;
        bool internal;
        std::string message;
    };
    // Gives the error two contexts before the store error adds a third. None of them shows in the
    // final message, which joins the pipeline's context to the root text "disk full".
    TracedError io = TracedError::with_context(InnerError::message("disk full"), "Failed writing to packstore file");
    io.context("Failed to store in immutable store for put.");
    StoreError missing = StoreError::forwarded(StoreError::address_not_found(address), "Failed to obliterate immutable.");
    // The cases are const, so converting an error cannot move from it and its trace can still be
    // compared afterwards.
    const Case cases[] = {
        {"internal", StoreError::internal_with_context(io, "Failed to flush store to disk"), true,
         "store put failed: disk full"},
        {"address not found", missing, false, missing.display()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reference into the case's own error, taken before the conversion and still valid after
        // it.
        const auto& before = c.error.traced().trace().entries();
        StorageError converted = store_error_to_storage(c.error, address, "store put failed");
        EXPECT_EQ(converted.is_internal(), c.internal);
        EXPECT_EQ(converted.message(), c.message);
        const auto& after = converted.trace().locations();
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the size
        // of the first.
        ASSERT_EQ(after.size(), before.size() + 1);
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(after[i].line, before[i].line) << i;
            // Compares as optionals, so an entry without a context must arrive without one and not
            // as an empty text.
            EXPECT_EQ(after[i].context ? std::optional<std::string>(*after[i].context) : std::nullopt, before[i].message)
                << i;
        }
        ASSERT_TRUE(after.back().context);
        EXPECT_EQ(*after.back().context, "store put failed");
    }
}

}  // namespace
