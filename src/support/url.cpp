/*
 * Splits absolute URL text into a Url and joins a Url back into text. parse_url cleans the input,
 * reads the scheme, takes fragment and query off the end, then handles the authority and finally
 * the path. Whether the scheme is in the special table decides much of this: backslashes as
 * separators, how the host is parsed and which query characters are escaped. The parser stores its
 * parts already escaped and normalised, so serialize, origin and request_target merely concatenate
 * them.
 */
#include "support/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace parlanto::support {

namespace {

struct SchemeInfo {
    std::string_view name;
    std::optional<std::uint16_t> port;
};
// "file" is special but has no default port, so an empty port here does not mean an unknown
// scheme.
constexpr std::array<SchemeInfo, 6> kSpecial{
    {{"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// The name must already be lower case. The pointer refers to the static table and stays valid;
// null means the scheme is not special.
const SchemeInfo* special_info(std::string_view scheme) {
    for (auto& s : kSpecial)
        if (s.name == scheme) return &s;
    return nullptr;
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Names the place a text will stand in, which decides what must be escaped there. Userinfo
// includes Path, which includes Query; Fragment stands apart, as it escapes the backtick but not
// '#'.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
    // Controls and bytes above 0x7e are escaped in all sets, so UTF-8 text is escaped byte by
    // byte. '%' belongs to no set, which leaves existing escapes as they are: "%20" does not turn
    // into "%2520".
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case Set::C0: return false;
        case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
        case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case Set::Userinfo:
            return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
                   c == '\\' || c == ']' || c == '^' || c == '|';
    }
    return false;
}

std::string encode(std::string_view s, Set set) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (in_set(c, set))
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Makes a single pass and copies malformed or cut-off escapes unchanged: "%41" gives "A", "%4"
// stays "%4", and "%2541" gives "%41" without being decoded again.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1 + 0 && hexval(s[i + 1]) >= 0 &&
            hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// IPv4 number part: decimal, 0x hex, or leading-0 octal. nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        // A lone "0" is too short for this branch and is read as decimal. "010" gives 8, while
        // "09" is not a number.
        base = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" gets here empty, and it counts as zero.
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : part) {
        int d = hexval(c);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * base + d;
        // Stopping here also keeps `v` from overflowing on long digit strings.
        if (v > 0xffffffffull * 256) return v;  // large enough to fail the range check
    }
    return v;
}

// The host's dot-separated labels, the empty ones included.
std::vector<std::string_view> dot_labels(std::string_view host) {
    // The result has at least one element, even for an empty host, so callers may use back()
    // without a check.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4." still
// counts.
bool ends_in_number(std::string_view host) {
    auto parts = dot_labels(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // Digits alone are enough, even where ipv4_number refuses them: "a.09" is sent to parse_ipv4
    // and fails there instead of passing as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = dot_labels(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return err("invalid IPv4 address");
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return err("invalid IPv4 address");
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return err("invalid IPv4 address");
    std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return err("invalid IPv4 address");
    std::uint64_t addr = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
}

// Fills eight 16-bit pieces from the text between the brackets, then writes them in the shortest
// form with the brackets put back. `compress` holds the index just after the "::", or -1 while
// none was seen.
Result<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    std::size_t i = 0;
    auto fail = [] { return err("invalid IPv6 address"); };
    if (i < in.size() && in[i] == ':') {
        if (in.size() < 2 || in[1] != ':') return fail();
        i += 2;
        compress = ++piece;
    }
    while (i < in.size()) {
        if (piece == 8) return fail();
        // The colon after a piece is consumed with that piece, so one found here is the second of
        // a "::". A second "::" would be ambiguous and is refused.
        if (in[i] == ':') {
            if (compress != -1) return fail();
            ++i;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && i < in.size() && hexval(in[i]) >= 0) {
            value = value * 16 + hexval(in[i]);
            ++i;
            ++length;
        }
        // A dot shows that the digits just read begin a dotted IPv4 tail, so they are read again
        // as decimal. The tail needs two pieces, hence the limit of 6.
        if (i < in.size() && in[i] == '.') {
            if (length == 0 || piece > 6) return fail();
            i -= length;
            int seen = 0;
            while (i < in.size()) {
                int v4 = -1;
                if (seen > 0) {
                    if (in[i] == '.' && seen < 4)
                        ++i;
                    else
                        return fail();
                }
                if (i >= in.size() || !std::isdigit(static_cast<unsigned char>(in[i]))) return fail();
                while (i < in.size() && std::isdigit(static_cast<unsigned char>(in[i]))) {
                    int n = in[i] - '0';
                    if (v4 == -1)
                        v4 = n;
                    else if (v4 == 0)
                        return fail();
                    else
                        v4 = v4 * 10 + n;
                    if (v4 > 255) return fail();
                    ++i;
                }
                // Two numbers share one piece: 192 and 168 give 0xc0a8. The index moves on after
                // the second and the fourth.
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail();
            break;
        }
        if (i < in.size() && in[i] == ':') {
            ++i;
            // A single colon at the end, as in "1:", is an error; "1::" continues with the second
            // colon.
            if (i >= in.size()) return fail();
        } else if (i < in.size()) {
            return fail();
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end, leaving zeros between. For "::1", compress
        // is 1 and piece is 2, so one swap exchanges a[1] with a[7].
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }
    // Serialise with the longest run of zeros (length > 1) compressed.
    int best = -1, best_len = 1;
    for (int s = 0; s < 8;) {
        if (a[s] != 0) {
            ++s;
            continue;
        }
        int e = s;
        while (e < 8 && a[e] == 0) ++e;
        // The strict comparison keeps the first of two equally long runs, and starting best_len at
        // 1 leaves a lone zero written out.
        if (e - s > best_len) {
            best = s;
            best_len = e - s;
        }
        s = e;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int k = 0; k < 8; ++k) {
        if (ignore0 && a[k] == 0) continue;
        ignore0 = false;
        if (k == best) {
            // Past the start, the piece before has already written one colon, so a single one
            // completes the "::".
            out += k == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[k]);
        if (k != 7) out += ":";
    }
    out += "]";
    return out;
}

// Expects a host without port or user info and returns the form stored in Url::host. Brackets mean
// IPv6 under any scheme.
Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return err("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (unsigned char c : input)
            if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
                c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
                c == '|')
                return err("invalid host");
        // Hosts of other schemes keep their case and their escapes, and are not checked for IPv4.
        return encode(input, Set::C0);
    }
    // Decoding precedes the checks, so "ex%41mple.com" becomes "example.com" and an escaped '/' is
    // refused like a plain one.
    std::string domain = percent_decode(input);
    std::string ascii;
    for (unsigned char c : domain) {
        if (c >= 0x80) return err("international domain names are not supported");
        if (c <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
            c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
            return err("invalid host");
        ascii += static_cast<char>(std::tolower(c));
    }
    if (ascii.empty()) return err("empty host");
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots, in either letter case, so "%2E%2e" also steps up a level.
bool is_double_dot(std::string_view s) {
    std::string l;
    for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && std::isalpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// Builds a path that starts with '/', resolving dot segments and keeping empty ones: "a/b/../c"
// gives "/a/c" and "a//b" gives "/a//b".
std::string parse_path(std::string_view in, bool special, bool is_file) {
    std::vector<std::string> segs;
    std::size_t start = 0;
    bool trailing_empty = false;
    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
    // `in` begins after the leading separator (if any).
    for (std::size_t i = 0; i <= in.size(); ++i) {
        if (i != in.size() && !is_sep(in[i])) continue;
        std::string_view seg = in.substr(start, i - start);
        bool last = i == in.size();
        if (is_double_dot(seg)) {
            // A ".." at the root is ignored, and in a file URL it does not remove a leading drive
            // letter: "C:/.." gives "/C:/".
            if (!segs.empty() && !(is_file && segs.size() == 1 && windows_drive_letter(segs[0]))) segs.pop_back();
            // A final dot segment names a directory, so the path must end in '/': "a/b/.." gives
            // "/a/".
            if (last) trailing_empty = true;
        } else if (is_single_dot(seg)) {
            if (last) trailing_empty = true;
        } else {
            segs.push_back(encode(seg, Set::Path));
        }
        start = i + 1;
    }
    std::string out;
    for (auto& s : segs) {
        out += '/';
        out += s;
    }
    if (trailing_empty || out.empty()) out += '/';
    return out;
}

}  // namespace

bool Url::is_special() const { return special_info(scheme) != nullptr; }

std::optional<std::uint16_t> Url::default_port() const {
    auto* s = special_info(scheme);
    return s ? s->port : std::nullopt;
}

std::optional<std::uint16_t> Url::effective_port() const { return port ? port : default_port(); }

std::string Url::host_name() const {
    if (!host) return {};
    if (host->size() >= 2 && host->front() == '[') return host->substr(1, host->size() - 2);
    return *host;
}

std::string Url::serialize(bool exclude_fragment) const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += fmt::format(":{}", *port);
    } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without this, a path starting with "//" would be read back as a host. "foo:/.//b" has
        // the path "//b" and serialises to the same text again.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (!exclude_fragment && fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
        std::string o = scheme + "://" + host.value_or("");
        if (port) o += fmt::format(":{}", *port);
        return o;
    }
    return "null";
}

// A "null" origin matches nothing, so a file URL is not even of the same origin as itself.
bool Url::same_origin(const Url& other) const {
    auto a = origin();
    return a != "null" && a == other.origin();
}

std::string Url::request_target() const {
    std::string t = path.empty() ? "/" : path;
    if (query) t += "?" + *query;
    return t;
}

Result<Url> parse_url(std::string_view raw) {
    // Trim C0 controls and spaces, then drop tabs and newlines anywhere.
    while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
    while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
    // The views below point into this string, while the Url receives its own copies.
    std::string in;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') in += c;

    Url url;
    // The first colon ends the scheme, so "localhost:8080" is not refused: it parses as scheme
    // "localhost" with the opaque path "8080".
    std::size_t colon = in.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(in[0])))
        return err("relative URL without a base");
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return err("relative URL without a base");
        url.scheme += static_cast<char>(std::tolower(c));
    }
    std::string_view rest = std::string_view(in).substr(colon + 1);
    bool special = url.is_special();
    bool is_file = url.scheme == "file";

    // Fragment and query come off the end first.
    std::string_view before_fragment = rest;
    // Cutting at '#' before looking for '?' leaves a later '?' inside the fragment. A bare '#'
    // stores an empty fragment, which differs from an absent one and is written back as "#".
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        url.fragment = encode(rest.substr(h + 1), Set::Fragment);
        before_fragment = rest.substr(0, h);
    }
    std::string_view hier = before_fragment;
    if (auto q = before_fragment.find('?'); q != std::string_view::npos) {
        url.query = encode(before_fragment.substr(q + 1), special ? Set::SpecialQuery : Set::Query);
        hier = before_fragment.substr(0, q);
    }

    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special && !is_file) {
        while (!hier.empty() && is_sep(hier.front())) hier.remove_prefix(1);
        has_authority = true;
    } else if (hier.size() >= 2 && is_sep(hier[0]) && is_sep(hier[1])) {
        hier.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < hier.size() && !is_sep(hier[end])) ++end;
        std::string_view authority = hier.substr(0, end);
        hier.remove_prefix(end);
        // The last '@' ends the user info and the first ':' within it ends the name, so
        // "a@b:c:d@h" gives username "a%40b" and password "c%3Ad".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            if (is_file) return err("invalid file URL");
            std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            auto c = userinfo.find(':');
            url.username = encode(userinfo.substr(0, c), Set::Userinfo);
            if (c != std::string_view::npos) url.password = encode(userinfo.substr(c + 1), Set::Userinfo);
        }
        std::string_view host = authority, port;
        // Brackets are handled before the search for ':', since an IPv6 address contains colons
        // itself.
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return err("invalid IPv6 address");
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return err("invalid host");
                port = after.substr(1);
            }
        } else if (auto c = authority.find(':'); c != std::string_view::npos) {
            host = authority.substr(0, c);
            port = authority.substr(c + 1);
        }
        if (host.empty()) {
            if (special && !is_file) return err("empty host");
            if (!port.empty() || !url.username.empty() || !url.password.empty()) return err("empty host");
            url.host = "";
        } else {
            auto h = parse_host(host, special);
            if (!h) return err(h.error());
            url.host = *h;
            if (is_file && *url.host == "localhost") url.host = "";
        }
        if (!port.empty()) {
            if (is_file) return err("invalid port");
            std::uint32_t p = 0;
            for (char c : port) {
                if (c < '0' || c > '9') return err("invalid port");
                p = p * 10 + static_cast<std::uint32_t>(c - '0');
                // Testing after each digit keeps `p` from overflowing however long the port is.
                // Leading zeros are accepted.
                if (p > 65535) return err("invalid port");
            }
            // A scheme without a default port compares unequal here, so its port is kept.
            if (url.default_port() != static_cast<std::uint16_t>(p)) url.port = static_cast<std::uint16_t>(p);
        }
    }

    if (special || has_authority) {
        std::string_view p = hier;
        if (!p.empty() && is_sep(p.front()))
            p.remove_prefix(1);
        else if (p.empty() && !special) {
            url.path = "";
            return url;
        }
        url.path = parse_path(p, special, is_file);
    } else if (!hier.empty() && hier.front() == '/') {
        url.path = parse_path(hier.substr(1), false, false);
    } else {
        // Text such as "mailto:a" is not split into segments: dots and spaces stay, and only
        // controls and bytes above 0x7e are escaped.
        url.opaque_path = true;
        url.path = encode(hier, Set::C0);
    }
    return url;
}

// Expects raw text: '%' is escaped too, so encoding twice turns "%20" into "%2520". A space
// becomes "%20", not '+'.
std::string percent_encode_component(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace parlanto::support
