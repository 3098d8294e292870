/*
 * Reads files into memory behind one type, FileBytes: large ones as private mappings, the others
 * in a buffer. Touching a mapped page that the file no longer reaches raises SIGBUS, so mappings
 * are registered in a fixed table where the signal handler looks up the faulting address. It lays
 * zero pages over the rest of that mapping and sets a flag. Readers have to ask shrunk() after
 * using the bytes, as some may have turned to zero. A mapping that finds no slot is not handed
 * out.
 */
#include "drav_storage/file/mmap_read.h"
#include "drav_storage/local/long_path.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <vector>

#include "drav_base/runtime/runtime.h"

namespace drav_storage {

namespace {

// Live mappings, looked up by the fault handler without locks.
struct MappingSlot {
    // 0 marks a free slot and 1 a claimed one that is still being filled in; a real mapping starts
    // on a page boundary, so it can be neither.
    std::atomic<std::uintptr_t> base{0};
    std::atomic<std::size_t> length{0};
    std::atomic<bool> shrunk{false};
};
// Bounds both the mappings registered at one time and the handler's scan.
constexpr std::size_t kSlots = 4096;
std::array<MappingSlot, kSlots> g_slots;
// The action in force before ours, for faults that belong to no slot.
struct sigaction g_previous_bus {};

// Passes the fault to the earlier handler if there was one. An ignored signal is treated like the
// default, since returning to the faulting access would just fault again.
void restore_and_reraise(int signal, siginfo_t* info, void* context) {
    if (g_previous_bus.sa_flags & SA_SIGINFO) {
        if (g_previous_bus.sa_sigaction) {
            g_previous_bus.sa_sigaction(signal, info, context);
            return;
        }
    } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN &&
               g_previous_bus.sa_handler != nullptr) {
        g_previous_bus.sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    // SIGBUS is blocked while its handler runs, so this one takes effect when the handler returns.
    raise(SIGBUS);
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (MappingSlot& slot : g_slots) {
        const std::uintptr_t base = slot.base.load(std::memory_order_acquire);
        const std::size_t length = slot.length.load(std::memory_order_acquire);
        if (base == 0 || address < base || address >= base + length) continue;
        // The file behind these pages is gone: put zero pages in their place and let the
        // reader finish; it checks the flag afterwards.
        const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        // Pages before the faulting one stay as they are. With 4096-byte pages, base 0x10000,
        // length 0x2710 and a fault at 0x11234, from is 0x11000 and to is 0x13000.
        const std::uintptr_t from = address & ~(page - 1);
        const std::uintptr_t to = (base + length + page - 1) & ~(page - 1);
        // MAP_FIXED replaces the pages at the same address, so the interrupted access is retried
        // on return and reads zeros.
        void* replaced = mmap(reinterpret_cast<void*>(from), to - from, PROT_READ,
                              MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (replaced == MAP_FAILED) break;
        slot.shrunk.store(true, std::memory_order_release);
        return;
    }
    restore_and_reraise(signal, info, context);
}

void install_bus_handler() {
    // Installing twice would save our own handler as the previous one, and passing a fault on
    // would then call itself.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &g_previous_bus);
    });
}

}  // namespace

// Owns the mapping it is given and its slot in the table. Not copyable, as a second destructor
// would unmap the same range again.
class MappedFile {
public:
    MappedFile(void* base, std::size_t length) : base_(base), length_(length) {
        install_bus_handler();
        for (std::size_t i = 0; i < kSlots; ++i) {
            std::uintptr_t expected = 0;
            // The exchange claims the slot, so two threads creating mappings cannot take the same
            // one.
            if (g_slots[i].base.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                g_slots[i].shrunk.store(false, std::memory_order_relaxed);
                // Stored before the address: the handler loads base first, so once it sees the new
                // address it sees this length too.
                g_slots[i].length.store(length, std::memory_order_release);
                g_slots[i].base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
                slot_ = &g_slots[i];
                break;
            }
        }
    }
    ~MappedFile() {
        if (slot_) {
            // Cleared before munmap, because afterwards the kernel may give the same addresses to
            // an unrelated mapping.
            slot_->base.store(0, std::memory_order_release);
            slot_->length.store(0, std::memory_order_release);
        }
        munmap(base_, length_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool registered() const { return slot_ != nullptr; }
    std::span<const std::uint8_t> span() const { return {static_cast<const std::uint8_t*>(base_), length_}; }
    bool shrunk() const { return slot_ && slot_->shrunk.load(std::memory_order_acquire); }

private:
    void* base_;
    std::size_t length_;
    MappingSlot* slot_ = nullptr;
};

FileBytes FileBytes::read(SharedBytes bytes) {
    FileBytes out;
    out.bytes_ = std::move(bytes);
    return out;
}

FileBytes FileBytes::mapped(std::shared_ptr<MappedFile> mapping) {
    FileBytes out;
    out.mapping_ = std::move(mapping);
    return out;
}

std::span<const std::uint8_t> FileBytes::span() const { return mapping_ ? mapping_->span() : bytes_.span(); }

ContentView FileBytes::view() const {
    if (!mapping_) return ContentView::of(bytes_);
    // The mapping goes along as owner, since a bare span would not keep the pages mapped.
    return ContentView::of_owner(mapping_, mapping_->span());
}

// Buffered bytes are a copy that a shrinking file cannot change, so they report false.
bool FileBytes::shrunk() const { return mapping_ && mapping_->shrunk(); }

namespace {

// Closes the file on each return path; a mapping made from it stays valid after the close.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

Result<FileBytes, std::error_code> read_whole_file(const std::filesystem::path& path) {
    auto last_error = [] { return Err(std::error_code(errno, std::system_category())); };
    Descriptor file;
    {
        // Has to live until openat has used its folder and name.
        const local::PathAt at(path.c_str());
        if (at.error()) return Err(std::error_code(at.error(), std::system_category()));
        file.fd = ::openat(at.folder(), at.name(), O_RDONLY | O_CLOEXEC);
    }
    if (file.fd < 0) return last_error();
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return last_error();
    const auto size = static_cast<std::uint64_t>(info.st_size);

    if (size > MMAP_THRESHOLD) {
        // The length as the descriptor sees it now.
        off_t now = ::lseek(file.fd, 0, SEEK_END);
        if (now < 0) return last_error();
        if (static_cast<std::uint64_t>(now) > SIZE_MAX) return Err(std::make_error_code(std::errc::file_too_large));
        const auto length = static_cast<std::size_t>(now);
        // The file may have been emptied since fstat, and mmap refuses a length of zero.
        if (length == 0) return FileBytes::read(SharedBytes());
        void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.fd, 0);
        if (base == MAP_FAILED) return last_error();
        auto mapping = std::make_shared<MappedFile>(base, length);
        if (!mapping->registered()) {
            // Without a slot a shrinking file could not be survived: read it instead.
            mapping.reset();
        } else {
            return FileBytes::mapped(std::move(mapping));
        }
    }

    // Reached by files up to the threshold and by larger ones that got no slot. pread takes its
    // own offset, so the position moved by lseek does not matter.
    ByteBuffer bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(file.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return Err(std::make_error_code(std::errc::io_error));  // ended early
        done += static_cast<std::size_t>(n);
    }
    return FileBytes::read(SharedBytes::from_buffer(std::move(bytes)));
}

}  // namespace

// The descriptor stays the caller's. The length is taken as given: pages wholly past the file's
// end read as zeros and set shrunk().
std::optional<FileBytes> map_open_file(int fd, std::uint64_t length) {
    if (length == 0 || length > SIZE_MAX) return std::nullopt;
    void* base = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) return std::nullopt;
    auto mapping = std::make_shared<MappedFile>(base, static_cast<std::size_t>(length));
    // Without a slot a shrinking file could not be survived.
    if (!mapping->registered()) return std::nullopt;
    return FileBytes::mapped(std::move(mapping));
}

drav_base::runtime::Task<Result<FileBytes, std::error_code>> open_mmap_read(std::filesystem::path path) {
    // The job is made outside the awaited expression: temporaries of an awaited expression
    // inside a try block are destroyed twice by this compiler.
    auto job = drav_base::runtime::spawn_blocking([path = std::move(path)] { return read_whole_file(path); });
    // A job that throws reaches the caller as an error code, like the other failures.
    try {
        co_return co_await std::move(job);
    } catch (const std::exception&) {
        co_return Err(std::make_error_code(std::errc::operation_canceled));
    }
}

}  // namespace drav_storage
