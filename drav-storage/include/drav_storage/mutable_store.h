#pragma once
// The mutable store: small keyed records (context, key hash, kind) -> 32-byte value, such as
// branch heads, anchors and instance registrations. A value of 32 zero bytes means "absent".

#include <cstdint>
#include <memory>
#include <optional>
#include <functional>
#include <utility>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_storage/result.h"
#include "drav_storage/store_error.h"

namespace drav_storage {

// (typed key, value): the key hash with its byte 2 replaced by the kind, and the value.
using KeyValuePair = std::pair<drav_base::Hash, drav_base::Hash>;

// An item of a listing: a pair, or the error that ended part of the listing. A listing that
// could not read some bucket must not look complete, so its error travels in the stream.
using KeyValueItem = Result<KeyValuePair, StoreError>;

namespace detail {
struct KeyValueChannel;
struct KeyValueProducer;
}

// The sending end of a listing; the stream ends once every sender is gone.
class KeyValueSender {
public:
    explicit KeyValueSender(std::shared_ptr<detail::KeyValueChannel> channel);
    KeyValueSender(const KeyValueSender& other);
    KeyValueSender(KeyValueSender&& other) noexcept = default;
    KeyValueSender& operator=(const KeyValueSender&) = delete;
    KeyValueSender& operator=(KeyValueSender&&) = delete;
    ~KeyValueSender();

    // False when the receiving end has been dropped.
    bool send(KeyValueItem item);
    bool send_possible() const;

private:
    std::shared_ptr<detail::KeyValueChannel> channel_;
};

// The receiving end: items in arrival order, then the end.
class KeyValueStream {
public:
    KeyValueStream();
    KeyValueStream(KeyValueStream&& other) noexcept;
    KeyValueStream& operator=(KeyValueStream&& other) noexcept;
    KeyValueStream(const KeyValueStream&) = delete;
    KeyValueStream& operator=(const KeyValueStream&) = delete;
    // Marks the receiver gone (senders then fail) and waits for the producer it owns.
    ~KeyValueStream();

    // Waits for the next item; nothing once every sender has been dropped.
    std::optional<KeyValueItem> next();

    KeyValueSender sender();
    // The producer whose lifetime the stream owns: it runs on a thread of the runtime's
    // blocking pool, or on the reader's own when none has taken it by the first `next`; the
    // stream's end waits for it to end.
    void own_producer(std::function<void()> body);

private:
    void close();
    std::shared_ptr<detail::KeyValueChannel> channel_;
    std::unique_ptr<detail::KeyValueProducer> producer_;
};

class MutableStore {
public:
    virtual ~MutableStore() = default;

    // The value, or AddressNotFound when the record is missing or zero.
    virtual Result<drav_base::Hash, StoreError> load(const drav_base::Context& context, const drav_base::Hash& key,
                                                     std::uint8_t kind) = 0;
    // The value, or none when the record is missing or zero: for callers to which a missing
    // record is an answer, not a failure. A scan looks up every file's record and many have
    // none; the error a miss of `load` makes (its text names the address) cost a scan of a few
    // hundred files more than all its lookups that found a record.
    virtual Result<std::optional<drav_base::Hash>, StoreError> find(const drav_base::Context& context,
                                                                    const drav_base::Hash& key, std::uint8_t kind) = 0;
    // Asks for the memory of the record a `find` of the key will read, without waiting for it,
    // so that a caller that knows which keys it looks up next overlaps the waits for their
    // records. Reads nothing from disk, changes nothing and answers nothing; a store that holds
    // its records elsewhere ignores it.
    virtual void prefetch(const drav_base::Context& context, const drav_base::Hash& key, std::uint8_t kind) {
        (void)context, (void)key, (void)kind;
    }
    virtual Status<StoreError> store(const drav_base::Context& context, const drav_base::Hash& key,
                                     const drav_base::Hash& value, std::uint8_t kind) = 0;
    // The value found before the call (zero when none); the swap happened when it equals
    // `expected`.
    virtual Result<drav_base::Hash, StoreError> compare_and_swap(const drav_base::Context& context,
                                                                 const drav_base::Hash& key,
                                                                 const drav_base::Hash& expected,
                                                                 const drav_base::Hash& new_value,
                                                                 std::uint8_t kind) = 0;
    // Records of one kind; a zero filter lists every context.
    virtual KeyValueStream list(const drav_base::Context& filter, std::uint8_t kind) = 0;
    virtual Status<StoreError> flush(bool durable) = 0;
};

// Reads a whole listing; the first error item fails it.
Result<std::vector<KeyValuePair>, StoreError> collect(KeyValueStream& stream);

}  // namespace drav_storage
