#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/x509.h>

#include "tls/X509Utils.h"

namespace Zembrix::Kzp::OpenSSL {

// One plain-HTTP GET of a revocation list.
struct CRLDownloadRequest {
    std::string host;
    std::uint16_t port = 80;
    std::string target;
    // A body larger than this must not be read in full.
    std::size_t maxBodySize = 0;
};

struct CRLDownloadResponse {
    unsigned status = 0;
    std::string body;
    // The whole response as the HTTP library prints it, for the error log.
    std::string printed;
};

// Fetches a list; failures are thrown as standard exceptions. The transport
// installs the process-wide one, because the TLS layer sits below it.
using CRLDownloader = std::function<CRLDownloadResponse(const CRLDownloadRequest&)>;
void SetCRLDownloader(CRLDownloader downloader);

// Hands out revocation lists: from its cache while a cached list is current,
// otherwise downloaded from the distribution point. The caller's predicate
// decides whether a list may be used at all.
class CRLProvider {
public:
    using Predicate = std::function<bool(X509_CRL*)>;

    static constexpr std::size_t kDefaultMaxCRLSize = 32u * 1024u * 1024u;

    // Without a downloader of its own the provider uses the installed one.
    explicit CRLProvider(std::size_t maxCRLSize = kDefaultMaxCRLSize, CRLDownloader downloader = {});

    X509_CRLPtr GetCRL(const std::string& url, const Predicate& verify) const;
    // The caller owns the stack and the lists in it.
    STACK_OF(X509_CRL) * GetCRLs(const std::vector<std::string>& urls, const Predicate& verify) const;

    class CRLCache {
    public:
        // A copy of the cached list, or empty.
        X509_CRLPtr Get(const std::string& url) const;
        // Stores a copy; the caller keeps `crl`.
        void Put(const std::string& url, const X509_CRL* crl);

    private:
        mutable std::mutex mutex_;
        std::unordered_map<std::string, X509_CRLPtr> crls_;
    };

    const CRLCache& Cache() const { return cache_; }

private:
    X509_CRLPtr DownloadCRL(const std::string& url, const Predicate& verify) const;

    mutable CRLCache cache_;
    std::size_t maxCRLSize_;
    CRLDownloader downloader_;
};

}  // namespace Zembrix::Kzp::OpenSSL
