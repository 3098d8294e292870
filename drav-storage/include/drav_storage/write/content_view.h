#pragma once
// The content of one write: either a shared buffer (chunks are views of it) or bytes owned
// by something else, such as a file mapping (chunks are copied out of it).
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "drav_storage/shared_bytes.h"

namespace drav_storage {

class ContentView {
public:
    static ContentView of(SharedBytes bytes) {
        ContentView view;
        view.data_ = bytes.data();
        view.size_ = bytes.size();
        view.shared_ = std::move(bytes);
        view.viewable_ = true;
        return view;
    }
    static ContentView of_owner(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
        ContentView view;
        view.owner_ = std::move(owner);
        view.data_ = bytes.data();
        view.size_ = bytes.size();
        return view;
    }

    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return data_; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    // Whether slices can share the buffer; a view of foreign bytes must be copied.
    bool viewable() const { return viewable_; }

    // Bytes [offset, offset + length): a view of the buffer, or a private copy when asked
    // for or when the bytes are not a shared buffer.
    SharedBytes take(std::size_t offset, std::size_t length, bool copy) const {
        if (viewable_ && !copy) return shared_.slice(offset, length);
        return SharedBytes::copy_of(std::span<const std::uint8_t>(data_ + offset, length));
    }

private:
    SharedBytes shared_;
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool viewable_ = false;
};

}  // namespace drav_storage
