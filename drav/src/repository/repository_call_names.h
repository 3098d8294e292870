#pragma once
// The names the repository family's call files share: each holds one call of drav.h's
// repository family, its operation run inside the call frame of call/repository_call.h.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "instance_error_codes.h"

namespace drav::repository {

namespace rt = drav_base::runtime;
namespace fs = std::filesystem;
namespace repo = drav_revision::repository;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_revision::instance::InstanceError;
using drav_revision::interface::string_view;
using repo::RepositoryError;
using repo::RepositoryRef;
// The error set of a call that cannot fail.
using NoError = drav_error_set::ErrorSet<>;

}  // namespace drav::repository
