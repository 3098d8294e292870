#pragma once
// A repository for state tests: content in a memory store shared by every linked repository
// made from it (each under its own id), a remote only when the test gives one, and calls run
// inside an execution context whose events a test may record.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/state/state.h"
#include "drav_storage/content_hash/hash.h"
#include "memory_store.h"

namespace state_test {

namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
using drav_base::Hash;
using drav_revision::node::Node;
using drav_revision::node::NodeFlags;
using drav_revision::state::RepositoryRef;
using drav_revision::state::State;
using drav_revision::state::StateErrors;

inline drav_base::Context id_of(std::uint8_t b) {
    drav_base::Context c;
    c.bytes.fill(b);
    return c;
}

class TestRepository final : public drav_revision::state::StateRepository {
public:
    explicit TestRepository(drav_base::Context id = id_of(0x11),
                            std::shared_ptr<content_test::MemoryStore> store = std::make_shared<content_test::MemoryStore>())
        : store(std::move(store)), id_(id) {}

    std::shared_ptr<content_test::MemoryStore> store;
    drav_revision::immutable::RepositoryRuntimeSettings settings{};
    std::atomic<int> link_contexts{0};
    drav_revision::instance::WorkingCopy* wc = nullptr;
    // The remote, when the test gives one (shared by the linked repositories made from this one).
    std::shared_ptr<drav_revision::immutable::RemoteConnection> connection;

    std::shared_ptr<drav_storage::ImmutableStore> immutable_store() const override { return store; }
    drav_base::Context id() const override { return id_; }
    drav_revision::immutable::RepositoryRuntimeSettings runtime_settings() const override { return settings; }
    rt::Task<drav_base::Result<std::shared_ptr<drav_revision::immutable::RemoteConnection>, drav_storage::ProtocolError>>
    remote() override {
        if (connection) co_return connection;
        co_return drav_base::Err(drav_storage::ProtocolError(drav_base::error::NoRemote{}));
    }
    rt::Task<RepositoryRef> to_link_context(drav_base::Context repository_id) override {
        link_contexts++;
        auto linked = std::make_shared<TestRepository>(repository_id, store);
        linked->settings = settings;
        linked->connection = connection;
        co_return linked;
    }
    drav_revision::instance::WorkingCopy* working_copy() override { return wc; }

private:
    drav_base::Context id_;
};

// A recorder of the events a call sends, kept as copies of their records' texts.
struct EventLog {
    struct Dump {
        std::string path;
        std::uint32_t node, parent, sibling;
        std::uint16_t mode, flags;
        std::uint64_t size;
        std::string info;
    };
    std::mutex mu;
    std::vector<Dump> dumps;
    std::vector<std::uint32_t> kinds;

    static void callback(const DravEvent* event, std::uint64_t user_data) {
        auto* self = reinterpret_cast<EventLog*>(user_data);
        std::lock_guard lock(self->mu);
        self->kinds.push_back(event->kind);
        if (event->kind == DRAV_EVENT_NODE_DUMP) {
            const DravNodeDumpEventData& d = event->data.node_dump;
            self->dumps.push_back(Dump{std::string(d.path.ptr, d.path.len), d.node, d.parent, d.sibling, d.mode,
                                       d.flags, d.size, std::string(d.info.ptr, d.info.len)});
        }
    }
};

// One call's execution context. Each `run` drives its task to the end on the calling thread,
// so a test that runs many small operations one after the other never nests their stacks.
// With a log, the call's events have reached the log once the call is destroyed.
class Call {
public:
    explicit Call(EventLog* log = nullptr) {
        drav_globals_t globals{};
        auto dispatcher = log ? drav_revision::relay::EventDispatcher(drav_revision::event::convert_event_callback(
                                    reinterpret_cast<std::uint64_t>(log), &EventLog::callback))
                              : drav_revision::relay::EventDispatcher();
        context_ = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>(globals), std::move(dispatcher));
    }
    ~Call() { rt::block_on(rt::with_context(iface::context_ref(context_), context_->dispatcher().complete(0))); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(rt::with_context(iface::context_ref(context_), std::move(task)));
    }

private:
    std::shared_ptr<iface::ExecutionContext> context_;
};

// Runs the task inside a call of its own.
template <class T>
T in_call(rt::Task<T> task, EventLog* log = nullptr) {
    Call call(log);
    return call.run(std::move(task));
}

// The value of a state operation that must succeed, or a failed test.
template <class T>
T ok(drav_base::Result<T, StateErrors> result) {
    if (!result) {
        ADD_FAILURE() << "state operation failed: " << result.error().message();
        throw std::runtime_error(result.error().message());
    }
    return std::move(result).value();
}
inline void ok(drav_base::Result<void, StateErrors> result) {
    if (!result) {
        ADD_FAILURE() << "state operation failed: " << result.error().message();
        throw std::runtime_error(result.error().message());
    }
}

inline Node file_record(std::string_view name, std::uint64_t size = 0, std::uint8_t content = 0) {
    Node node;
    node.flags = NodeFlags::File.bits();
    node.name_hash = drav_storage::hash::hash_string(name);
    node.size = size;
    node.address.hash.bytes.fill(content);
    return node;
}
inline Node dir_record(std::string_view name, NodeFlags flags = NodeFlags::NoFlags) {
    Node node;
    node.flags = flags.bits();
    node.name_hash = drav_storage::hash::hash_string(name);
    return node;
}
inline Node link_record(std::string_view name, const drav_base::Context& repository, const Hash& revision,
                        std::uint32_t linked_node) {
    Node node;
    node.flags = NodeFlags::Link.bits();
    node.name_hash = drav_storage::hash::hash_string(name);
    node.child = linked_node;
    node.address = drav_base::Address(revision, repository);
    return node;
}

// Adds a node (inside a call).
inline rt::Task<std::uint32_t> add(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t parent,
                                   std::string name, Node record) {
    auto adding = state->node_add(repository, parent, name, record);
    co_return ok(co_await std::move(adding));
}

// Stores raw bytes as a state object would be stored; the hash of its address.
inline rt::Task<Hash> put_object(RepositoryRef repository, std::vector<std::uint8_t> bytes) {
    auto options = drav_storage::WriteOptions::with_fixed_size_chunk(
        drav_revision::immutable::write_options_from_repository(*repository), 262144);
    auto writing = drav_revision::immutable::write_with_tracker(repository, drav_base::Bytes::from_vector(std::move(bytes)),
                                                                drav_base::Context(), options, nullptr);
    auto written = co_await std::move(writing);
    if (!written) throw std::runtime_error("put_object: " + written.error().message());
    co_return written.value().first.hash;
}

template <class Record>
std::vector<std::uint8_t> bytes_of(const Record& record) {
    std::vector<std::uint8_t> out(sizeof(Record));
    std::memcpy(out.data(), &record, sizeof(Record));
    return out;
}

}  // namespace state_test

namespace state_test {

// A node block built by hand: records in chosen slots with their names in the block's buffer.
struct BlockImage {
    std::unique_ptr<drav_revision::node::NodeBlockData> data = [] {
        auto d = std::make_unique<drav_revision::node::NodeBlockData>();
        std::memset(static_cast<void*>(d.get()), 0, sizeof *d);
        d->header.next_unused_block = drav_revision::node::INVALID;
        d->header.version = 1;
        return d;
    }();
    std::string names;

    // Puts the record into `slot` with its name (name span and hash filled in).
    Node& put(std::uint32_t slot, Node record, std::string_view name) {
        record.name_offset = static_cast<std::uint32_t>(names.size());
        record.name_length = static_cast<std::uint32_t>(name.size());
        record.name_hash = drav_storage::hash::hash_string(name);
        names += name;
        data->nodes[slot] = record;
        if (data->header.slot_count <= slot) data->header.slot_count = slot + 1;
        return data->nodes[slot];
    }
    std::vector<std::uint8_t> image() const { return bytes_of(*data); }
};

// The stored objects of a state, put together by hand: a header, a tree, node blocks (raw
// images, with their name buffers), file-metadata blocks, a link list and a delta block.
struct StateImage {
    drav_revision::state::StateData header = [] {
        drav_revision::state::StateData h;
        h.magic = drav_revision::state::STATE_MAGIC;
        h.version = 2;
        return h;
    }();
    drav_revision::state::Tree tree;
    // Per block index: the stored image (empty: never stored) and its name buffer. A name
    // buffer hash is written into images of the current layout.
    std::vector<std::vector<std::uint8_t>> blocks;
    std::vector<std::string> names;
    std::vector<std::vector<std::uint8_t>> metadata_blocks;
    std::optional<std::vector<std::uint8_t>> link_list;
    bool store_tree = true;

    void add_block(const BlockImage& block) {
        blocks.push_back(block.image());
        names.push_back(block.names);
    }
};

// Stores the image's objects and gives the header's hash.
inline rt::Task<Hash> put_state(RepositoryRef repository, StateImage image) {
    auto put_list = [](RepositoryRef repository, std::vector<Hash> hashes) -> rt::Task<Hash> {
        std::vector<std::uint8_t> list;
        for (const Hash& h : hashes) list.insert(list.end(), h.bytes.begin(), h.bytes.end());
        co_return co_await put_object(repository, std::move(list));
    };
    if (!image.blocks.empty()) {
        std::vector<Hash> hashes;
        for (std::size_t b = 0; b < image.blocks.size(); ++b) {
            std::vector<std::uint8_t>& block = image.blocks[b];
            if (block.empty()) {
                hashes.emplace_back();
                continue;
            }
            const std::string& names = b < image.names.size() ? image.names[b] : std::string();
            if (!names.empty() && block.size() == sizeof(drav_revision::node::NodeBlockData)) {
                const Hash names_hash = co_await put_object(repository, {names.begin(), names.end()});
                std::memcpy(block.data() + 32, names_hash.bytes.data(), 32);
            }
            hashes.push_back(co_await put_object(repository, block));
        }
        image.tree.node_block_list_hash = co_await put_list(repository, hashes);
    }
    if (!image.metadata_blocks.empty()) {
        std::vector<Hash> hashes;
        for (const auto& block : image.metadata_blocks)
            hashes.push_back(block.empty() ? Hash() : co_await put_object(repository, block));
        image.tree.file_metadata_block_list_hash = co_await put_list(repository, hashes);
    }
    if (image.link_list) image.header.link_list_hash = co_await put_object(repository, *image.link_list);
    if (image.store_tree) image.header.tree_hash = co_await put_object(repository, bytes_of(image.tree));
    co_return co_await put_object(repository, bytes_of(image.header));
}

}  // namespace state_test
