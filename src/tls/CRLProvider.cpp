/*
 * Serves revocation lists by URL, first from a per-provider cache of owned copies and otherwise by
 * checking the URL, calling a downloader and decoding the body. A cached copy is used while
 * IsCRLUpdateAvailable accepts it, and only a downloaded list that passed the caller's predicate
 * is stored. A process-wide downloader, guarded by one mutex, serves providers built without their
 * own. Download failures are logged and become an empty pointer.
 */
#include "tls/CRLProvider.h"

#include <memory>
#include <stdexcept>
#include <string_view>

#include "common/StringUtils.h"
#include "common/UrlUtils.h"
#include "logger/Log.h"
#include "tls/OpenSSLException.h"
#include "tls/OpenSSLPtr.h"

namespace Zembrix::Kzp::OpenSSL {

namespace {
constexpr const char* kChannel = "CRLProvider";

std::mutex& DownloaderMutex() {
    static std::mutex mutex;
    return mutex;
}

// Function-local statics are built on first call, so the installed downloader exists before any
// caller touches it; it is read and written only under DownloaderMutex.
CRLDownloader& InstalledDownloader() {
    static CRLDownloader downloader;
    return downloader;
}

// Returns a copy taken under the lock, so a concurrent SetCRLDownloader cannot swap the function
// out during a download.
CRLDownloader GetInstalledDownloader() {
    std::lock_guard lock(DownloaderMutex());
    return InstalledDownloader();
}

// True for bytes 0x00 to 0x20, which covers the control characters and the space, and for 0x7f.
bool IsBlankOrControl(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// 200 to 208 and 226 pass; 209 or 299, for example, are refused.
bool IsRegistered2xx(unsigned status) {
    return (status >= 200 && status <= 208) || status == 226;
}
}  // namespace

void SetCRLDownloader(CRLDownloader downloader) {
    std::lock_guard lock(DownloaderMutex());
    InstalledDownloader() = std::move(downloader);
}

X509_CRLPtr CRLProvider::CRLCache::Get(const std::string& url) const {
    std::lock_guard lock(mutex_);
    const auto found = crls_.find(url);
    if (found == crls_.end()) {
        return {};
    }
    return DuplicateCRL(found->second.get());
}

void CRLProvider::CRLCache::Put(const std::string& url, const X509_CRL* crl) {
    if (crl == nullptr) {
        throw std::invalid_argument("CRL is null");
    }
    std::lock_guard lock(mutex_);
    crls_[url] = DuplicateCRL(crl);
}

CRLProvider::CRLProvider(std::size_t maxCRLSize, CRLDownloader downloader)
    : maxCRLSize_(maxCRLSize), downloader_(std::move(downloader)) {}

X509_CRLPtr CRLProvider::GetCRL(const std::string& url, const Predicate& verify) const {
    X509_CRLPtr cached = cache_.Get(url);
    // A cached copy that fails the predicate yields empty without a fresh download; one that
    // IsCRLUpdateAvailable rejects falls through to downloading.
    if (cached && IsCRLUpdateAvailable(cached.get())) {
        if (verify(cached.get())) {
            return cached;
        }
        KZP_LOG(kChannel, error) << "Cached CRL verification failed. CRL URL: " << Utils::Printable(url);
        return {};
    }
    cached.reset();
    X509_CRLPtr downloaded = DownloadCRL(url, verify);
    if (downloaded) {
        cache_.Put(url, downloaded.get());
    }
    return downloaded;
}

STACK_OF(X509_CRL) * CRLProvider::GetCRLs(const std::vector<std::string>& urls, const Predicate& verify) const {
    X509_CRLStackPtr stack(sk_X509_CRL_new_null());
    if (!stack) {
        throw std::bad_alloc();
    }
    for (const auto& url : urls) {
        X509_CRLPtr crl = GetCRL(url, verify);
        if (!crl) {
            continue;
        }
        // If the push fails, crl still owns the list and the stack pointer owns the stack, so both
        // are freed as the exception leaves; release happens only after a successful push. URLs
        // that yield nothing are skipped, so the stack may be shorter than urls or empty.
        if (sk_X509_CRL_push(stack.get(), crl.get()) == 0) {
            throw std::bad_alloc();
        }
        crl.release();
    }
    return stack.release();
}

X509_CRLPtr CRLProvider::DownloadCRL(const std::string& url, const Predicate& verify) const {
    try {
        KZP_LOG(kChannel, debug) << "Downloading CRL from: " << Utils::Printable(url);
        for (const char c : url) {
            if (IsBlankOrControl(static_cast<unsigned char>(c))) {
                throw std::runtime_error("address contains blanks or control characters");
            }
        }
        const ParsedURI parts = ParseURI(url);
        if (parts.host.empty()) {
            throw std::runtime_error("host is empty");
        }
        if (parts.scheme != "http") {
            throw std::runtime_error("only \"http\" schema is supported");
        }
        std::uint16_t port = 80;
        if (!parts.port.empty()) {
            // std::stoul throws on text with no digits; a value such as 70000 is refused rather
            // than narrowed.
            const unsigned long value = std::stoul(parts.port);
            if (value > 65535) {
                throw std::range_error("too big value of port: " + std::to_string(value));
            }
            port = static_cast<std::uint16_t>(value);
        }
        // The provider's own downloader wins over the installed one.
        const CRLDownloader download = downloader_ ? downloader_ : GetInstalledDownloader();
        if (!download) {
            throw std::runtime_error("no downloader for revocation lists is installed");
        }

        CRLDownloadRequest request{parts.host, port, parts.path, maxCRLSize_};
        KZP_LOG(kChannel, debug) << "CRL request: GET " << request.target << " HTTP/1.1\r\nHost: " << request.host
                                 << "\r\n\r\n";
        const CRLDownloadResponse response = download(request);
        KZP_LOG(kChannel, debug) << "CRL response status code: " << response.status
                                 << ", body size: " << response.body.size();
        if (!IsRegistered2xx(response.status)) {
            KZP_LOG(kChannel, error) << "Could not download CRL. Server response: " << Utils::PeerText(response.printed);
            throw std::runtime_error("non 2XX response: " + std::to_string(response.status));
        }
        // Checked again here even though the limit travels in the request, so a downloader that
        // does not enforce it cannot pass a larger list on.
        if (response.body.size() > maxCRLSize_) {
            throw std::runtime_error("CRL is larger than " + std::to_string(maxCRLSize_) + " bytes");
        }
        X509_CRLPtr crl = DecodeCRL(reinterpret_cast<const unsigned char*>(response.body.data()),
                                    static_cast<long>(response.body.size()));
        if (!verify(crl.get())) {
            throw std::runtime_error("CRL verification failed");
        }
        return crl;
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Could not get CRL from " << Utils::PeerText(url) << ": "
                                 << Utils::PeerText(e.what());
    }
    return {};
}

}  // namespace Zembrix::Kzp::OpenSSL
