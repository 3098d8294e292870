#pragma once
// The error-event codes of the working-copy instance calls: a disconnected remote keeps its code.
#include "drav_revision/instance/instances.h"
#include "drav_revision/interface/error_event.h"

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::instance::InstanceError>
    : drav_revision::interface::CodesFor<drav_base::error::Disconnected> {};
