#pragma once
// The error set of the local mutable store: one internal variant with a traced error.

#include <filesystem>
#include <source_location>
#include <string>
#include <system_error>

#include "drav_storage/traced_error.h"

namespace drav_storage::local {

class LocalMutableStoreError {
public:
    static LocalMutableStoreError message(std::string text,
                                          std::source_location where = std::source_location::current()) {
        return LocalMutableStoreError(TracedError::from_message(std::move(text), where));
    }
    static LocalMutableStoreError io(std::error_code code, std::string context,
                                     std::source_location where = std::source_location::current()) {
        return LocalMutableStoreError(TracedError::with_context(InnerError::io(code), std::move(context), where));
    }
    // The same, for a failure on the file or folder at `path`, which the error names: the
    // context of a flush that reaches the caller is its own, so the path has to ride inside.
    static LocalMutableStoreError io_at(std::error_code code, const std::filesystem::path& path, std::string context,
                                        std::source_location where = std::source_location::current()) {
        return LocalMutableStoreError(
            TracedError::with_context(InnerError::io_at(code, path.string()), std::move(context), where));
    }
    static LocalMutableStoreError message_with_context(std::string text, std::string context,
                                                       std::source_location where = std::source_location::current()) {
        return LocalMutableStoreError(
            TracedError::with_context(InnerError::message(std::move(text)), std::move(context), where));
    }
    static LocalMutableStoreError wrap(TracedError inner, std::string context,
                                       std::source_location where = std::source_location::current()) {
        inner.context(std::move(context), where);
        return LocalMutableStoreError(std::move(inner));
    }

    const TracedError& traced() const { return error_; }
    std::string display() const { return error_.display(); }
    LocalMutableStoreError& context(std::string text, std::source_location where = std::source_location::current()) {
        error_.context(std::move(text), where);
        return *this;
    }

private:
    explicit LocalMutableStoreError(TracedError error) : error_(std::move(error)) {}
    TracedError error_;
};

}  // namespace drav_storage::local
