// The file calls that write: drav_file_write, whose destination decides whether the call holds
// the repository's write token, and drav_file_obliterate.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/file/obliterate.h"
#include "drav_revision/file/write.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav::file {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Result;
using drav_revision::interface::string_view;
using drav_revision::repository::RepositoryRef;
namespace ops = drav_revision::file;

namespace {

rt::Task<Result<void, ops::WriteError>> write_impl(RepositoryRef repository, const DravFileWriteArgs &args) {
  std::string output(string_view(args.output));
  if (args.address.len != 0) {
    return ops::write::write_address(std::move(repository), std::string(string_view(args.address)), std::move(output));
  }
  std::optional<std::string> revision;
  if (args.revision.len != 0) revision = std::string(string_view(args.revision));
  return ops::write::write_file(std::move(repository), std::string(string_view(args.path)), std::move(revision),
                                std::move(output));
}

rt::Task<Result<void, ops::ObliterateError>> obliterate_impl(RepositoryRef repository,
                                                             const DravFileObliterateArgs &args) {
  return ops::obliterate::obliterate(std::move(repository), std::string(string_view(args.address)),
                                     std::string(string_view(args.path)));
}

// A destination outside the working copy needs no write access to the repository; one inside
// it, an empty one, or a repository path that cannot be made absolute takes the write token.
bool writes_outside(const drav_globals_t &globals, const DravFileWriteArgs &args) {
  std::filesystem::path repository(std::string(string_view(globals.repository_path)));
  if (repository.empty()) repository = ".";
  auto absolute = drav_revision::util::path::make_absolute(repository);
  if (!absolute) return false;
  const std::string output(string_view(args.output));
  if (output.empty()) return false;
  return !drav_revision::util::path::is_path_inside_repository(absolute.value(), output);
}

}  // namespace

rt::Task<std::uint32_t> write_local(CallInput<DravFileWriteArgs> input) {
  if (!input.refusal && writes_outside(input.globals.get(), input.args.get())) {
    return call::repository_call_read<calls::FileWriteCall, Repositories>(std::move(input), &write_impl);
  }
  return call::repository_call_write<calls::FileWriteCall, Repositories>(std::move(input), &write_impl);
}

rt::Task<std::uint32_t> obliterate_local(CallInput<DravFileObliterateArgs> input) {
  return call::repository_call_write<calls::FileObliterateCall, Repositories>(std::move(input), &obliterate_impl);
}

}  // namespace drav::file
