// The messages the player receives on the runtime stream, parsed from arbitrary bytes and
// converted to engine records: the first byte chooses the message kind, the rest is the
// message. A conversion never fails on content, and the records it gives convert to a
// message that converts back to the same records (compared through the message bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "allocation_probe.h"
#include "nalvo/transport/protocol_conversions.h"

#include "fuzz/fuzz_support.h"

namespace {

namespace wire = nalvo::transport::wire;
using nalvo::transport::from_proto;
using nalvo::transport::to_proto;

// A repeated element costs at least two bytes on the wire and its engine record at most a
// few hundred bytes in memory.
constexpr std::size_t kExpansion = 256;

using vesk::fuzz::finding;

std::string message_bytes(const google::protobuf::MessageLite& message) {
    std::string bytes;
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        if (!message.SerializeToCodedStream(&coded)) finding("a converted message does not serialize");
    }
    return bytes;
}

// Parses the bytes as Message; when they parse, converts, converts back and again.
template <class Message>
void convert(const std::uint8_t* data, std::size_t size) {
    Message message;
    if (!message.ParseFromArray(data, static_cast<int>(size))) return;
    nalvo::test::AllocationProbe probe;
    std::string once;
    std::string twice;
    try {
        once = message_bytes(to_proto(from_proto(message)));
        Message again;
        if (!again.ParseFromString(once)) finding("a converted message does not parse");
        twice = message_bytes(to_proto(from_proto(again)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz finding: a conversion threw: %s\n", e.what());
        std::abort();
    }
    probe.stop();
    if (probe.largest() > kExpansion * size + (std::size_t{1} << 16)) {
        std::fprintf(stderr, "fuzz finding: %zu bytes asked for at once by an input of %zu\n", probe.largest(), size);
        std::abort();
    }
    if (once != twice) finding("converted records convert back to other records");
}

// A whole command of the stream, as the player reads it, converted by its kind.
void command(const std::uint8_t* data, std::size_t size) {
    wire::RuntimeCommand command;
    if (!command.ParseFromArray(data, static_cast<int>(size))) return;
    switch (command.command_case()) {
        case wire::RuntimeCommand::kLoadSnapshot: {
            const std::string inner = command.load_snapshot().SerializeAsString();
            convert<wire::CookedSceneSnapshot>(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size());
            break;
        }
        case wire::RuntimeCommand::kLiveEdit: {
            const std::string inner = command.live_edit().SerializeAsString();
            convert<wire::LiveEditPatch>(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size());
            break;
        }
        case wire::RuntimeCommand::kAuthoringPreview: {
            const std::string inner = command.authoring_preview().SerializeAsString();
            convert<wire::AuthoringPreviewPatch>(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size());
            break;
        }
        default: break;
    }
}

using Kind = void (*)(const std::uint8_t*, std::size_t);
// The order is the first byte of the committed seeds: append, never reorder.
constexpr Kind kKinds[] = {
    command,
    convert<wire::CookedSceneSnapshot>,
    convert<wire::LiveEditPatch>,
    convert<wire::AuthoringPreviewPatch>,
    convert<wire::RuntimeCapabilities>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    kKinds[data[0] % std::size(kKinds)](data + 1, size - 1);
    return 0;
}
