#include "drav_revision/repository/metadata.h"

#include "drav_revision/metadata/metadata.h"
#include "drav_revision/util/fs/blocking.h"

namespace drav_revision::repository {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_error_set::StringError;

namespace {

instance::TypedKey metadata_key(const drav_base::Context& id) {
    return mutable_key("zorq", "repository-metadata", id);
}

}  // namespace

rt::Task<Result<Hash, RepositoryError>> metadata_hash(RepositoryRef context) {
    const instance::TypedKey key = metadata_key(context->id());
    auto loaded = context->mutable_store()->load(context->id(), key.key, key.kind);
    if (loaded) co_return loaded.value();
    RepositoryError local = from_store_error(loaded.error(), "Failed to load repository metadata");
    // The server's record, when there is a remote; its failures leave the local one reported.
    auto connecting = context->remote_connection();
    auto connection = co_await std::move(connecting);
    if (!connection) co_return Result<Hash, RepositoryError>(Err(std::move(local)));
    auto opening_client = connection.value()->repository();
    auto client = co_await std::move(opening_client);
    if (!client) co_return Result<Hash, RepositoryError>(Err(std::move(local)));
    auto querying = client.value()->query(context->id());
    auto record = co_await std::move(querying);
    if (!record) co_return Result<Hash, RepositoryError>(Err(std::move(local)));
    (void)metadata_store_hash(*context, record.value().metadata);
    co_return record.value().metadata;
}

Result<void, RepositoryError> metadata_store_hash(const RepositoryContext& context, const Hash& hash) {
    if (!context.has_write_token()) return Err(RepositoryError(kinds::WriteRequired{}));
    const instance::TypedKey key = metadata_key(context.id());
    auto stored = context.mutable_store()->store(context.id(), key.key, hash, key.kind);
    if (!stored.ok()) return Err(from_store_error(stored.error(), "Failed to store repository metadata"));
    return {};
}

rt::Task<Result<RepositoryMetadata, RepositoryError>> metadata(RepositoryRef context, Hash hash) {
    using Out = Result<RepositoryMetadata, RepositoryError>;
    instance::ImmutableBlobStore blobs(context->immutable_store(), context->id());
    auto bytes = blobs.read(hash);
    if (!bytes) {
        co_return Out(Err(RepositoryError::internal_with_context(StringError{bytes.error()}, "Repository not found")));
    }
    if (!metadata::Metadata::check_header(bytes.value())) {
        co_return Out(Err(RepositoryError::internal_with_context(StringError{"not a metadata blob"},
                                                                 "Repository not found")));
    }
    const metadata::Metadata record = metadata::Metadata::from_bytes(std::move(bytes).value());
    const metadata::Metadata* blob = &record;
    RepositoryMetadata out;
    auto mismatch = [] {
        return Out(Err(RepositoryError::internal_with_context(StringError{"metadata type mismatch"},
                                                              "Failed to deserialize repository metadata")));
    };
    auto name = blob->get_string("name");
    if (!name) co_return mismatch();
    auto description = blob->get_string("description");
    if (!description) co_return mismatch();
    auto default_branch = blob->get_context("default-branch");
    if (!default_branch) co_return mismatch();
    auto default_name = blob->get_string("default-branch-name");
    if (!default_name) co_return mismatch();
    auto creator = blob->get_string("creator");
    if (!creator) co_return mismatch();
    auto created = blob->get_u64("created");
    if (!created) co_return mismatch();
    out.name = std::string(name.value());
    out.description = std::string(description.value());
    out.default_branch = default_branch.value();
    out.default_branch_name = std::string(default_name.value());
    out.creator = std::string(creator.value());
    out.created = created.value();
    co_return out;
}

}  // namespace drav_revision::repository
