// The library's wire messages as a remote sends them, read into its records: the first byte
// picks the message, the rest is parsed as that message and converted. No conversion fails or
// misbehaves, and a record sent back converts to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "drav_transport/grpc/conversions.h"

#include "fuzz/fuzz_support.h"

namespace {

namespace grpc = drav_transport::grpc;
namespace types = drav_transport::types;

using vesk::fuzz::finding;

// False means the bytes are no such message; the cases then return 0, since there is nothing to
// convert.
template <class Message>
bool parse(Message& message, const std::uint8_t* data, std::size_t size) {
    return message.ParseFromArray(data, static_cast<int>(size));
}

// Compares the three fields that have to survive the trip to the wire and back.
bool same(const types::LockResource& a, const types::LockResource& b) {
    return a.description == b.description && a.branch == b.branch && a.hash == b.hash;
}

}  // namespace

// Most cases convert twice and compare records, not bytes: many encodings can parse to one
// message, and the record need not keep everything the message held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no message to pick, and data[0] must not be read.
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    ++data;
    --size;
    // Cases 0 to 10 are listed and a remainder of 11 goes to the default: byte 12 picks case 0
    // again, byte 23 the default. Changing the number of cases means changing the divisor, and
    // gives stored inputs another meaning.
    switch (pick % 12) {
        case 0: {
            drav::model::v1::Address message;
            if (!parse(message, data, size)) return 0;
            const drav_base::Address address = grpc::from_wire(message);
            if (!(grpc::from_wire(grpc::to_wire_address(address)) == address)) finding("an address comes back otherwise");
            break;
        }
        // The second wire form of the same Address record. The two conversions back take the same
        // argument, and overloads cannot differ by return type alone, hence their separate names.
        case 1: {
            zorq::model::Address message;
            if (!parse(message, data, size)) return 0;
            const drav_base::Address address = grpc::from_wire(message);
            if (!(grpc::from_wire(grpc::to_zorq_address(address)) == address)) finding("an address comes back otherwise");
            break;
        }
        case 2: {
            drav::model::v1::BranchPoint message;
            if (!parse(message, data, size)) return 0;
            const types::BranchPoint point = grpc::from_wire(message);
            if (!(grpc::from_wire(grpc::to_wire(point)) == point)) finding("a branch point comes back otherwise");
            break;
        }
        // Only the way in is run for this form; the case looks for a crash or an undefined step
        // and compares nothing.
        case 3: {
            zorq::model::BranchPoint message;
            if (!parse(message, data, size)) return 0;
            (void)grpc::from_wire(message);
            break;
        }
        case 4: {
            zorq::lock::Resource message;
            if (!parse(message, data, size)) return 0;
            const types::LockResource resource = grpc::from_wire(message);
            if (!same(grpc::from_wire(grpc::to_wire(resource)), resource)) finding("a lock resource comes back otherwise");
            break;
        }
        // Checked against the message itself, as no conversion back is used: the owner has to
        // arrive unchanged, and an absent time has to read as 0.
        case 5: {
            zorq::lock::Lock message;
            if (!parse(message, data, size)) return 0;
            const types::LockData lock = grpc::from_wire(message);
            if (lock.owner != message.owner()) finding("a lock's owner is not the one sent");
            if (!message.has_locked_at() && lock.locked_at != 0) finding("a lock without a time has one");
            break;
        }
        // Here the wire messages are compared, which shows that the record holds flags and both
        // sizes without narrowing them, even at the largest values.
        case 6: {
            drav::model::v1::Fragment message;
            if (!parse(message, data, size)) return 0;
            const drav_base::Fragment fragment = grpc::from_wire(message);
            const drav::model::v1::Fragment back = grpc::to_wire(fragment);
            if (back.flags() != message.flags() || back.size_payload() != message.size_payload() ||
                back.size_content() != message.size_content())
                finding("a fragment comes back otherwise");
            break;
        }
        case 7: {
            drav::model::v1::Repository message;
            if (!parse(message, data, size)) return 0;
            const types::RepositoryData repository = grpc::from_wire(message);
            if (repository.name != message.name()) finding("a repository's name is not the one sent");
            break;
        }
        // Only the number of points is compared, so a point with short or odd fields must still be
        // kept and not skipped.
        case 8: {
            drav::model::v1::Branch message;
            if (!parse(message, data, size)) return 0;
            const types::RemoteBranch branch = grpc::from_wire(message);
            if (branch.stack.size() != static_cast<std::size_t>(message.stack_size())) finding("a branch stack lost points");
            break;
        }
        // Compares the count of states, not their content.
        case 9: {
            drav::model::v1::RevisionItem message;
            if (!parse(message, data, size)) return 0;
            const types::RevisionListItem item = grpc::from_wire(message);
            if (item.state.size() != message.state().size()) finding("a revision's state is not the one sent");
            break;
        }
        case 10: {
            drav::storage::v1::VerifyResponse message;
            if (!parse(message, data, size)) return 0;
            const auto result = grpc::from_wire(message);
            // The remote may send an enum number this code does not know, and the record must
            // still stay at 2 or below.
            if (result.healed > 2) finding("a heal outcome out of range");
            break;
        }
        default: {
            // Bytes fields of any length: short ones give the zero value, long ones are cut.
            const std::string bytes(reinterpret_cast<const char*>(data), size);
            // The same bytes feed both types. With 20 bytes the hash is zero, as it needs 32,
            // while the context takes 16 of them and drops the rest.
            const drav_base::Hash hash = grpc::hash_from_wire(bytes);
            // The check starts from the record, since the input itself may have had the wrong
            // length and would not come back.
            if (grpc::hash_from_wire(grpc::to_wire(hash)) != hash) finding("a hash comes back otherwise");
            const drav_base::Context context = grpc::context_from_wire(bytes);
            if (grpc::context_from_wire(grpc::to_wire(context)) != context) finding("a context comes back otherwise");
            break;
        }
    }
    return 0;
}
