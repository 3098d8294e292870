// Link add: a directory of the working copy made to show a directory of another repository at
// a pinned revision, staged as a link node with its link-list entry.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "drav.h"
#include "drav_base/log/log.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/clone/events.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/link/operations.h"
#include "drav_revision/repository/directory.h"
#include "drav_revision/repository/metadata.h"
#include "drav_revision/stage/stage.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/working_files.h"
#include "drav_storage/local/long_path.h"
#include "drav_transport/connection.h"

namespace drav_revision::link {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
namespace stdfs = std::filesystem;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using node::Node;
using node::NodeFlags;
using state::State;
using util::path::RelativePath;

namespace {

constexpr std::string_view kTarget = "drav_revision::link::add";
using Out = LinkResult<void>;

template <class E>
LinkError fwd(E &&error, std::string_view text, std::source_location where = std::source_location::current()) {
  return drav_error_set::forward_error<LinkError>(std::forward<E>(error), text, where);
}

// The linked repository's id, looked up by name at the URL's server.
LinkTask<Context> resolve_repository(const std::string &link) {
  using R = LinkResult<Context>;
  auto parsed = repository::parse_url(link, false);
  if (!parsed) co_return R(Err(fwd(std::move(parsed).error(), "Invalid repository URL or ID: " + link)));
  // Both parts are needed: `base` is the server to connect to and `name` is what that server is
  // asked for.
  if (parsed.value().name.empty() || parsed.value().base.empty()) {
    co_return R(Err(LinkError::internal("Invalid repository URL or ID: " + link)));
  }
  const auto call = interface::execution_context();
  const drav_globals_t &globals = call->options();
  // The repository id is what this lookup is meant to find, so the connection is opened with an
  // empty Context in its place.
  auto reaching = drav_transport::connect(parsed.value().base, std::string(interface::string_view(globals.identity)),
                                          Context(), globals.connect_setting);
  auto reached = co_await std::move(reaching);
  if (!reached) co_return R(Err(fwd(std::move(reached).error(), "Repository not found: " + link)));
  auto opening = reached.value()->repository();
  auto service = co_await std::move(opening);
  if (!service) co_return R(Err(fwd(std::move(service).error(), "Repository not found: " + link)));
  auto asking = service.value()->query(parsed.value().name);
  auto record = co_await std::move(asking);
  if (!record) co_return R(Err(fwd(std::move(record).error(), "Repository not found: " + link)));
  // The query can succeed and still carry a zero id, which counts as not found. The inner error
  // keeps the name that was asked for, the outer text the full link.
  if (record.value().id.is_zero()) {
    co_return R(Err(fwd(LinkError(kinds::RepositoryNotFound{parsed.value().name}), "Repository not found: " + link)));
  }
  co_return R(Context::from_bytes(record.value().id.bytes));
}

// The link's branch and revision: a fixed link takes the pin's branch or the default branch;
// a following link the working copy's current branch id, created in the linked repository
// when it has none yet.
LinkTask<std::pair<Context, Hash>> select_branch(repository::RepositoryRef repository, repository::RepositoryRef linked,
                                                 repository::ConnectionRef remote, Context current_branch,
                                                 const std::optional<std::string> &pin, bool disable_branching) {
  using R = LinkResult<std::pair<Context, Hash>>;
  const Context id = linked->id();
  if (disable_branching) {
    // resolve_pin gives (revision, branch), while this function returns (branch, revision), so the
    // two halves are swapped on the way out.
    if (pin) {
      auto resolving = resolve_pin(linked, *pin);
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return R(Err(std::move(resolved).error()));
      co_return R(std::make_pair(resolved.value().second, resolved.value().first));
    }
    auto defaulting = default_branch_of(linked);
    auto branch = co_await std::move(defaulting);
    if (!branch) co_return R(Err(std::move(branch).error()));
    // A fixed link needs an existing revision: if the default branch has no readable latest, the
    // add fails here, whereas a following link goes on to create its branch.
    auto loading = branch::load_remote_latest(remote, id, branch.value());
    auto latest = co_await std::move(loading);
    if (!latest) co_return R(Err(fwd(std::move(latest).error(), "Failed to load link latest")));
    DRAV_LOG_DEBUG(kTarget, "Using default branch " + branch.value().to_string() + " at LATEST (" +
                                latest.value().to_string() + ")");
    co_return R(std::make_pair(branch.value(), latest.value()));
  }
  const Context branch = current_branch;
  Hash revision;
  auto loading = branch::load_remote_latest(remote, id, branch);
  auto latest = co_await std::move(loading);
  // The outcome of the load chooses the path: a latest revision is used as it is, and without one
  // create_branch makes the branch and supplies its first revision.
  if (latest) {
    DRAV_LOG_DEBUG(kTarget, "Using existing link branch at LATEST (" + latest.value().to_string() + ")");
    revision = latest.value();
  } else {
    auto creating = create_branch(repository, linked, remote, branch);
    auto created = co_await std::move(creating);
    if (!created) co_return R(Err(std::move(created).error()));
    DRAV_LOG_DEBUG(kTarget, "Created branch " + branch.to_string() + " at LATEST (" + created.value().to_string() +
                                ") in linked repo");
    revision = created.value();
  }
  // A pin on a following link replaces the revision alone. The branch part of the resolved pin is
  // ignored, and the link stays on the working copy's branch id, which the step above has found or
  // created by now.
  if (pin) {
    auto resolving = resolve_pin(linked, *pin);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return R(Err(std::move(resolved).error()));
    revision = resolved.value().first;
    DRAV_LOG_DEBUG(kTarget, "Using pinned revision " + revision.to_string() + " on branch " + branch.to_string());
  }
  co_return R(std::make_pair(branch, revision));
}

// What the local link directory holds: absent, or present and empty. Anything else refuses.
LinkTask<bool> local_directory_absent(const stdfs::path &directory) {
  using R = LinkResult<bool>;
  // The lambda reports a code with an optional message: 0 for absent, 1 for present and empty, 2
  // for a system error, 3 for a directory with entries. The coroutine turns the code into a result
  // after the blocking work is done, so true means the directory still has to be created.
  auto listing = util::fs::on_blocking_pool(
      [directory]() -> std::pair<int, std::string> {
        // Through a descriptor, which reaches a folder at any depth of the working tree.
        const int fd = drav_storage::local::path_open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) return {0, {}};
        // O_DIRECTORY makes the open fail on a regular file, so a file at the link path ends up
        // here as an error and is not taken for an empty directory.
        if (fd < 0) return {2, std::error_code(errno, std::generic_category()).message()};
        // On success the stream owns the descriptor and closedir releases it; on failure the
        // descriptor is still ours and has to be closed by hand.
        DIR *listing = ::fdopendir(fd);
        if (!listing) {
          // errno is saved before the close, which may overwrite it.
          const std::error_code error(errno, std::generic_category());
          ::close(fd);
          return {2, error.message()};
        }
        bool empty = true;
        while (const dirent *entry = ::readdir(listing)) {
          // Even an empty directory can list "." and "..", so these two do not count. One other
          // entry is enough to decide, and the loop stops there.
          if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
          }
        }
        ::closedir(listing);
        return {empty ? 1 : 3, {}};
      },
      std::optional<std::pair<int, std::string>>());
  auto listed = co_await std::move(listing);
  // The empty optional passed to the pool as its fallback tells a task that did not run to its end
  // from one that reported a code.
  if (!listed) co_return R(Err(LinkError::internal("Failed to check link path: background task failed")));
  switch (listed->first) {
    case 0: co_return R(true);
    case 1: co_return R(false);
    case 2: co_return R(Err(LinkError::internal("Failed to check link path: " + listed->second)));
    default: co_return R(Err(LinkError::internal("Link path already has children " + directory.string())));
  }
}

// The counterpart of local_directory_absent for the staged state. Both checks are needed: the disk
// can hold files that were never staged, and the state can hold nodes that have no file on disk.
// The path is free when it has no node, when its node is staged for deletion, or when it is a
// directory without children.
LinkTask<void> check_link_path(repository::RepositoryRef repository, std::shared_ptr<State> staged,
                               const RelativePath &link_path, const stdfs::path &local) {
  auto finding = staged->find_node_link(repository, std::string(link_path.as_str()));
  auto found = co_await std::move(finding);
  if (!found || found.value().is_invalid()) co_return Out();
  // The lookup follows links, so a node that belongs to another repository means the path lies
  // inside an existing link.
  if (found.value().repository.bytes != repository->id().bytes) {
    co_return Out(Err(LinkError::internal("Link path cannot be in a linked repository: Nested link")));
  }
  auto reading = staged->node(repository, found.value().node);
  auto read = co_await std::move(reading);
  if (!read) co_return Out();
  const Node record = read.value();
  // Tested before the type, so a file or link staged for deletion does not block a new link at the
  // same path.
  if (record.node_flags().contains(NodeFlags::StagedDelete)) co_return Out();
  if (record.is_file() || record.is_link()) {
    co_return Out(Err(LinkError::internal("Link path is already a link " + local.string())));
  }
  auto listing = staged->node_children(repository, found.value().node);
  auto children = co_await std::move(listing);
  if (!children) co_return Out(Err(fwd(std::move(children).error(), "Failed deserializing state node block")));
  // An empty directory node is accepted; stage_single_node is later given the same path for the
  // link.
  if (!children.value().empty()) {
    co_return Out(Err(LinkError::internal("Link path already has children " + local.string())));
  }
  co_return Out();
}

LinkTask<void> make_link_directory(const stdfs::path &directory) {
  auto creating = util::fs::on_blocking_pool(
      [directory]() {
        return util::fs::create_folders_body(directory);
      },
      std::optional<std::error_code>());
  auto created = co_await std::move(creating);
  // Two failures are told apart by type and treated alike: an empty optional means the task did
  // not finish, and a contained error_code converts to true when it holds an error.
  if (!created || *created) {
    co_return Out(Err(LinkError::internal("Failed to create directory " + directory.string())));
  }
  co_return Out();
}

}  // namespace

// Runs in three stages. First the linked repository, branch, revision and source directory are
// resolved, and the link path is checked on disk and in the state. Then directories are made and
// the link is staged in memory. Last, the linked files are written and the staged state is stored.
// The store comes after the files, so a failed clone returns before the link is persisted.
LinkTask<void> add(repository::RepositoryRef repository, AddRequest request) {
  auto resolving = resolve_repository(request.link);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Out(Err(std::move(resolved).error()));
  const Context linked_id = resolved.value();
  // A direct self link is refused by id alone, before a state is loaded; longer loops are left to
  // check_no_cycle, which needs the chosen revision.
  if (linked_id == repository->id()) {
    co_return Out(Err(LinkError::internal("Invalid link, a link cannot link to itself")));
  }
  auto loading = State::deserialize_current_and_staged(repository);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(fwd(std::move(loaded).error(), "Failed deserializing state")));
  const state::CurrentAndStaged states = std::move(loaded).value();
  // With nothing staged yet the current state serves as the base, and the edits below are made on
  // that object until store_staged writes it.
  const std::shared_ptr<State> staged = states.staged ? states.staged : states.current;
  DRAV_LOG_DEBUG(kTarget, "Resolve link " + linked_id.to_string() + " \"" + std::string(request.source_path.as_str()) +
                              "\"");

  auto opening = open_linked(repository, linked_id);
  repository::RepositoryRef linked = co_await std::move(opening);
  // A connection is required even for a pinned revision, since select_branch is handed the remote
  // in each case.
  auto connecting = linked->remote_connection();
  auto remote = co_await std::move(connecting);
  if (!remote) co_return Out(Err(fwd(std::move(remote).error(), "Not connected")));

  auto selecting = select_branch(repository, linked, remote.value(), states.branch, request.pin,
                                 request.disable_branching);
  auto selected = co_await std::move(selecting);
  if (!selected) co_return Out(Err(std::move(selected).error()));
  const auto [link_branch, link_revision] = selected.value();

  // This has to follow select_branch, because the links to examine are those of the chosen
  // revision.
  auto guarding = check_no_cycle(repository, repository->id(), linked_id, link_revision);
  if (auto guarded = co_await std::move(guarding); !guarded) co_return Out(Err(std::move(guarded).error()));

  // The branch's name for the clone events; a branch without readable metadata has none.
  std::string branch_name;
  {
    // A failure here is not reported: the name stays empty and is used for the events alone.
    auto reading = branch::metadata_of(linked, link_branch);
    auto read = co_await std::move(reading);
    if (read) {
      if (auto name = branch::name(read.value())) branch_name = name.value();
    }
  }

  DRAV_LOG_DEBUG(kTarget, "Load link revision state");
  auto link_loading = State::deserialize(linked, link_revision);
  auto link_state = co_await std::move(link_loading);
  if (!link_state) co_return Out(Err(fwd(std::move(link_state).error(), "Failed deserializing state")));
  DRAV_LOG_DEBUG(kTarget, "Find link target node for \"" + std::string(request.source_path.as_str()) + "\"");
  auto target_finding = link_state.value()->find_node_link(linked, std::string(request.source_path.as_str()));
  auto target = co_await std::move(target_finding);
  if (!target) {
    // A path that does not exist is reported as InvalidPath with the path the user gave; other
    // failures keep their own cause.
    if (target.error().get<kinds::NodeNotFound>()) {
      co_return Out(Err(LinkError(kinds::InvalidPath{std::string(request.source_path.as_str())})));
    }
    co_return Out(Err(fwd(std::move(target).error(), "Invalid path")));
  }
  DRAV_LOG_DEBUG(kTarget, "Link target node is " + target.value().to_string());
  if (target.value().is_invalid()) {
    co_return Out(Err(LinkError(kinds::InvalidPath{std::string(request.source_path.as_str())})));
  }
  // The source path can itself run through a link of the linked repository and end in a third one.
  // The link node stores a node index together with `linked_id`, and an index from another
  // repository would point at the wrong node.
  if (target.value().repository.bytes != linked_id.bytes) {
    co_return Out(Err(LinkError::internal("Link path is a link itself, link to the target repository directly")));
  }
  auto target_reading = link_state.value()->node(linked, target.value().node);
  auto target_node = co_await std::move(target_reading);
  if (!target_node) co_return Out(Err(fwd(std::move(target_node).error(), "Failed deserializing state")));
  // The link stands for a directory of the working copy, so a single file or another link cannot
  // be its target.
  if (target_node.value().is_file() || target_node.value().is_link()) {
    co_return Out(Err(LinkError::internal("Link path must be a directory in the target repository")));
  }
  const std::uint32_t target_index = target.value().node;

  auto root = repository->require_path();
  if (!root) co_return Out(Err(LinkError(kinds::InvalidArguments{root.error()})));
  const stdfs::path local = request.link_path.to_absolute_path(root.value());
  // Both checks come before the first directory is made below, so a link path that is already
  // taken is refused without leaving new folders behind.
  auto checking_disk = local_directory_absent(local);
  auto absent = co_await std::move(checking_disk);
  if (!absent) co_return Out(Err(std::move(absent).error()));
  auto checking_state = check_link_path(repository, staged, request.link_path, local);
  if (auto checked = co_await std::move(checking_state); !checked) co_return Out(Err(std::move(checked).error()));

  // For "a/b/lib" this is "a/b". A link at the top level, such as "lib", has an empty parent, and
  // there is nothing to create or stage for it. The text is copied into a string of its own
  // because parent() hands out a view.
  const std::string parent(request.link_path.parent().value_or(std::string_view()));
  if (!parent.empty()) {
    const stdfs::path local_parent = RelativePath::parse(parent).to_absolute_path(root.value());
    DRAV_LOG_DEBUG(kTarget, "Creating directory \"" + local_parent.string() + "\"");
    // The folder is made first because the staging step below works on a path of the file system.
    auto creating = make_link_directory(local_parent);
    if (auto created = co_await std::move(creating); !created) co_return Out(Err(std::move(created).error()));
    DRAV_LOG_DEBUG(kTarget, "Staging link parent path");
    auto staging = stage::stage_filesystem_path(root.value(), repository, staged, RelativePath::parse(parent),
                                                std::make_shared<stage::StageCounts>(), stage::StageOptions{});
    auto staged_parent = co_await std::move(staging);
    if (!staged_parent) co_return Out(Err(fwd(std::move(staged_parent).error(), "Failed staging the link node")));
  }
  // An existing empty directory is used as it is; it has passed the check above.
  if (absent.value()) {
    DRAV_LOG_DEBUG(kTarget, "Creating directory \"" + std::string(request.link_path.as_str()) + "\"");
    auto creating = make_link_directory(local);
    if (auto created = co_await std::move(creating); !created) co_return Out(Err(std::move(created).error()));
  }

  DRAV_LOG_DEBUG(kTarget, "Staging link node");
  // The link node holds all that is needed to find its target: `child` is the index of the source
  // directory in the linked repository's state, and the address pairs the revision with the
  // repository id. A later change of the pinned revision therefore has to bring a matching index
  // as well.
  Node record;
  record.flags = NodeFlags::Link.bits();
  record.child = target_index;
  record.address = drav_base::Address(link_revision, linked_id);
  auto staging = stage::stage_single_node(record, repository, staged, request.link_path,
                                          std::make_shared<stage::StageCounts>(), 3);
  auto staged_node = co_await std::move(staging);
  if (!staged_node) co_return Out(Err(fwd(std::move(staged_node).error(), "Failed staging the link node")));
  // Staging can return without an error and still give no valid node; the link-list entry below
  // needs a real node index.
  if (staged_node.value().is_invalid()) {
    co_return Out(Err(LinkError::internal("Failed staging the link node")));
  }
  if (request.disable_branching) DRAV_LOG_DEBUG(kTarget, "Disabled auto-follow for link " + linked_id.to_string());
  state::LinkReference entry;
  entry.id = linked_id;
  // A fixed link records its branch and sets the flag. A following link leaves the branch empty,
  // because its branch is the one the working copy is on at the time.
  entry.branch = request.disable_branching ? link_branch : Context();
  entry.signature = link_revision;
  // Ties the entry to the node staged above, which is why the node has to be staged first.
  entry.node = staged_node.value().node;
  entry.flags = request.disable_branching ? kDisableAutoFollow : 0;
  auto adding = link_add(staged, repository, entry);
  if (auto added = co_await std::move(adding); !added) {
    co_return Out(Err(fwd(std::move(added).error(), "Failed to add link")));
  }

  DRAV_LOG_DEBUG(kTarget, "Clone link in \"" + std::string(request.link_path.as_str()) + "\"");
  {
    // The event carries the root of the working copy as its target path, not the link's directory.
    DravRepositoryCloneStartData start{};
    std::memcpy(start.repository, linked_id.bytes.data(), 16);
    start.branch_name = interface::string_from(branch_name);
    std::memcpy(start.revision, link_revision.bytes.data(), 32);
    start.target_path = interface::string_from(root.value().string());
    interface::send_event(interface::Event::make(DRAV_EVENT_REPOSITORY_CLONE_START, start));
  }
  // Shared with the realize step, which fills the counters that the done event reads afterwards.
  auto progress = std::make_shared<fs::SyncProgress>();
  // The empty Hash stands for the old pin: a new link has no earlier revision to compare with.
  auto cloning = realize_link_pin_change(repository, linked, Hash(), link_revision, request.link_path, target_index,
                                         progress);
  auto cloned = co_await std::move(cloning);
  {
    // Sent before `cloned` is examined, so a start event is followed by a done event even when the
    // clone fails; the counters then show how far it came.
    DravRepositoryCloneDoneData done{};
    done.branch_name = interface::string_from(branch_name);
    std::memcpy(done.revision, link_revision.bytes.data(), 32);
    done.count.files_completed = progress->counters[fs::files_written].load();
    done.count.files_discovered = progress->counters[fs::files_total].load();
    done.count.bytes_written = progress->counters[fs::bytes_written].load();
    done.count.bytes_discovered = progress->counters[fs::bytes_total].load();
    done.count.discovery_complete = 1;
    interface::send_event(interface::Event::make(DRAV_EVENT_REPOSITORY_CLONE_DONE, done));
  }
  if (!cloned) co_return Out(Err(fwd(std::move(cloned).error(), "Failed cloning target link")));

  // From here on the link outlives this call. The change event follows a successful store, so
  // listeners do not hear of a link that was not saved.
  auto storing = store_staged(repository, states, staged);
  if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  send_link_change(request.link_path.as_str(), linked_id, link_branch, link_revision, DRAV_LINK_CHANGE_ADD);
  co_return Out();
}

}  // namespace drav_revision::link
