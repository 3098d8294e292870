#pragma once
// The table of the remote part, as the module hands it to the library and as a program that
// links the remote part itself (a test) finds it.
#include "drav_transport/remote_module.h"

namespace drav_transport::remote {

const Module* table();

}  // namespace drav_transport::remote
