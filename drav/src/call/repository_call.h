#pragma once
// The wrappers that fix, for every call, the order in which it logs, opens its repository,
// runs its operation, reports, cleans up and completes:
//
//   repository_call_read      opens the repository with its stores for reading
//   repository_call_write     takes the repository's write token first, stores for writing
//   repository_call_no_store  opens the repository without its stores
//   no_repository_call        no repository at all
//
// The repository itself is reached through a binding (see RepositoryBinding), so that the
// frame does not depend on how repositories are opened.
#include "call_delegation/call.h"
#include "drav_base/error/result.h"
#include "drav_base/log/log.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/repository/write_token.h"
#include "drav_revision/util/path/relative_path.h"
#include "util/command_log.h"

#include <chrono>
#include <concepts>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace drav::call {

namespace rt = drav_base::runtime;
using drav::call_delegation::CallInput;
using drav_revision::interface::ExecutionContext;
using drav_revision::repository::RepositoryWriteToken;

enum class StoreMode { none, read, write };
// Whether a writing call may store new content (chunked and compressed on the compute pool).
// One that only records state (a status updating what it knows of the working tree) leaves
// the pool alone: setting it up loads its allocator and looks for its resource manager, work
// that competes with the call for the dynamic loader and that a short call never gets back.
enum class NewContent { possible, none };
// What a writing call's stores hold when it ends: changes it must make durable to succeed, or
// only what it found of the working tree, kept to spare the next call the work (a status
// scan): a cache, whose write-out failing (a full disk) is logged and does not fail the call.
enum class WriteOut { required, cache };

// How the wrappers open a repository and clean up after a call.
template <class B>
concept RepositoryBinding = requires(typename B::Repository &repository, const std::filesystem::path &path,
                                     std::optional<RepositoryWriteToken> token, StoreMode mode) {
  typename B::Repository;
  typename B::OpenError;
  requires drav_revision::relay::ReportableError<typename B::OpenError>;
  // Opens the repository at the path; the write kind hands over its token, which the opened
  // repository holds until it is released.
  {
    B::open(path, std::move(token), mode)
  } -> std::same_as<rt::Task<drav_base::Result<std::shared_ptr<typename B::Repository>, typename B::OpenError>>>;
  // Releases the call's session on the repository's remote connection, if one is held.
  B::release_session(repository, std::string_view());
  // Writes again, before the operation, what a flush after an earlier call failed to write.
  {
    B::retry_failed_flush(repository)
  } -> std::same_as<rt::Task<drav_base::Result<void, typename B::OpenError>>>;
  // Hands what a writing call stored to the operating system before the call completes.
  { B::write_out(repository) } -> std::same_as<rt::Task<drav_base::Result<void, typename B::OpenError>>>;
  // Starts the background flush of the repository's stores.
  B::try_spawn_post_command_flush(repository, true);
  // Keeps the repository's stores referenced in the background for the seconds given.
  B::spawn_keep_alive(repository, std::uint64_t{10});
};

// A call's repository path and context, or the status of a call that ended already.
struct PreparedCall {
  std::filesystem::path repository_path;
  std::shared_ptr<ExecutionContext> context;
};

// Makes the call's path absolute, its dispatcher and its context; when the path holds no
// repository, reports "Repository not found: {}" and completes with status 1.
rt::Task<std::variant<PreparedCall, std::uint32_t>> prepare_repository_call(
    drav_revision::relay::EventDispatcher dispatcher,
    drav_revision::interface::Owned<drav_globals_t> globals);

// ".zorq" when the repository path holds a directory of that name, else ".drav".
std::string_view repository_metadata_directory(const std::filesystem::path &repository_path);

// Logs that somebody besides the call still holds the repository, and drops the reference.
void check_no_lingering_repository(std::weak_ptr<void> repository);

// Strings as owned texts, in order.
std::vector<std::string> collect_string_list(const DravStringArray &strings);
// Keys and values paired up to the shorter array; a repeated key keeps the later value.
std::map<std::string, std::string> collect_string_map(const DravStringArray &keys, const DravStringArray &values);

// Each user path made repository-relative by `convert`, in order, or the first failure; the
// array copy is released either way.
template <class Convert>
auto convert_user_paths(const std::filesystem::path &root, drav_revision::interface::Owned<DravStringArray> paths,
                        Convert convert) {
  using Converted = decltype(convert(root, std::string_view()));
  using Value = std::remove_cvref_t<decltype(std::declval<Converted &>().value())>;
  using Error = std::remove_cvref_t<decltype(std::declval<Converted &>().error())>;
  using Out = drav_base::Result<std::vector<Value>, Error>;
  std::vector<Value> out;
  const DravStringArray &array = paths.get();
  for (std::uint64_t i = 0; array.ptr != nullptr && i < array.len; ++i) {
    auto one = convert(root, drav_revision::interface::string_view(array.ptr[i]));
    if (!one) return Out(drav_base::Err{std::move(one).error()});
    out.push_back(std::move(one).value());
  }
  return Out(std::move(out));
}

// The user paths of an argument array as repository-relative paths under the root.
drav_base::Result<std::vector<drav_revision::util::path::RelativePath>, drav_revision::util::path::PathError>
convert_user_paths(const std::filesystem::path &root, drav_revision::interface::Owned<DravStringArray> paths);

// After the operation: release the remote session, start the flush and the keep-alive, and
// keep only a weak reference.
template <RepositoryBinding Binding>
std::weak_ptr<typename Binding::Repository> post_command_cleanup(std::shared_ptr<typename Binding::Repository> repository,
                                                                 const drav_globals_t &globals) {
  Binding::release_session(*repository, drav_revision::interface::string_view(globals.client_id));
  Binding::try_spawn_post_command_flush(*repository, globals.post_command_flush != 0);
  if (globals.keep_alive != 0) {
    Binding::spawn_keep_alive(*repository, globals.keep_alive_seconds == 0 ? 10 : globals.keep_alive_seconds);
  }
  std::weak_ptr<typename Binding::Repository> weak = repository;
  return weak;
}

template <class Error>
void report_error(const ExecutionContext &context, const Error &error) {
  context.dispatcher().send_error(error);
}

// The text an error event would give the error.
template <class Error>
std::string error_text(const Error &error) {
  return drav_revision::relay::ErrorEventForm<Error>::text(error);
}

// The error text of an exception that escaped an operation: a fault of the library, which the
// call reports like an internal error instead of ending without its completion.
std::string fault_text(std::exception_ptr fault);

namespace detail {

// Opens the repository, runs the operation and cleans up; reports what fails and yields the
// status. `weak` receives what remains of the repository after the cleanup.
template <RepositoryBinding Binding, class Args, class Operation>
rt::Task<std::uint32_t> open_and_run(const ExecutionContext &context, StoreMode mode, WriteOut write_out,
                                     const std::filesystem::path &path, std::optional<RepositoryWriteToken> token,
                                     const Args &args, Operation &operation,
                                     std::weak_ptr<typename Binding::Repository> &weak) {
  auto opened = co_await Binding::open(path, std::move(token), mode);
  if (!opened) {
    report_error(context, opened.error());
    co_return DRAV_STATUS_FAILURE;
  }
  std::shared_ptr<typename Binding::Repository> repository = std::move(opened).value();
  std::uint32_t status = DRAV_STATUS_SUCCESS;
  if (mode != StoreMode::none) {
    auto retrying = Binding::retry_failed_flush(*repository);
    if (auto retried = co_await std::move(retrying); !retried) {
      report_error(context, retried.error());
      weak = post_command_cleanup<Binding>(std::move(repository), context.options());
      co_return DRAV_STATUS_FAILURE;
    }
  }
  auto outcome = co_await operation(repository, args);
  if (!outcome) {
    report_error(context, outcome.error());
    status = DRAV_STATUS_FAILURE;
  }
  // What the call stored is written before its completion: a completion must not announce
  // what a kill a moment later, or a full disk, would take back. A call that failed already
  // reports its own error; a failed write of its stores is kept for the next call either way.
  // A call whose changes are recorded already (see ExecutionContext::changes_recorded) stands.
  if (mode == StoreMode::write) {
    auto writing = Binding::write_out(*repository);
    if (auto written = co_await std::move(writing); !written && status == DRAV_STATUS_SUCCESS) {
      if (write_out == WriteOut::cache || context.changes_recorded()) {
        DRAV_LOG_WARN(util::command_log_target, "Not keeping what the call found: " + error_text(written.error()));
      } else {
        report_error(context, written.error());
        status = DRAV_STATUS_FAILURE;
      }
    }
  }
  weak = post_command_cleanup<Binding>(std::move(repository), context.options());
  co_return status;
}

// Awaits a step of the call; an exception out of it is reported as an internal error and
// gives status 1. The step is made before the `try`: temporaries of an awaited expression
// inside a try block are destroyed twice by this compiler.
inline rt::Task<std::uint32_t> guard_fault(const ExecutionContext &context, rt::Task<std::uint32_t> step) {
  std::exception_ptr fault;
  std::uint32_t status = DRAV_STATUS_FAILURE;
  try {
    status = co_await std::move(step);
  } catch (const rt::TaskCancelled &) {
    // Work of the call cancelled as its runtime stops (drav_shutdown): the call is cut short
    // with it, and the shutdown reports its end, as for a call dropped whole.
    if (const auto runtime = rt::Runtime::current(); runtime && runtime->is_shut_down()) throw;
    fault = std::current_exception();
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    context.dispatcher().send_error(-1, fault_text(fault));
    status = DRAV_STATUS_FAILURE;
  }
  co_return status;
}

template <class Call, RepositoryBinding Binding, class Operation>
rt::Task<std::uint32_t> repository_call_body(std::shared_ptr<ExecutionContext> context, StoreMode mode,
                                             WriteOut write_out, std::filesystem::path path,
                                             std::optional<RepositoryWriteToken> token,
                                             drav_revision::interface::Owned<typename Call::Args> args,
                                             Operation operation) {
  if constexpr (Call::logs_command) util::log_command_info(Call::command_name, args.get());
  const auto start = std::chrono::steady_clock::now();
  std::weak_ptr<typename Binding::Repository> weak;
  auto step = open_and_run<Binding>(*context, mode, write_out, path, std::move(token), args.get(), operation, weak);
  const std::uint32_t status = co_await guard_fault(*context, std::move(step));
  check_no_lingering_repository(std::move(weak));
  if constexpr (Call::logs_command) util::log_command_done(Call::command_name, start);
  // The compute pool's build that the call asked for (or that runs for another) has ended before
  // the caller gets control back and may end the process.
  co_await rt::compute_pool_prepared();
  co_await context->dispatcher().complete(status);
  co_return status;
}

template <class Call, RepositoryBinding Binding, class Operation>
rt::Task<std::uint32_t> repository_call(CallInput<typename Call::Args> input, StoreMode mode, Operation operation,
                                        NewContent content = NewContent::possible,
                                        WriteOut write_out = WriteOut::required) {
  auto prepared = co_await prepare_repository_call(std::move(input.dispatcher), std::move(input.globals));
  if (auto *status = std::get_if<std::uint32_t>(&prepared)) co_return *status;
  PreparedCall call = std::get<PreparedCall>(std::move(prepared));
  std::optional<RepositoryWriteToken> token;
  if (mode == StoreMode::write) {
    if (content == NewContent::possible) rt::prepare_compute_pool();
    token.emplace(co_await RepositoryWriteToken::acquire(call.repository_path));
  }
  auto context = call.context;
  co_return co_await rt::with_context(
      drav_revision::interface::context_ref(context),
      repository_call_body<Call, Binding>(context, mode, write_out, std::move(call.repository_path),
                                          std::move(token), std::move(input.args), std::move(operation)));
}

// Runs the operation of a call without a repository; reports its failure and yields the status.
template <class Args, class Operation>
rt::Task<std::uint32_t> run_without_repository(const ExecutionContext &context, const Args &args,
                                               Operation &operation) {
  auto outcome = co_await operation(args);
  if (!outcome) {
    report_error(context, outcome.error());
    co_return DRAV_STATUS_FAILURE;
  }
  co_return DRAV_STATUS_SUCCESS;
}

template <class Call, class Operation>
rt::Task<std::uint32_t> no_repository_call_body(std::shared_ptr<ExecutionContext> context,
                                                drav_revision::interface::Owned<typename Call::Args> args,
                                                Operation operation) {
  if constexpr (Call::logs_command) util::log_command_info(Call::command_name, args.get());
  const auto start = std::chrono::steady_clock::now();
  auto step = run_without_repository(*context, args.get(), operation);
  const std::uint32_t status = co_await guard_fault(*context, std::move(step));
  if constexpr (Call::logs_command) util::log_command_done(Call::command_name, start);
  co_await context->dispatcher().complete(status);
  co_return status;
}

}  // namespace detail

// Operation of a repository call: (std::shared_ptr<Repository>, const Args &) ->
// Task<Result<void, E>> with E a ReportableError.
template <class Call, RepositoryBinding Binding, class Operation>
rt::Task<std::uint32_t> repository_call_read(CallInput<typename Call::Args> input, Operation operation) {
  return detail::repository_call<Call, Binding>(std::move(input), StoreMode::read, std::move(operation));
}

template <class Call, RepositoryBinding Binding, class Operation>
rt::Task<std::uint32_t> repository_call_write(CallInput<typename Call::Args> input, Operation operation) {
  return detail::repository_call<Call, Binding>(std::move(input), StoreMode::write, std::move(operation));
}

// A writing call that stores no new content (see NewContent and WriteOut).
template <class Call, RepositoryBinding Binding, class Operation>
rt::Task<std::uint32_t> repository_call_write_state(CallInput<typename Call::Args> input, Operation operation,
                                                    WriteOut write_out = WriteOut::required) {
  return detail::repository_call<Call, Binding>(std::move(input), StoreMode::write, std::move(operation),
                                                NewContent::none, write_out);
}

template <class Call, RepositoryBinding Binding, class Operation>
rt::Task<std::uint32_t> repository_call_no_store(CallInput<typename Call::Args> input, Operation operation) {
  return detail::repository_call<Call, Binding>(std::move(input), StoreMode::none, std::move(operation));
}

// Operation of a call without a repository: (const Args &) -> Task<Result<void, E>>.
template <class Call, class Operation>
rt::Task<std::uint32_t> no_repository_call(CallInput<typename Call::Args> input, Operation operation) {
  auto context = ExecutionContext::new_client(std::move(input.globals), std::move(input.dispatcher));
  return rt::with_context(drav_revision::interface::context_ref(context),
                          detail::no_repository_call_body<Call>(context, std::move(input.args), std::move(operation)));
}

}  // namespace drav::call
