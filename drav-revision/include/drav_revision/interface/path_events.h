#pragma once
// The two events about paths that operations leave out: one the repository's filter excludes
// during a walk (kind 102), and one a caller named that the operation found nothing for
// (kind 130).
#include <cstdint>
#include <string_view>

#include "drav.h"
#include "drav_revision/interface/values.h"

namespace drav_revision::interface {

enum class ExcludedBy : std::uint8_t { ignore = 0, view = 1 };

// Both do nothing outside a call.
void send_path_excluded(ExcludedBy part, std::string_view path);
void send_path_ignored(std::string_view path);

}  // namespace drav_revision::interface

template <>
struct drav_revision::interface::RecordFields<DravPathExcludedEventData> {
    static constexpr std::string_view name = "DravPathExcludedEventData";
    static constexpr auto fields = std::make_tuple(field("part", &DravPathExcludedEventData::part),
                                                   field("path", &DravPathExcludedEventData::path));
};

template <>
struct drav_revision::interface::RecordFields<DravPathIgnoredEventData> {
    static constexpr std::string_view name = "DravPathIgnoredEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravPathIgnoredEventData::path));
};
