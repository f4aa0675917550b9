/*
 * Takes credential values out of Secrets and decides whether they can be handed to the server.
 * credential_value finds a key and turns raw bytes into valid UTF-8; credential_problem then tests
 * the results with survives_override and returns a message, or nothing if all is well. The message
 * names the Secret and the key but leaves out the value, since it ends up in the log and the
 * status.
 */
#include "network_operator/credentials.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "network_operator/constants.hpp"
#include "network_operator/resources/deployment.hpp"

namespace network_operator {

// Valid sequences are copied and broken ones replaced. For the bytes 61 E2 82 7A, 61 is copied, E2
// asks for two more bytes, 82 fits and 7A does not, so E2 82 becomes one U+FFFD and 7A is then
// copied as itself. The result can be longer than the input, so the reserve is only a first guess.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const std::size_t n = s.size();
    std::size_t i = 0;
    // Plain char may be signed, which would make the comparisons with 0x80 and above fail.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // The length of the sequence and the range of its second byte (Unicode table 3-7).
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // A byte that matches no branch (80 to C1, F5 to FF) leaves need at 0 and is replaced on
        // its own. The narrowed ranges shut out overlong forms after E0 and F0, surrogates after
        // ED and values past U+10FFFF after F4.
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        std::size_t j = i + 1;
        bool ok = need > 0;
        for (int k = 0; ok && k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const unsigned char c = byte(j);
            if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) ok = false;
            if (!ok) break;
        }
        if (ok) {
            out.append(s.substr(i, j - i));
        } else {
            // The maximal valid prefix of a sequence is replaced by one U+FFFD; the byte that
            // broke it starts the next round.
            out.append("\xEF\xBF\xBD");
        }
        i = j;
    }
    return out;
}

// An entry in data wins over one in string_data. Only data is repaired, as it holds arbitrary
// bytes; a missing key gives nullopt, not an error.
std::optional<std::string> credential_value(const kube::Secret& secret, std::string_view key, bool string_data_too) {
    if (secret.data) {
        if (auto it = secret.data->find(std::string(key)); it != secret.data->end()) return lossy_utf8(it->second);
    }
    if (string_data_too && secret.string_data) {
        if (auto it = secret.string_data->find(std::string(key)); it != secret.string_data->end()) return it->second;
    }
    return std::nullopt;
}

// Absent credentials are no problem here, and only the first unusable one is reported, the
// operator hash before the OAuth2 secret.
std::optional<std::string> credential_problem(const ErgoNetwork& network, const std::optional<std::string>& oper_hash,
                                              const std::optional<std::string>& oauth2_secret) {
    auto unusable = [](const std::string& secret, std::string_view key) {
        return fmt::format(
            "secret \"{}\" key \"{}\": the value holds a quote, a backslash, a line break or another control "
            "character, or bytes that are not UTF-8, and cannot be passed to Ergo",
            secret, key);
    };
    if (oper_hash && network.spec.oper_credentials && !resources::survives_override(*oper_hash))
        return unusable(network.spec.oper_credentials->secret_name, OPER_HASH_KEY);
    if (oauth2_secret && network.spec.oauth2 && !resources::survives_override(*oauth2_secret))
        return unusable(network.spec.oauth2->secret_ref, OAUTH2_SECRET_KEY);
    return std::nullopt;
}

}  // namespace network_operator
