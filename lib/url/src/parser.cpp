// The basic URL parser. It follows the standard's state machine, but writes the serialisation
// straight into the result's buffer: components arrive in the order they are serialised, and
// the path is always last while it is built, so "shorten the path" is a truncation.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "charsets.hpp"
#include "host.hpp"
#include "url/url.hpp"

namespace url {

using namespace detail;

namespace {

constexpr char eof = '\0';  // only compared after a bounds check

// Path bytes: 1 = percent-encoded, 2 = ends the segment.
constexpr unsigned char path_delimiter = 2;
using ClassTable = ByteSet;
constexpr ClassTable make_path_class(bool special) {
    ClassTable t{};
    for (int c = 0; c < 256; ++c) t[c] = path_set[c] ? 1 : 0;
    t['/'] = t['?'] = t['#'] = path_delimiter;
    if (special) t['\\'] = path_delimiter;
    return t;
}
constexpr ClassTable path_class = make_path_class(false);
constexpr ClassTable special_path_class = make_path_class(true);

// Authority bytes for the one pass over it.
enum : unsigned char {
    a_end = 1,    // ends the authority
    a_at = 2,     // '@'
    a_colon = 4,  // ':'
    a_upper = 8,  // 'A' to 'Z'
    a_dash = 16,  // '-'
    a_slow = 32,  // the host needs the full host parser: '%', brackets, non-ASCII, forbidden
};
constexpr ClassTable make_authority_class(bool special) {
    ClassTable t{};
    for (int c = 0; c < 256; ++c) {
        if (forbidden_domain[c] || c >= 0x80) t[c] = a_slow;
        if (c >= 'A' && c <= 'Z') t[c] = a_upper;
    }
    t['-'] = a_dash;
    t['@'] = a_at;
    t[':'] = a_colon;
    t['/'] = t['?'] = t['#'] = a_end;
    if (special) t['\\'] = a_end;
    return t;
}
constexpr ClassTable authority_class = make_authority_class(false);
constexpr ClassTable special_authority_class = make_authority_class(true);

// Path bytes for writing a whole path at once: what ends it; bytes to encode; '.' and '%' (which
// may spell a dot), which ask for a look at dot segments; '\\', which a special URL reads as '/'.
constexpr unsigned char pp_end = 1, pp_encode = 2, pp_dot = 4, pp_backslash = 8;
constexpr ClassTable plain_path_class = [] {
    ClassTable t{};
    for (int c = 0; c < 256; ++c) t[c] = path_set[c] ? pp_encode : 0;
    t['?'] = t['#'] = pp_end;
    t['.'] = t['%'] = pp_dot;
    t['\\'] = pp_backslash;
    return t;
}();

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s) {
    auto dot = [](std::string_view t) {
        return t == "." || (t.size() == 3 && t[0] == '%' && t[1] == '2' && (t[2] | 0x20) == 'e');
    };
    if (s.size() == 2) return s == "..";
    if (s.size() == 4) return (s[0] == '.' && dot(s.substr(1))) || (s[3] == '.' && dot(s.substr(0, 3)));
    if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
    return false;
}

std::uint32_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0xffffffffu;
}

bool is_special_scheme(std::string_view s) {
    switch (s.size()) {
    case 2: return s == "ws";
    case 3: return s == "wss" || s == "ftp";
    case 4: return s == "http" || s == "file";
    case 5: return s == "https";
    default: return false;
    }
}

// Scheme bytes after the first: 1 = upper case; 2 = not a scheme byte (ends it).
constexpr unsigned char s_upper = 1, s_stop = 2;
constexpr ByteSet scheme_class = [] {
    ByteSet t{};
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        t[c] = letter || other ? 0 : s_stop;
        if (c >= 'A' && c <= 'Z') t[c] = s_upper;
    }
    return t;
}();

constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

class Builder {
public:
    // `capacity`: what the result is expected to need, so that its buffer is allocated once.
    Builder(std::string_view input, const Url* base, std::size_t capacity) : in_(input), base_(base) {
        b_.reserve(capacity);
    }

    std::expected<Url, Error> run() {
        if (auto r = start(); !r) return std::unexpected(Error{r.error()});
        // A path that starts with "//" in a URL without host would read back as a host.
        if (!u_.has_authority_ && !u_.opaque_path_ && b_.size() >= u_.pathname_start_ + 2 &&
            b_.compare(u_.pathname_start_, 2, "//") == 0) {
            b_.insert(u_.pathname_start_, "/.");
            u_.path_dot_ = true;
            u_.pathname_start_ += 2;
            if (u_.search_start_ != Url::npos) u_.search_start_ += 2;
            if (u_.hash_start_ != Url::npos) u_.hash_start_ += 2;
        }
        if (b_.size() >= Url::npos) return std::unexpected(Error{Errc::too_long});
        return std::move(u_);
    }

private:
    using Result = std::expected<void, Errc>;

    std::uint32_t pos() const { return static_cast<std::uint32_t>(b_.size()); }
    char at(std::size_t p) const { return p < in_.size() ? in_[p] : eof; }
    bool is_eof(std::size_t p) const { return p >= in_.size(); }
    bool is_slash(char c) const { return c == '/' || (u_.special_ && c == '\\'); }

    void set_scheme_kind(std::string_view scheme) {
        u_.special_ = is_special_scheme(scheme);
        u_.file_ = scheme == "file";
    }

    Result start() {
        std::size_t p = 0;
        if (!in_.empty() && is_alpha(in_[0])) {
            unsigned char seen = 0;
            const std::size_t i = scan(in_, 1, scheme_class, s_stop, seen);
            if (i < in_.size() && in_[i] == ':') {
                b_.append(in_.data(), i + 1);
                if ((seen & s_upper) != 0 || !is_lower(in_[0]))
                    for (std::size_t k = 0; k < i; ++k) b_[k] = to_lower(b_[k]);
                u_.protocol_end_ = pos();
                std::string_view scheme = std::string_view(b_).substr(0, i);
                set_scheme_kind(scheme);
                p = i + 1;
                if (u_.file_) return file_state(p);
                if (u_.special_) {
                    if (base_ != nullptr && base_->scheme() == scheme) {
                        if (at(p) == '/' && at(p + 1) == '/' && !is_eof(p + 1))
                            return authority_ignoring_slashes(p + 2);
                        return relative_state(p);
                    }
                    if (at(p) == '/' && at(p + 1) == '/' && !is_eof(p + 1)) p += 2;
                    return authority_ignoring_slashes(p);
                }
                if (!is_eof(p) && in_[p] == '/') {
                    if (!is_eof(p + 1) && in_[p + 1] == '/') return authority_state(p + 2);
                    no_authority();
                    u_.pathname_start_ = pos();
                    return path_state(p + 1);
                }
                no_authority();
                return opaque_path_state(p);
            }
        }
        // No scheme.
        if (base_ == nullptr) return std::unexpected(Errc::missing_scheme);
        if (base_->opaque_path_) {
            if (at(0) != '#' || is_eof(0)) return std::unexpected(Errc::missing_scheme);
            copy_base_through(base_->hash_start_ != Url::npos ? base_->hash_start_ : base_->buffer_.size());
            return fragment_state(1);
        }
        copy_base_scheme();
        if (!base_->file_) return relative_state(0);
        return file_state(0);
    }

    void no_authority() { u_.username_end_ = u_.host_start_ = u_.host_end_ = pos(); }

    void copy_base_scheme() {
        b_.append(base_->buffer_, 0, base_->protocol_end_);
        u_.protocol_end_ = base_->protocol_end_;
        u_.special_ = base_->special_;
        u_.file_ = base_->file_;
    }

    // Copies the base's whole serialisation up to `end` (which lies in its query or fragment
    // or is its end), with every offset.
    void copy_base_through(std::size_t end) {
        const Url& base = *base_;
        b_.assign(base.buffer_, 0, end);
        u_.protocol_end_ = base.protocol_end_;
        u_.username_end_ = base.username_end_;
        u_.host_start_ = base.host_start_;
        u_.host_end_ = base.host_end_;
        u_.pathname_start_ = base.pathname_start_;
        u_.port_ = base.port_;
        u_.special_ = base.special_;
        u_.file_ = base.file_;
        u_.has_authority_ = base.has_authority_;
        u_.opaque_path_ = base.opaque_path_;
        u_.path_dot_ = base.path_dot_;
        u_.search_start_ = base.search_start_ != Url::npos && base.search_start_ < end ? base.search_start_ : Url::npos;
        u_.hash_start_ = Url::npos;
    }

    // Copies the base's credentials, host and port (the scheme is already there).
    void copy_base_authority() {
        const Url& base = *base_;
        if (!base.has_authority_) {
            no_authority();
            return;
        }
        const std::uint32_t shift = pos() - base.protocol_end_;
        b_.append(base.buffer_, base.protocol_end_, base.authority_end() - base.protocol_end_);
        u_.has_authority_ = true;
        u_.username_end_ = base.username_end_ + shift;
        u_.host_start_ = base.host_start_ + shift;
        u_.host_end_ = base.host_end_ + shift;
        u_.port_ = base.port_;
    }

    void copy_base_path() {
        u_.pathname_start_ = pos();
        b_.append(base_->pathname());
    }

    void copy_base_query() {
        if (!base_->has_query()) return;
        u_.search_start_ = pos();
        std::uint32_t end = base_->hash_start_ != Url::npos ? base_->hash_start_ : static_cast<std::uint32_t>(base_->buffer_.size());
        b_.append(base_->buffer_, base_->search_start_, end - base_->search_start_);
    }

    Result relative_state(std::size_t p) {
        if (!is_eof(p) && is_slash(in_[p])) {
            std::size_t q = p + 1;
            if (!is_eof(q) && u_.special_ && is_slash(in_[q])) return authority_ignoring_slashes(q + 1);
            if (!is_eof(q) && in_[q] == '/') return authority_state(q + 1);
            copy_base_authority();
            u_.pathname_start_ = pos();
            return path_state(q);
        }
        copy_base_authority();
        copy_base_path();
        if (is_eof(p)) {
            copy_base_query();
            return {};
        }
        if (in_[p] == '?') return query_state(p + 1);
        if (in_[p] == '#') {
            copy_base_query();
            return fragment_state(p + 1);
        }
        shorten_path();
        return path_state(p);
    }

    Result authority_ignoring_slashes(std::size_t p) {
        while (!is_eof(p) && (in_[p] == '/' || in_[p] == '\\')) ++p;
        return authority_state(p);
    }

    Result authority_state(std::size_t p) {
        b_ += "//";
        u_.has_authority_ = true;
        // One pass finds the end, the last '@' and, after it, the first ':' and what kinds of
        // bytes the host and port hold.
        const auto& cls = u_.special_ ? special_authority_class : authority_class;
        std::size_t end = p;
        std::size_t at_sign = std::string_view::npos;
        std::size_t colon = std::string_view::npos;
        unsigned char seen = 0;
        while ((end = scan(in_, end, cls, a_end | a_at | a_colon, seen)) < in_.size()) {
            const unsigned char k = cls[static_cast<unsigned char>(in_[end])];
            if (k & a_end) break;
            if (k & a_at) {
                at_sign = end;
                colon = std::string_view::npos;
                seen = 0;
            } else if (colon == std::string_view::npos) {
                colon = end;
            }
            ++end;
        }
        std::size_t host_from = p;
        if (at_sign != std::string_view::npos) {
            std::string_view userinfo = in_.substr(p, at_sign - p);
            auto sep = userinfo.find(':');
            append_encoded(b_, userinfo.substr(0, sep), userinfo_set);
            u_.username_end_ = pos();
            if (sep != std::string_view::npos && sep + 1 < userinfo.size()) {
                b_ += ':';
                append_encoded(b_, userinfo.substr(sep + 1), userinfo_set);
            }
            if (pos() > u_.username_end_ || u_.username_end_ > u_.protocol_end_ + 2) b_ += '@';
            host_from = at_sign + 1;
            if (host_from == end) return std::unexpected(Errc::missing_host);
        } else {
            u_.username_end_ = pos();
        }
        u_.host_start_ = pos();
        if ((seen & a_slow) != 0) return host_state(host_from, end);
        // Plain ASCII without brackets, '%' or anything forbidden: the host ends at the first ':'.
        const std::size_t host_end = colon != std::string_view::npos ? colon : end;
        std::string_view host = in_.substr(host_from, host_end - host_from);
        if (host.empty()) {
            if (colon != std::string_view::npos || u_.special_) return std::unexpected(Errc::missing_host);
        } else if (u_.special_) {
            if (auto r = parse_plain_host(host, (seen & a_upper) != 0, (seen & a_dash) != 0, b_); !r) return r;
        } else {
            b_.append(host);  // an opaque host keeps its case
        }
        u_.host_end_ = pos();
        return port_state(colon, end);
    }

    Result host_state(std::size_t p, std::size_t end) {
        std::string_view hostport = in_.substr(p, end - p);
        bool inside_brackets = false;
        std::size_t colon = std::string_view::npos;
        for (std::size_t i = 0; i < hostport.size(); ++i) {
            char c = hostport[i];
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            if (c == ':' && !inside_brackets) {
                colon = i;
                break;
            }
        }
        std::string_view host = hostport.substr(0, colon);
        if (host.empty() && (colon != std::string_view::npos || u_.special_)) return std::unexpected(Errc::missing_host);
        if (auto r = parse_host(host, !u_.special_, b_); !r) return r;
        u_.host_end_ = pos();
        return port_state(colon == std::string_view::npos ? colon : p + colon, end);
    }

    // `colon`: where the port's ':' is in the input (npos: none); the port runs to `end`.
    Result port_state(std::size_t colon, std::size_t end) {
        if (colon != std::string_view::npos) {
            std::string_view digits = in_.substr(colon + 1, end - colon - 1);
            std::uint32_t port = 0;
            for (char c : digits)
                if (!is_digit(c)) return std::unexpected(Errc::invalid_port);
            for (char c : digits) {
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return std::unexpected(Errc::port_out_of_range);
            }
            if (!digits.empty() && port != default_port(scheme())) {
                u_.port_ = port;
                b_ += ':';
                append_number(b_, port);
            }
        }
        return path_start_state(end);
    }

    std::string_view scheme() const { return std::string_view(b_).substr(0, u_.protocol_end_ - 1); }

    Result path_start_state(std::size_t p) {
        u_.pathname_start_ = pos();
        if (u_.special_) {
            if (!is_eof(p) && (in_[p] == '/' || in_[p] == '\\')) ++p;
            return path_state(p);
        }
        if (is_eof(p)) return {};
        if (in_[p] == '?') return query_state(p + 1);
        if (in_[p] == '#') return fragment_state(p + 1);
        if (in_[p] == '/') ++p;
        return path_state(p);
    }

    // Segments start at `p`; the caller has set pathname_start_ and consumed the slash before.
    Result path_state(std::size_t p) {
        // Without a dot segment, a drive letter or a '\\' to turn into '/', the segments need no
        // look one by one: the path is written (encoded where it must be) in one go.
        if (!u_.file_) {
            unsigned char seen = 0;
            const std::size_t end = scan(in_, p, plain_path_class, pp_end, seen);
            if (!(u_.special_ && (seen & pp_backslash) != 0) && ((seen & pp_dot) == 0 || !has_dot_segment(p, end))) {
                b_ += '/';
                if ((seen & pp_encode) != 0)
                    append_encoded(b_, in_.substr(p, end - p), path_set);
                else
                    b_.append(in_.data() + p, end - p);
                if (is_eof(end)) return {};
                if (in_[end] == '?') return query_state(end + 1);
                return fragment_state(end + 1);
            }
        }
        return path_segments(p);
    }

    // Whether a '/'-separated segment of in_[from, to) is a dot segment ("." or "..", with %2e
    // for a dot).
    bool has_dot_segment(std::size_t from, std::size_t to) const {
        for (std::size_t start = from; start <= to;) {
            std::size_t slash = in_.find('/', start);
            if (slash > to) slash = to;
            const std::string_view segment = in_.substr(start, slash - start);
            if (!segment.empty() && (segment[0] == '.' || segment[0] == '%') &&
                (is_single_dot(segment) || is_double_dot(segment)))
                return true;
            start = slash + 1;
        }
        return false;
    }

    Result path_segments(std::size_t p) {
        while (true) {
            const std::uint32_t seg_start = pos();
            b_ += '/';
            const auto& cls = u_.special_ ? special_path_class : path_class;
            unsigned char encode = 0;
            const std::size_t end = scan(in_, p, cls, path_delimiter, encode);
            if (encode == 0)
                b_.append(in_.data() + p, end - p);
            else
                append_encoded(b_, in_.substr(p, end - p), path_set);
            p = end;
            const bool more = !is_eof(p) && is_slash(in_[p]);
            std::string_view segment = std::string_view(b_).substr(seg_start + 1);
            if (is_double_dot(segment)) {
                b_.resize(seg_start);
                shorten_path();
                if (!more) b_ += '/';
            } else if (is_single_dot(segment)) {
                b_.resize(seg_start);
                if (!more) b_ += '/';
            } else if (u_.file_ && seg_start == u_.pathname_start_ && is_windows_drive_letter(segment)) {
                b_[seg_start + 2] = ':';
            }
            if (is_eof(p)) return {};
            if (in_[p] == '?') return query_state(p + 1);
            if (in_[p] == '#') return fragment_state(p + 1);
            ++p;
        }
    }

    void shorten_path() {
        std::string_view path = std::string_view(b_).substr(u_.pathname_start_);
        if (u_.file_ && path.size() == 3 && path[0] == '/' && is_alpha(path[1]) && path[2] == ':') return;
        auto slash = path.rfind('/');
        if (slash != std::string_view::npos) b_.resize(u_.pathname_start_ + slash);
    }

    Result opaque_path_state(std::size_t p) {
        u_.opaque_path_ = true;
        u_.pathname_start_ = pos();
        std::size_t end = p;
        while (end < in_.size() && in_[end] != '?' && in_[end] != '#') ++end;
        std::string_view path = in_.substr(p, end - p);
        // A space right before the query or fragment would be lost by a later strip, so it is
        // encoded.
        if (!path.empty() && path.back() == ' ' && end < in_.size()) {
            append_encoded(b_, path.substr(0, path.size() - 1), c0_control_set);
            b_ += "%20";
        } else {
            append_encoded(b_, path, c0_control_set);
        }
        if (is_eof(end)) return {};
        if (in_[end] == '?') return query_state(end + 1);
        return fragment_state(end + 1);
    }

    Result query_state(std::size_t p) {
        u_.search_start_ = pos();
        b_ += '?';
        // Both query sets hold '#', so one scan finds what to encode and where the query ends.
        const auto& set = u_.special_ ? special_query_set : query_set;
        unsigned char ignored = 0;
        std::size_t run = p;
        for (std::size_t i = scan(in_, p, set, 1, ignored);; i = scan(in_, i + 1, set, 1, ignored)) {
            b_.append(in_.data() + run, i - run);
            if (is_eof(i)) return {};
            if (in_[i] == '#') return fragment_state(i + 1);
            append_percent(b_, static_cast<unsigned char>(in_[i]));
            run = i + 1;
        }
    }

    Result fragment_state(std::size_t p) {
        u_.hash_start_ = pos();
        b_ += '#';
        if (p < in_.size()) append_encoded(b_, in_.substr(p), fragment_set);
        return {};
    }

    Result file_state(std::size_t p) {
        u_.special_ = u_.file_ = true;
        b_ += "//";
        u_.has_authority_ = true;
        u_.username_end_ = u_.host_start_ = u_.host_end_ = pos();
        if (!is_eof(p) && (in_[p] == '/' || in_[p] == '\\')) return file_slash_state(p + 1);
        if (base_ != nullptr && base_->file_) {
            copy_base_host();
            copy_base_path();
            if (is_eof(p)) {
                copy_base_query();
                return {};
            }
            if (in_[p] == '?') return query_state(p + 1);
            if (in_[p] == '#') {
                copy_base_query();
                return fragment_state(p + 1);
            }
            if (!starts_with_windows_drive_letter(in_.substr(p)))
                shorten_path();
            else
                b_.resize(u_.pathname_start_);
            return path_state(p);
        }
        u_.pathname_start_ = pos();
        return path_state(p);
    }

    void copy_base_host() {
        b_.append(base_->hostname());
        u_.host_end_ = pos();
    }

    Result file_slash_state(std::size_t p) {
        if (!is_eof(p) && (in_[p] == '/' || in_[p] == '\\')) return file_host_state(p + 1);
        if (base_ != nullptr && base_->file_) {
            copy_base_host();
            u_.pathname_start_ = pos();
            std::string_view base_path = base_->pathname();
            if (!starts_with_windows_drive_letter(in_.substr(p)) && base_path.size() >= 3 && base_path[0] == '/' &&
                is_alpha(base_path[1]) && base_path[2] == ':' && (base_path.size() == 3 || base_path[3] == '/'))
                b_.append(base_path.substr(0, 3));
            return path_state(p);
        }
        u_.pathname_start_ = pos();
        return path_state(p);
    }

    Result file_host_state(std::size_t p) {
        std::size_t end = p;
        while (end < in_.size() && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' && in_[end] != '#') ++end;
        std::string_view host = in_.substr(p, end - p);
        if (is_windows_drive_letter(host)) {
            // Not a host but the first path segment; the host stays empty.
            u_.pathname_start_ = pos();
            return path_state(p);
        }
        if (!host.empty()) {
            if (auto r = parse_host(host, false, b_); !r) return r;
            if (std::string_view(b_).substr(u_.host_start_) == "localhost") b_.resize(u_.host_start_);
            u_.host_end_ = pos();
        }
        return path_start_state(end);
    }

    std::string_view in_;
    const Url* base_;
    Url u_;
    std::string& b_ = u_.buffer_;
};

std::expected<Url, Error> parse(std::string_view input, const Url* base) {
    if (input.size() > max_input_length) return std::unexpected(Error{Errc::too_long});
    // Ill-formed UTF-8 becomes U+FFFD first (the bytes are decoded before the parser sees code
    // points), then leading and trailing C0 controls and spaces go, and tabs and newlines
    // anywhere. The copies are made only when the input needs them.
    // One pass finds whether either cleanup is needed at all, eight bytes a step: a byte of 0x80
    // or more shows in the OR of the words, one below 0x0e as a borrow (exact as a yes/no).
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    std::uint64_t high = 0, control = 0;
    std::size_t i = 0;
    for (; i + 8 <= input.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, input.data() + i, 8);
        high |= w;
        control |= (w - ones * 0x0e) & ~w;
    }
    if (i < input.size()) {
        std::uint64_t w = ones * 0x20;  // padding that is neither
        std::memcpy(&w, input.data() + i, input.size() - i);
        high |= w;
        control |= (w - ones * 0x0e) & ~w;
    }
    std::string valid;
    if ((high & highs) != 0 && replace_invalid_utf8(input, valid)) input = valid;
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string cleaned;
    if ((control & highs) != 0 && input.find_first_of("\t\n\r") != std::string_view::npos) {
        cleaned.reserve(input.size());
        for (char c : input)
            if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
        input = cleaned;
    }
    // The result is about as long as the input. Room for a few encoded bytes, a longer IPv4 or
    // Punycode host or "/."; and each non-ASCII byte may become three ("%C3%A9"), so that
    // the buffer is allocated once but for inputs that encode much ASCII (spaces, quotes).
    std::size_t capacity = input.size() + 16;
    if ((high & highs) != 0)
        for (char c : input) capacity += (static_cast<unsigned char>(c) >> 7) * 2;
    return Builder(input, base, capacity).run();
}

bool can_parse(std::string_view input, const Url* base) { return parse(input, base).has_value(); }

std::expected<std::string, Error> domain_to_ascii(std::string_view domain) {
    std::string valid;
    if (replace_invalid_utf8(domain, valid)) domain = valid;
    std::string out;
    if (auto r = detail::domain_to_ascii(domain, out); !r) return std::unexpected(Error{r.error()});
    return out;
}

}  // namespace url
