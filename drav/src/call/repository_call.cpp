/*
 * Prepares a repository call before its repository is opened and turns argument arrays into owned
 * values. prepare_repository_call either hands path and context to the wrapper, which runs the
 * operation and completes the call, or it reports the failure, completes the call itself and
 * returns the status.
 */
#include "call/repository_call.h"

#include "drav_base/log/log.h"

#include <system_error>

namespace drav::call {

using drav_revision::interface::Owned;
using drav_revision::interface::string_from;
using drav_revision::interface::string_release;
using drav_revision::interface::string_view;

std::string_view repository_metadata_directory(const std::filesystem::path &repository_path) {
  std::error_code error;
  // With neither directory present the result is ".drav", so the directory check in
  // prepare_repository_call fails and the path counts as not found. The error_code overload
  // reports a file system error without throwing.
  return std::filesystem::is_directory(repository_path / ".zorq", error) ? ".zorq" : ".drav";
}

namespace {

// Parameters are taken by value so that the coroutine's frame keeps them alive across the await.
rt::Task<void> report_repository_not_found(std::shared_ptr<ExecutionContext> context, std::string path_text) {
  context->dispatcher().send_error(101, "Repository not found: " + path_text);
  co_await context->dispatcher().complete(DRAV_STATUS_FAILURE);
}

}  // namespace

rt::Task<std::variant<PreparedCall, std::uint32_t>> prepare_repository_call(
    drav_revision::relay::EventDispatcher dispatcher, Owned<drav_globals_t> globals) {
  std::filesystem::path path(std::string(string_view(globals->repository_path)));
  // A path that cannot be made absolute is used as given.
  if (auto absolute = drav_revision::util::path::make_absolute(path)) {
    path = std::move(absolute).value();
    // path owns a copy of the text, so the old string can go before its replacement is stored.
    // This must precede the move of globals into the context.
    string_release(globals->repository_path);
    globals->repository_path = string_from(path.string());
  }
  auto context = ExecutionContext::new_client(std::move(globals), std::move(dispatcher));

  std::error_code error;
  if (std::filesystem::is_directory(path / repository_metadata_directory(path), error)) {
    co_return PreparedCall{std::move(path), std::move(context)};
  }
  co_await rt::with_context(drav_revision::interface::context_ref(context),
                            report_repository_not_found(context, path.string()));
  // The completion went out above, so repository_call returns this status without completing
  // again.
  co_return DRAV_STATUS_FAILURE;
}

// The pointer must hold an exception, since rethrowing a null one is undefined; guard_fault tests
// it first.
std::string fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception &error) {
    return std::string("internal error: ") + error.what();
  } catch (...) {
    return "internal error: unknown exception";
  }
}

void check_no_lingering_repository(std::weak_ptr<void> repository) {
  // A weak reference that was never set counts as expired too, so a failed open logs nothing here.
  if (!repository.expired()) {
    DRAV_LOG_WARN("drav::call", "Repository has strong reference remaining after completion");
  }
}

std::vector<std::string> collect_string_list(const DravStringArray &strings) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; strings.ptr != nullptr && i < strings.len; ++i) {
    out.emplace_back(string_view(strings.ptr[i]));
  }
  return out;
}

std::map<std::string, std::string> collect_string_map(const DravStringArray &keys, const DravStringArray &values) {
  std::map<std::string, std::string> out;
  const std::uint64_t key_count = keys.ptr == nullptr ? 0 : keys.len;
  const std::uint64_t value_count = values.ptr == nullptr ? 0 : values.len;
  // Keys a, b, a with values 1, 2, 3, 4 give a count of 3 and the map a=3, b=2.
  const std::uint64_t count = key_count < value_count ? key_count : value_count;
  for (std::uint64_t i = 0; i < count; ++i) {
    out.insert_or_assign(std::string(string_view(keys.ptr[i])), std::string(string_view(values.ptr[i])));
  }
  return out;
}

drav_base::Result<std::vector<drav_revision::util::path::RelativePath>, drav_revision::util::path::PathError>
convert_user_paths(const std::filesystem::path &root, Owned<DravStringArray> paths) {
  using drav_revision::util::path::RelativePath;
  return convert_user_paths(root, std::move(paths), [](const std::filesystem::path &root, std::string_view path) {
    return RelativePath::new_from_user_path(root, std::filesystem::path(std::string(path)));
  });
}

}  // namespace drav::call
