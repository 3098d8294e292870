// Deep links, the input taken as a whole link: the parser never throws and names no port
// outside 1 to 65535; a runtime it names, written back as a runtime link, parses to the same
// runtime, tick and pause; the URL escaping gives back what it escaped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "nalvo/client/deep_links.h"

#include "fuzz/fuzz_support.h"

namespace {

using vesk::fuzz::finding;

bool port_in_range(std::int32_t port) { return port >= 0 && port <= 65535; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nalvo::client;
    const std::string_view link(reinterpret_cast<const char*>(data), size);
    try {
        if (url_decode(url_encode(link)) != link) finding("an escaped text does not unescape to itself");
        (void)url_decode(link);
        const std::optional<ClientTarget> target = parse_deep_link(link, kHostedServiceBaseUrl);
        if (!target) return 0;
        if (!port_in_range(target->port) || !port_in_range(target->web_port)) finding("a link gave a port out of range");
        if (target->runtime_id.empty()) return 0;
        const std::string again = runtime_deep_link(target->runtime_id, target->tick, target->pause_on_open);
        const std::optional<ClientTarget> reread = parse_deep_link(again, kHostedServiceBaseUrl);
        if (!reread) finding("a runtime link written from a parsed one does not parse");
        if (reread->runtime_id != target->runtime_id || reread->tick != target->tick ||
            reread->pause_on_open != target->pause_on_open)
            finding("a runtime link written from a parsed one names another runtime");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz finding: the link functions threw: %s\n", e.what());
        std::abort();
    }
    return 0;
}
