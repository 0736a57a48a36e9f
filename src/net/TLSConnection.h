#pragma once
// Internal to the transport: the HTTPS connection of a client session.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/ConnectionInterface.h"

namespace Zembrix::Kzp::Net::Detail {

// A connection over TLS 1.2 whose context carries the CA bundle (the default
// bundle when `caBundlePath` is empty), the configured ciphers and server
// certificate verification for `host`. Every exchange runs a full handshake
// with fresh TLS state. Throws OpenSSL::Exception when the context cannot be
// configured.
template <class RequestBody, class ResponseBody>
std::shared_ptr<ConnectionInterface<RequestBody, ResponseBody>> MakeTLSConnection(std::string host,
                                                                                  std::uint16_t port,
                                                                                  std::string_view caBundlePath);

// Lets the certificate verification fetch revocation lists over plain HTTP
// through client sessions. Every TLS connection calls it.
void InstallCRLDownloader();

}  // namespace Zembrix::Kzp::Net::Detail
