#include "common/Base64.h"

#include <boost/beast/core/detail/base64.hpp>

namespace Zembrix::Kzp {

namespace base64 = boost::beast::detail::base64;

std::string EncodeStringBase64(const std::string& bytes) {
    std::string out(base64::encoded_size(bytes.size()), '\0');
    out.resize(base64::encode(out.data(), bytes.data(), bytes.size()));
    return out;
}

std::string DecodeBase64String(const std::string& text) {
    // decoded_size() does not count a final incomplete group, which still
    // yields up to two bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const auto [written, read] = base64::decode(out.data(), text.data(), text.size());
    (void)read;
    out.resize(written);
    return out;
}

}  // namespace Zembrix::Kzp
