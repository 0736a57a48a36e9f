/*
 * Runs the agent's REST server. Initialize builds a TCP listener whose sessions pass each parsed
 * request to Serve, which counts it as a background task and calls HandleRequest. HandleRequest
 * strips the base path and query, applies the readiness gate and the built-in /status answer,
 * finds the route under a shared lock, checks the token through the agent-core proxy, and turns
 * the handler's reply or any thrown error into a text/plain response. RegisterHandler and
 * UnregisterHandler change the route map under an exclusive lock, while requests keep shared_ptr
 * copies of the routes they found.
 */
#include "rest/HTTPController.h"

#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "configuration/Configuration.h"
#include "configuration/NetworkLocation.h"
#include "configuration/UnitInfo.h"
#include "events/EventSchema.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/ModuleDispatcher.h"
#include "net/HTTPSession.h"
#include "net/TCPListener.h"
#include "rest/QueryParameters.h"
#include "rest/RestError.h"

namespace Zembrix::Kzp {

namespace http = boost::beast::http;

namespace {

constexpr const char* kChannel = "HTTPController";
constexpr const char* kApiPrefix = "/api/";
constexpr const char* kApiVersion = "v1";
constexpr std::uint8_t kWorkerThreads = 8;
// Longer reply bodies go to a trace line of their own.
constexpr std::size_t kDebugBodyLimit = 200;

// Maps the four supported verbs; any other, such as HEAD or PATCH, raises bad_request, which
// HandleRequest answers with that error's code.
Rest::RestOperation Operation(http::verb method) {
    switch (method) {
        case http::verb::delete_:
            return Rest::RestOperation::DELETE;
        case http::verb::get:
            return Rest::RestOperation::GET;
        case http::verb::post:
            return Rest::RestOperation::POST;
        case http::verb::put:
            return Rest::RestOperation::PUT;
        default:
            throw Rest::bad_request("Unknown HTTP-method");
    }
}


// Fulfils the request's background-task promise however the request ends.
class TaskDone {
public:
    explicit TaskDone(std::promise<void>& promise) : promise_(promise) {}
    TaskDone(const TaskDone&) = delete;
    TaskDone& operator=(const TaskDone&) = delete;
    // Runs when Serve returns or unwinds, so the future handed to AddAsyncTask is fulfilled in
    // both cases.
    ~TaskDone() { promise_.set_value(); }

private:
    std::promise<void>& promise_;
};

}  // namespace

// Fixed at construction: the unit name is settled before any module exists.
HTTPController::HTTPController()
    : basePath_(kApiPrefix + UnitInfo::GetInstance().GetUnitName() + "/" + kApiVersion) {}

HTTPController::~HTTPController() {
    // Without a Finish (a failed initialization) the workers would still run
    // requests against the members destroyed below.
    if (listener_) {
        try {
            // Caught because an exception leaving a destructor would terminate the program.
            listener_->Stop();
        } catch (const std::exception& e) {
            KZP_LOG(kChannel, error) << "Stopping the listener failed: " << e.what();
        }
    }
}

bool HTTPController::Initialize(const ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(debug, "HTTPController::Initialize()", kChannel);
    const auto location = Configuration::Get().GetSetting<ConfigurationTypes::UnitLocation>();

    // Destroys any listener left from an earlier call before creating the new one.
    listener_.reset();
    listener_ = std::make_unique<Net::TCPListener>(
        location.host, location.port, kWorkerThreads, [this](boost::asio::ip::tcp::socket socket) {
            return Net::HTTPSession::Create(std::move(socket),
                                            [this](Net::StringRequest request) { return Serve(std::move(request)); });
        });
    eventMachine_ = dispatcher.GetInterface<Em::EventMachineInterface>();
    proxy_ = dispatcher.GetInterface<TulvonProxyInterface>();

    listener_->Start();
    // With port 0 in the setting, the listener's own port is read back after Start; any other
    // value is reported as configured.
    port_ = location.port != 0 ? location.port : listener_->GetPort();

    // The unit named update-controller does not report readiness here; the log line names the
    // hooks that do it later.
    if (UnitInfo::GetInstance().GetUnitName() != "update-controller") {
        proxy_->NotifyReady(location.host, port_);
    } else {
        KZP_LOG(kChannel, info) << "Deferring tulvon NotifyReady to TulvonRegHooks";
    }
    KZP_LOG(kChannel, info) << "Listening TCP at " << location.host << ":" << port_;
    return true;
}

void HTTPController::Finish() {
    ScopeTracer tracer(debug, "HTTPController::Finish()", kChannel);
    KZP_LOG(kChannel, info) << "Stop accepting TCP connections";
    if (listener_) {
        listener_->Stop();
    }
}

void HTTPController::Finalize(const ModuleDispatcher&) {
    ScopeTracer tracer(debug, "HTTPController::Finalize()", kChannel);
    // Request handling uses both interfaces, so the listener must already be stopped by Finish.
    proxy_.Reset();
    eventMachine_.Reset();
}

void HTTPController::RegisterHandler(Rest::RestOperation operation, const std::string& path,
                                     const Rest::AuthorizeCallback& authorize, const Rest::HandlerFunc& handler) {
    ScopeTracer tracer(debug, "RegisterHandler()", kChannel);
    KZP_LOG(kChannel, debug) << "operation: " << Rest::OperationName(operation) << ", command: " << path;

    // Every call logs the route and parameters; path and operation are copied in so the log does
    // not depend on the caller's strings.
    auto wrapped = [path, operation, handler](Rest::RestRequest request) {
        // The body may carry every setting of the agent: only its size is logged.
        KZP_LOG(kChannel, debug) << "REST handler. command: " << path
                                 << ", operation: " << Rest::OperationName(operation)
                                 << ", uriParameters:" << Rest::RestHandlerParametersToStr(request.uriParameters)
                                 << ", queryParameters:" << Rest::RestHandlerParametersToStr(request.queryParameters)
                                 << ", body: " << request.body.size() << " bytes";
        return handler(std::move(request));
    };
    // Const and shared, so a request can keep using a route after it is replaced or removed.
    auto route = std::make_shared<const RestCommandHandler>(
        RestCommandHandler{std::move(wrapped), Rest::RoutePattern(path), authorize});

    std::unique_lock lock(routesMutex_);
    // A replaced route lives on in the requests that already hold it.
    routes_[RestCommand{operation, path}] = std::move(route);
}

void HTTPController::UnregisterHandler(Rest::RestOperation operation, const std::string& path) {
    ScopeTracer tracer(debug, "UnregisterHandler()", kChannel);
    KZP_LOG(kChannel, debug) << "operation: " << Rest::OperationName(operation) << ", command: " << path;
    std::shared_ptr<const RestCommandHandler> removed;
    {
        std::unique_lock lock(routesMutex_);
        const auto entry = routes_.find(RestCommand{operation, path});
        if (entry == routes_.end()) {
            return;
        }
        // Released after the lock: its handler's captures may be heavy to destroy.
        removed = std::move(entry->second);
        routes_.erase(entry);
    }
}

std::string HTTPController::BaseURI() const {
    return basePath_;
}

std::uint16_t HTTPController::GetPort() const {
    return port_;
}

HandlerInfo HTTPController::GetHandlerInfo(const Net::StringRequest& request, const std::string& path) const {
    const Rest::RestOperation operation = Operation(request.method());
    {
        std::shared_lock lock(routesMutex_);
        // An empty path makes lower_bound land on this operation's first route, since keys order
        // by operation, then path. Example: for path /a/list with routes GET /a/{id} and GET
        // /a/list, '/a/l' sorts before '/a/{' because 'l' < '{', so the literal route matches
        // first.
        for (auto entry = routes_.lower_bound(RestCommand{operation, std::string()});
             entry != routes_.end() && entry->first.operation == operation; ++entry) {
            std::vector<std::string> captures;
            if (!entry->second->pattern.Match(path, captures)) {
                continue;
            }
            HandlerInfo info;
            const auto& names = entry->second->pattern.Parameters();
            // Names and captured values are paired by position; surplus entries on either side are
            // ignored.
            for (std::size_t i = 0; i < names.size() && i < captures.size(); ++i) {
                info.uriParameters[names[i]] = captures[i];
            }
            info.route = entry->second;
            info.authorize = entry->second->authorize;
            return info;
        }
    }
    throw Rest::not_found("Handler for '" + std::string(request.target()) + "' not found.");
}

void HTTPController::HandleEventRequest(const Net::StringRequest& request) const {
    if (request.method() != http::verb::post) {
        throw Rest::bad_request("Unknown HTTP-method");
    }
    EventBuffer event;
    try {
        // invalid_argument becomes bad_request; any other std::exception becomes internal_error.
        event = Em::MakeEventFromJson(request.body());
    } catch (const std::invalid_argument& e) {
        throw Rest::bad_request(e.what());
    } catch (const std::exception& e) {
        throw Rest::internal_error(e.what());
    }
    // The bus hands the buffer to subscribers that read it unchecked.
    if (!Em::VerifyEvent(event.data(), event.size())) {
        throw std::runtime_error("Malformed event buffer");
    }
    if (!eventMachine_) {
        throw Rest::internal_error("Event machine unavailable");
    }
    eventMachine_->Post(std::move(event));
}

Net::StringResponse HTTPController::Serve(Net::StringRequest request) {
    std::promise<void> done;
    // The future is handed over before the guard exists; the guard then fulfils the promise once
    // HandleRequest has built the response.
    AddAsyncTask(done.get_future());
    TaskDone guard(done);
    return HandleRequest(std::move(request));
}

Net::StringResponse HTTPController::HandleRequest(Net::StringRequest request) const {
    try {
        KZP_LOG(kChannel, debug) << request.method_string() << " " << request.target();

        std::string target(request.target());
        // Targets outside the base path are matched as they stand; with unit agent,
        // /api/agent/v1/items?x=1 gives path /items and query ?x=1.
        if (target.starts_with(basePath_)) {
            target.erase(0, basePath_.size());
        }
        const std::size_t queryStart = target.find('?');
        const std::string path = target.substr(0, queryStart);
        // The query keeps its leading '?', which the parser skips as a non-name character.
        const std::string query = queryStart == std::string::npos ? std::string() : target.substr(queryStart);

        HandlerInfo info;
        // Only this exact spelling is the unauthenticated health probe; any
        // other spelling of the route goes through the gate and its role check.
        if (target == "/healthcheck") {
            // This branch skips the gate and Authorize; target still holds the query here, so
            // /healthcheck?x=1 takes the gated branch.
            info = GetHandlerInfo(request, path);
        } else {
            // Until the agent core is ready, every target except the two registration paths gets
            // 503; these comparisons also see the query.
            if (!proxy_->IsReady() && target != "/registration/pre" && target != "/registration/post") {
                return Response(request, static_cast<Rest::ResponseCode>(503), "Service Unavailable");
            }
            // /status is answered here, with no route lookup or token check, once the gate is
            // passed.
            if (target == "/status") {
                if (request.method() == http::verb::get) {
                    return Response(request, Rest::ResponseCode::OK, std::string());
                }
                return Response(request, Rest::ResponseCode::BAD_REQUEST, "Unknown HTTP-method");
            }
            // The lookup comes first, so an unknown path is a 404 even without a token.
            info = GetHandlerInfo(request, path);
            Authorize(request, info.authorize);
        }

        Rest::RestRequest restRequest;
        restRequest.uriParameters = std::move(info.uriParameters);
        restRequest.queryParameters = Rest::ParseQueryParameters(query);
        // Header names keep the spelling sent; a repeated header keeps only its last value.
        for (const auto& field : request) {
            restRequest.headers[std::string(field.name_string())] = std::string(field.value());
        }
        // Moved out last: Response still reads the request's version, keep-alive flag, method and
        // target.
        restRequest.body = std::move(request.body());

        const Rest::RestResponse reply = info.route->handler(std::move(restRequest));
        return Response(request, reply.code, reply.body);
    } catch (const Rest::rest_error& e) {
        // rest_error carries its own status; Response turns any code below 200 or above 999 into
        // 500.
        return Response(request, static_cast<Rest::ResponseCode>(e.code), e.what());
    } catch (const std::exception& e) {
        return Response(request, Rest::ResponseCode::INTERNAL_SERVER_ERROR, e.what());
    }
}

void HTTPController::Authorize(const Net::StringRequest& request, const Rest::AuthorizeCallback& authorize) const {
    std::string value;
    if (const auto field = request.find(http::field::authorization); field != request.end()) {
        value = std::string(field->value());
    }
    std::string token;
    // Example: 'Bearer abc' gives 'abc', 'Bearer' alone gives an empty token, and a value without
    // either word goes whole to the proxy.
    if (value.starts_with("bearer") || value.starts_with("Bearer")) {
        // The character after the word is skipped, whatever it is.
        token = value.size() > 7 ? value.substr(7) : std::string();
    } else {
        token = std::move(value);
    }
    // A missing header yields an empty token, which still goes to the proxy with the route's
    // callback.
    if (!proxy_->VerifyAuthorizationToken(token, authorize)) {
        KZP_LOG(kChannel, error) << "Bad JWT";
        throw Rest::unauthorized("Bad JWT");
    }
}

Net::StringResponse HTTPController::Response(const Net::StringRequest& request, Rest::ResponseCode code,
                                             const std::string& body) const {
    unsigned status = static_cast<unsigned>(static_cast<int>(code));
    // A status line holds three digits, and an informational status is no
    // final answer: the caller would wait on for one that never comes.
    if (status < 200 || status > 999) {
        status = 500;
    }
    Net::StringResponse response;
    response.result(status);
    response.version(request.version());
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(request.keep_alive());
    // 204 and 304 replies carry no body on the wire; the text still goes to
    // the log below.
    if (response.result() != http::status::no_content && response.result() != http::status::not_modified) {
        response.body() = body;
    }
    // Run after the body is chosen, so the length headers match what is sent.
    response.prepare_payload();

    // Example: a 150-byte body is appended to the debug line; a 300-byte one goes only to the
    // trace line below.
    const bool bodyInDebugLine = !body.empty() && body.size() <= kDebugBodyLimit;
    KZP_LOG(kChannel, debug) << request.method_string() << " " << request.target() << " : " << status << " "
                             << http::obsolete_reason(http::int_to_status(status)) << " "
                             << (bodyInDebugLine ? "\n" + body : std::string());
    if (body.size() > kDebugBodyLimit) {
        KZP_LOG(kChannel, trace) << "\n" << body;
    }
    return response;
}

Module* CreateHTTPController() {
    ScopeTracer tracer(debug, "CreateHTTPController()", kChannel);
    return new HTTPController();
}

}  // namespace Zembrix::Kzp
