#pragma once
// What reading and writing content by address needs of an open repository: its local
// immutable store and id (the storage partition), its runtime settings, and its remote. The
// repository context implements it; tests put a repository of their own behind it.
#include <memory>
#include <string>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_storage/immutable_store.h"
#include "drav_storage/remote/protocol_error.h"
#include "drav_storage/remote/storage_session.h"

namespace drav_revision::immutable {

// Flags every repository context holds by value. A new context neither uploads nor keeps
// fetched content; branch push and commit clear `disable_upload` on their own context.
struct RepositoryRuntimeSettings {
    bool disable_upload = true;
    bool disable_cache = true;
    bool direct_file_write = false;
    bool direct_file_io = false;
};

// A connection to the repository's remote.
class RemoteConnection {
public:
    virtual ~RemoteConnection() = default;
    // Opens, or reuses, the connection's storage session of `partition` for the client.
    virtual drav_base::runtime::Task<
        drav_base::Result<std::shared_ptr<drav_storage::StorageSession>, drav_storage::ProtocolError>>
    session(std::string client_id, drav_base::Context partition) = 0;
};

class ContentRepository {
public:
    virtual ~ContentRepository() = default;
    virtual std::shared_ptr<drav_storage::ImmutableStore> immutable_store() const = 0;
    // The repository's id, the partition its content is stored under.
    virtual drav_base::Context id() const = 0;
    virtual RepositoryRuntimeSettings runtime_settings() const = 0;
    // The connection to the remote, or why there is none (`NoRemote` for a repository without
    // one, or a call that runs offline).
    virtual drav_base::runtime::Task<
        drav_base::Result<std::shared_ptr<RemoteConnection>, drav_storage::ProtocolError>>
    remote() = 0;
};

}  // namespace drav_revision::immutable
