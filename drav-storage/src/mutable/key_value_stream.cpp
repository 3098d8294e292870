#include <condition_variable>
#include <deque>
#include <mutex>

#include "drav_storage/mutable_store.h"
#include "drav_storage/local/helper_threads.h"

namespace drav_storage {

namespace detail {

struct KeyValueProducer {
    local::Beside<bool> step;
};

struct KeyValueChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<KeyValueItem> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
};

}  // namespace detail

KeyValueSender::KeyValueSender(std::shared_ptr<detail::KeyValueChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard<std::mutex> guard(channel_->mutex);
    ++channel_->senders;
}

KeyValueSender::KeyValueSender(const KeyValueSender& other) : KeyValueSender(other.channel_) {}

KeyValueSender::~KeyValueSender() {
    if (!channel_) return;
    {
        std::lock_guard<std::mutex> guard(channel_->mutex);
        --channel_->senders;
    }
    channel_->cv.notify_all();
}

bool KeyValueSender::send(KeyValueItem item) {
    {
        std::lock_guard<std::mutex> guard(channel_->mutex);
        if (channel_->receiver_gone) return false;
        channel_->items.push_back(std::move(item));
    }
    channel_->cv.notify_all();
    return true;
}

bool KeyValueSender::send_possible() const {
    std::lock_guard<std::mutex> guard(channel_->mutex);
    return !channel_->receiver_gone;
}

KeyValueStream::KeyValueStream() : channel_(std::make_shared<detail::KeyValueChannel>()) {}

KeyValueStream::KeyValueStream(KeyValueStream&& other) noexcept
    : channel_(std::move(other.channel_)), producer_(std::move(other.producer_)) {}

KeyValueStream& KeyValueStream::operator=(KeyValueStream&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
        producer_ = std::move(other.producer_);
    }
    return *this;
}

KeyValueStream::~KeyValueStream() { close(); }

void KeyValueStream::close() {
    if (channel_) {
        std::lock_guard<std::mutex> guard(channel_->mutex);
        channel_->receiver_gone = true;
        channel_->items.clear();
    }
    // A producer nobody took has nothing left to send to.
    if (producer_) producer_->step.drop();
    producer_.reset();
}

std::optional<KeyValueItem> KeyValueStream::next() {
    if (producer_) producer_->step.run_unless_taken();
    std::unique_lock<std::mutex> guard(channel_->mutex);
    channel_->cv.wait(guard, [&] { return !channel_->items.empty() || channel_->senders == 0; });
    if (channel_->items.empty()) return std::nullopt;
    KeyValueItem item = std::move(channel_->items.front());
    channel_->items.pop_front();
    return item;
}

KeyValueSender KeyValueStream::sender() { return KeyValueSender(channel_); }

void KeyValueStream::own_producer(std::function<void()> body) {
    producer_ = std::make_unique<detail::KeyValueProducer>();
    producer_->step = local::Beside<bool>::start([body = std::move(body)] {
        body();
        return true;
    });
}

Result<std::vector<KeyValuePair>, StoreError> collect(KeyValueStream& stream) {
    std::vector<KeyValuePair> pairs;
    while (auto item = stream.next()) {
        if (!item->ok()) return Err{std::move(*item).error()};
        pairs.push_back(std::move(*item).value());
    }
    return pairs;
}

}  // namespace drav_storage
