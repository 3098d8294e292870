#pragma once
// The error sets of the file query operations (diff, history, info, hash, dump) and of the
// file write and obliterate, with the codes their error events carry. Each set lists its kinds
// in its own order, so each is a type of its own and carries its own table of codes:
//
//   DiffError, InfoError    InvalidArguments/InvalidPath 1, RevisionNotFound/NotFound 101,
//                           FileNotFound 3
//   FileHistoryError        the same plus BranchNotFound 101
//   ObliterateError         InvalidArguments/InvalidPath/InvalidAddress 1, FileNotFound 3
//   WriteError              InvalidArguments/InvalidPath/InvalidAddress 1,
//                           RevisionNotFound/NotFound 101, FileNotFound 3
//   HashError, DumpError    -1 for every error
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"

namespace drav_revision::file {

namespace kinds = drav_base::error;

// The base kinds every set below shares, after the few each set puts first.
#define DRAV_FILE_QUERY_COMMON_KINDS                                                                              \
    kinds::AddressNotFound, kinds::AlreadyLinked, kinds::BranchAdvanced, kinds::BranchAlreadyExists,                \
        kinds::Conflict, kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Disconnected,   \
        kinds::Divergent, kinds::IdenticalMetadata, kinds::InvalidNodeHierarchy, kinds::LayerNotFound,             \
        kinds::LinkNotFound, kinds::LinkPathNotFound, kinds::LocalModifications, kinds::LockNotFound,              \
        kinds::LockNotOwned, kinds::Maintenance, kinds::MaxHistorySearchDepth, kinds::NodeNotFound,                \
        kinds::NoRemote, kinds::NotALayer, kinds::NotALink, kinds::NotAuthenticated, kinds::NotAuthorized,         \
        kinds::NotConnected, kinds::NothingStaged, kinds::NotSupported, kinds::Oversized, kinds::PayloadNotFound,  \
        kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound, kinds::SlowDown,     \
        kinds::TokenNotFound, kinds::WriteRequired, kinds::MissingIdentity

// Every base kind but InvalidAddress.
using DiffError = drav_error_set::ErrorSet<kinds::RevisionNotFound, kinds::FileNotFound, kinds::NotFound,
                                           kinds::InvalidArguments, kinds::InvalidPath, kinds::BranchNotFound,
                                           DRAV_FILE_QUERY_COMMON_KINDS>;
using FileHistoryError =
    drav_error_set::ErrorSet<kinds::InvalidArguments, kinds::InvalidPath, kinds::FileNotFound, kinds::RevisionNotFound,
                             kinds::BranchNotFound, kinds::NotFound, DRAV_FILE_QUERY_COMMON_KINDS>;
// Every base kind.
using InfoError = drav_error_set::ErrorSet<kinds::FileNotFound, kinds::RevisionNotFound, kinds::NotFound,
                                           kinds::InvalidArguments, kinds::InvalidPath, kinds::InvalidAddress,
                                           kinds::BranchNotFound, DRAV_FILE_QUERY_COMMON_KINDS>;
using DumpError = drav_error_set::ErrorSet<kinds::NotFound, kinds::InvalidArguments, kinds::InvalidPath,
                                           kinds::InvalidAddress, kinds::FileNotFound, kinds::RevisionNotFound,
                                           kinds::BranchNotFound, DRAV_FILE_QUERY_COMMON_KINDS>;
using ObliterateError =
    drav_error_set::ErrorSet<kinds::InvalidArguments, kinds::InvalidPath, kinds::InvalidAddress, kinds::FileNotFound,
                             kinds::RevisionNotFound, kinds::BranchNotFound, kinds::NotFound,
                             DRAV_FILE_QUERY_COMMON_KINDS>;
using WriteError =
    drav_error_set::ErrorSet<kinds::InvalidArguments, kinds::InvalidPath, kinds::InvalidAddress, kinds::RevisionNotFound,
                             kinds::FileNotFound, kinds::NotFound, kinds::BranchNotFound, DRAV_FILE_QUERY_COMMON_KINDS>;
// Hashing fails only for a path that is not a readable regular file, or inside the hashing.
using HashError = drav_error_set::ErrorSet<kinds::InvalidArguments>;

#undef DRAV_FILE_QUERY_COMMON_KINDS

// The codes of one table: InvalidAddress has no code of its own in the shared table, so the
// sets that give it 1 say so here.
template <class Set, bool address_code, class... Carrying>
struct FileErrorForm {
    static std::int32_t code(const Set& error) {
        return std::visit(
            [](const auto& traced) -> std::int32_t {
                using Kind = std::decay_t<decltype(traced.inner)>;
                if constexpr (std::is_same_v<Kind, kinds::InvalidAddress>) {
                    return address_code ? 1 : -1;
                } else if constexpr ((std::is_same_v<Kind, Carrying> || ...)) {
                    return interface::base_kind_code<Kind>();
                } else {
                    return -1;
                }
            },
            error.matched());
    }
    static std::string text(const Set& error) { return error.inner(); }
};

}  // namespace drav_revision::file

template <>
struct drav_revision::relay::ErrorEventForm<drav_revision::file::DiffError>
    : drav_revision::file::FileErrorForm<drav_revision::file::DiffError, false, drav_base::error::InvalidArguments,
                                         drav_base::error::InvalidPath, drav_base::error::RevisionNotFound,
                                         drav_base::error::NotFound, drav_base::error::FileNotFound> {};
template <>
struct drav_revision::relay::ErrorEventForm<drav_revision::file::InfoError>
    : drav_revision::file::FileErrorForm<drav_revision::file::InfoError, false, drav_base::error::InvalidArguments,
                                         drav_base::error::InvalidPath, drav_base::error::RevisionNotFound,
                                         drav_base::error::NotFound, drav_base::error::FileNotFound> {};
template <>
struct drav_revision::relay::ErrorEventForm<drav_revision::file::FileHistoryError>
    : drav_revision::file::FileErrorForm<drav_revision::file::FileHistoryError, false,
                                         drav_base::error::InvalidArguments, drav_base::error::InvalidPath,
                                         drav_base::error::RevisionNotFound, drav_base::error::BranchNotFound,
                                         drav_base::error::NotFound, drav_base::error::FileNotFound> {};
template <>
struct drav_revision::relay::ErrorEventForm<drav_revision::file::ObliterateError>
    : drav_revision::file::FileErrorForm<drav_revision::file::ObliterateError, true,
                                         drav_base::error::InvalidArguments, drav_base::error::InvalidPath,
                                         drav_base::error::FileNotFound> {};
template <>
struct drav_revision::relay::ErrorEventForm<drav_revision::file::WriteError>
    : drav_revision::file::FileErrorForm<drav_revision::file::WriteError, true, drav_base::error::InvalidArguments,
                                         drav_base::error::InvalidPath, drav_base::error::RevisionNotFound,
                                         drav_base::error::NotFound, drav_base::error::FileNotFound> {};
template <>
struct drav_revision::relay::ErrorEventForm<drav_revision::file::DumpError>
    : drav_revision::file::FileErrorForm<drav_revision::file::DumpError, false> {};
