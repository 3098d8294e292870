// The bytes a write stores, against a record made by an earlier build: other versions read
// these objects, so the same state must give the same objects under the same hashes. A small
// state is written four times (new; renamed, discarded and grown on the same object; loaded
// and changed; emptied of its link list) and every object each write adds is compared byte
// by byte; a state of three blocks whose full block gets a free slot is compared by hash.
//
// The record is data/stored_state.txt. To see what a build writes, run the test with
// DRAV_STORED_STATE_OUT set to a file name: the same text is written there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "drav_revision/immutable/read.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_revision::state::LinkReference;
using drav_revision::state::StateData;
using drav_revision::state::Tree;

using Key = content_test::MemoryStore::Key;

// The content of an object of the store, decompressed.
std::vector<std::uint8_t> content_of(RepositoryRef repository, const Hash& hash) {
    auto read = in_call(drav_revision::immutable::read(std::nullopt, drav_revision::immutable::ReadOptions{}, repository,
                                                       drav_base::Address::zero_context_hash(hash)));
    if (!read) throw std::runtime_error("cannot read " + hash.to_string() + ": " + read.error().message());
    const auto span = read.value().span();
    return std::vector<std::uint8_t>(span.begin(), span.end());
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One line per 32-byte row that is not all zero, with its offset: a whole block reads as the
// few rows its records fill.
std::string rows_of(const std::vector<std::uint8_t>& bytes) {
    std::ostringstream out;
    for (std::size_t at = 0; at < bytes.size(); at += 32) {
        const auto row = std::span<const std::uint8_t>(bytes).subspan(at, std::min<std::size_t>(32, bytes.size() - at));
        if (std::all_of(row.begin(), row.end(), [](std::uint8_t b) { return b == 0; })) continue;
        out << "  " << at << " " << hex(row) << "\n";
    }
    return out.str();
}

// What the store holds now, by key.
std::set<Key> keys_of(content_test::MemoryStore& store) {
    std::set<Key> keys;
    for (const auto& [key, record] : store.all()) keys.insert(key);
    return keys;
}

// A write, then every object it added: its hash, length and (when `with_bytes`) its rows.
std::string written(const std::string& step, std::shared_ptr<State> state, std::shared_ptr<TestRepository> repository,
                    bool with_bytes) {
    const std::set<Key> before = keys_of(*repository->store);
    const Hash revision = ok(in_call(state->serialize(repository)));
    std::ostringstream out;
    out << "write " << step << " " << revision.to_string() << "\n";
    std::map<std::string, Hash> added;
    for (const Key& key : keys_of(*repository->store))
        if (!before.count(key)) added.emplace(key.second.hash.to_string(), key.second.hash);
    for (const auto& [text, hash] : added) {
        const std::vector<std::uint8_t> bytes = content_of(repository, hash);
        out << "object " << text << " " << bytes.size() << "\n";
        if (with_bytes) out << rows_of(bytes);
    }
    return out.str();
}

// Gives the node a new name of another length: the old bytes stay behind in the buffer.
rt::Task<void> rename(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t index, std::string name) {
    auto loading = state->block_with_nametable(repository, index >> 9);
    auto block = ok(co_await std::move(loading));
    {
        auto writer = block->write();
        auto& record = writer.node(index & 511);
        auto stored = writer.node_name_store(name, record.name_offset, record.name_length);
        if (!stored) throw std::runtime_error(stored.error().message());
        record.name_offset = stored.value().first;
        record.name_length = stored.value().second;
        record.name_hash = drav_storage::hash::hash_string(name);
        writer.set_modified();
    }
    state->block_modified(block, index >> 9);
    state->mark_dirty();
}

// Unlinks the node from its parent's children and releases its slot.
rt::Task<void> discard(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t parent,
                       std::uint32_t index) {
    auto loading = state->block_with_nametable(repository, index >> 9);
    auto block = ok(co_await std::move(loading));
    auto parent_loading = state->block(repository, parent >> 9);
    auto parent_block = ok(co_await std::move(parent_loading));
    {
        const auto sibling = block->node(index & 511).sibling;
        if (parent_block == block) {
            auto writer = block->write();
            std::uint32_t* link = &writer.node(parent & 511).child;
            while (*link != index) link = &writer.node(*link & 511).sibling;
            *link = sibling;
            writer.discard_node(index >> 9, index & 511);
            writer.set_modified();
        } else {
            {
                auto writer = parent_block->write();
                std::uint32_t* link = &writer.node(parent & 511).child;
                if (*link != index) throw std::runtime_error("the node to discard is not its parent's first child");
                *link = sibling;
                writer.set_modified();
            }
            auto writer = block->write();
            writer.discard_node(index >> 9, index & 511);
            writer.set_modified();
        }
    }
    state->block_modified(parent_block, parent >> 9);
    state->block_modified(block, index >> 9);
    state->mark_dirty();
}

rt::Task<void> set_metadata(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t index,
                            std::uint8_t fill) {
    auto loading = state->block_file_metadata(repository, index >> 9);
    auto block = ok(co_await std::move(loading));
    {
        auto writer = block->write();
        auto& entry = writer.data().entries[index & 511];
        entry.metadata.bytes.fill(fill);
        entry.node[0] = index;
        entry.action[1] = 2;
        entry.flags[0] = 5;
        writer.set_modified();
    }
    state->block_file_metadata_modified(block, index >> 9);
    state->mark_dirty();
}

LinkReference link_to(std::uint32_t node) {
    LinkReference reference;
    reference.id = id_of(0x42);
    reference.branch = id_of(0x43);
    reference.signature.bytes.fill(0x44);
    reference.node = node;
    reference.flags = 1;
    reference.reserved = 7;
    return reference;
}

std::string small_state_writes() {
    auto repository = std::make_shared<TestRepository>();
    auto state = State::make();
    std::string out;
    struct Made {
        std::uint32_t docs, src, readme, main, util, link;
    };
    const Made made = in_call([](std::shared_ptr<State> s, RepositoryRef r) -> rt::Task<Made> {
        Made m{};
        m.docs = co_await add(s, r, 0, "docs", dir_record("docs"));
        m.src = co_await add(s, r, 0, "src", dir_record("src"));
        m.readme = co_await add(s, r, m.docs, "readme.md", file_record("readme.md", 120, 0x21));
        co_await add(s, r, m.docs, "guide.md", file_record("guide.md", 3400, 0x22));
        m.main = co_await add(s, r, m.src, "main.cpp", file_record("main.cpp", 99, 0x23));
        m.util = co_await add(s, r, m.src, "util.cpp", file_record("util.cpp", 7, 0x24));
        m.link = co_await add(s, r, 0, "third", link_record("third", id_of(0x42), Hash(), 1));
        co_return m;
    }(state, repository));
    state->set_revision_number(3);
    Hash parent;
    parent.bytes.fill(0x31);
    state->set_parent_self(parent);
    in_call(set_metadata(state, repository, made.readme, 0x51));
    state->set_modified_link_list({link_to(made.link)});
    out += written("new", state, repository, true);

    // The same object: a name grows (dead bytes to drop), a file goes, two come.
    in_call(rename(state, repository, made.main, "main_program.cpp"));
    in_call(discard(state, repository, made.src, made.util));
    in_call([](std::shared_ptr<State> s, RepositoryRef r, std::uint32_t docs) -> rt::Task<void> {
        co_await add(s, r, docs, "notes.txt", file_record("notes.txt", 5, 0x25));
        co_await add(s, r, 0, "build", dir_record("build"));
    }(state, repository, made.docs));
    in_call(set_metadata(state, repository, made.main, 0x52));
    out += written("changed", state, repository, true);

    // Loaded again: names read from the store, one renamed shorter, one record changed.
    auto loaded = ok(in_call(State::deserialize(repository, state->revision())));
    in_call(rename(loaded, repository, made.readme, "README"));
    in_call([](std::shared_ptr<State> s, RepositoryRef r, std::uint32_t index) -> rt::Task<void> {
        auto loading = s->block(r, index >> 9);
        auto block = ok(co_await std::move(loading));
        {
            auto writer = block->write();
            writer.node(index & 511).size = 4096;
            writer.set_modified();
        }
        s->block_modified(block, index >> 9);
        s->mark_dirty();
    }(loaded, repository, made.main));
    out += written("loaded", loaded, repository, true);

    // Its link list emptied, nothing else.
    auto unlinked = ok(in_call(State::deserialize(repository, loaded->revision())));
    unlinked->set_modified_link_list({});
    unlinked->mark_dirty();
    out += written("unlinked", unlinked, repository, true);
    return out;
}

// 1,200 nodes in three blocks, then a slot freed in the full first block, which puts that
// block on the unused-block list, and in the last block a node added and freed again with the
// one before it, so that their names end the buffer as dead bytes. Loaded again and changed,
// the last block drops them.
std::string large_state_writes() {
    auto repository = std::make_shared<TestRepository>();
    auto state = State::make();
    const std::vector<std::uint32_t> folders = in_call([](std::shared_ptr<State> s, RepositoryRef r)
                                                           -> rt::Task<std::vector<std::uint32_t>> {
        std::vector<std::uint32_t> folders;
        for (int f = 0; f < 12; ++f) {
            const std::string folder = "folder-" + std::to_string(f);
            const std::uint32_t dir = co_await add(s, r, 0, folder, dir_record(folder));
            folders.push_back(dir);
            for (int k = 0; k < 99; ++k) {
                const std::string name = "file-" + std::to_string(f * 100 + k) + ".bin";
                co_await add(s, r, dir, name, file_record(name, static_cast<std::uint64_t>(k), static_cast<std::uint8_t>(f)));
            }
        }
        co_return folders;
    }(state, repository));
    std::string out = written("large", state, repository, false);
    const auto children = ok(in_call(state->node_children(repository, folders[0])));
    in_call(discard(state, repository, folders[0], children.front()));
    const auto last_children = ok(in_call(state->node_children(repository, folders.back())));
    const std::uint32_t last = *std::max_element(last_children.begin(), last_children.end());
    const std::uint32_t late = in_call(add(state, repository, folders.back(), "late.bin", file_record("late.bin", 1)));
    in_call(discard(state, repository, folders.back(), late));
    in_call(discard(state, repository, folders.back(), last));
    out += written("large freed", state, repository, false);

    auto loaded = ok(in_call(State::deserialize(repository, state->revision())));
    in_call([](std::shared_ptr<State> s, RepositoryRef r, std::vector<std::uint32_t> nodes) -> rt::Task<void> {
        for (const std::uint32_t index : nodes) {
            auto loading = s->block(r, index >> 9);
            auto block = ok(co_await std::move(loading));
            {
                auto writer = block->write();
                writer.node(index & 511).size += 1000;
                writer.set_modified();
            }
            s->block_modified(block, index >> 9);
        }
        s->mark_dirty();
    }(loaded, repository, {children.back(), folders.back()}));
    out += written("large reloaded", loaded, repository, false);
    return out;
}

TEST(StateStoredBytes, TheSameStateWritesTheSameObjects) {
    const std::string actual = small_state_writes() + large_state_writes();
    if (const char* path = std::getenv("DRAV_STORED_STATE_OUT")) std::ofstream(path) << actual;
    std::ifstream file(std::string(STATE_TEST_DATA) + "/stored_state.txt");
    ASSERT_TRUE(file) << "the record data/stored_state.txt is missing";
    std::stringstream expected;
    expected << file.rdbuf();
    // Line by line, so that a failure names the first object that differs.
    std::istringstream want(expected.str()), got(actual);
    std::string want_line, got_line, last_object;
    for (int line = 1;; ++line) {
        const bool more_wanted = static_cast<bool>(std::getline(want, want_line));
        const bool more_got = static_cast<bool>(std::getline(got, got_line));
        if (!more_wanted && !more_got) break;
        ASSERT_EQ(more_wanted, more_got) << "the writes stored " << (more_got ? "more" : "fewer")
                                         << " lines than recorded, at line " << line;
        if (want_line.rfind("object", 0) == 0 || want_line.rfind("write", 0) == 0) last_object = want_line;
        ASSERT_EQ(got_line, want_line) << "line " << line << ", in " << last_object;
    }
}

}  // namespace
