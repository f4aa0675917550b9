// Domain to ASCII through ICU's UTS #46 implementation.

#include <unicode/uidna.h>

#include <array>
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

}  // namespace

std::expected<void, Errc> uts46_to_ascii(std::string_view domain, std::string& out) {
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

}  // namespace url::detail
