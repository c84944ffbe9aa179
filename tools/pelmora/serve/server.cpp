#include "server.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <ntsecapi.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

// Every connection may send at most this many bytes in all, and each
// request must arrive whole within a time. The HTTP library checks a header
// line's length only once the line is whole and counts neither the header
// lines nor the bytes of a line still coming, and its read timeout applies
// to each receive alone, so a client sending a byte now and then would hold
// one of the few workers for as long as it likes. Both are bounded here,
// below the library: its calls of recv, accept and closesocket go through
// the functions below, which count what each connection has sent and how
// long its request has been coming, and end a connection past either.
namespace pelmora::tool::connection_budget {
constexpr long long kBytesPerConnection = 256 * 1024;
constexpr unsigned long long kRequestMilliseconds = 10000;
SOCKET Accept(SOCKET listener, sockaddr *address, int *length);
int Receive(SOCKET socket, char *buffer, int length, int flags);
int Close(SOCKET socket);
// The request from this client port has been read: the next one on its
// connection gets its own time.
void RequestRead(int peerPort);
}  // namespace pelmora::tool::connection_budget

#define accept pelmora::tool::connection_budget::Accept
#define recv pelmora::tool::connection_budget::Receive
#define closesocket pelmora::tool::connection_budget::Close
#define CPPHTTPLIB_HEADER_MAX_LENGTH 4096
#define CPPHTTPLIB_REQUEST_URI_MAX_LENGTH 2048
#define CPPHTTPLIB_THREAD_POOL_COUNT 4
#define CPPHTTPLIB_KEEPALIVE_MAX_COUNT 100
#include <httplib.h>
#undef accept
#undef recv
#undef closesocket

#include <nlohmann/json.hpp>

#include "access.h"
#include "commands/common.h"
#include "output.h"
#include "sampling.h"

namespace pelmora::tool {

namespace connection_budget {

namespace {

struct Connection {
    long long received = 0;
    // When the request now coming began to arrive; 0 between requests.
    unsigned long long requestBegan = 0;
    int peerPort = -1;
};

std::mutex g_mutex;
std::map<SOCKET, Connection> g_connections;

}  // namespace

SOCKET Accept(SOCKET listener, sockaddr *address, int *length)
{
    const SOCKET socket = ::accept(listener, address, length);
    if (socket != INVALID_SOCKET) {
        // The library asks for no address, so the client's port is looked
        // up here: a request names its connection by it.
        Connection connection;
        sockaddr_storage peer{};
        int peerLength = sizeof peer;
        if (getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0) {
            if (peer.ss_family == AF_INET)
                connection.peerPort = ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
            else if (peer.ss_family == AF_INET6)
                connection.peerPort = ntohs(reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port);
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        g_connections[socket] = connection;
    }
    return socket;
}

int Receive(SOCKET socket, char *buffer, int length, int flags)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_connections.find(socket);
        if (it != g_connections.end()) {
            Connection &connection = it->second;
            if (connection.received >= kBytesPerConnection) {
                WSASetLastError(WSAECONNRESET);
                return SOCKET_ERROR;
            }
            // The library receives only once the socket has data, so the
            // time starts with a request's first bytes, not while an idle
            // connection waits for the next request.
            const unsigned long long now = GetTickCount64();
            if (connection.requestBegan == 0) {
                connection.requestBegan = now;
            } else if (now - connection.requestBegan > kRequestMilliseconds) {
                WSASetLastError(WSAETIMEDOUT);
                return SOCKET_ERROR;
            }
            if (length > kBytesPerConnection - connection.received)
                length = static_cast<int>(kBytesPerConnection - connection.received);
        }
    }
    const int got = ::recv(socket, buffer, length, flags);
    if (got > 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_connections.find(socket);
        if (it != g_connections.end())
            it->second.received += got;
    }
    return got;
}

int Close(SOCKET socket)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_connections.erase(socket);
    }
    return ::closesocket(socket);
}

void RequestRead(int peerPort)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto &entry : g_connections) {
        if (entry.second.peerPort == peerPort)
            entry.second.requestBegan = 0;
    }
}

}  // namespace connection_budget

namespace {

using nlohmann::json;

constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::uint32_t kMaxBytesRange = 4096;

std::string Hex(const unsigned char *bytes, std::size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

// 128 random bits as 32 hexadecimal digits.
std::string NewToken()
{
    unsigned char bits[16];
    if (!RtlGenRandom(bits, sizeof bits))
        throw Failure("cannot make a write token: the system gave no random bytes");
    return Hex(bits, sizeof bits);
}

// Compared in a time that does not depend on where they differ.
bool SameSecret(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Requests a second for all clients together, with a burst of one second's
// worth.
class RateLimit {
public:
    explicit RateLimit(unsigned rate) : rate_(rate), tokens_(rate), last_(SteadyMilliseconds()) {}
    bool Take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const double now = SteadyMilliseconds();
        tokens_ = std::min<double>(rate_, tokens_ + (now - last_) * rate_ / 1000.0);
        last_ = now;
        if (tokens_ < 1.0)
            return false;
        tokens_ -= 1.0;
        return true;
    }

private:
    std::mutex mutex_;
    double rate_, tokens_, last_;
};

// A value read as a JSON number: the text that read prints, which is one
// for every finite value; null for a NaN or an infinity, which JSON has no
// numbers for (the text beside it says which).
std::string JsonNumber(const Value &value)
{
    const bool floating = value.type == ValueType::Float || value.type == ValueType::Double;
    const double number = value.type == ValueType::Float ? value.single : value.real;
    return floating && !std::isfinite(number) ? "null" : FormatValue(value);
}

std::string Dump(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string JsonString(const std::string &text) { return Dump(json(text)); }

void Reply(httplib::Response &res, int status, const json &body)
{
    res.status = status;
    res.set_content(Dump(body) + "\n", "application/json");
}

void Refuse(httplib::Response &res, int status, const std::string &error)
{
    Reply(res, status, json{{"error", error}});
}

// A request's parameters, each of the names given exactly once and no
// other: empty with 'error' set otherwise.
bool Parameters(const httplib::Request &req, std::initializer_list<const char *> names,
                std::map<std::string, std::string> *out, std::string *error)
{
    for (const auto &[name, value] : req.params) {
        bool known = false;
        for (const char *allowed : names)
            known = known || name == allowed;
        if (!known) {
            *error = "unknown parameter \"" + name + "\"";
            return false;
        }
        if (req.params.count(name) != 1) {
            *error = "parameter " + name + " given more than once";
            return false;
        }
        (*out)[name] = value;
    }
    for (const char *name : names)
        if (out->count(name) == 0) {
            *error = std::string("parameter ") + name + " is missing";
            return false;
        }
    return true;
}

// A JSON member that names a device, an offset or a value: its text as the
// command line would give it.
bool MemberText(const json &body, const char *name, bool numberAllowed, std::string *text,
                std::string *error)
{
    auto it = body.find(name);
    if (it == body.end()) {
        *error = std::string("member ") + name + " is missing";
        return false;
    }
    if (it->is_string()) {
        *text = it->get<std::string>();
        return true;
    }
    if (numberAllowed && it->is_number()) {
        *text = it->dump();
        return true;
    }
    *error = std::string("member ") + name + (numberAllowed ? " must be a number or a string"
                                                             : " must be a string");
    return false;
}

class Server {
public:
    Server(const std::vector<WatchEntry> &list, const ServeSettings &settings)
        : list_(list), settings_(settings), rate_(settings.maxRate)
    {
        if (settings.allowWrite)
            token_ = NewToken();
    }

    void Run()
    {
        httplib::Server http;
        http.new_task_queue = [] { return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT); };
        http.set_payload_max_length(kMaxBody);
        // A response goes out as its headers and then its body: without this, the
        // body waits for the client's delayed acknowledgement of the headers.
        http.set_tcp_nodelay(true);
        http.set_read_timeout(2, 0);
        http.set_write_timeout(2, 0);
        http.set_keep_alive_timeout(2);
        http.set_default_headers({
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"},
            {"Cache-Control", "no-store"},
            {"Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
             "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
        });
        Routes(http);

        const ListenAddress &listen = settings_.listen;
        int port = static_cast<int>(listen.port);
        if (port == 0)
            port = http.bind_to_any_port(listen.address);
        else if (!http.bind_to_port(listen.address, port))
            port = -1;
        if (port <= 0)
            throw Failure("cannot listen on " + HostText(listen) + ":" +
                          std::to_string(listen.port) + ": " + SystemError(WSAGetLastError()));
        allowedHosts_ = AllowedHosts(listen, static_cast<unsigned>(port), settings_.hostNames);

        // On every address, the URL that reaches it from this machine.
        std::string banner = "http://" + allowedHosts_.front() + "/\n";
        if (settings_.allowWrite)
            banner += "X-Pelmora-Token: " + token_ + "\n";
        std::fputs(banner.c_str(), stdout);
        std::fflush(stdout);

        // Ctrl+C or the duration's end stops the server, from a thread of
        // its own; so does the server's own end.
        const UntilStopped running(settings_.duration);
        std::atomic<bool> ended{false};
        std::thread stopper([&] {
            while (!ended && running.Wait(100)) {
            }
            stopped_ = !ended;
            http.stop();
        });
        const bool served = http.listen_after_bind();
        ended = true;
        stopper.join();
        if (!served && !stopped_)
            throw Failure("the server stopped: " + SystemError(WSAGetLastError()));
    }

private:
    // Refusals that every request gets before any work: a Host header
    // that is not the server's own (another site's page reached through a
    // name that points here), too many or too large headers, too many
    // requests. True when the request may go on.
    bool Admit(const httplib::Request &req, httplib::Response &res)
    {
        if (req.headers.size() > kMaxHeaders + 2) {  // the library adds two of its own
            Refuse(res, 431, "too many header lines");
            return false;
        }
        std::size_t bytes = 0;
        for (const auto &[name, value] : req.headers)
            bytes += name.size() + value.size();
        if (bytes > kMaxHeaderBytes) {
            Refuse(res, 431, "headers too large");
            return false;
        }
        if (req.headers.count("Host") != 1 ||
            !HostAllowed(req.get_header_value("Host"), allowedHosts_)) {
            Refuse(res, 421, "this server answers only to its own address as Host");
            return false;
        }
        if (!rate_.Take()) {
            res.set_header("Retry-After", "1");
            Refuse(res, 429, "too many requests");
            return false;
        }
        return true;
    }

    void Routes(httplib::Server &http)
    {
        // Requests without a body are checked before routing; one with a
        // body only once the body is read (by its handler), so that a
        // refusal never leaves a body on the connection to be taken for the
        // next request.
        http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            // The head is in; a body, if any, gets a time of its own.
            connection_budget::RequestRead(req.remote_port);
            if (req.method == "POST" && req.path == "/api/write")
                return httplib::Server::HandlerResponse::Unhandled;
            const bool body =
                (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
                req.has_header("Transfer-Encoding");
            if (body) {
                Refuse(res, 400, "this request takes no body");
                res.set_header("Connection", "close");
                return httplib::Server::HandlerResponse::Handled;
            }
            return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                   : httplib::Server::HandlerResponse::Handled;
        });
        http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
            if (res.body.empty())
                Refuse(res, res.status, res.status == 404 ? "not found" : "bad request");
        });
        http.set_exception_handler(
            [](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
                Refuse(res, 500, "internal error");
            });

        for (unsigned i = 0; i < kPageAssetCount; ++i) {
            const PageAsset &asset = kPageAssets[i];
            std::string pattern;
            for (const char *c = asset.path; *c != '\0'; ++c)
                pattern += *c == '.' ? std::string("\\.") : std::string(1, *c);
            http.Get(pattern, [&asset](const httplib::Request &, httplib::Response &res) {
                res.set_content(reinterpret_cast<const char *>(asset.data), asset.size,
                                asset.contentType);
            });
        }
        http.Get("/api/values", [this](const httplib::Request &req, httplib::Response &res) {
            std::map<std::string, std::string> params;
            std::string error;
            if (!Parameters(req, {}, &params, &error))
                return Refuse(res, 400, error);
            // Written out directly: four clients asking at once spend their
            // time in the heap otherwise, building and freeing JSON nodes.
            std::string out = "[";
            for (const auto &[entry, sample] : ReadList()) {
                if (out.size() > 1)
                    out += ",";
                out += "{\"label\":" + JsonString(entry->label) +
                       ",\"device\":" + JsonString(entry->deviceText) +
                       ",\"offset\":" + std::to_string(entry->offset) + ",\"type\":\"" +
                       TypeName(entry->type) + "\",\"status\":" + std::to_string(sample.status);
                if (sample.status == 0)
                    out += ",\"value\":" + JsonNumber(sample.value) +
                           ",\"text\":" + JsonString(FormatValue(sample.value)) + "}";
                else
                    out += ",\"value\":null,\"message\":" + JsonString(sample.failure) + "}";
            }
            res.status = 200;
            res.set_content(out + "]\n", "application/json");
        });
        http.Get("/api/read", [this](const httplib::Request &req, httplib::Response &res) {
            std::map<std::string, std::string> params;
            std::string error;
            if (!Parameters(req, {"device", "offset", "type"}, &params, &error))
                return Refuse(res, 400, error);
            Device device;
            std::uint32_t offset;
            ValueType type;
            try {
                device = ParseDevice(params["device"]);
                offset = ParseOffset(params["offset"]);
                type = ParseType(params["type"]);
            } catch (const BadInput &bad) {
                return Refuse(res, 400, bad.what());
            }
            if (std::uint64_t(offset) + TypeWidth(type) - 1 > 0xFFFFFFFFu)
                return Refuse(res, 400, "the value would run past the last offset 0xffffffff");
            try {
                std::lock_guard<std::mutex> lock(calls_);
                const Value value = ReadValue(device, type, offset);
                res.set_content("{\"status\":0,\"value\":" + JsonNumber(value) +
                                    ",\"text\":" + JsonString(FormatValue(value)) + "}\n",
                                "application/json");
            } catch (const LibraryError &failed) {
                Reply(res, 502, {{"status", failed.status()}, {"message", failed.what()}});
            }
        });
        http.Get("/api/bytes", [this](const httplib::Request &req, httplib::Response &res) {
            std::map<std::string, std::string> params;
            std::string error;
            if (!Parameters(req, {"device", "offset", "length"}, &params, &error))
                return Refuse(res, 400, error);
            Device device;
            std::uint32_t offset;
            std::uint64_t length;
            try {
                device = ParseDevice(params["device"]);
                offset = ParseOffset(params["offset"]);
                length = ParseUnsigned(params["length"], kMaxBytesRange, "length");
            } catch (const BadInput &bad) {
                return Refuse(res, 400, bad.what());
            }
            if (length == 0)
                return Refuse(res, 400, "length must be at least 1");
            if (offset + length - 1 > 0xFFFFFFFFu)
                return Refuse(res, 400, "the range would run past the last offset 0xffffffff");
            try {
                std::lock_guard<std::mutex> lock(calls_);
                std::vector<unsigned char> bytes(length);
                ReadBytes(device, offset, static_cast<std::uint32_t>(length), bytes.data());
                Reply(res, 200,
                      {{"status", 0}, {"offset", offset}, {"hex", Hex(bytes.data(), bytes.size())}});
            } catch (const LibraryError &failed) {
                Reply(res, 502, {{"status", failed.status()}, {"message", failed.what()}});
            }
        });
        http.Post("/api/write", [this](const httplib::Request &req, httplib::Response &res) {
            // The body is in too: the connection's next request starts afresh.
            connection_budget::RequestRead(req.remote_port);
            if (!Admit(req, res))
                return;
            if (!settings_.allowWrite)
                return Refuse(res, 403, "writes are off: the server was started without --allow-write");
            if (req.headers.count("X-Pelmora-Token") != 1 ||
                !SameSecret(req.get_header_value("X-Pelmora-Token"), token_))
                return Refuse(res, 403, "a write needs the server's token in X-Pelmora-Token");
            const std::string contentType = req.get_header_value("Content-Type");
            if (contentType.rfind("application/json", 0) != 0)
                return Refuse(res, 415, "the body must be application/json");
            if (!req.params.empty())
                return Refuse(res, 400, "a write takes no parameters");
            const json body = json::parse(req.body, nullptr, false);
            if (body.is_discarded() || !body.is_object())
                return Refuse(res, 400, "the body is not a JSON object");
            for (const auto &[name, value] : body.items())
                if (name != "device" && name != "offset" && name != "type" && name != "value")
                    return Refuse(res, 400, "unknown member \"" + name + "\"");
            std::string deviceText, offsetText, typeText, valueText, error;
            if (!MemberText(body, "device", true, &deviceText, &error) ||
                !MemberText(body, "offset", true, &offsetText, &error) ||
                !MemberText(body, "type", false, &typeText, &error) ||
                !MemberText(body, "value", true, &valueText, &error))
                return Refuse(res, 400, error);
            Device device;
            std::uint32_t offset;
            Value value;
            try {
                device = ParseDevice(deviceText);
                offset = ParseOffset(offsetText);
                value = ParseValue(ParseType(typeText), valueText);
            } catch (const BadInput &bad) {
                return Refuse(res, 400, std::string(bad.what()) + "; nothing was written");
            }
            if (std::uint64_t(offset) + TypeWidth(value.type) - 1 > 0xFFFFFFFFu)
                return Refuse(res, 400, "the value would run past the last offset 0xffffffff");
            try {
                std::lock_guard<std::mutex> lock(calls_);
                WriteValue(device, offset, value);
                Reply(res, 200, {{"status", 0}});
            } catch (const LibraryError &failed) {
                Reply(res, 502, {{"status", failed.status()}, {"message", failed.what()}});
            }
        });
        http.Get("/metrics", [this](const httplib::Request &req, httplib::Response &res) {
            if (!req.params.empty())
                return Refuse(res, 400, "metrics take no parameters");
            std::string out =
                "# HELP pelmora_value The value at a watch list entry's device and offset.\n"
                "# TYPE pelmora_value gauge\n";
            for (const auto &[entry, sample] : ReadList()) {
                if (sample.status != 0)
                    continue;
                out += "pelmora_value{label=\"" + PrometheusLabelValue(entry->label) +
                       "\",device=\"" + PrometheusLabelValue(entry->deviceText) +
                       "\",offset=\"" + std::to_string(entry->offset) + "\",type=\"" +
                       TypeName(entry->type) + "\"} " + PrometheusNumber(sample.value) + "\n";
            }
            out += "# HELP pelmora_read_failures_total Failed reads of the watch list, by the "
                   "library's status.\n"
                   "# TYPE pelmora_read_failures_total counter\n";
            std::lock_guard<std::mutex> lock(failuresMutex_);
            for (const auto &[status, count] : failures_)
                out += "pelmora_read_failures_total{status=\"" + std::to_string(status) + "\"} " +
                       std::to_string(count) + "\n";
            res.set_content(out, "text/plain; version=0.0.4; charset=utf-8");
        });
    }

    // Every entry read once, in the list's order; failures counted.
    std::vector<std::pair<const WatchEntry *, Sample>> ReadList()
    {
        std::vector<std::pair<const WatchEntry *, Sample>> samples;
        samples.reserve(list_.size());
        {
            std::lock_guard<std::mutex> lock(calls_);
            for (const WatchEntry &entry : list_)
                samples.emplace_back(&entry, ReadEntry(entry));
        }
        std::lock_guard<std::mutex> lock(failuresMutex_);
        for (const auto &[entry, sample] : samples)
            if (sample.status != 0)
                ++failures_[sample.status];
        return samples;
    }

    const std::vector<WatchEntry> &list_;
    const ServeSettings &settings_;
    std::string token_;
    std::vector<std::string> allowedHosts_;
    RateLimit rate_;
    std::mutex calls_;  // one library call at a time
    std::mutex failuresMutex_;
    std::map<int, unsigned long long> failures_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

void Serve(const std::vector<WatchEntry> &list, const ServeSettings &settings)
{
    Server server(list, settings);
    server.Run();
}

}  // namespace pelmora::tool
