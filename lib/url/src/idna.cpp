// Domain to ASCII through ICU's UTS #46 implementation.

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "host.hpp"

namespace url::detail {
namespace {

const UIDNA* uts46() {
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        // No UIDNA_USE_STD3_RULES: UseSTD3ASCIIRules is false. ICU always checks hyphens and
        // DNS lengths; those errors are ignored below (CheckHyphens and VerifyDnsLength false).
        const UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                             UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                         &status);
        return U_FAILURE(status) ? nullptr : p;
    }();
    return idna;
}

constexpr std::uint32_t ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU 72 reports "--" in the third and fourth positions as one error, which the URL Standard's
// flags (CheckHyphens false) ignore. Current UTS #46 still refuses a decoded label that itself
// begins with "xn--" in that mode, so that one case is checked here.
bool has_decoded_xn_label(const UIDNA* idna, std::string_view ascii) {
    std::string unicode(ascii.size() * 4 + 16, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t n = uidna_nameToUnicodeUTF8(idna, ascii.data(), static_cast<std::int32_t>(ascii.size()), unicode.data(),
                                             static_cast<std::int32_t>(unicode.size()), &info, &status);
    if (U_FAILURE(status)) return true;
    unicode.resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i + 4 <= unicode.size(); ++i)
        if ((i == 0 || unicode[i - 1] == '.') && unicode.compare(i, 4, "xn--") == 0) return true;
    return false;
}

// ICU's mapping costs several times a whole parse (the simple way, a good part of one), and
// real inputs repeat their hosts, so each thread keeps its latest results (failures too).
// Bounded in entries and in size: 64 sets of 4, domains and results of at most `max_text`
// bytes; a slot's strings keep their capacity, so once warm a miss allocates only inside ICU.
class HostCache {
public:
    static constexpr std::size_t max_text = 255;

    struct Entry {
        std::string domain;
        std::string ascii;
        bool ok = false;
        std::uint32_t used = 0;  // 0: empty
    };

    // The entry for `domain`, or nullptr.
    const Entry* find(std::string_view domain, std::size_t hash) {
        for (Entry& e : set(hash))
            if (e.used != 0 && e.domain == domain) {
                e.used = tick();
                return &e;
            }
        return nullptr;
    }

    void put(std::string_view domain, std::size_t hash, bool ok, std::string_view ascii) {
        if (domain.size() > max_text || ascii.size() > max_text) return;
        Entry* victim = nullptr;
        for (Entry& e : set(hash))
            if (victim == nullptr || e.used < victim->used) victim = &e;
        victim->domain.assign(domain);
        victim->ascii.assign(ascii);
        victim->ok = ok;
        victim->used = tick();
    }

private:
    static constexpr std::size_t sets = 64, ways = 4;

    std::span<Entry, ways> set(std::size_t hash) {
        return std::span<Entry, ways>(entries_.data() + (hash % sets) * ways, ways);
    }
    std::uint32_t tick() {
        if (++clock_ == 0) {  // wrapped: keep the order, make room
            for (Entry& e : entries_) e.used = e.used != 0 ? 1 : 0;
            clock_ = 2;
        }
        return clock_;
    }

    std::array<Entry, sets * ways> entries_;
    std::uint32_t clock_ = 0;
};

}  // namespace

std::expected<void, Errc> icu_to_ascii(std::string_view domain, std::string& out) {
    const UIDNA* idna = uts46();
    if (idna == nullptr || domain.size() > 0x7fffffff) return std::unexpected(Errc::invalid_domain);
    std::array<char, 512> local;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const auto length = static_cast<std::int32_t>(domain.size());
    std::int32_t written = uidna_nameToASCII_UTF8(idna, domain.data(), length, local.data(),
                                                  static_cast<std::int32_t>(local.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        const std::size_t start = out.size();
        out.resize(start + static_cast<std::size_t>(written));
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data() + start, written, &info, &status);
        if (U_FAILURE(status) || (info.errors & ~ignored_errors) != 0 ||
            ((info.errors & UIDNA_ERROR_HYPHEN_3_4) != 0 &&
             has_decoded_xn_label(idna, std::string_view(out).substr(start)))) {
            out.resize(start);
            return std::unexpected(Errc::invalid_domain);
        }
        return {};
    }
    if (U_FAILURE(status) || (info.errors & ~ignored_errors) != 0) return std::unexpected(Errc::invalid_domain);
    std::string_view ascii(local.data(), static_cast<std::size_t>(written));
    if ((info.errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && has_decoded_xn_label(idna, ascii))
        return std::unexpected(Errc::invalid_domain);
    out.append(ascii);
    return {};
}

std::expected<void, Errc> uts46_to_ascii(std::string_view domain, std::string& out) {
    if (domain.size() > HostCache::max_text) return icu_to_ascii(domain, out);
    thread_local HostCache cache;
    const std::size_t hash = std::hash<std::string_view>{}(domain);
    if (const auto* hit = cache.find(domain, hash)) {
        if (!hit->ok) return std::unexpected(Errc::invalid_domain);
        out.append(hit->ascii);
        return {};
    }
    const std::size_t start = out.size();
    auto r = simple_to_ascii(domain, out) ? std::expected<void, Errc>() : icu_to_ascii(domain, out);
    cache.put(domain, hash, r.has_value(), std::string_view(out).substr(start));
    return r;
}

}  // namespace url::detail
