#pragma once
// Shared pieces of the read tests: draining a content stream.
#include <optional>
#include <string>
#include <vector>

#include "drav_base/runtime/channel.h"
#include "drav_storage/read/read_object.h"

namespace content_test {

// Everything a stream delivers: its chunks, and the failure item if one ended it.
struct Streamed {
    std::vector<std::uint8_t> bytes;
    std::size_t chunks = 0;
    std::optional<std::string> failure;
};

inline drav_base::runtime::Task<Streamed> drain(drav_base::runtime::Receiver<drav_storage::read::StreamItem> receiver) {
    Streamed out;
    while (auto item = co_await receiver.recv()) {
        if (!*item) {
            out.failure = item->error().message();
            continue;
        }
        const drav_storage::SharedBytes& chunk = item->value();
        out.bytes.insert(out.bytes.end(), chunk.data(), chunk.data() + chunk.size());
        ++out.chunks;
    }
    co_return out;
}

}  // namespace content_test
