#pragma once
// Operator-wide settings the builders need besides the network itself, read once at start-up.

#include <cstdint>
#include <string>

namespace network_operator {

struct Settings {
    // The Ergo server image; its binary is /ircd-bin/ergo.
    std::string ergo_image = "ghcr.io/ergochat/ergo:v2.14.0";
    // The numeric user and group the server runs as. The image has no USER line, so without
    // these it would run as root; the storage claim is mounted with the group as fsGroup.
    std::int64_t run_as_user = 65532;
    std::int64_t run_as_group = 65532;

    bool operator==(const Settings&) const = default;
};

}  // namespace network_operator
