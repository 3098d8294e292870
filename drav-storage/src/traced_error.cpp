/*
 * Keeps the cause of an error together with a bounded trail of the places it passed through. The
 * cause is an I/O code, a text or both, and the display text puts the newest trace message in
 * front of it.
 */
#include "drav_storage/traced_error.h"

namespace drav_storage {

// Drops the oldest entry when full and remembers that it did. With a limit of 3, pushing D onto A,
// B, C leaves B, C, D.
void ErrorTrace::push(const std::source_location& where, std::optional<std::string> message) {
    if (entries_.size() >= max_entries) {
        entries_.erase(entries_.begin());
        truncated_ = true;
    }
    entries_.push_back(ErrorTraceEntry{where.file_name(), where.line(), where.column(), std::move(message)});
}

// The pointer refers into entries_, so a later push can invalidate it. It is null when no entry
// carries a message.
const std::string* ErrorTrace::latest_message() const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->message) return &*it->message;
    }
    return nullptr;
}

InnerError InnerError::io(std::error_code code) {
    InnerError e;
    e.io_ = code;
    return e;
}

InnerError InnerError::io_at(std::error_code code, std::string what) {
    InnerError e;
    e.io_ = code;
    e.text_ = std::move(what);
    return e;
}

InnerError InnerError::message(std::string text) {
    InnerError e;
    e.text_ = std::move(text);
    return e;
}

std::string InnerError::display() const {
    if (io_) {
        std::string text = io_->message();
        if (!text_.empty()) return text_ + ": " + text;
        return text;
    }
    return text_;
}

TracedError TracedError::from_message(std::string text, std::source_location where) {
    ErrorTrace trace;
    // The text lives in the inner error only; storing it in the trace as well would make display
    // show it twice.
    trace.push(where, std::nullopt);
    return TracedError(InnerError::message(std::move(text)), std::move(trace));
}

TracedError TracedError::with_context(InnerError inner, std::string context, std::source_location where) {
    ErrorTrace trace;
    trace.push(where, std::move(context));
    return TracedError(std::move(inner), std::move(trace));
}

std::string TracedError::display() const {
    const std::string* latest = trace_.latest_message();
    std::string inner = inner_.display();
    if (!latest) return inner;
    // Avoids a dangling ": " when the cause has no text.
    if (inner.empty()) return *latest;
    return *latest + ": " + inner;
}

}  // namespace drav_storage
