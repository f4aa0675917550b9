/*
 * Turns an Error into text, choosing the prefix and the variant member by its kind. The two must
 * agree, because std::get throws on a mismatch.
 */
#include "network_operator/error.hpp"

namespace network_operator {

std::string Error::text() const {
    switch (kind_) {
    case Kind::Kube:
        return "kubernetes request failed: " + std::get<KubeError>(value_).text();
    case Kind::MissingField:
        return "missing or unusable value: " + std::get<std::string>(value_);
    case Kind::Serialization:
        return "serialization failed: " + std::get<std::string>(value_);
    }
    return {};
}

}  // namespace network_operator
