#pragma once
// What a disk may hold after a power cut, built from a journal of file operations.
//
// The operations are replayed on a model of the file system (folders of names naming nodes,
// files of bytes), and each is split into the changes a disk makes durable on its own: a file's
// bytes, and a folder's names. A sync makes some of them durable, depending on the model:
//
//  - strict: a file's fsync or fdatasync makes its bytes durable, a folder's fsync its names;
//    nothing else is promised.
//  - ext4-like: any fsync also makes every earlier change of names durable (the journal commits
//    them together), and a rename over an existing file carries the renamed file's bytes with it.
//
// A file's executable bit is a change of its own, made durable with the file by its fsync (not by
// an fdatasync, which may leave the metadata behind), and, ext4-like, by any fsync, as the
// journal commits it with the names.
//
// A crash state at a cut keeps every change a sync before the cut made durable, and a prefix (in
// the order they were made) of the changes not yet durable.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crash_journal.h"

namespace crash {

namespace fs = std::filesystem;

enum class Model { strict, ext4 };

inline const char* model_name(Model m) { return m == Model::strict ? "strict" : "ext4-like"; }

// A tree's file that is executable is told by its bytes with this mark before them, so that one
// comparison of bytes compares modes too; a file without it is not executable.
inline const std::string kExecutable = std::string("\x01executable\x01");
inline bool is_executable(std::string_view value) { return value.substr(0, kExecutable.size()) == kExecutable; }
inline std::string executable(std::string bytes) { return kExecutable + bytes; }
// The bytes of a tree's file, its mark taken away.
inline std::string bytes_of(const std::string& value) {
    return is_executable(value) ? value.substr(kExecutable.size()) : value;
}

struct Node {
    bool dir = false;
    bool executable = false;
    std::string data;
    std::map<std::string, std::uint64_t> entries;
    std::uint64_t data_hash = 0;  // of `data`, kept with it
};

inline std::uint64_t hash_bytes(std::string_view bytes, std::uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return (h ^ 0xff) * 1099511628211ull;
}
// Node id to node; node 1 is the root folder.
using Image = std::map<std::uint64_t, Node>;

struct Edit {
    std::string name;
    std::uint64_t set = 0;     // the node the name comes to name; 0: the name goes
    std::uint64_t expect = 0;  // a name goes only while it still names this node
};

// One change that reaches the disk whole or not at all.
struct Piece {
    std::size_t op = 0;
    bool names = false;  // a folder's names, else a file's bytes
    std::uint64_t node = 0;
    std::vector<std::pair<std::uint64_t, bool>> made;  // nodes it brings into being (id, is a folder)
    std::vector<Edit> edits;
    bool truncate = false;
    std::int64_t offset = 0;
    std::string bytes;
    // A change of the file's mode alone (`executable` its new bit); with `made`, the bit the
    // files it makes are created with.
    bool mode = false;
    bool executable = false;
    // ext4-like: the bytes changes a rename over an existing file carries with it.
    std::vector<std::size_t> carries;
};

struct Sync {
    std::size_t op = 0;
    bool everything = false;
    std::uint64_t node = 0;
    bool data_only = false;  // an fdatasync
};

class Replay {
public:
    // Starts from the tree below `root` as it is on disk, all of it durable.
    explicit Replay(const fs::path& root) {
        live_[1].dir = true;
        load(root, 1);
        initial_ = live_;
    }

    // Replays one operation (`index` its place in the journal).
    void add(const Op& op, std::size_t index) {
        switch (op.kind) {
            case Kind::call: calls_.push_back(index); break;
            case Kind::create: {
                auto [folder, name] = parent_of(op.path, index);
                const std::uint64_t id = next_++;
                live_[id] = Node{};
                live_[id].data_hash = hash_bytes("");
                live_[id].executable = op.offset != 0;
                inodes_[op.ino] = id;
                Piece p = names_piece(index, folder);
                p.made.push_back({id, false});
                p.executable = op.offset != 0;
                p.edits.push_back({name, id, 0});
                live_[folder].entries[name] = id;
                push(std::move(p), op.settled);
                break;
            }
            case Kind::mkdir: {
                auto [folder, name] = parent_of(op.path, index);
                if (live_[folder].entries.count(name)) break;
                const std::uint64_t id = next_++;
                live_[id].dir = true;
                if (op.ino) inodes_[op.ino] = id;
                Piece p = names_piece(index, folder);
                p.made.push_back({id, true});
                p.edits.push_back({name, id, 0});
                live_[folder].entries[name] = id;
                push(std::move(p), op.settled);
                break;
            }
            case Kind::truncate:
            case Kind::write: {
                const std::uint64_t id = node_of(op);
                if (!id) break;
                Piece p;
                p.op = index;
                p.node = id;
                p.truncate = op.kind == Kind::truncate;
                p.offset = op.offset;
                p.bytes = op.data;
                apply_bytes(live_[id], p);
                push(std::move(p), op.settled);
                break;
            }
            case Kind::chmod: {
                const std::uint64_t id = node_of(op);
                if (!id || live_[id].dir) break;
                Piece p;
                p.op = index;
                p.node = id;
                p.mode = true;
                p.executable = op.offset != 0;
                live_[id].executable = p.executable;
                push(std::move(p), op.settled);
                break;
            }
            case Kind::fsync:
            case Kind::fdatasync: {
                const std::uint64_t id = node_of(op);
                if (id) syncs_.push_back(Sync{index, false, id, op.kind == Kind::fdatasync});
                break;
            }
            case Kind::syncfs: syncs_.push_back(Sync{index, true, 0}); break;
            case Kind::unlink: {
                auto [folder, name] = parent_of(op.path, index);
                auto found = live_[folder].entries.find(name);
                if (found == live_[folder].entries.end()) break;
                Piece p = names_piece(index, folder);
                p.edits.push_back({name, 0, found->second});
                // A file with another name left keeps its inode number.
                if (auto more = names_.find(found->second); more != names_.end() && more->second > 0) {
                    --more->second;
                } else {
                    forget_inode(found->second);
                }
                live_[folder].entries.erase(found);
                push(std::move(p), op.settled);
                break;
            }
            case Kind::link: {
                auto [from_folder, from_name] = parent_of(op.path, index);
                auto [to_folder, to_name] = parent_of(op.path2, index);
                auto named = live_[from_folder].entries.find(from_name);
                if (named == live_[from_folder].entries.end()) break;
                Piece p = names_piece(index, to_folder);
                p.edits.push_back({to_name, named->second, 0});
                ++names_[named->second];
                live_[to_folder].entries[to_name] = named->second;
                push(std::move(p), op.settled);
                break;
            }
            case Kind::rename:
            case Kind::exchange: {
                auto [from_folder, from_name] = parent_of(op.path, index);
                auto [to_folder, to_name] = parent_of(op.path2, index);
                auto moved = live_[from_folder].entries.find(from_name);
                if (moved == live_[from_folder].entries.end()) break;
                const std::uint64_t a = moved->second;
                const auto target = live_[to_folder].entries.find(to_name);
                const std::uint64_t b = target == live_[to_folder].entries.end() ? 0 : target->second;
                std::vector<std::size_t> carried;
                if (op.kind == Kind::rename && b != 0 && !live_[b].dir) {
                    for (std::size_t i : uncovered_bytes_of(a)) carried.push_back(i);
                }
                Piece from = names_piece(index, from_folder);
                Piece to = names_piece(index, to_folder);
                Piece& to_side = from_folder == to_folder ? from : to;
                if (op.kind == Kind::rename) {
                    if (b != 0 && b != a) forget_inode(b);
                    from.edits.push_back({from_name, 0, a});
                    to_side.edits.push_back({to_name, a, 0});
                    live_[from_folder].entries.erase(from_name);
                    live_[to_folder].entries[to_name] = a;
                } else {
                    from.edits.push_back({from_name, b, 0});
                    to_side.edits.push_back({to_name, a, 0});
                    live_[from_folder].entries[from_name] = b;
                    live_[to_folder].entries[to_name] = a;
                }
                to_side.carries = carried;
                push(std::move(from), op.settled);
                if (from_folder != to_folder) push(std::move(to), op.settled);
                break;
            }
        }
    }

    // The tree as the live file system holds it: relative path to bytes, folders with a slash.
    std::map<std::string, std::string> live_tree() const { return tree_of(live_); }

    // The node a path names in the live file system, or 0.
    std::uint64_t live_node(const std::string& path) const {
        std::uint64_t at = 1;
        for (const auto& part : fs::path(path)) {
            auto node = live_.find(at);
            if (node == live_.end()) return 0;
            auto next = node->second.entries.find(part.string());
            if (next == node->second.entries.end()) return 0;
            at = next->second;
        }
        return at;
    }
    std::uint64_t node_of_inode(std::uint64_t ino) const {
        auto it = inodes_.find(ino);
        return it == inodes_.end() ? 0 : it->second;
    }

    // A crash state of a model: the journal position of its cut (the operations before it ran),
    // how many of the changes not yet durable there it keeps, and a key that tells equal states
    // apart; and the journal position of the last change it keeps of those (the cut when it
    // keeps none).
    struct State {
        std::size_t cut = 0;
        std::size_t kept_pending = 0;
        std::uint64_t key = 0;
        std::size_t kept_through = 0;
    };

    // Every distinct state with a cut at `cuts` (increasing positions in the journal). With
    // `epoch`, states are told apart by it too: a disk that looks the same after a cut as before
    // an acknowledged call (all of that call's work lost) is another state to check.
    //
    // A sync makes durable every earlier change of its own node (and, ext4-like, every earlier
    // change of names), so what is durable at a cut is applied first, in the order the syncs made
    // it durable, and then the changes still pending in the order they were made: for changes of
    // one node that is the order they were made in.
    std::vector<State> states(Model model, const std::vector<std::size_t>& cuts,
                              const std::function<std::uint64_t(std::size_t)>& epoch = {}) const {
        const std::vector<std::size_t> covered = coverage(model);
        std::vector<std::size_t> by_coverage(pieces_.size());
        for (std::size_t i = 0; i < pieces_.size(); ++i) by_coverage[i] = i;
        std::stable_sort(by_coverage.begin(), by_coverage.end(),
                         [&](std::size_t a, std::size_t b) { return covered[a] < covered[b]; });
        std::set<std::uint64_t> seen;
        std::vector<State> out;
        thinned_cuts_ = 0;
        Image base = initial_;
        std::size_t applied = 0;
        for (std::size_t cut : cuts) {
            while (applied < by_coverage.size() && covered[by_coverage[applied]] < cut) {
                apply(base, pieces_[by_coverage[applied]]);
                ++applied;
            }
            Image image = base;
            std::size_t kept = 0, through = cut;
            const std::uint64_t era = epoch ? epoch(cut) : 0;
            auto visit = [&] {
                const std::uint64_t key = (key_of(image) ^ era) * 1099511628211ull;
                if (seen.insert(key).second) out.push_back(State{cut, kept, key, through});
            };
            visit();
            // A change of a node no name reaches leaves the state as it was: only the others are
            // looked at (a name that goes may leave a node counted as reached, which costs a
            // look and nothing else).
            std::set<std::uint64_t> reached;
            reach(image, 1, reached);
            std::vector<std::size_t> pending;
            for (std::size_t i = 0; i < pieces_.size() && pieces_[i].op < cut; ++i) {
                if (covered[i] >= cut) pending.push_back(i);
            }
            // A cut with very many changes pending has its prefixes taken at even steps.
            const std::size_t step =
                pending.size() <= kMaxPrefixes ? 1 : (pending.size() + kMaxPrefixes - 1) / kMaxPrefixes;
            if (step > 1) ++thinned_cuts_;
            bool changed = false;
            for (std::size_t i : pending) {
                const Piece& p = pieces_[i];
                apply(image, p);
                ++kept;
                through = p.op;
                if (reached.count(p.node)) {
                    changed = true;
                    if (p.names) {
                        for (const Edit& e : p.edits) {
                            if (e.set) reach(image, e.set, reached);
                        }
                    }
                }
                if (changed && (kept % step == 0 || kept == pending.size())) {
                    visit();
                    changed = false;
                }
            }
        }
        return out;
    }

    // The image of a state `states` returned.
    Image image_of(Model model, const State& state) const {
        const std::vector<std::size_t> covered = coverage(model);
        std::vector<std::size_t> by_coverage;
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            if (covered[i] < state.cut) by_coverage.push_back(i);
        }
        std::stable_sort(by_coverage.begin(), by_coverage.end(),
                         [&](std::size_t a, std::size_t b) { return covered[a] < covered[b]; });
        Image image = initial_;
        for (std::size_t i : by_coverage) apply(image, pieces_[i]);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < pieces_.size() && pieces_[i].op < state.cut && kept < state.kept_pending; ++i) {
            if (covered[i] < state.cut) continue;
            apply(image, pieces_[i]);
            ++kept;
        }
        return image;
    }

    std::size_t piece_count() const { return pieces_.size(); }
    // How many cuts `states` took at even steps, having more than `kMaxPrefixes` changes pending.
    std::size_t thinned_cuts() const { return thinned_cuts_; }
    std::size_t sync_count() const { return syncs_.size(); }

    // The journal positions just before each sync and each call, and the journal's end: a state
    // cut anywhere else equals one of these with fewer pending changes kept.
    std::vector<std::size_t> cut_points(std::size_t journal_size) const {
        std::set<std::size_t> cuts;
        for (const Sync& s : syncs_) cuts.insert(s.op);
        for (std::size_t c : calls_) cuts.insert(c);
        cuts.insert(journal_size);
        return {cuts.begin(), cuts.end()};
    }

    static std::map<std::string, std::string> tree_of(const Image& image) {
        std::map<std::string, std::string> out;
        walk(image, 1, "", 0, [&](const std::string& path, const Node& node) {
            out[node.dir ? path + "/" : path] = node.dir ? std::string() : node.executable ? executable(node.data) : node.data;
        });
        return out;
    }

    // Writes the image out below `dir` (which must not exist yet); a file under two names is
    // one file there too.
    static void materialize(const Image& image, const fs::path& dir) {
        fs::create_directories(dir);
        std::map<const Node*, fs::path> written;
        walk(image, 1, "", 0, [&](const std::string& path, const Node& node) {
            if (node.dir) {
                fs::create_directories(dir / path);
                return;
            }
            if (const auto first = written.find(&node); first != written.end()) {
                fs::create_hard_link(first->second, dir / path);
                return;
            }
            written[&node] = dir / path;
            {
                std::ofstream out(dir / path, std::ios::binary | std::ios::trunc);
                out.write(node.data.data(), static_cast<std::streamsize>(node.data.size()));
            }
            if (node.executable) {
                fs::permissions(dir / path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                                fs::perm_options::add);
            }
        });
    }

private:
    static void walk(const Image& image, std::uint64_t id, const std::string& prefix, int depth,
                     const std::function<void(const std::string&, const Node&)>& each) {
        auto node = image.find(id);
        if (node == image.end() || depth > 32) return;
        for (const auto& [name, child] : node->second.entries) {
            auto found = image.find(child);
            if (found == image.end()) continue;
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            each(path, found->second);
            if (found->second.dir) walk(image, child, path, depth + 1, each);
        }
    }

    static std::uint64_t key_of(const Image& image, std::uint64_t id = 1, int depth = 0) {
        auto node = image.find(id);
        if (node == image.end() || depth > 32) return 0;
        if (!node->second.dir) return node->second.executable ? ~node->second.data_hash : node->second.data_hash;
        std::uint64_t h = 0x9e3779b97f4a7c15ull;
        for (const auto& [name, child] : node->second.entries) {
            h = hash_bytes(name, h);
            h = (h ^ key_of(image, child, depth + 1)) * 1099511628211ull;
        }
        return h;
    }

    static void reach(const Image& image, std::uint64_t id, std::set<std::uint64_t>& reached) {
        if (!reached.insert(id).second) return;
        auto node = image.find(id);
        if (node == image.end()) return;
        for (const auto& [name, child] : node->second.entries) reach(image, child, reached);
    }

    void load(const fs::path& dir, std::uint64_t id) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) != 0) continue;
            const std::uint64_t child = next_++;
            live_[id].entries[entry.path().filename().string()] = child;
            inodes_[st.st_ino] = child;
            if (S_ISDIR(st.st_mode)) {
                live_[child].dir = true;
                load(entry.path(), child);
            } else {
                live_[child].executable = (st.st_mode & S_IXUSR) != 0;
                std::ifstream in(entry.path(), std::ios::binary);
                live_[child].data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                live_[child].data_hash = hash_bytes(live_[child].data);
            }
        }
    }

    Piece names_piece(std::size_t index, std::uint64_t folder) const {
        Piece p;
        p.op = index;
        p.names = true;
        p.node = folder;
        return p;
    }

    void push(Piece p, bool settled) {
        if (settled) settled_.insert(pieces_.size());
        pieces_.push_back(std::move(p));
    }

    // The folder holding `path` and the last name, folders the journal never saw made (by an
    // mkdir outside the seam) as the operation runs.
    std::pair<std::uint64_t, std::string> parent_of(const std::string& path, std::size_t index) {
        std::uint64_t at = 1;
        const fs::path p(path);
        const fs::path parent = p.parent_path();
        for (const auto& part : parent) {
            const std::string name = part.string();
            auto next = live_[at].entries.find(name);
            if (next != live_[at].entries.end()) {
                at = next->second;
                continue;
            }
            const std::uint64_t id = next_++;
            live_[id].dir = true;
            Piece made = names_piece(index, at);
            made.made.push_back({id, true});
            made.edits.push_back({name, id, 0});
            live_[at].entries[name] = id;
            push(std::move(made), false);
            at = id;
        }
        return {at, p.filename().string()};
    }

    // A node whose name went lets go of its inode number, which the file system gives to the
    // next file or folder it makes: a folder made outside the seam, synced later under that
    // number, must not be taken for the file that went.
    void forget_inode(std::uint64_t id) {
        for (auto it = inodes_.begin(); it != inodes_.end();) it = it->second == id ? inodes_.erase(it) : std::next(it);
    }

    std::uint64_t node_of(const Op& op) {
        auto it = inodes_.find(op.ino);
        if (it != inodes_.end() && live_.count(it->second)) {
            // A folder is synced by the path it was opened at just before. A number held for
            // another node there was given back by a removal the journal has not seen (one
            // made beside the seam, known only once the call has ended) and taken by this
            // folder: the sync is the folder's.
            if (op.kind == Kind::fsync && !op.path.empty()) {
                const std::uint64_t at_path = live_node(op.path);
                if (at_path && at_path != it->second && live_[at_path].dir) {
                    inodes_[op.ino] = at_path;
                    return at_path;
                }
            }
            return it->second;
        }
        const std::uint64_t id = live_node(op.path);
        if (id && op.ino) inodes_[op.ino] = id;
        return id;
    }

    std::vector<std::size_t> uncovered_bytes_of(std::uint64_t id) const {
        // Coverage is not known while replaying; a rename carries every change of the file's
        // bytes made before it (those already durable change nothing when carried again).
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            if (!pieces_[i].names && pieces_[i].node == id) out.push_back(i);
        }
        return out;
    }

    static void apply_bytes(Node& node, const Piece& p) {
        if (p.truncate) {
            node.data.resize(static_cast<std::size_t>(p.offset));
        } else {
            const std::size_t end = static_cast<std::size_t>(p.offset) + p.bytes.size();
            if (node.data.size() < end) node.data.resize(end);
            node.data.replace(static_cast<std::size_t>(p.offset), p.bytes.size(), p.bytes);
        }
        node.data_hash = hash_bytes(node.data);
    }

    static void apply(Image& image, const Piece& p) {
        for (const auto& [id, dir] : p.made) {
            if (image.count(id)) continue;
            image[id].dir = dir;
            image[id].executable = !dir && p.executable;
            image[id].data_hash = hash_bytes("");
        }
        if (p.mode) {
            image[p.node].executable = p.executable;
            return;
        }
        if (!p.names) {
            apply_bytes(image[p.node], p);
            return;
        }
        Node& folder = image[p.node];
        folder.dir = true;
        for (const Edit& e : p.edits) {
            if (e.set != 0) {
                folder.entries[e.name] = e.set;
            } else if (auto it = folder.entries.find(e.name); it != folder.entries.end() && it->second == e.expect) {
                folder.entries.erase(it);
            }
        }
    }

    // For each piece, the journal position of the sync that made it durable (or past the end).
    std::vector<std::size_t> coverage(Model model) const {
        const std::size_t never = static_cast<std::size_t>(-1);
        std::vector<std::size_t> at(pieces_.size(), never);
        for (std::size_t i : settled_) at[i] = pieces_[i].op;
        std::size_t next_piece = 0;
        auto cover = [&](std::size_t i, std::size_t when) {
            if (at[i] == never) at[i] = when;
        };
        for (const Sync& s : syncs_) {
            while (next_piece < pieces_.size() && pieces_[next_piece].op < s.op) ++next_piece;
            for (std::size_t i = 0; i < next_piece; ++i) {
                if (at[i] != never) continue;
                const Piece& p = pieces_[i];
                // A file's mode is its metadata, which its fdatasync need not write.
                const bool own = p.node == s.node && !(p.mode && s.data_only);
                if (s.everything || own || (model == Model::ext4 && (p.names || p.mode))) {
                    cover(i, s.op);
                    if (model == Model::ext4) {
                        for (std::size_t c : p.carries) cover(c, s.op);
                    }
                }
            }
        }
        return at;
    }

    Image live_, initial_;
    std::uint64_t next_ = 2;
    std::map<std::uint64_t, std::uint64_t> inodes_;
    std::map<std::uint64_t, std::size_t> names_;  // a file's names beyond its first, made by links
    std::vector<Piece> pieces_;
    std::set<std::size_t> settled_;
    std::vector<Sync> syncs_;
    std::vector<std::size_t> calls_;
    static constexpr std::size_t kMaxPrefixes = 64;
    mutable std::size_t thinned_cuts_ = 0;
};

// Copies a materialized state below `to` (which must not exist yet), a file under two names one
// file in the copy too: a cut between a file's second name and the removal of its first leaves
// one file, which a call made after the cut may take as such, never two files of the same bytes.
inline void copy_state(const fs::path& from, const fs::path& to) {
    // Each folder with its own attributes, as a recursive copy makes it.
    fs::create_directories(to.parent_path());
    fs::create_directory(to, from);
    std::map<std::pair<dev_t, ino_t>, fs::path> written;
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path there = to / it->path().lexically_relative(from);
        if (it->is_symlink()) {
            fs::copy_symlink(it->path(), there);
            continue;
        }
        if (it->is_directory()) {
            fs::create_directory(there, it->path());
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_nlink > 1) {
            const auto [first, made] = written.emplace(std::make_pair(st.st_dev, st.st_ino), there);
            if (!made) {
                fs::create_hard_link(first->second, there);
                continue;
            }
        }
        fs::copy_file(it->path(), there);
    }
}

}  // namespace crash
