#include "common/UrlUtils.h"

#include <stdexcept>

#include <cstddef>
#include <string_view>

#include "logger/Log.h"

namespace Zembrix::Kzp {
namespace {

constexpr const char* kChannel = "Utils";

bool IsAlphaNumeric(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool PassesUnencoded(unsigned char c) {
    if (IsAlphaNumeric(c)) {
        return true;
    }
    switch (c) {
        case '-':
        case '_':
        case '&':
        case '.':
        case '/':
        case '=':
        case '?':
            return true;
        default:
            return false;
    }
}

bool IsUnreserved(unsigned char c) { return IsAlphaNumeric(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

template <class Plain>
std::string PercentEncode(const std::string& text, Plain plain) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (plain(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// Matches a whole URI against
//   (([httpsw]{2,5})://)?([^/ :]+)(:(\d+))?(/([^ ?]+)?)?/?\??([^/ ]+\=[^/ ]+)?
// (ECMAScript, case-insensitive) and yields the same groups as a backtracking
// matcher would, in linear time. URIs come from peers (certificate
// distribution points): a regex engine that backtracks per character takes
// minutes on a megabyte of text, and libstdc++'s recurses and overflows the
// stack. The search below tries the alternatives in the engine's order but
// answers every question about the text after the host in constant time.
class UriScanner {
public:
    explicit UriScanner(const std::string& text) : s_(text), n_(text.size()) {
        for (std::size_t i = 0; i < n_; ++i) {
            if (s_[i] == '/' || s_[i] == ' ') {
                lastSlashOrBlank_ = static_cast<std::ptrdiff_t>(i);
            }
            // An '=' needs at least one character after it.
            if (s_[i] == '=' && i + 2 <= n_) {
                lastInnerEquals_ = static_cast<std::ptrdiff_t>(i);
            }
        }
    }

    bool Match(ParsedURI& out) const {
        std::size_t letters = 0;
        while (letters < n_ && IsSchemeLetter(s_[letters])) {
            ++letters;
        }
        if (letters >= 2 && letters <= 5 && s_.compare(letters, 3, "://") == 0 && FromHost(letters + 3, out)) {
            out.scheme = s_.substr(0, letters);
            return true;
        }
        return FromHost(0, out);
    }

private:
    static constexpr std::size_t none = std::string::npos;

    static bool IsSchemeLetter(char c) {
        switch (c) {
            case 'h': case 't': case 'p': case 's': case 'w':
            case 'H': case 'T': case 'P': case 'S': case 'W':
                return true;
            default:
                return false;
        }
    }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    // ([^/ ]+=[^/ ]+) covering s[i..n) exactly.
    bool Query(std::size_t i) const {
        return i < n_ && static_cast<std::ptrdiff_t>(i) > lastSlashOrBlank_ &&
               lastInnerEquals_ >= static_cast<std::ptrdiff_t>(i) + 1;
    }

    // /?\??(query)?$ from j.
    bool Rest(std::size_t j, std::size_t& queryStart) const {
        // Greedy optionals: with the character first, then without.
        for (const std::size_t slash : {1u, 0u}) {
            if (slash == 1 && !(j < n_ && s_[j] == '/')) {
                continue;
            }
            const std::size_t j1 = j + slash;
            for (const std::size_t mark : {1u, 0u}) {
                if (mark == 1 && !(j1 < n_ && s_[j1] == '?')) {
                    continue;
                }
                const std::size_t j2 = j1 + mark;
                if (Query(j2)) {
                    queryStart = j2;
                    return true;
                }
                if (j2 == n_) {
                    queryStart = none;
                    return true;
                }
            }
        }
        return false;
    }

    // (/([^ ?]+)?)? followed by Rest(); pathEnd == i when the path is absent.
    bool Tail(std::size_t i, std::size_t& pathEnd, std::size_t& queryStart) const {
        if (i < n_ && s_[i] == '/') {
            std::size_t run = 0;
            while (i + 1 + run < n_ && s_[i + 1 + run] != ' ' && s_[i + 1 + run] != '?') {
                ++run;
            }
            for (std::size_t length = run + 1; length-- > 0;) {
                if (Rest(i + 1 + length, queryStart)) {
                    pathEnd = i + 1 + length;
                    return true;
                }
            }
        }
        if (Rest(i, queryStart)) {
            pathEnd = i;
            return true;
        }
        return false;
    }

    void Fill(ParsedURI& out, std::size_t hostBegin, std::size_t hostEnd, std::size_t portBegin,
              std::size_t portEnd, std::size_t pathBegin, std::size_t pathEnd, std::size_t queryStart) const {
        out.host = s_.substr(hostBegin, hostEnd - hostBegin);
        out.port = s_.substr(portBegin, portEnd - portBegin);
        out.path = s_.substr(pathBegin, pathEnd - pathBegin);
        out.query = queryStart == none ? std::string() : s_.substr(queryStart);
    }

    bool FromHost(std::size_t p, ParsedURI& out) const {
        std::size_t run = 0;
        while (p + run < n_ && s_[p + run] != '/' && s_[p + run] != ' ' && s_[p + run] != ':') {
            ++run;
        }
        std::size_t pathEnd = 0;
        std::size_t queryStart = none;
        for (std::size_t length = run; length >= 1; --length) {
            const std::size_t h = p + length;
            if (h < n_ && s_[h] == ':') {
                std::size_t digits = 0;
                while (h + 1 + digits < n_ && IsDigit(s_[h + 1 + digits])) {
                    ++digits;
                }
                for (std::size_t d = digits; d >= 1; --d) {
                    const std::size_t k = h + 1 + d;
                    if (Tail(k, pathEnd, queryStart)) {
                        Fill(out, p, h, h + 1, k, k, pathEnd, queryStart);
                        return true;
                    }
                }
            }
            if (Tail(h, pathEnd, queryStart)) {
                Fill(out, p, h, h, h, h, pathEnd, queryStart);
                return true;
            }
        }
        return false;
    }

    const std::string& s_;
    const std::size_t n_;
    std::ptrdiff_t lastSlashOrBlank_ = -1;
    std::ptrdiff_t lastInnerEquals_ = -1;
};

}  // namespace

std::string UrlEncode(const std::string& text) { return PercentEncode(text, PassesUnencoded); }

std::string UrlEncodeUnreserved(const std::string& text) { return PercentEncode(text, IsUnreserved); }

std::string UrlDecode(const std::string& text) {
    try {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] != '%') {
                out += text[i++];
                continue;
            }
            // Never read past the end: a truncated escape is invalid.
            if (text.size() - i < 3) {
                throw std::invalid_argument("truncated escape");
            }
            const int value = std::stoi(text.substr(i + 1, 2), nullptr, 16);
            out += static_cast<char>(value & 0xFF);
            i += 3;
        }
        return out;
    } catch (const std::exception&) {
        throw std::runtime_error(text + " : url encoding is invalid");
    }
}

ParsedURI ParseURI(const std::string& uri) {
    ParsedURI result;
    try {
        if (!UriScanner(uri).Match(result)) {
            KZP_LOG(kChannel, error) << "Cannot parse URI " << uri;
            return ParsedURI{};
        }
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << e.what();
        return ParsedURI{};
    }
    return result;
}

namespace {

// "host:port" or "[v6]:port": a ":" followed by one or more digits to the end.
bool EndsWithPort(std::string_view host) {
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == host.size()) {
        return false;
    }
    for (std::size_t i = colon + 1; i < host.size(); ++i) {
        if (host[i] < '0' || host[i] > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string RedactUrlCredentials(const std::string& text) {
    std::size_t start = 0;
    const auto scheme = text.find("://");
    const bool hasScheme = scheme != std::string::npos;
    if (hasScheme) {
        start = scheme + 3;
    }
    auto authorityEnd = text.find_first_of("/?#", start);
    if (authorityEnd == std::string::npos) {
        authorityEnd = text.size();
    }
    if (authorityEnd == start) {
        return text;
    }
    // The last "@" of the authority ends the user information: a password
    // may hold "@" itself.
    const auto at = text.rfind('@', authorityEnd - 1);
    if (at == std::string::npos || at <= start) {
        return text;
    }
    const std::string_view userInfo(text.data() + start, at - start);
    const bool withPassword = userInfo.find(':') != std::string_view::npos;
    const std::string_view host(text.data() + at + 1, authorityEnd - at - 1);
    if (!hasScheme && !withPassword && !EndsWithPort(host)) {
        return text;
    }
    return text.substr(0, start) + (withPassword ? "***:***" : "***") + text.substr(at);
}

}  // namespace Zembrix::Kzp
