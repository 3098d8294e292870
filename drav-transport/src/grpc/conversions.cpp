/*
 * Translates between the client's own value types and the protobuf messages of two package
 * families, drav and zorq. Hashes, contexts and partitions travel as raw bytes in string fields,
 * and the message converters are built on those few byte converters. Overloads are picked by
 * argument type, so converters nest freely and the client classes can call to_wire or from_wire on
 * whatever they hold. The functions share no state. On the way in, lock times and heal codes are
 * also checked against a range before they are narrowed.
 */
#include "drav_transport/grpc/conversions.h"

#include <span>

namespace drav_transport::grpc {

namespace {
// Borrows the string's bytes without copying, so the span is valid only while that string lives
// and is not changed.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// The length is passed explicitly because these bytes are binary: building from the pointer alone
// would stop at the first zero byte, while this keeps all N.
template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}
}  // namespace

std::string to_wire(const Hash& hash) { return bytes_of(hash.bytes); }
std::string to_wire(const Context& context) { return bytes_of(context.bytes); }
std::string to_wire(const drav_base::Partition& partition) { return bytes_of(partition.bytes); }
Hash hash_from_wire(const std::string& bytes) { return Hash::from_bytes(span_of(bytes)); }
Context context_from_wire(const std::string& bytes) { return Context::from_bytes(span_of(bytes)); }

drav::model::v1::Address to_wire_address(const Address& address) {
  drav::model::v1::Address out;
  out.set_hash(to_wire(address.hash));
  out.set_context(to_wire(address.context));
  return out;
}

// Has a name of its own because to_wire_address takes the same argument, and C++ cannot overload
// on the return type alone.
zorq::model::Address to_zorq_address(const Address& address) {
  zorq::model::Address out;
  out.set_hash(to_wire(address.hash));
  out.set_context(to_wire(address.context));
  return out;
}

Address from_wire(const drav::model::v1::Address& a) {
  return Address(hash_from_wire(a.hash()), context_from_wire(a.context()));
}
Address from_wire(const zorq::model::Address& a) {
  return Address(hash_from_wire(a.hash()), context_from_wire(a.context()));
}

drav::model::v1::BranchPoint to_wire(const types::BranchPoint& point) {
  drav::model::v1::BranchPoint out;
  out.set_branch_id(to_wire(point.branch));
  out.set_revision_signature(to_wire(point.revision));
  return out;
}
types::BranchPoint from_wire(const drav::model::v1::BranchPoint& p) {
  return types::BranchPoint{context_from_wire(p.branch_id()), hash_from_wire(p.revision_signature())};
}
types::BranchPoint from_wire(const zorq::model::BranchPoint& p) {
  return types::BranchPoint{context_from_wire(p.branch_id()), hash_from_wire(p.revision_signature())};
}

zorq::lock::Resource to_wire(const types::LockResource& resource) {
  zorq::lock::Resource out;
  out.set_branch(to_wire(resource.branch));
  out.set_hash(to_wire(resource.hash));
  out.set_description(resource.description);
  return out;
}
types::LockResource from_wire(const zorq::lock::Resource& r) {
  // Values are given by position, so their order must follow the member order of LockResource,
  // which differs from the field order used in to_wire above.
  return types::LockResource{r.description(), context_from_wire(r.branch()), hash_from_wire(r.hash())};
}
types::LockData from_wire(const zorq::lock::Lock& lock) {
  types::LockData out;
  // Without a resource in the message, out.resource keeps its default value.
  if (lock.has_resource()) out.resource = from_wire(lock.resource());
  out.owner = lock.owner();
  if (lock.has_locked_at()) {
    const auto& t = lock.locked_at();
    // A time before the epoch is not a lock time this client can express, nor is one outside
    // what a timestamp may hold (years 1 to 9999, nanoseconds within their second), which
    // the server's bytes may claim all the same.
    constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
    // Whole milliseconds since the epoch, with the rest cut off: 1 second and 1999999 nanoseconds
    // give 1000 + 1 = 1001. The range test comes first because a negative value cast to unsigned
    // would turn into a huge one. When it fails, locked_at keeps its default.
    if (t.seconds() >= 0 && t.seconds() <= kLastSecond && t.nanos() >= 0 && t.nanos() <= 999999999)
      out.locked_at = static_cast<std::uint64_t>(t.seconds()) * 1000 + static_cast<std::uint64_t>(t.nanos()) / 1000000;
  }
  return out;
}

drav::model::v1::Fragment to_wire(const drav_base::Fragment& f) {
  drav::model::v1::Fragment out;
  out.set_flags(f.flags);
  out.set_size_payload(f.size_payload);
  out.set_size_content(f.size_content);
  return out;
}
drav_base::Fragment from_wire(const drav::model::v1::Fragment& f) {
  // Also positional: flags, then payload size, then content size.
  return drav_base::Fragment{f.flags(), f.size_payload(), f.size_content()};
}

types::RepositoryData from_wire(const drav::model::v1::Repository& r) {
  types::RepositoryData out;
  out.id = drav_base::Partition::from_bytes(span_of(r.id()));
  out.name = r.name();
  out.metadata = hash_from_wire(r.metadata());
  return out;
}

types::RemoteBranch from_wire(const drav::model::v1::Branch& b) {
  types::RemoteBranch out;
  out.id = context_from_wire(b.id());
  out.name = b.name();
  out.category = b.category();
  out.creator = b.creator();
  out.created = b.created();
  out.latest = hash_from_wire(b.latest());
  // Points are appended in the order received, so the stack order survives the trip.
  for (const auto& p : b.stack()) out.stack.push_back(from_wire(p));
  return out;
}

types::RevisionListItem from_wire(const drav::model::v1::RevisionItem& item) {
  types::RevisionListItem out;
  out.state.assign(item.state().begin(), item.state().end());
  out.number = item.number();
  out.signature = hash_from_wire(item.signature());
  out.metadata = hash_from_wire(item.metadata());
  return out;
}

traits::VerifyResult from_wire(const drav::storage::v1::VerifyResponse& r) {
  traits::VerifyResult out;
  out.corrupted = r.corrupted();
  // Codes 0 and 1 pass through and any other becomes 2. A plain cast to eight bits would wrap
  // instead, so 256 would read as 0.
  out.healed = (r.healed() == 0 || r.healed() == 1) ? static_cast<std::uint8_t>(r.healed()) : 2;
  return out;
}

}  // namespace drav_transport::grpc
