// Crash safety, for real: a child process puts and flushes while the parent kills it with
// SIGKILL at random moments. After every kill the parent reopens the store and checks that it
// opens without resetting any bucket, that every put acknowledged by a durable flush reads back
// bit for bit, and that every entry found at all has its exact payload.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <thread>

#include "drav_storage/local/immutable_store.h"
#include "log_capture.h"
#include "store_test_support.h"

using namespace drav_storage;
using namespace drav_storage::local;
using store_test::context_of;
using store_test::TempDir;

namespace {

constexpr std::uint64_t kSerialsPerRound = 1'000'000;

// Few groups, so that they grow through several levels while the test runs.
Address address_of(std::uint64_t serial) {
    static constexpr std::uint8_t groups[] = {0x03, 0x41, 0x9c, 0xe7};
    std::uint64_t mixed = serial * 0x9e3779b97f4a7c15ull;
    return store_test::address_with(groups[serial % 4], static_cast<std::uint8_t>(mixed >> 56), serial);
}

SharedBytes payload_of(std::uint64_t serial) {
    return SharedBytes(store_test::pattern_bytes(1 + (serial * 7919) % 12000, serial));
}

ImmutableStoreOptions crash_options() {
    ImmutableStoreOptions options;
    options.bucket_capacity = 3;
    options.flush_delay_secs = 0;  // background writes race with the kills too
    return options;
}

struct Ack {
    std::uint64_t round;
    std::uint64_t count;  // serials round * kSerialsPerRound + [0, count) are durable
};

[[noreturn]] void run_child(const std::filesystem::path& dir, const std::filesystem::path& ack_path, std::uint64_t round) {
    auto opened = LocalImmutableStore::open(dir, crash_options());
    if (!opened) _exit(3);
    auto store = opened.value();
    int ack = ::open(ack_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    std::mt19937_64 rng(round);
    std::uint64_t next = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::uint64_t batch = 1 + rng() % 12;
        for (std::uint64_t i = 0; i < batch; ++i, ++next) {
            std::uint64_t serial = round * kSerialsPerRound + next;
            auto payload = payload_of(serial);
            auto r = store->put(context_of(7), address_of(serial),
                                Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()}, payload, false);
            if (!r) _exit(4);
        }
        if (rng() % 4 == 0) {
            (void)store->flush(false);
            continue;
        }
        if (!store->flush(true)) _exit(5);
        Ack record{round, next};
        if (::write(ack, &record, sizeof record) != sizeof record) _exit(6);
    }
    _exit(0);
}

std::vector<Ack> read_acks(const std::filesystem::path& path) {
    std::vector<Ack> acks;
    std::ifstream in(path, std::ios::binary);
    Ack a;
    while (in.read(reinterpret_cast<char*>(&a), sizeof a)) acks.push_back(a);
    return acks;
}

void wait_for_ack_growth(const std::filesystem::path& path, std::chrono::seconds limit) {
    std::error_code ec;
    auto size = [&] {
        auto n = std::filesystem::file_size(path, ec);
        return ec ? 0 : n;
    };
    auto before = size();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (size() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(CrashSafety, AcknowledgedPutsSurviveKillsAtRandomMoments) {
    TempDir dir;
    auto ack_path = dir.path() / "acks";
    std::mt19937_64 rng(12345);
    std::vector<std::uint64_t> durable_per_round;
    std::vector<std::uint64_t> attempted_rounds;
    auto started = std::chrono::steady_clock::now();
    int rounds = 0;
    for (std::uint64_t round = 1; std::chrono::steady_clock::now() - started < std::chrono::seconds(14) || rounds < 8;
         ++round, ++rounds) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) run_child(dir.path(), ack_path, round);
        // Most kills land a random moment after the child has acknowledged something in this
        // round (so that kills meet puts, flushes and level commits in flight, however slow the
        // disk); every fourth lands early, during the open and the first flush.
        if (round % 4 != 0) wait_for_ack_growth(ack_path, std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 120));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

        durable_per_round.assign(round + 1, 0);
        for (const Ack& a : read_acks(ack_path)) durable_per_round[a.round] = std::max(durable_per_round[a.round], a.count);

        store_test::LogCapture log;
        auto opened = LocalImmutableStore::open(dir.path(), crash_options());
        ASSERT_TRUE(opened) << opened.error().display();
        auto store = opened.value();
        for (std::uint64_t r = 1; r <= round; ++r) {
            // Durable serials must all be there; the next few may be, and then must be exact.
            for (std::uint64_t i = 0; i < durable_per_round[r] + 40; ++i) {
                std::uint64_t serial = r * kSerialsPerRound + i;
                auto got = store->get(context_of(7), address_of(serial), StoreMatch::MatchFull);
                if (i < durable_per_round[r]) {
                    ASSERT_TRUE(got) << "round " << round << ": acknowledged serial " << serial << " lost: "
                                     << got.error().display();
                }
                if (got) {
                    ASSERT_EQ(got.value().second, payload_of(serial)) << "serial " << serial;
                }
            }
        }
        // Now and then, every bucket, also those no lookup reached, must load cleanly as well.
        if (round % 8 == 0) {
            auto loaded = store->deserialize_all_buckets();
            ASSERT_TRUE(loaded) << loaded.error().display();
        }
        for (const auto& line : log.lines()) {
            ASSERT_EQ(line.text.find("Resetting corrupt immutable bucket"), std::string::npos) << line.text;
        }
    }
    std::uint64_t total = 0;
    for (auto c : durable_per_round) total += c;
    std::uint64_t largest_fan_out = 0;
    {
        auto store = LocalImmutableStore::open(dir.path(), crash_options()).value();
        for (std::uint8_t g : {0x03, 0x41, 0x9c, 0xe7}) {
            largest_fan_out = std::max<std::uint64_t>(largest_fan_out, store->group(g).fan_out.load());
        }
    }
    // The groups changed their level at least twice while kills landed.
    EXPECT_GE(largest_fan_out, 64u);
    std::printf("largest bucket count %llu\n", static_cast<unsigned long long>(largest_fan_out));
    // The kills landed while data was being written and acknowledged, not only before.
    EXPECT_GT(total, 20u);
    std::printf("%d rounds, %llu durable puts\n", rounds, static_cast<unsigned long long>(total));
    RecordProperty("rounds", rounds);
    RecordProperty("durable_puts", static_cast<int>(total));
}

}  // namespace
