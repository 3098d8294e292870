// The replies a storage server sends on one stream, as the reply reader frames them. The first
// byte sets the form (bit 0: the 12-byte header, else the 8-byte one) and bits 1-7 how the
// stream is cut into chunks; the next bytes, up to the first run "\xff\xfe", are the cut
// points, the rest is the stream. Commands 1 to 15 wait for replies. However the stream is cut
// and in whatever order the chunks arrive, the framer hands out the same replies, each once and
// to a command that waits, as when it takes the stream in one chunk; and it stops at the same
// protocol violation.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quic/reply_framer.h"

#include "fuzz/fuzz_support.h"

namespace {

namespace quic = drav_transport::quic;

using vesk::fuzz::finding;

struct Delivered {
    std::uint32_t id;
    bool ok;
    std::string bytes;  // the payload, or the error's text
    bool operator==(const Delivered&) const = default;
};

struct Outcome {
    std::vector<Delivered> replies;
    quic::FrameEnd end = quic::FrameEnd::Normal;
};

// Feeds the stream to a framer as the chunks [cuts[i], cuts[i + 1]) in the order `order` gives.
Outcome feed(const std::vector<std::uint8_t>& stream, const std::vector<std::size_t>& cuts,
             const std::vector<std::size_t>& order, bool v4, bool shared_buffer) {
    Outcome outcome;
    std::set<std::uint32_t> waiting;
    for (std::uint32_t id = 1; id <= 15; ++id) waiting.insert(id);
    quic::ReplyFramer framer(quic::MAX_MESSAGE_SIZE, v4, [&](std::uint32_t id, quic::Reply reply) {
        if (!waiting.erase(id)) return false;
        outcome.replies.push_back(reply ? Delivered{id, true, std::string(reinterpret_cast<const char*>(reply.value().data()),
                                                                           reply.value().size())}
                                        : Delivered{id, false, reply.error().message()});
        return true;
    });
    const auto whole = drav_base::Bytes::from_vector(stream);
    const auto owner = std::make_shared<int>(0);
    for (std::size_t k : order) {
        drav_transport::quic::engine::StreamChunk chunk;
        chunk.offset = cuts[k];
        chunk.data = whole.slice(cuts[k], cuts[k + 1] - cuts[k]);
        // One receive buffer for every chunk, or a buffer of its own for each.
        chunk.buffer = shared_buffer ? std::shared_ptr<const void>(owner) : std::make_shared<int>(1);
        outcome.end = framer.take_chunk(std::move(chunk));
        if (outcome.end != quic::FrameEnd::Normal) break;
        if (framer.bytes_needed() == 0) finding("the framer asks for no bytes");
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool v4 = data[0] & 1;
    const std::uint8_t shuffle = data[0] >> 1;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t split = rest.find("\xff\xfe");
    const std::string_view cut_bytes = split == std::string_view::npos ? std::string_view() : rest.substr(0, split);
    const std::string_view stream_text = split == std::string_view::npos ? rest : rest.substr(split + 2);
    const std::vector<std::uint8_t> stream(stream_text.begin(), stream_text.end());
    if (stream.empty()) return 0;

    std::vector<std::size_t> cuts{0, stream.size()};
    for (std::size_t i = 0; i + 1 < cut_bytes.size(); i += 2) {
        const std::size_t at = (static_cast<std::uint8_t>(cut_bytes[i]) | static_cast<std::uint8_t>(cut_bytes[i + 1]) << 8) %
                               stream.size();
        cuts.push_back(at);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const std::size_t chunks = cuts.size() - 1;

    std::vector<std::size_t> in_order(chunks);
    for (std::size_t k = 0; k < chunks; ++k) in_order[k] = k;
    // Arrival orders: in stream order, reversed, and pairs swapped as the shuffle bits say.
    std::vector<std::size_t> reversed(in_order.rbegin(), in_order.rend());
    std::vector<std::size_t> swapped = in_order;
    for (std::size_t k = 0; k + 1 < chunks; k += 2)
        if ((shuffle >> (k / 2 % 7)) & 1) std::swap(swapped[k], swapped[k + 1]);

    const Outcome reference = feed(stream, {0, stream.size()}, {0}, v4, true);
    for (const auto* order : {&in_order, &reversed, &swapped}) {
        for (bool shared : {true, false}) {
            const Outcome got = feed(stream, cuts, *order, v4, shared);
            // Cut short by a violation, a later chunk is never taken: compare up to the violation.
            if (got.end != reference.end) finding("the stream ends otherwise when cut into chunks");
            if (got.replies != reference.replies) finding("the stream gives other replies when cut into chunks");
        }
    }
    return 0;
}
