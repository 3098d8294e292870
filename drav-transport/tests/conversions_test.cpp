// Wire messages read into the library's records: what a server may send that the records
// cannot hold.
#include <gtest/gtest.h>

#include <cstdint>

#include "drav_transport/grpc/conversions.h"

namespace {

namespace grpc = drav_transport::grpc;

struct LockTime {
    std::int64_t seconds;
    std::int32_t nanos;
    std::uint64_t locked_at;
};

// A lock time is milliseconds since the epoch; one before it, or one no timestamp may hold,
// reads as no time at all. A time far past the last year multiplied out of range before.
TEST(WireConversions, LockTimesOutsideWhatATimestampHoldsReadAsNone) {
    const LockTime cases[] = {
        {1767225600, 500000000, 1767225600500},
        {0, 999999, 0},
        {253402300799, 999999999, 253402300799999},
        {-5, 0, 0},
        {253402300800, 0, 0},
        {std::int64_t{1} << 62, 0, 0},
        {INT64_MAX, 999999999, 0},
        {INT64_MIN, 0, 0},
        {10, -1, 0},
        {10, 1000000000, 0},
    };
    for (const LockTime& c : cases) {
        zorq::lock::Lock lock;
        lock.set_owner("someone");
        lock.mutable_locked_at()->set_seconds(c.seconds);
        lock.mutable_locked_at()->set_nanos(c.nanos);
        const auto data = grpc::from_wire(lock);
        EXPECT_EQ(data.locked_at, c.locked_at) << c.seconds << " s " << c.nanos << " ns";
        EXPECT_EQ(data.owner, "someone");
    }
    EXPECT_EQ(grpc::from_wire(zorq::lock::Lock()).locked_at, 0u);  // no time sent
}

}  // namespace
