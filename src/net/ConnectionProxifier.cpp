/*
 * Connects a client socket either straight to its target or to a proxy followed by an HTTP CONNECT
 * tunnel, driving every asynchronous step by running the socket's own I/O context on the calling
 * thread. Connect picks the route; Ops::Direct resolves the host (skipped for numeric addresses)
 * and walks the endpoints through ConnectEach, each phase under DeadlineStep's timer, and
 * Ops::Proxify then writes the CONNECT request and reads the reply one byte at a time until its
 * empty line. The phases report through the shared lastError, which the next step or Connect turns
 * into the matching exception, and a timer expiry replaces it with timed_out. replyBuffer holds
 * the proxy reply between the per-byte handlers.
 */
#include "net/ConnectionProxifier.h"

#include <cstdlib>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/Base64.h"
#include "net/ChildSafety.h"
#include "net/Error.h"
#include "net/HeaderSafety.h"

namespace Zembrix::Kzp::Net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Assumes the socket was created on an io_context; every phase runs this context on the calling
// thread.
asio::io_context& ContextOf(TcpSocket& socket) {
    return static_cast<asio::io_context&>(asio::query(socket.get_executor(), asio::execution::context));
}

// Runs the context until it has no work left and leaves it ready for the next
// run, also when a handler throws.
void RunToCompletion(asio::io_context& io) {
    try {
        io.run();
    } catch (...) {
        io.restart();
        throw;
    }
    // run leaves the context stopped once it is out of work; restarting lets the next phase or the
    // caller's own run start again instead of returning at once.
    io.restart();
}

// Connects to the first endpoint that accepts, like Asio's range connect,
// but opens each socket itself and marks it close-on-exec before the
// connect starts: Asio opens it without the flag, and a program the agent
// launches meanwhile would inherit it. A cancelled attempt ends the walk.
void ConnectEach(TcpSocket& socket, const std::vector<tcp::endpoint>& endpoints, std::size_t next,
                 error_code last, const std::function<void(const error_code&)>& done) {
    // Each pass tries endpoints[next]; an attempt that starts an async connect returns at once,
    // and the walk resumes from its handler with next + 1.
    for (; next < endpoints.size(); ++next) {
        error_code ec;
        // The socket may still be open from the previous failed attempt or an earlier use, and
        // opening an open socket fails.
        socket.close(ec);
        socket.open(endpoints[next].protocol(), ec);
        // An endpoint whose socket cannot be opened is skipped, its error kept as the one to
        // report if no later endpoint succeeds.
        if (ec) {
            last = ec;
            continue;
        }
        KeepFromChildren(socket.native_handle());
        // socket and endpoints are held by reference: the caller keeps both alive until the
        // context runs out of work.
        socket.async_connect(endpoints[next], [&socket, &endpoints, next, done](const error_code& result) {
            // A closed socket is a cancel that came after this attempt failed.
            if (!result || result == asio::error::operation_aborted || !socket.is_open()) {
                // Success and operation_aborted go straight to done; a failure on a socket the
                // deadline has already closed is reported as operation_aborted so the walk stops
                // there. Example: refused on endpoint 0 with the socket still open moves on to
                // endpoint 1 with last set to refused.
                done(result && !socket.is_open() ? error_code(asio::error::operation_aborted) : result);
                return;
            }
            ConnectEach(socket, endpoints, next + 1, result, done);
        });
        return;
    }
    // Every endpoint failed: the last error is reported, or not_found when the list was empty, as
    // after a lookup that succeeded with no results.
    done(last ? last : error_code(asio::error::not_found));
}

// strtol's reading of the status: white space, sign, digits; no digits is 0.
long StatusOf(const char* text) {
    return std::strtol(text, nullptr, 10);
}

}  // namespace

struct ConnectionProxifier::Ops {
    using Completion = std::function<void(const error_code&)>;

    // One phase of a direct connection under the proxifier's deadline. The
    // deadline wins over whatever the operation reported.
    static void DeadlineStep(ConnectionProxifier& self, asio::io_context& io,
                             const std::function<void(Completion)>& start, const std::function<void()>& cancel) {
        // Timer and operation share the context, and RunToCompletion returns once both have
        // finished: the completion cancels the timer, and an expiry calls cancel to force the
        // operation to complete.
        bool timedOut = false;
        asio::steady_timer timer(io);
        timer.expires_after(self.timeout);
        // A cancelled wait arrives with operation_aborted and is ignored; only a real expiry
        // counts.
        timer.async_wait([&timedOut, &cancel](const error_code& ec) {
            if (!ec) {
                timedOut = true;
                cancel();
            }
        });
        // These lambdas capture locals by reference; all of them run inside RunToCompletion below,
        // before the locals go away.
        start([&self, &timer](const error_code& ec) {
            self.lastError = ec;
            timer.cancel();
        });
        RunToCompletion(io);
        if (timedOut) {
            self.lastError = make_error_code(boost::system::errc::timed_out);
        }
    }

    static void Direct(ConnectionProxifier& self, TcpSocket& socket, const std::string& host, std::uint16_t port) {
        asio::io_context& io = ContextOf(socket);
        tcp::resolver resolver(io);
        // Cleared here because the numeric-address path skips DeadlineStep, so an error left from
        // an earlier Connect would otherwise be thrown as ResolveError.
        self.lastError.clear();
        std::vector<tcp::endpoint> endpoints;
        const std::string service = std::to_string(port);
        boost::system::error_code notNumeric;
        // make_address accepts only an IPv4 or IPv6 literal; a host name leaves notNumeric set and
        // goes through the resolver.
        const auto address = asio::ip::make_address(host, notNumeric);
        if (!notNumeric) {
            // A numeric address resolves to itself; skipping the lookup spares
            // the resolver's helper thread on every connection.
            endpoints.emplace_back(address, port);
        } else {
            DeadlineStep(
                self, io,
                [&](Completion done) {
                    resolver.async_resolve(host, service, tcp::resolver::flags(),
                                           [&endpoints, done](const error_code& ec,
                                                              const tcp::resolver::results_type& results) {
                                               // On failure endpoints stays empty; on success every
                                               // result is kept, in order, for ConnectEach.
                                               if (!ec) {
                                                   for (const auto& entry : results) {
                                                       endpoints.push_back(entry.endpoint());
                                                   }
                                               }
                                               done(ec);
                                           });
                },
                [&resolver] { resolver.cancel(); });
        }
        // A lookup failure or time-out throws here; connect failures stay in lastError for Connect
        // to turn into ConnectError or ProxyServerConnectError.
        if (self.lastError) {
            throw ResolveError(self.lastError);
        }
        self.lastError.clear();
        // Closing the socket makes the pending async_connect complete with operation_aborted,
        // which ConnectEach passes to done without trying further endpoints.
        DeadlineStep(
            self, io,
            [&](Completion done) {
                ConnectEach(socket, endpoints, 0, error_code(), done);
            },
            [&socket] {
                error_code ignored;
                socket.close(ignored);
            });
    }

    static void Proxify(ConnectionProxifier& self, TcpSocket& socket, const std::string& host, std::uint16_t port,
                        const ProxySettings::Components& proxy) {
        asio::io_context& io = ContextOf(socket);
        // The CONNECT target and Host field are host:port, e.g. port 443 gives host:443; 11
        // selects HTTP/1.1.
        const std::string target = host + ":" + std::to_string(port);
        http::request<http::string_body> request{http::verb::connect, target, 11};
        request.set(http::field::host, target);
        // Basic credentials are sent when either user or password is set; the Base64 text encodes
        // user:password.
        if (!proxy.user.empty() || !proxy.password.empty()) {
            request.set(http::field::proxy_authorization, "Basic " + EncodeStringBase64(proxy.user + ":" + proxy.password));
        }

        // One deadline covers the whole CONNECT exchange, write and reply; its expiry closes the
        // socket so the pending write or read fails and the chain ends.
        bool timedOut = false;
        asio::steady_timer timer(io);
        timer.expires_after(self.timeout);
        timer.async_wait([&timedOut, &socket](const error_code& ec) {
            if (!ec) {
                timedOut = true;
                error_code ignored;
                socket.close(ignored);
            }
        });
        http::async_write(socket, request, [&self, &socket, &timer](const error_code& ec, std::size_t) {
            OnSendConnectRequest(self, socket, timer, ec);
        });
        // Returns once the chain ends: a failed write cancels the timer, and so does every exit of
        // OnReadConnectResponse that queues no further read.
        RunToCompletion(io);
        if (timedOut) {
            // A time-out replaces whatever the failed read or write left in lastError.
            self.lastError = make_error_code(boost::system::errc::timed_out);
        }
        if (self.lastError) {
            // Covers a write or read failure, a time-out and a non-200 reply alike.
            throw ProxyEndpointConnectError(self.lastError);
        }
    }

    static void ReadOneByte(ConnectionProxifier& self, TcpSocket& socket, asio::steady_timer& timer) {
        // Reads exactly one byte into the last slot of replyBuffer, the placeholder the caller
        // appended.
        asio::async_read(socket, asio::buffer(self.replyBuffer.data() + self.replyBuffer.size() - 1, 1),
                         [&self, &socket, &timer](const error_code& ec, std::size_t) {
                             OnReadConnectResponse(self, socket, timer, ec);
                         });
    }

    static void OnSendConnectRequest(ConnectionProxifier& self, TcpSocket& socket, asio::steady_timer& timer,
                                     const error_code& ec) {
        // Cancelling the timer is what lets RunToCompletion return after a failed write.
        if (ec) {
            self.lastError = ec;
            timer.cancel();
            return;
        }
        // One slot for the first byte; earlier contents, if any, are overwritten or dropped.
        self.replyBuffer.resize(1);
        ReadOneByte(self, socket, timer);
    }

    // The reply is taken one byte at a time so that nothing after its empty
    // line leaves the socket: those bytes belong to the tunnelled connection.
    static void OnReadConnectResponse(ConnectionProxifier& self, TcpSocket& socket, asio::steady_timer& timer,
                                      const error_code& ec) {
        bool readAgain = false;
        struct Guard {
            bool& again;
            asio::steady_timer& timer;
            // Cancelling on every return that queues no further read ends the wait and so the run.
            ~Guard() {
                if (!again) {
                    timer.cancel();
                }
            }
        } guard{readAgain, timer};

        if (ec) {
            self.lastError = ec;
            return;
        }
        auto& buffer = self.replyBuffer;
        const std::size_t n = buffer.size();
        // The header block ends at an empty line, either two bare LFs or CR LF CR LF. Example: a
        // reply ending in 200 OK CR LF CR LF has CR, LF, CR, LF at n-4 through n-1.
        const bool complete =
            buffer[n - 1] == '\n' && n > 2 &&
            (buffer[n - 2] == '\n' ||
             (n > 4 && buffer[n - 4] == '\r' && buffer[n - 3] == '\n' && buffer[n - 2] == '\r'));
        if (complete) {
            // The terminator stops the scan below and strtol at the end of the received text.
            buffer.push_back('\0');
            const char* blank = nullptr;
            // Finds the first space in the reply, normally the one after the HTTP version; a NUL
            // byte the proxy sent also ends the scan.
            for (const char& c : buffer) {
                if (c == '\0') {
                    break;
                }
                if (c == ' ') {
                    blank = &c;
                    break;
                }
            }
            // No space at all means no status line, reported as operation_not_supported.
            if (blank == nullptr) {
                self.lastError = make_error_code(boost::system::errc::operation_not_supported);
            } else if (StatusOf(blank + 1) == 200) {
                buffer.clear();
                buffer.shrink_to_fit();
            } else {
                self.lastError = make_error_code(boost::system::errc::operation_not_permitted);
            }
            return;
        }
        // Keeps the Guard from cancelling the timer, so the deadline keeps running over the next
        // byte.
        readAgain = true;
        // Grows the buffer by the slot that ReadOneByte fills.
        buffer.push_back('\0');
        ReadOneByte(self, socket, timer);
    }
};

// timeout applies to each step separately: the lookup, the connect and the CONNECT exchange each
// get the full amount.
ConnectionProxifier::ConnectionProxifier(ProxySettings settings, std::chrono::nanoseconds timeout)
    : proxySettings(std::move(settings)), timeout(timeout) {}

ConnectionProxifier::ConnectionProxifier(ConnectionProxifier&&) noexcept = default;
ConnectionProxifier& ConnectionProxifier::operator=(ConnectionProxifier&&) noexcept = default;
ConnectionProxifier::~ConnectionProxifier() = default;

void ConnectionProxifier::Connect(TcpSocket& socket, const std::string& host, std::uint16_t port, Protocol protocol) {
    // The scheme selects which proxy settings apply.
    const bool https = protocol == Protocol::Https;
    // A proxy is used only when settings exist for this scheme and the host may go through it;
    // otherwise the connection is direct.
    if (proxySettings.HasSettings(https) && proxySettings.IsProxyAllowedForHost(host)) {
        const ProxySettings::Components proxy = proxySettings.GetSettings(https);
        // These texts end up in the CONNECT request line and its fields.
        RequireHeaderSafe(host, "target host");
        RequireHeaderSafe(proxy.user, "proxy user name");
        RequireHeaderSafe(proxy.password, "proxy password");
        // First reaches the proxy itself: a failed lookup of the proxy host throws ResolveError
        // from Direct, and a failed connect is reported here as ProxyServerConnectError.
        Ops::Direct(*this, socket, proxy.host, proxy.port);
        if (lastError) {
            throw ProxyServerConnectError(lastError);
        }
        // Then asks the proxy for a tunnel to host:port; after it returns, bytes on the socket
        // travel to the target.
        Ops::Proxify(*this, socket, host, port, proxy);
        return;
    }
    Ops::Direct(*this, socket, host, port);
    // Direct leaves connect failures in lastError; this turns them into ConnectError.
    if (lastError) {
        throw ConnectError(lastError);
    }
}

}  // namespace Zembrix::Kzp::Net
