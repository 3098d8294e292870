#pragma once
// Remote addresses are the credential layer's URLs: one parser and one domain rule for the
// transport and the token store alike.
#include "drav_credential/util/url.h"

namespace drav_transport {

using drav_credential::util::Url;
using drav_credential::util::domain_from_url_or_url;
using drav_credential::util::domain_from_url_str_or_url;

}  // namespace drav_transport
