#pragma once
// Conversions between the wire messages and the library's fixed-size records. Byte fields
// shorter than their value give the all-zero value and extra bytes are ignored, so no
// conversion fails.
#include <string>

#include "drav/model/v1/model.pb.h"
#include "drav/storage/v1/storage.pb.h"
#include "zorq/lock/lock.pb.h"
#include "zorq/model/model.pb.h"
#include "drav_base/types/hash.h"
#include "drav_transport/traits.h"
#include "drav_transport/types.h"

namespace drav_transport::grpc {

using drav_base::Address;
using drav_base::Context;
using drav_base::Hash;

std::string to_wire(const Hash& hash);
std::string to_wire(const Context& context);
std::string to_wire(const drav_base::Partition& partition);
Hash hash_from_wire(const std::string& bytes);
Context context_from_wire(const std::string& bytes);

drav::model::v1::Address to_wire_address(const Address& address);
zorq::model::Address to_zorq_address(const Address& address);
Address from_wire(const drav::model::v1::Address& address);
Address from_wire(const zorq::model::Address& address);

drav::model::v1::BranchPoint to_wire(const types::BranchPoint& point);
types::BranchPoint from_wire(const drav::model::v1::BranchPoint& point);
types::BranchPoint from_wire(const zorq::model::BranchPoint& point);

zorq::lock::Resource to_wire(const types::LockResource& resource);
types::LockResource from_wire(const zorq::lock::Resource& resource);
types::LockData from_wire(const zorq::lock::Lock& lock);

drav::model::v1::Fragment to_wire(const drav_base::Fragment& fragment);
drav_base::Fragment from_wire(const drav::model::v1::Fragment& fragment);

types::RepositoryData from_wire(const drav::model::v1::Repository& repository);
types::RemoteBranch from_wire(const drav::model::v1::Branch& branch);
types::RevisionListItem from_wire(const drav::model::v1::RevisionItem& item);

// The heal outcome of a verification: 0 and 1 as sent, any other value (a kind this client
// does not know) as 2.
traits::VerifyResult from_wire(const drav::storage::v1::VerifyResponse& response);

}  // namespace drav_transport::grpc
