#pragma once
// The internal error that the storage error sets share: an underlying error (an operating-system
// error or a plain message) and a trace of call sites, each with an optional context message.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>
#include <vector>

namespace drav_storage {

struct ErrorTraceEntry {
    const char* file = "";  // from std::source_location: lives as long as the program
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::optional<std::string> message;
};

// At most 16 entries, oldest first; adding to a full trace drops the oldest.
class ErrorTrace {
public:
    static constexpr std::size_t max_entries = 16;

    void push(const std::source_location& where, std::optional<std::string> message);
    const std::vector<ErrorTraceEntry>& entries() const { return entries_; }
    bool truncated() const { return truncated_; }
    // The newest context message, if any entry has one.
    const std::string* latest_message() const;

private:
    std::vector<ErrorTraceEntry> entries_;
    bool truncated_ = false;
};

// What went wrong underneath: an operating-system error, a plain message, or both absent.
class InnerError {
public:
    InnerError() = default;
    static InnerError io(std::error_code code);
    // An operating-system error on a named file or folder: "<what>: <error>".
    static InnerError io_at(std::error_code code, std::string what);
    static InnerError message(std::string text);

    const std::optional<std::error_code>& io_code() const { return io_; }
    std::string display() const;
    bool empty() const { return !io_ && text_.empty(); }

private:
    std::optional<std::error_code> io_;
    std::string text_;
};

class TracedError {
public:
    TracedError() = default;
    TracedError(InnerError inner, ErrorTrace trace) : inner_(std::move(inner)), trace_(std::move(trace)) {}

    // An error made from a message alone; the trace starts at the caller without a message.
    static TracedError from_message(std::string text,
                                    std::source_location where = std::source_location::current());
    // An error wrapping an underlying one with a context message.
    static TracedError with_context(InnerError inner, std::string context,
                                    std::source_location where = std::source_location::current());

    TracedError& context(std::string message, std::source_location where = std::source_location::current()) {
        trace_.push(where, std::move(message));
        return *this;
    }

    const InnerError& inner() const { return inner_; }
    const ErrorTrace& trace() const { return trace_; }
    // "<newest context>: <inner>", or the inner error alone when no entry has a message.
    std::string display() const;

private:
    InnerError inner_;
    ErrorTrace trace_;
};

}  // namespace drav_storage
