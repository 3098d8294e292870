// Reading a deprecated name table: its record, then its two buffers, each within its limit.
#include "drav_revision/immutable/read.h"
#include "drav_revision/nametable/name_table.h"
#include "../state/record_read.h"

namespace drav_revision::nametable {

namespace rt = drav_base::runtime;
using drav_base::Err;

rt::Task<drav_base::Result<std::shared_ptr<NameTable>, NameTableError>> NameTable::deserialize(
    std::shared_ptr<immutable::ContentRepository> repository, drav_base::Hash hash) {
    // A zero hash is not read at all; it yields a table of free slots in which each lookup returns
    // an empty string.
    if (hash.is_zero()) co_return std::make_shared<NameTable>();
    const immutable::ReadOptions defaults = immutable::read_options_from_repository(*repository);
    auto state_reading = state::io::read_record<NameTableState>(defaults, repository, hash);
    auto state = co_await std::move(state_reading);
    if (!state) co_return Err(NameTableError::internal_with_context(std::move(state).error(), "deserializing name table"));

    // The record was read with the default options. This copy is reused for both buffers, so
    // max_size must be set anew before each read, or the data buffer would be held to the entry
    // limit.
    immutable::ReadOptions options = defaults;
    options.max_size = NAME_TABLE_ENTRY_LIMIT;
    // The record stores bare hashes, so both buffers are addressed with the zero context.
    auto entries_reading = immutable::read(std::nullopt, options, repository,
                                           drav_base::Address::zero_context_hash(state.value().entries));
    auto entries = co_await std::move(entries_reading);
    if (!entries)
        co_return Err(NameTableError::internal_with_context(std::move(entries).error(), "reading name table entry buffer"));

    options.max_size = NAME_TABLE_DATA_LIMIT;
    auto data_reading = immutable::read(std::nullopt, options, repository,
                                        drav_base::Address::zero_context_hash(state.value().data));
    auto data = co_await std::move(data_reading);
    if (!data)
        co_return Err(NameTableError::internal_with_context(std::move(data).error(), "reading name table data buffer"));
    // The constructor takes the slots first and the data second; both are byte buffers, so
    // swapping them would still compile. It also pads a short slot buffer.
    co_return std::make_shared<NameTable>(std::move(entries).value(), std::move(data).value());
}

}  // namespace drav_revision::nametable
