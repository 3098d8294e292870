// Conflict markers and diffability. The conflict test streams a file line by line and stops at
// the first marker (only UTF-16 files are read whole); the diffability test reads at most 4096
// leading bytes. Lines are bytes: their UTF-8 validity plays no part in the marker test, so a
// line that is not UTF-8 never hides a later marker.
#include "drav_revision/infer/infer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::infer {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

// Reads errno, so it must be called straight after the failing call, before another call can
// overwrite it. In "return Out(Err(last_error()))" the result is built before the Fd destructor
// runs close, so close cannot change the reported error.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A file descriptor closed when it goes.
struct Fd {
    // Negative means that the open failed and there is nothing to close.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // Two copies would both close the same descriptor number, which by then might belong to
    // another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// One read that retries interruptions; -1 on failure.
ssize_t read_some(int fd, std::uint8_t* out, std::size_t n) {
    for (;;) {
        // May return fewer bytes than asked for, and 0 at the end of the file, so callers that
        // need more must loop.
        const ssize_t got = ::read(fd, out, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

drav_base::Result<bool, std::error_code> conflicted_by_path(const std::filesystem::path& path) {
    using Out = drav_base::Result<bool, std::error_code>;
    struct stat metadata {};
    // A path whose status cannot be read, such as a missing file, counts as not conflicted. A file
    // that has a status but cannot be opened is an error instead.
    if (drav_storage::local::path_status(path.c_str(), &metadata, true) != 0) return Out(false);
    Fd file(drav_storage::local::path_open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return Out(Err(last_error()));
    std::array<std::uint8_t, 2> head{};
    const ssize_t first = read_some(file.fd, head.data(), head.size());
    if (first < 0) return Out(Err(last_error()));
    // These are the UTF-16 byte order marks, FF FE for little-endian and FE FF for big-endian. In
    // such a file each character of a marker takes two bytes, so the byte-wise scan below would
    // miss it.
    if (first == 2 && ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF))) {
        // The two bytes already read are put back in front, so the decoder sees the byte order
        // mark and the file from its start.
        std::vector<std::uint8_t> all(head.begin(), head.end());
        std::uint8_t buffer[8192];
        for (;;) {
            const ssize_t got = read_some(file.fd, buffer, sizeof buffer);
            // Half a file is not decoded: here a read failure is reported to the caller, unlike in
            // the line scan below.
            if (got < 0) return Out(Err(last_error()));
            if (got == 0) break;
            all.insert(all.end(), buffer, buffer + got);
        }
        return Out(infer_is_conflicted_by_str(util::encoding::decode_text_for_display(all)));
    }
    // The two bytes read for the byte order mark belong to the first line. Without going back, a
    // file that begins with "<<<<<<< " would be scanned from its third character and the marker
    // missed.
    if (::lseek(file.fd, 0, SEEK_SET) < 0) return Out(Err(last_error()));
    // Lines through an 8192-byte buffer; a read failure now ends the scan with "no marker".
    std::uint8_t buffer[8192];
    // Lives outside the read loop, so a marker split between two buffers is still put together.
    std::string line;
    for (;;) {
        const ssize_t got = read_some(file.fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                // Eight bytes are all the marker test looks at. Dropping the rest keeps memory
                // small even for a huge file without a line break.
                if (line.size() < 8) line.push_back(static_cast<char>(buffer[i]));
                continue;
            }
            if (infer_is_conflicted_by_line(line)) return Out(true);
            line.clear();
        }
    }
    // The last line may have no line break, in which case the loop has not tested it. After a
    // final line break, or for an empty file, the line is empty and the answer is false.
    return Out(infer_is_conflicted_by_line(line));
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// The size test comes first so that memcmp stays inside the bytes. A prefix of 4 at offset 8 needs
// at least 12 bytes.
bool starts_with_at(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view prefix) {
    return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

// Leading text of the bytes, lower-cased, white space at the start skipped.
std::string leading_lower(std::span<const std::uint8_t> bytes, std::size_t n) {
    std::size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    std::string out;
    // The limit n counts the bytes kept, not the white space skipped. Only ASCII letters are
    // lower-cased; other bytes pass through unchanged.
    for (; i < bytes.size() && out.size() < n; ++i) {
        const char c = static_cast<char>(bytes[i]);
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

}  // namespace

// A marker is seven equal characters and a space at the very start of the line. "<<<<<<< HEAD"
// matches, "<<<<<<<HEAD" does not, and the "=======" separator is not looked for.
bool infer_is_conflicted_by_line(std::string_view line) {
    if (line.size() < 8) return false;
    const std::string_view head = line.substr(0, 8);
    return head == "<<<<<<< " || head == "||||||| " || head == ">>>>>>> ";
}

// Tests text already in memory line by line, including a last line without a line break. Empty
// text has no lines and gives false.
bool infer_is_conflicted_by_str(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (infer_is_conflicted_by_line(line)) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

rt::Task<drav_base::Result<bool, std::error_code>> infer_is_conflicted_by_path(std::filesystem::path path) {
    using Out = drav_base::Result<bool, std::error_code>;
    auto running = util::fs::on_blocking_pool([path] { return conflicted_by_path(path); },
                                              Out(Err(std::make_error_code(std::errc::io_error))));
    co_return co_await std::move(running);
}

// Tests run from top to bottom and the first match wins; the text forms come last, after the
// binary signatures. The returned views point at string literals, so they outlive the input bytes.
std::optional<std::string_view> sniff_mime_type(std::span<const std::uint8_t> b) {
    if (starts_with(b, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts_with(b, "\xff\xd8\xff")) return "image/jpeg";
    if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return "image/gif";
    // Two plain letters could also begin a text, so bytes 14 to 17, the little-endian header size
    // of a bitmap, must hold one of the listed sizes too. The length test keeps these indexes in
    // range.
    if (starts_with(b, "BM") && b.size() >= 18 &&
        (b[14] == 12 || b[14] == 40 || b[14] == 52 || b[14] == 56 || b[14] == 108 || b[14] == 124) && b[15] == 0 &&
        b[16] == 0 && b[17] == 0)
        return "image/bmp";
    if (starts_with(b, "II*\0") || starts_with(b, std::string_view("MM\0*", 4))) return "image/tiff";
    // RIFF is a shared container: bytes 4 to 7 hold a length and bytes 8 to 11 name the actual
    // format, which tells the next three cases apart.
    if (starts_with(b, "RIFF") && starts_with_at(b, 8, "WEBP")) return "image/webp";
    if (starts_with(b, "RIFF") && starts_with_at(b, 8, "WAVE")) return "audio/x-wav";
    if (starts_with(b, "RIFF") && starts_with_at(b, 8, "AVI ")) return "video/x-msvideo";
    if (starts_with_at(b, 4, "ftyp")) return "video/mp4";
    if (starts_with(b, "OggS")) return "audio/ogg";
    if (starts_with(b, "fLaC")) return "audio/x-flac";
    if (starts_with(b, "ID3") && b.size() >= 4 && b[3] >= 2 && b[3] <= 4) return "audio/mpeg";
    if (starts_with(b, "%PDF-")) return "application/pdf";
    if (starts_with(b, std::string_view("PK\x03\x04", 4))) return "application/zip";
    if (starts_with(b, "\x1f\x8b")) return "application/gzip";
    if (starts_with(b, "\x28\xb5\x2f\xfd")) return "application/zstd";
    // The literal is split because a hex escape takes in all hex digits that follow it: the 7
    // would otherwise become part of the escape. The same holds for the E of ELF below.
    if (starts_with(b, "\xfd" "7zXZ")) return "application/x-xz";
    if (starts_with(b, "BZh")) return "application/x-bzip2";
    if (starts_with(b, "7z\xbc\xaf\x27\x1c")) return "application/x-7z-compressed";
    if (starts_with(b, "\x7f" "ELF")) return "application/x-executable";
    if (starts_with(b, "\xabKTX 20\xbb")) return "image/ktx2";
    if (starts_with(b, "glTF")) return "model/gltf-binary";
    if (starts_with(b, "wOFF") || starts_with(b, "wOF2")) return "font/woff";
    if (starts_with(b, "#!")) return "text/x-shellscript";
    // Fourteen is the length of "<!doctype html", the longest text looked for below.
    const std::string head = leading_lower(b, 14);
    if (head.rfind("<?xml", 0) == 0) return "text/xml";
    if (head.rfind("<!doctype html", 0) == 0 || head.rfind("<html", 0) == 0) return "text/html";
    return std::nullopt;
}

// A recognised type rules the bytes out unless it is XML, HTML or a shell script, and even those
// must still pass as UTF-8.
bool infer_is_diffable_by_slice(std::span<const std::uint8_t> bytes) {
    if (auto type = sniff_mime_type(bytes)) {
        if (*type != "text/xml" && *type != "text/html" && *type != "text/x-shellscript") return false;
    }
    if (bytes.empty()) return false;
    if (util::encoding::is_valid_utf8(bytes)) return true;
    // Dropping the last byte of a single-byte slice would leave nothing to judge.
    if (bytes.size() == 1) return false;
    // A reader that stops at a fixed limit can cut a character in two, so one and then two
    // trailing bytes are left out. If a slice ends with E2 82, the first two bytes of the euro
    // sign E2 82 AC, the check passes once both are dropped.
    if (util::encoding::is_valid_utf8(bytes.first(bytes.size() - 1))) return true;
    if (bytes.size() == 2) return false;
    return util::encoding::is_valid_utf8(bytes.first(bytes.size() - 2));
}

rt::Task<drav_base::Result<std::vector<std::uint8_t>, std::error_code>> infer_into_buffer(std::filesystem::path path,
                                                                                          std::uint64_t limit) {
    using Out = drav_base::Result<std::vector<std::uint8_t>, std::error_code>;
    auto running = util::fs::on_blocking_pool(
        [path, limit]() -> Out {
            Fd file(drav_storage::local::path_open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (file.fd < 0) return Out(Err(last_error()));
            struct stat metadata {};
            // The size is taken from the open descriptor, so it belongs to the same file that is
            // read even if the path is replaced meanwhile.
            if (::fstat(file.fd, &metadata) != 0) return Out(Err(last_error()));
            // A file of 10000 bytes with a limit of 4096 gives 4096 bytes; one of 100 bytes gives
            // 100.
            const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(metadata.st_size), limit);
            std::vector<std::uint8_t> out(n);
            std::size_t have = 0;
            while (have < n) {
                const ssize_t got = read_some(file.fd, out.data() + have, n - have);
                if (got < 0) return Out(Err(last_error()));
                // A file that shrank after fstat is an error, since the rest of the buffer would
                // hold zeros that are not in the file.
                if (got == 0) return Out(Err(std::make_error_code(std::errc::io_error)));  // ended early
                have += static_cast<std::size_t>(got);
            }
            return Out(std::move(out));
        },
        Out(Err(std::make_error_code(std::errc::io_error))));
    co_return co_await std::move(running);
}

rt::Task<bool> infer_is_diffable_by_path(std::filesystem::path path) {
    // The answer rests on these leading bytes alone; what follows them is not seen.
    auto reading = infer_into_buffer(std::move(path), 4096);
    auto read = co_await std::move(reading);
    // A file that cannot be read is reported as not diffable, and so is an empty one.
    if (!read) co_return false;
    co_return infer_is_diffable_by_slice(read.value());
}

}  // namespace drav_revision::infer
