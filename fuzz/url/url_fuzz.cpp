// Parse, serialise, parse again: the second parse gives the same href. With a newline in the
// input, the part before it is the base. The credential setters keep the URL reparsable too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void round_trip(const url::Url& u) {
    auto again = url::parse(u.href());
    check(again.has_value());
    check(again->href() == u.href());
    check(again->username() == u.username() && again->password() == u.password());
    check(again->host() == u.host() && again->pathname() == u.pathname());
    check(again->search() == u.search() && again->hash() == u.hash());
    (void)u.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view input = text;
    std::optional<url::Url> base;
    if (auto nl = text.find('\n'); nl != std::string_view::npos) {
        auto b = url::parse(text.substr(0, nl));
        if (b) base = std::move(*b);
        input = text.substr(nl + 1);
    }
    auto u = url::parse(input, base ? &*base : nullptr);
    if (!u) return 0;
    round_trip(*u);
    std::string_view value = input.substr(0, input.size() / 3);
    if (u->set_username(value)) {
        check(u->set_password(input.substr(input.size() / 3)).has_value());
        round_trip(*u);
    }
    u->set_search(value);
    u->set_hash(value);
    round_trip(*u);
    return 0;
}
