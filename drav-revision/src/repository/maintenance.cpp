#include "drav_revision/repository/maintenance.h"

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/repository/events.h"
#include "drav_revision/repository/metadata.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_transport/session.h"

namespace drav_revision::repository {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Result;
using drav_error_set::StringError;

namespace {

constexpr std::string_view maintenance_target = "drav_storage::maintenance";
constexpr std::string_view store_target = "drav_revision::repository::store";

void run_pass(drav_storage::maintenance::StoreMaintenance& maintenance, std::uint64_t compaction_bound,
              std::uint64_t eviction_bound, bool durable) {
    std::optional<std::uint64_t> position = maintenance.compact_resume_at();
    if (compaction_bound != 0) {
        while (true) {
            auto step = maintenance.compact(compaction_bound, position, durable);
            if (!step.ok()) {
                DRAV_LOG_WARN(maintenance_target, "Store compactor failed: " + step.error().display());
                break;
            }
            if (!step.value()) {
                DRAV_LOG_DEBUG(maintenance_target, "Store compactor finished");
                break;
            }
            position = step.value();
            DRAV_LOG_DEBUG(maintenance_target, "Store compactor completed a step, now at " + std::to_string(*position));
        }
        DRAV_LOG_DEBUG(maintenance_target, "Store compactor done");
    }
    if (eviction_bound != 0) {
        (void)maintenance.evict(eviction_bound, durable);
        DRAV_LOG_DEBUG(maintenance_target, "Store evictor done");
    }
}

}  // namespace

rt::Task<Result<void, RepositoryError>> gc(RepositoryRef context, bool durable) {
    using Out = Result<void, RepositoryError>;
    auto root = context->require_path();
    if (!root) co_return Out(Err(RepositoryError(kinds::InvalidArguments{root.error()})));
    const auto file = repository_directory(root.value(), context->format()) / "config.toml";
    auto loading_config = util::fs::on_blocking_pool(
        [file] { return load_config(file); },
        Result<RepositoryConfig, RepositoryError>(Err(RepositoryError::internal("Failed to load config file"))));
    auto config = co_await std::move(loading_config);
    if (!config) co_return Out(Err(std::move(config).error()));
    std::uint64_t compaction_bound = 0, eviction_bound = 0;
    if (config.value().store) {
        compaction_bound = config.value().store->max_size.value_or(0);
        eviction_bound = config.value().store->max_capacity.value_or(0);
    }
    auto maintenance = context->immutable_handle()->maintenance;
    auto maintaining = util::fs::on_blocking_pool(
        [maintenance, compaction_bound, eviction_bound, durable] {
            run_pass(*maintenance, compaction_bound, eviction_bound, durable);
            return true;
        },
        false);
    co_await std::move(maintaining);
    co_return Out();
}

namespace {

interface::Event query_event(const drav_base::Address& address, std::uint8_t source, std::uint32_t match,
                             bool has_payload, bool is_subfragment, const drav_base::Fragment& fragment) {
    DravImmutableQueryEventData data{};
    const auto bytes = address.to_bytes();
    std::copy(bytes.begin(), bytes.end(), data.address);
    data.source = source;
    data.match = match;
    data.has_payload = has_payload ? 1 : 0;
    data.is_subfragment = is_subfragment ? 1 : 0;
    data.flags = fragment.flags;
    data.size_payload = fragment.size_payload;
    data.size_content = fragment.size_content;
    return interface::Event::make(DRAV_EVENT_IMMUTABLE_QUERY, data);
}

constexpr std::uint32_t local_payload_bit = 1u << 20;

}  // namespace

rt::Task<Result<void, RepositoryError>> immutable_query_address(RepositoryRef context, drav_base::Address address,
                                                                bool local_only, bool recurse, bool is_subfragment) {
    using Out = Result<void, RepositoryError>;
    auto store = context->immutable_store();
    auto local = store->query(context->id(), address, drav_storage::StoreMatch::MatchFull);
    if (!local.ok() && local.error().kind() != drav_storage::StoreError::Kind::AddressNotFound) {
        co_return Out(Err(from_store_error(local.error(), "Unable to query immutable store")));
    }
    drav_base::Fragment fragment{};
    std::uint32_t level = 0;
    if (local.ok()) {
        fragment = local.value().first;
        level = static_cast<std::uint32_t>(local.value().second);
    }
    const bool local_payload = local.ok() && (fragment.flags & local_payload_bit) != 0;
    interface::send_event(query_event(address, 0, 3 - std::min<std::uint32_t>(level, 3), local_payload,
                                      is_subfragment, fragment));
    std::optional<std::pair<drav_base::Fragment, drav_storage::SharedBytes>> kept;
    if (local_payload) {
        auto got = store->get(context->id(), address, drav_storage::StoreMatch::MatchFull);
        if (got.ok()) {
            DRAV_LOG_DEBUG(store_target, "Loaded fragment: flags " + std::to_string(got.value().first.flags) +
                                             " - payload " + std::to_string(got.value().second.size()) + " bytes");
            kept.emplace(got.value().first, got.value().second);
        }
    }
    if (!local_only) {
        auto connection = co_await context->remote_connection();
        if (connection) {
            auto opening = connection.value()->session(
                context->id(), std::string(interface::execution_context()->client_id_text()));
            auto session = co_await std::move(opening);
            if (!session) {
                co_return Out(Err(drav_error_set::forward_error<RepositoryError>(
                    std::move(session).error(),
                    drav_error_set::Location::at(std::source_location::current(), "Unable to query remote store"))));
            }
            std::vector<drav_base::Address> asked(1, address);
            auto querying = session.value()->query(std::move(asked));
            auto answer = co_await std::move(querying);
            if (!answer) {
                co_return Out(Err(drav_error_set::forward_error<RepositoryError>(
                    std::move(answer).error(),
                    drav_error_set::Location::at(std::source_location::current(), "Unable to query remote store"))));
            }
            if (answer.value().empty()) {
                DRAV_LOG_ERROR(store_target, "Server failed to respond with a valid result to fragment query");
            } else if (answer.value().span()[0] == 0) {
                auto fetching = session.value()->get_priority(address);
                auto fetched = co_await std::move(fetching);
                drav_base::Fragment remote{};
                if (fetched) {
                    remote = fetched.value().first;
                    std::span<const std::uint8_t> payload = fetched.value().second.span();
                    kept.emplace(remote,
                                 drav_storage::SharedBytes(std::vector<std::uint8_t>(payload.begin(), payload.end())));
                }
                interface::send_event(query_event(address, 1, 0, remote.size_payload != 0, is_subfragment, remote));
            } else {
                interface::send_event(
                    query_event(address, 1, answer.value().span()[0] == 1 ? 1 : 3, false, is_subfragment, drav_base::Fragment{}));
            }
        }
    }
    if (!recurse || !kept || (kept->first.flags & 1u) == 0) co_return Out();
    // A fragment list: 40-byte entries of child hash and start offset; children take the
    // parent's context.
    std::span<const std::uint8_t> list = kept->second.span();
    std::vector<drav_base::Address> children;
    for (std::size_t at = 0; at + 40 <= list.size(); at += 40) {
        drav_base::Address child = address;
        std::copy(list.begin() + static_cast<std::ptrdiff_t>(at), list.begin() + static_cast<std::ptrdiff_t>(at + 32),
                  child.hash.bytes.begin());
        children.push_back(child);
    }
    // The children are queried at once, each in a task of its own, so that their store reads
    // and the remote's answers overlap; their events interleave. Every child runs to its end,
    // and the first failure in the order they end is the result.
    rt::JoinSet<Result<void, RepositoryError>> queries;
    for (const drav_base::Address& child : children) {
        queries.spawn(rt::ObservedTask<Result<void, RepositoryError>>(
            immutable_query_address(context, child, local_only, true, true)));
    }
    std::optional<RepositoryError> first;
    while (auto finished = co_await queries.join_next()) {
        std::optional<Result<void, RepositoryError>> done;
        try {
            done.emplace(finished->get());
        } catch (const std::exception&) {
            if (!first) first = RepositoryError::internal("Failed to complete a task");
            continue;
        }
        if (!*done && !first) first = std::move(*done).error();
    }
    if (first) co_return Out(Err(std::move(*first)));
    co_return Out();
}

namespace {

template <class T>
RepositoryError connect_failure(drav_storage::ProtocolError error, const std::string& url,
                                std::source_location where = std::source_location::current()) {
    return drav_error_set::forward_error<RepositoryError>(
        std::move(error), drav_error_set::Location::at(where, "Failed to connect to remote repository " + url));
}

}  // namespace

rt::Task<Result<void, RepositoryError>> list_repositories(std::string url) {
    using Out = Result<void, RepositoryError>;
    auto call = interface::execution_context();
    const std::string identity(interface::string_view(call->options().identity));
    DRAV_LOG_DEBUG("drav_revision::repository::list", "Repository list at " + url + " using identity \"" + identity + "\"");
    auto connecting = drav_transport::connect(url, identity, {}, call->options().connect_setting);
    auto connection = co_await std::move(connecting);
    if (!connection) co_return Out(Err(connect_failure<void>(std::move(connection).error(), url)));
    auto opening_client = connection.value()->repository();
    auto client = co_await std::move(opening_client);
    if (!client) co_return Out(Err(connect_failure<void>(std::move(client).error(), url)));
    auto listing = client.value()->list();
    auto listed = co_await std::move(listing);
    if (!listed) {
        co_return Out(Err(drav_error_set::forward_error<RepositoryError>(
            std::move(listed).error(),
            drav_error_set::Location::at(std::source_location::current(), "Failed to list repositories"))));
    }
    DRAV_LOG_DEBUG("drav_revision::repository::list",
                   "Got repository list with " + std::to_string(listed.value().size()) + " entries");
    for (const auto& record : listed.value()) {
        DRAV_LOG_DEBUG("drav_revision::repository::list", "RepositoryData { id: " + record.id.to_string() +
                                                               ", name: \"" + record.name + "\" }");
        DravRepositoryListEventData data{};
        std::copy(record.id.bytes.begin(), record.id.bytes.end(), data.repository_id);
        data.name = interface::string_from(record.name);
        interface::send_event(interface::Event::make(DRAV_EVENT_REPOSITORY_LISTED, data));
    }
    co_return Out();
}

rt::Task<Result<void, RepositoryError>> repository_info(std::string repository_url) {
    using Out = Result<void, RepositoryError>;
    auto call = interface::execution_context();
    const drav_globals_t& globals = call->options();
    const std::string identity(interface::string_view(globals.identity));
    std::string text = repository_url;
    if (text.empty()) {
        const std::filesystem::path root(std::string(interface::string_view(globals.repository_path)));
        const auto directory = repository_directory(root, detect_format(root));
        auto id = read_id_from_file(directory / "id");
        if (!id) {
            co_return Out(Err(RepositoryError::internal_with_context(StringError{id.error().message()},
                                                                     "Invalid repository path")));
        }
        auto config = load_config(directory / "config.toml");
        if (!config) co_return Out(Err(std::move(config).error()));
        if (!config.value().remote_url) co_return Out(Err(RepositoryError::internal("Invalid URL")));
        text = *config.value().remote_url + "/" + id.value().to_string();
    }
    auto url = parse_url(text, false);
    if (!url) co_return Out(Err(std::move(url).error()));
    const std::string& base = url.value().base;
    auto connecting = drav_transport::connect(base, identity, {}, globals.connect_setting);
    auto connection = co_await std::move(connecting);
    if (!connection) co_return Out(Err(connect_failure<void>(std::move(connection).error(), base)));
    auto opening_client = connection.value()->repository();
    auto client = co_await std::move(opening_client);
    if (!client) co_return Out(Err(connect_failure<void>(std::move(client).error(), base)));
    auto querying = client.value()->query(std::variant<drav_base::Context, std::string>(url.value().name));
    auto record = co_await std::move(querying);
    if (!record) {
        co_return Out(Err(drav_error_set::forward_error<RepositoryError>(
            std::move(record).error(),
            drav_error_set::Location::at(std::source_location::current(), "Failed to list repositories"))));
    }
    drav_base::Context found_id;
    found_id.bytes = record.value().id.bytes;
    auto stores = co_await create_client_memory_stores();
    if (!stores) co_return Out(Err(std::move(stores).error()));
    DRAV_LOG_DEBUG("drav_revision::repository::info",
                   "Repository query returned RepositoryData { id: " + record.value().id.to_string() + ", name: \"" +
                       record.value().name + "\" }");
    auto connecting_repository = drav_transport::connect(base, identity, found_id, globals.connect_setting);
    auto for_repository = co_await std::move(connecting_repository);
    if (!for_repository) co_return Out(Err(connect_failure<void>(std::move(for_repository).error(), base)));
    RepositoryContext::Parts parts;
    parts.immutable = stores.value().immutable;
    parts.mutable_store = stores.value().mutable_store;
    parts.id = found_id;
    parts.remote = RemoteState::from_result(std::move(for_repository));
    auto context = std::make_shared<RepositoryContext>(std::move(parts));
    auto reading_metadata = metadata(context, record.value().metadata);
    auto fields = co_await std::move(reading_metadata);
    if (!fields) {
        co_return Out(Err(drav_error_set::forward_error<RepositoryError>(
            std::move(fields).error(),
            drav_error_set::Location::at(std::source_location::current(), "Failed to load repository metadata"))));
    }
    DravRepositoryDataEventData data{};
    data.url = interface::string_from(base);
    std::copy(record.value().id.bytes.begin(), record.value().id.bytes.end(), data.repository_id);
    data.name = interface::string_from(fields.value().name);
    data.description = interface::string_from(fields.value().description);
    std::copy(fields.value().default_branch.bytes.begin(), fields.value().default_branch.bytes.end(),
              data.default_branch);
    data.default_branch_name = interface::string_from(fields.value().default_branch_name);
    data.creator = interface::string_from(fields.value().creator);
    data.created = fields.value().created;
    interface::send_event(interface::Event::make(DRAV_EVENT_REPOSITORY_DATA, data));
    co_return Out();
}

}  // namespace drav_revision::repository
