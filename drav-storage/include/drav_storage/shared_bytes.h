#pragma once
// A shared, immutable byte buffer: copying or slicing it copies no bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace drav_storage {

class SharedBytes {
public:
    SharedBytes() = default;
    explicit SharedBytes(std::vector<std::uint8_t> bytes)
        : owner_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))),
          offset_(0),
          size_(owner_->size()) {}
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
        return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }

    const std::uint8_t* data() const { return owner_ ? owner_->data() + offset_ : nullptr; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data(), size_}; }

    SharedBytes slice(std::size_t offset, std::size_t length) const {
        SharedBytes s = *this;
        s.offset_ = offset_ + offset;
        s.size_ = length;
        return s;
    }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || std::equal(a.data(), a.data() + a.size_, b.data()));
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> owner_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

}  // namespace drav_storage
