#include "log/configure.h"

#include "drav_base/allocator/allocator.h"
#include "drav_base/log/log.h"
#include "drav_base/log/routing.h"
#include "drav_base/user_dirs.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/util/encoding/display_text.h"

#include <memory>

namespace drav::log {

namespace {

using drav_revision::interface::string_view;

// The log's view of the running call: its execution context, if the task runs inside one.
std::shared_ptr<drav_base::log::CallLogSink> current_call() {
  return drav_revision::interface::try_execution_context();
}

}  // namespace

void drav_log_dispatch(std::uint32_t level, std::string_view target, std::string_view message) {
  // Messages carry caller strings as they were handed over; log lines and log events are
  // text, so bytes that are not UTF-8 become U+FFFD.
  using drav_revision::util::encoding::decode_utf8_lossy;
  using drav_revision::util::encoding::is_valid_utf8;
  if (!is_valid_utf8(target) || !is_valid_utf8(message)) {
    const std::string target_text = decode_utf8_lossy(target);
    const std::string message_text = decode_utf8_lossy(message);
    drav_base::log::route_log_message(level, target_text.data(), target_text.size(), message_text.data(),
                                      message_text.size());
    return;
  }
  drav_base::log::route_log_message(level, target.data(), target.size(), message.data(), message.size());
}

std::string get_default_logs_path() {
  const auto directories = drav_base::directories::library_directories();
  if (!directories) return {};
  return (directories->data_dir / "logs").string();
}

void configure(const DravLogConfigureArgs &config) {
  drav_base::log::set_current_call_hook(&current_call);
  drav_base::log::set_log_callback([](std::uint32_t level, const char *target, std::size_t target_len,
                                      const char *message, std::size_t message_len) {
    drav_log_dispatch(level, std::string_view(target, target_len), std::string_view(message, message_len));
  });
  drav_base::log::set_log_level(drav_base::log::DravLogLevel::Debug);
  if (config.file_logging == 0) return;

  std::string folder = config.folder.len != 0 ? std::string(string_view(config.folder)) : get_default_logs_path();
  // Without a per-user folder the files lie in the current folder.
  if (folder.empty()) folder = ".";
  const std::string prefix = config.prefix.len != 0 ? std::string(string_view(config.prefix)) : std::string("drav");
  const std::size_t keep = config.max_files != 0 ? config.max_files : 8;
  // Failures are silent: file logging stays as it was, log events still reach callbacks.
  (void)drav_base::log::start_file_logging(folder, prefix, keep);
}

}  // namespace drav::log

// 0 once configured; 1, changing nothing, for a record that cannot be read (a null pointer, a
// string with a null pointer and bytes, or a length no address space holds).
extern "C" uint32_t drav_log_configure(const DravLogConfigureArgs *config) {
  drav_base::allocator::settle_allocator();
  if (config == nullptr || drav_revision::interface::value_check(*config, "DravLogConfigureArgs")) return 1;
  drav::log::configure(*config);
  return 0;
}
