// File-metadata blocks as a state's block list finds them in the store. The first byte says how
// the block is stored: with bit 7 set, as the input gives it (the next four bytes the fragment
// flags, the next eight its content size, the rest the stored payload); otherwise the rest is
// the start of a block image (bit 2: the older 511-entry form; bit 3: exactly the rest, of any
// length) compressed as bits 0-1 say (none, LZ4, zstd). A block loads exactly when the stored
// fragment decodes to one of the two forms, and then holds the decoded entries; anything else
// is refused without ending the process or taking more memory than a block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/state/file_metadata.h"
#include "drav_revision/state/state.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/content_hash/hash.h"
#include "memory_store.h"

#include "fuzz/fuzz_support.h"

namespace {

namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
namespace state = drav_revision::state;
using drav_base::Hash;

using vesk::fuzz::finding;

class Repository final : public state::StateRepository {
public:
    std::shared_ptr<content_test::MemoryStore> store = std::make_shared<content_test::MemoryStore>();
    std::shared_ptr<drav_storage::ImmutableStore> immutable_store() const override { return store; }
    drav_base::Context id() const override {
        drav_base::Context c;
        c.bytes.fill(0x11);
        return c;
    }
    drav_revision::immutable::RepositoryRuntimeSettings runtime_settings() const override { return {}; }
    rt::Task<drav_base::Result<std::shared_ptr<drav_revision::immutable::RemoteConnection>, drav_storage::ProtocolError>>
    remote() override {
        co_return drav_base::Err(drav_storage::ProtocolError(drav_base::error::NoRemote{}));
    }
    rt::Task<state::RepositoryRef> to_link_context(drav_base::Context) override { co_return nullptr; }
    drav_revision::instance::WorkingCopy* working_copy() override { return nullptr; }
};

template <class T>
T run(rt::Task<T> task) {
    drav_globals_t globals{};
    auto context = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>(globals),
                                                       drav_revision::relay::EventDispatcher());
    T out = rt::block_on(rt::with_context(iface::context_ref(context), std::move(task)));
    rt::block_on(rt::with_context(iface::context_ref(context), context->dispatcher().complete(0)));
    return out;
}

rt::Task<Hash> put_object(state::RepositoryRef repository, std::vector<std::uint8_t> bytes) {
    auto options = drav_storage::WriteOptions::with_fixed_size_chunk(
        drav_revision::immutable::write_options_from_repository(*repository), 262144);
    auto writing = drav_revision::immutable::write_with_tracker(
        repository, drav_base::Bytes::from_vector(std::move(bytes)), drav_base::Context(), options, nullptr);
    auto written = co_await std::move(writing);
    if (!written) finding("the fixture's state does not store");
    co_return written.value().first.hash;
}

template <class Record>
std::vector<std::uint8_t> bytes_of(const Record& record) {
    std::vector<std::uint8_t> out(sizeof(Record));
    std::memcpy(out.data(), &record, sizeof(Record));
    return out;
}

// The content the stored fragment decodes to, as the fragment alone says.
std::optional<std::vector<std::uint8_t>> decoded(const drav_storage::Fragment& fragment,
                                                 const std::vector<std::uint8_t>& payload) {
    if (fragment.flags & drav_storage::FLAG_FRAGMENTED) return std::nullopt;
    if (drav_storage::is_compressed(fragment)) {
        auto out = drav_storage::decompress(fragment, payload);
        if (!out) return std::nullopt;
        return std::vector<std::uint8_t>(out.value().second.begin(), out.value().second.end());
    }
    if (payload.size() != fragment.size_content || payload.size() != fragment.size_payload) return std::nullopt;
    return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t how = data[0];
    drav_storage::Fragment fragment{};
    std::vector<std::uint8_t> payload;
    if (how & 0x80) {
        if (size < 13) return 0;
        std::memcpy(&fragment.flags, data + 1, 4);
        std::memcpy(&fragment.size_content, data + 5, 8);
        payload.assign(data + 13, data + size);
        fragment.size_payload = static_cast<std::uint32_t>(payload.size());
    } else {
        std::vector<std::uint8_t> image(data + 1, data + size);
        if (!(how & 0x08))
            image.resize((how & 0x04) ? sizeof(state::NodeFileMetadataBlockDataV0) : sizeof(state::NodeFileMetadataBlockData));
        fragment = {0, static_cast<std::uint32_t>(image.size()), image.size()};
        payload = image;
        const std::uint32_t codecs[] = {0, drav_storage::ModeLz4, drav_storage::ModeZstd, 0};
        const std::uint32_t mode = codecs[how & 3];
        if (mode && !image.empty()) {
            drav_storage::ByteBuffer output;
            output.reserve(drav_storage::compress_bound(image.size(), mode));
            auto packed = drav_storage::compress_into(fragment, image, mode, std::move(output));
            if (packed) {
                fragment = packed.value().first;
                const auto bytes = packed.value().second.span();
                payload.assign(bytes.begin(), bytes.end());
            }
        }
    }
    const auto content = decoded(fragment, payload);
    const Hash block_hash = drav_storage::hash::hash_slice(content ? std::span<const std::uint8_t>(*content)
                                                                   : std::span<const std::uint8_t>(payload));

    // Opening a state starts a prefetch of its metadata blocks, which may still hold the
    // repository when the read returns: each repository is kept until the next input.
    static std::shared_ptr<Repository> previous;
    auto repository = std::make_shared<Repository>();
    previous = repository;
    repository->store->insert(repository->id(), drav_base::Address(block_hash, drav_base::Context()), fragment,
                              drav_base::Bytes::from_vector(payload));
    state::Tree tree;
    tree.block_count = 1;
    tree.file_metadata_block_list_hash = run(put_object(repository, bytes_of(block_hash.bytes)));
    state::StateData header;
    header.magic = state::STATE_MAGIC;
    header.version = 2;
    header.tree_hash = run(put_object(repository, bytes_of(tree)));
    const Hash state_hash = run(put_object(repository, bytes_of(header)));

    auto opened = run(state::State::deserialize(repository, state_hash));
    if (!opened) finding("the fixture's state does not open");
    auto block = run(opened.value()->block_file_metadata(repository, 0));
    const bool current = content && content->size() == sizeof(state::NodeFileMetadataBlockData);
    const bool older = content && content->size() == sizeof(state::NodeFileMetadataBlockDataV0);
    if (block.ok() != (current || older))
        finding(block ? "a block loads from a fragment that is none" : "a sound block does not load");
    if (!block) return 0;
    const state::NodeFileMetadataBlockData& got = block.value()->read().data();
    std::uint32_t flags, reserved0;
    std::memcpy(&flags, content->data(), 4);
    std::memcpy(&reserved0, content->data() + 4, 4);
    if (got.flags != (flags & state::FILE_METADATA_KEPT_FLAGS) || got.reserved0 != reserved0)
        finding("a loaded block has another header");
    const std::size_t entries = current ? state::FILE_METADATA_PER_BLOCK : state::FILE_METADATA_PER_BLOCK - 1;
    if (std::memcmp(got.entries, content->data() + 32, entries * sizeof(state::NodeFileMetadata)) != 0)
        finding("a loaded block holds other entries");
    if (older) {
        const state::NodeFileMetadata zero{};
        if (std::memcmp(&got.entries[entries], &zero, sizeof zero) != 0) finding("the older form gained an entry");
    }
    return 0;
}
