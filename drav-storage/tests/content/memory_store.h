/*
 * Keeps fragments in a map and scripts the answers of a remote session, so that tests can run
 * storage code without a disk or a server. In the store, reads go through one private search that
 * returns a copy of the best record with its match level, while puts first pass the failure
 * switches and then replace the record under their key. In the session, a call waits at its gate,
 * takes the next scripted answer and only then reaches the held fragments, where an accepted put
 * becomes visible to later gets. The methods of each class take its mutex around the maps, lists
 * and scripts; the counters are atomic.
 */
#pragma once
// An in-memory store of fragments with the match levels of the store interface, counting
// its puts; and a remote session fake that records what it receives.
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "drav_base/runtime/runtime.h"
#include "drav_storage/immutable_store.h"
#include "drav_storage/remote/storage_session.h"
#include "drav_storage/write/cancellation_token.h"

namespace content_test {

using drav_base::Address;
using drav_base::Context;
using drav_storage::Fragment;
using drav_storage::SharedBytes;
using drav_storage::StoreError;
using drav_storage::StoreMatch;

class MemoryStore final : public drav_storage::ImmutableStore {
public:
    // No payload means that only the header is held, and `get` then answers "payload not found". A
    // payload of zero bytes is still a payload.
    struct Record {
        Fragment header;
        std::optional<SharedBytes> payload;
    };
    using Key = std::pair<Context, Address>;

    // Counts accepted puts only: refused, slowed and invalid ones return before the increment, and
    // `insert` bypasses it.
    std::atomic<int> puts{0};
    // Counts each call of `get`, misses included.
    std::atomic<int> gets{0};
    // Checked before `slow_downs`, so a put that fails here does not use up one of the slow
    // answers.
    std::atomic<bool> fail_puts{false};
    // Affects `query` alone; `exist` and `get` go on answering.
    std::atomic<bool> fail_queries{false};
    // This many puts answer "slow down" before puts succeed again.
    std::atomic<int> slow_downs{0};

    bool is_local() const override { return true; }
    bool is_available(std::chrono::nanoseconds) override { return true; }
    drav_storage::Result<StoreMatch, StoreError> exist(const Context& p, const Address& a, StoreMatch m) override {
        auto found = find(p, a, m);
        return found ? std::get<1>(*found) : StoreMatch::MatchNone;
    }
    drav_storage::Result<std::vector<StoreMatch>, StoreError> exist_batch(const Context& p,
                                                                          std::span<const Address> addresses,
                                                                          StoreMatch m) override {
        std::vector<StoreMatch> out;
        // `value()` relies on `exist` having no error path, even with `fail_queries` set. Each
        // address takes the lock anew, so a put from another thread can land between two answers.
        for (const auto& a : addresses) out.push_back(exist(p, a, m).value());
        return out;
    }
    drav_storage::Result<std::pair<Fragment, StoreMatch>, StoreError> query(const Context& p, const Address& a,
                                                                             StoreMatch m) override {
        if (fail_queries) return drav_storage::Err(StoreError::internal("query refused"));
        auto found = find(p, a, m);
        // A miss is a successful answer with an empty header and `MatchNone`, not an error.
        if (!found) return std::pair<Fragment, StoreMatch>{Fragment{}, StoreMatch::MatchNone};
        Fragment header = std::get<0>(*found).header;
        // Marks the returned copy as having its payload here; the stored header keeps the flags it
        // was put with.
        if (std::get<0>(*found).payload) header.flags |= 0x100000;
        return std::pair<Fragment, StoreMatch>{header, std::get<1>(*found)};
    }
    drav_storage::Result<std::pair<Fragment, SharedBytes>, StoreError> get(const Context& p, const Address& a,
                                                                            StoreMatch m) override {
        gets++;
        auto found = find(p, a, m);
        // Only a record that matches at the level asked for.
        if (!found || std::get<1>(*found) < m) return drav_storage::Err(StoreError::address_not_found(a));
        if (!std::get<0>(*found).payload) return drav_storage::Err(StoreError::payload_not_found());
        return std::pair<Fragment, SharedBytes>{std::get<0>(*found).header, *std::get<0>(*found).payload};
    }
    drav_storage::Status<StoreError> put(const Context& p, const Address& a, Fragment f,
                                         std::optional<SharedBytes> payload, bool) override {
        // `refused` locks `mu_` itself, so it has to run before this method takes the same
        // non-recursive mutex.
        if (fail_puts || refused(a)) return drav_storage::Err(StoreError::internal("disk full"));
        // `fetch_sub` gives the value before the decrement: with 2 set, puts see 2, 1 and 0, so
        // two are slowed and the third goes on. The counter keeps falling below zero, so assign a
        // new value rather than add to it.
        if (slow_downs.fetch_sub(1) > 0) return drav_storage::Err(StoreError::slow_down());
        if (payload) {
            // A put without a payload skips this check and stores its header as given.
            auto checked = drav_storage::validate_fragment_payload(f, payload->size());
            if (!checked) return checked;
        }
        puts++;
        std::lock_guard lock(mu_);
        // Replaces the whole record, so a later put without a payload drops the one held before.
        records_[Key{p, a}] = Record{f, std::move(payload)};
        return {};
    }
    std::optional<std::size_t> max_query_batch() const override { return std::nullopt; }
    drav_storage::Status<StoreError> flush(bool) override { return {}; }
    std::optional<std::uint64_t> fragment_count() override {
        std::lock_guard lock(mu_);
        // Counts keys: one hash held under two contexts counts twice.
        return records_.size();
    }
    drav_storage::Status<StoreError> copy(const Context&, const Address&, const Context&, const Context&,
                                          bool) override {
        return {};
    }

    // Puts of this hash fail from now on.
    void refuse(const drav_base::Hash& hash) {
        std::lock_guard lock(mu_);
        refused_.push_back(hash);
    }

    // Sets up a record directly, past the failure switches, the payload check and the `puts`
    // counter.
    void insert(const Context& p, const Address& a, Fragment f, std::optional<SharedBytes> payload) {
        std::lock_guard lock(mu_);
        records_[Key{p, a}] = Record{f, std::move(payload)};
    }
    // Looks up the exact key only, with no fallback to the same hash elsewhere. The copy stays
    // valid after the lock is released.
    std::optional<Record> record(const Context& p, const Address& a) {
        std::lock_guard lock(mu_);
        auto it = records_.find(Key{p, a});
        if (it == records_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::pair<Key, Record>> all() {
        std::lock_guard lock(mu_);
        return {records_.begin(), records_.end()};
    }

private:
    // Compares the hash alone, so a refusal holds in every partition. The caller must not hold
    // `mu_`.
    bool refused(const Address& a) {
        std::lock_guard lock(mu_);
        return std::find(refused_.begin(), refused_.end(), a.hash) != refused_.end();
    }

    // Prefers the exact key and otherwise scans for the same hash. No level above `m` is reported,
    // so a caller can compare the result with the level it asked for.
    std::optional<std::tuple<Record, StoreMatch>> find(const Context& p, const Address& a, StoreMatch m) {
        std::lock_guard lock(mu_);
        auto exact = records_.find(Key{p, a});
        if (exact != records_.end()) {
            StoreMatch level = std::min(m, StoreMatch::MatchFull);
            return std::tuple<Record, StoreMatch>{exact->second, level};
        }
        std::optional<std::tuple<Record, StoreMatch>> best;
        for (const auto& [key, record] : records_) {
            if (key.second.hash != a.hash) continue;
            StoreMatch level = key.first == p ? StoreMatch::MatchPartition : StoreMatch::MatchHash;
            level = std::min(level, m);
            // The strict comparison keeps the first record in key order among equals. Asked for
            // `MatchPartition`, a record in `p` replaces an earlier one from another partition;
            // asked for `MatchHash`, both are capped to the same level and the earlier one stays.
            if (!best || std::get<1>(*best) < level) best = std::tuple<Record, StoreMatch>{record, level};
        }
        return best;
    }

    std::mutex mu_;
    std::map<Key, Record> records_;
    std::vector<drav_base::Hash> refused_;
};

// A remote session that keeps what it receives and serves it back. Puts and gets each first
// take the next scripted answer (success when none is left); a gate stalls every call of its
// kind until it is cancelled; a damaged hash is served with its first byte flipped until a
// verify with heal repairs it (when healing works).
class FakeSession final : public drav_storage::StorageSession {
public:
    using Answer = std::optional<drav_storage::ProtocolError>;
    using Stored = std::pair<Fragment, SharedBytes>;

    std::mutex mu;
    // An empty entry is a scripted success that uses up a turn: an empty entry followed by an
    // error lets the first put pass and fails the second.
    std::deque<Answer> answers;  // for puts
    // Keeps each accepted put in order, repeats included, whereas `held` keeps only the latest per
    // address.
    std::vector<std::tuple<Address, Fragment, SharedBytes>> received;
    std::atomic<int> calls{0};  // puts
    // When set, every put waits for it before answering.
    std::optional<drav_storage::CancellationToken> gate;

    std::deque<Answer> get_answers;
    std::map<Address, Stored> held;
    std::map<drav_base::Hash, int> gets_of;
    std::atomic<int> gets{0};
    std::atomic<int> priority_gets{0};
    std::atomic<int> resets{0};
    std::atomic<int> verifies{0};
    std::optional<drav_storage::CancellationToken> get_gate;
    std::vector<drav_base::Hash> damaged;
    bool healing_works = true;
    // The server says it healed a damaged copy but serves it damaged still.
    bool healing_claimed_only = false;

    drav_base::runtime::Task<drav_storage::Status<drav_storage::ProtocolError>> put(Address address, Fragment fragment,
                                                                                  SharedBytes payload) override {
        // Counted before the gate, so a test can see that a stalled put has arrived.
        calls++;
        // Waits before taking `mu`: a mutex held across a suspension would block the other calls,
        // and the coroutine might resume on a thread that does not own it.
        if (gate) co_await gate->cancelled();
        Answer answer;
        {
            std::lock_guard lock(mu);
            if (!answers.empty()) {
                answer = std::move(answers.front());
                answers.pop_front();
            }
            // A put that is answered with an error leaves nothing behind but its count.
            if (!answer) {
                received.emplace_back(address, fragment, payload);
                held[address] = Stored{fragment, payload};
            }
        }
        if (answer) co_return drav_storage::Err(std::move(*answer));
        co_return drav_storage::Status<drav_storage::ProtocolError>{};
    }
    drav_base::runtime::Task<drav_storage::Result<Stored, drav_storage::ProtocolError>> get(Address address) override {
        gets++;
        {
            // A scope of its own, so that the lock is released before the wait at the gate.
            std::lock_guard lock(mu);
            gets_of[address.hash]++;
        }
        if (get_gate) co_await get_gate->cancelled();
        std::lock_guard lock(mu);
        if (!get_answers.empty()) {
            Answer answer = std::move(get_answers.front());
            get_answers.pop_front();
            // An empty answer falls through to the lookup, so a scripted success can still end as
            // `NotFound`.
            if (answer) co_return drav_storage::Err(std::move(*answer));
        }
        auto it = held.find(address);
        if (it == held.end()) co_return drav_storage::Err(drav_storage::ProtocolError(drav_base::error::NotFound{}));
        Stored stored = it->second;
        // An empty payload has no byte to flip and is served as it is, even when its hash is
        // listed.
        if (std::find(damaged.begin(), damaged.end(), address.hash) != damaged.end() && !stored.second.empty()) {
            // Flips a byte in a fresh copy; the held bytes must stay intact so that they are
            // served correctly once the hash leaves `damaged`.
            std::vector<std::uint8_t> bytes(stored.second.data(), stored.second.data() + stored.second.size());
            bytes[0] ^= 0x01;
            stored.second = SharedBytes(std::move(bytes));
        }
        co_return stored;
    }
    drav_base::runtime::Task<drav_storage::Result<Stored, drav_storage::ProtocolError>> get_priority(
        Address a) override {
        // Forwards to `get`, so a priority request also raises `gets` and takes its answer from
        // the same script.
        priority_gets++;
        return get(a);
    }
    drav_base::runtime::Task<drav_storage::Result<drav_storage::VerifyAnswer, drav_storage::ProtocolError>> verify(
        Address address, bool heal) override {
        verifies++;
        std::lock_guard lock(mu);
        auto it = std::find(damaged.begin(), damaged.end(), address.hash);
        drav_storage::VerifyAnswer answer;
        // Reports the state found on arrival, so a copy healed by this very call still counts as
        // corrupted.
        answer.corrupted = it != damaged.end();
        answer.healed = drav_storage::VerifyAnswer::Healed::No;
        if (answer.corrupted && heal && (healing_works || healing_claimed_only)) {
            // With `healing_claimed_only` the hash stays listed and later gets still serve the
            // flipped byte, although the answer says healed.
            if (!healing_claimed_only) damaged.erase(it);
            answer.healed = drav_storage::VerifyAnswer::Healed::Yes;
        }
        co_return answer;
    }
    void reset() override { resets++; }

    // Holds a fragment as if another writer had uploaded it.
    void hold(const Address& address, Fragment fragment, SharedBytes payload) {
        std::lock_guard lock(mu);
        // Leaves `received`, `calls` and the scripts untouched, so tests can tell this fragment
        // from an upload through `put`.
        held[address] = Stored{fragment, std::move(payload)};
    }
    int gets_of_hash(const drav_base::Hash& hash) {
        std::lock_guard lock(mu);
        auto it = gets_of.find(hash);
        // Uses `find` rather than `operator[]`, so asking about a hash never requested gives 0
        // without adding an entry.
        return it == gets_of.end() ? 0 : it->second;
    }
};

}  // namespace content_test
