#pragma once
// The remote storage session of one partition, as the write and read paths use it. The
// transport provides the implementation; several stores and loads use one session at once.
#include <cstdint>
#include <utility>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_storage/fragment.h"
#include "drav_storage/remote/protocol_error.h"
#include "drav_storage/result.h"
#include "drav_storage/shared_bytes.h"

namespace drav_storage {

// What the server answered when asked to check its copy of a fragment.
struct VerifyAnswer {
    bool corrupted = false;
    enum class Healed { No, Yes, NotSaid } healed = Healed::NotSaid;
};

class StorageSession {
public:
    virtual ~StorageSession() = default;

    // Hands the fragment (header and payload in its stored form) to the remote.
    virtual drav_base::runtime::Task<Status<ProtocolError>> put(drav_base::Address address, Fragment fragment,
                                                                 SharedBytes payload) = 0;
    // The fragment as the remote stores it (possibly compressed).
    virtual drav_base::runtime::Task<Result<std::pair<Fragment, SharedBytes>, ProtocolError>> get(
        drav_base::Address address) = 0;
    virtual drav_base::runtime::Task<Result<std::pair<Fragment, SharedBytes>, ProtocolError>> get_priority(
        drav_base::Address address) = 0;
    virtual drav_base::runtime::Task<Result<VerifyAnswer, ProtocolError>> verify(drav_base::Address address,
                                                                                 bool heal) = 0;
    // Forgets the opened session so that the next call connects afresh.
    virtual void reset() = 0;
};

}  // namespace drav_storage
