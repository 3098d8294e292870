#include "drav_revision/interface/execution_context.h"

#include "drav_base/allocator/allocator.h"
#include "drav_base/runtime/context.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/types/hex.h"
#include "drav_storage/limits/concurrency.h"

#include <sys/random.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace drav_revision::interface {

namespace rt = drav_base::runtime;

namespace {

// Once per process, on the first context: raise the soft open-files limit, because stores keep
// many pack and bucket files open. Failures are ignored. (The TLS library used here sets up
// its default provider by itself, so nothing is installed for it.)
void initialise_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr rlim_t wanted = 131072;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
      limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
      (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

// Each new call context overwrites the storage layer's process-wide limits (last writer
// wins); the storage layer reads each once, when it first needs its limiter.
void record_concurrency(const drav_globals_t &options) {
  drav_storage::concurrency::configure(options.file_parallel_limit);
  drav_storage::concurrency::configure_compress_limiter(options.compress_task_limit);
}

}  // namespace

std::string new_uuid_v4_text() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      std::fputs("unable to read random bytes for a client id\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text = drav_base::hex_encode(bytes);
  for (std::size_t at : {20, 16, 12, 8}) text.insert(at, 1, '-');  // 8-4-4-4-12 digits
  return text;
}

ExecutionContext::ExecutionContext(Owned<drav_globals_t> options, relay::EventDispatcher dispatcher,
                                   std::string bytes, bool branch_tracking_off)
    : dispatcher_(std::move(dispatcher)),
      options_(std::move(options)),
      bytes_(std::move(bytes)),
      flavour_(2),
      branch_tracking_off_(branch_tracking_off) {
  initialise_process();
  record_concurrency(options_.get());
  if (options_->client_id.len == 0) {
    string_release(options_->client_id);
    options_->client_id = string_from(new_uuid_v4_text());
  }
  dispatcher_.set_client_id(std::string(string_view(options_->client_id)));
}

ExecutionContext::ExecutionContext(DefaultTag) : dispatcher_(), options_(), flavour_(5) {
  initialise_process();
}

std::shared_ptr<ExecutionContext> ExecutionContext::new_client(Owned<drav_globals_t> options,
                                                               relay::EventDispatcher dispatcher) {
  return std::make_shared<ExecutionContext>(std::move(options), std::move(dispatcher), std::string(), false);
}

std::shared_ptr<ExecutionContext> ExecutionContext::make_default() {
  return std::shared_ptr<ExecutionContext>(new ExecutionContext(DefaultTag{}));
}

std::string ExecutionContext::client_id() const { return dispatcher_.client_id(); }

void ExecutionContext::queue_log_event(drav_base::log::LogEvent event) {
  dispatcher_.send(log_event(event.level, event.time_ms, event.target, event.message));
}

std::shared_ptr<ExecutionContext> try_execution_context() {
  auto ref = rt::try_drav_context();
  if (!ref) return nullptr;
  return ref->get<ExecutionContext>();
}

std::shared_ptr<ExecutionContext> execution_context() {
  auto context = rt::drav_context().get<ExecutionContext>();
  if (!context) {
    std::fputs("ExecutionContext not set on DRAV_CONTEXT\n", stderr);
    std::abort();
  }
  return context;
}

rt::ContextRef context_ref(std::shared_ptr<ExecutionContext> context) {
  return rt::ContextRef::of(std::move(context));
}

void shutdown() {
  rt::runtime_shutdown_timeout(std::chrono::seconds(10));
  // Calls made after a shutdown must keep allocating: finalising leaves the allocator usable.
  drav_base::allocator::finalize();
}

}  // namespace drav_revision::interface
