#include "server.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <ntsecapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

// The server is event driven: Boost.Asio's one thread runs every
// connection, so that idle and slow clients cost a socket and a timer each
// and never a thread, and an event stream stays open as long as its page.
// Asio waits on the sockets with select rather than with a completion port
// (BOOST_ASIO_DISABLE_IOCP, set by the build): under Wine, a client that
// resets its connection before it is accepted leaves the completion port's
// pending accept hanging, and the server took no connection after it.
// Boost.Beast's parser reads each request's head and body; the library
// calls of a request run on a thread of their own, so that a slow provider
// holds up only the requests that wait for it.
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "access.h"
#include "commands/common.h"
#include "output.h"
#include "sampler.h"
#include "sampling.h"
#include "serve/history.h"
#include "serve/json.h"

namespace pelmora::tool {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxHeaderLine = 4096;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxTarget = 2048;
// The head as a whole: the request line and the header lines.
constexpr std::size_t kMaxHead = kMaxTarget + 32 + kMaxHeaderBytes + 4 * kMaxHeaders;
constexpr std::uint32_t kMaxBytesRange = 4096;
// A request must arrive whole within this time of its first byte (its body
// within as long again), and a connection may wait this long between
// requests.
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr auto kIdleTime = std::chrono::seconds(5);
// A response, or one event of a stream, must be taken by the client in this
// time.
constexpr auto kWriteTime = std::chrono::seconds(10);
// An answer sent in pieces must be taken whole in this time: what it was
// written from is kept for it until then.
constexpr auto kPiecesTime = std::chrono::seconds(60);
// Connections in all, and the share of them one client address may hold;
// event streams, which never end by themselves, have a limit and shares of
// their own.
constexpr std::size_t kMaxConnections = 1000;
constexpr std::size_t kMaxConnectionsPerAddress = kMaxConnections / 2;
constexpr std::size_t kMaxStreams = 100;
constexpr std::size_t kMaxStreamsPerAddress = kMaxStreams / 2;
// Library calls waiting for the worker.
constexpr std::size_t kMaxWaitingCalls = 32;
constexpr std::size_t kMaxHistoryValues = 1000000;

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
        throw Failure("cannot make a token: the system gave no random bytes");
    return Hex(bits, sizeof bits);
}

// Compared in a time that does not depend on where they differ; a text of
// another length (a prefix of the token among them) differs.
bool SameSecret(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Requests a second for all clients together, with a burst of one second's
// worth. Used from the server's one thread.
class RateLimit {
public:
    explicit RateLimit(unsigned rate) : rate_(rate), tokens_(rate), last_(SteadyMilliseconds()) {}
    bool Take()
    {
        const double now = SteadyMilliseconds();
        tokens_ = std::min<double>(rate_, tokens_ + (now - last_) * rate_ / 1000.0);
        last_ = now;
        if (tokens_ < 1.0)
            return false;
        tokens_ -= 1.0;
        return true;
    }

private:
    double rate_, tokens_, last_;
};

// A value read as a JSON number: the text that read prints, which is one
// for every finite value; null for a NaN or an infinity, which JSON has no
// numbers for (the text beside it says which).
void WriteValueJson(JsonWriter &writer, const Value &value)
{
    const bool floating = value.type == ValueType::Float || value.type == ValueType::Double;
    const double number = value.type == ValueType::Float ? value.single : value.real;
    if (floating && !std::isfinite(number))
        writer.Null();
    else
        WriteRawNumber(writer, FormatValue(value));
}

std::string Text(const rapidjson::StringBuffer &buffer)
{
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// A response, written out as HTTP/1.1: its body whole, or (for a body too
// large to build at once) a writer of its pieces, sent chunked.
struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::shared_ptr<HistoryText> pieces;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;  // the connection ends after it
};

Reply Refusal(int status, const std::string &error)
{
    Reply reply;
    reply.status = status;
    reply.body = ErrorJson(error);
    return reply;
}

Reply JsonReply(std::string body)
{
    Reply reply;
    reply.body = std::move(body);
    return reply;
}

const char *Reason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

const char kCommonHeaders[] =
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'\r\n";

std::string Head(int status, const std::string &contentType)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" + kCommonHeaders +
           "Content-Type: " + contentType + "\r\n";
}

// The head and, unless 'headOnly', the body. An HTTP/1.0 client is told
// when the connection stays open, as 1.0 closes unless told otherwise; a
// body in pieces goes chunked to 1.1 and until the close to 1.0.
std::string Serialize(const Reply &reply, bool headOnly, bool http10)
{
    std::string out = Head(reply.status, reply.contentType);
    for (const auto &[name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    if (!reply.pieces)
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    else if (!http10)
        out += "Transfer-Encoding: chunked\r\n";
    if (reply.close)
        out += "Connection: close\r\n";
    else if (http10)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!headOnly)
        out += reply.body;
    return out;
}

// %XX and '+' decoded; false for a broken escape.
bool Unescape(std::string_view text, std::string *out)
{
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            *out += ' ';
        } else if (text[i] == '%') {
            const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                return false;
            *out += char(high * 16 + low);
            i += 2;
        } else {
            *out += text[i];
        }
    }
    return true;
}

// A request's query as its parameters, each of the names given exactly
// once and no other; the error otherwise.
bool Parameters(std::string_view query, std::initializer_list<const char *> required,
                std::initializer_list<const char *> optional,
                std::map<std::string, std::string> *out, std::string *error)
{
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        std::string name, value;
        if (!Unescape(pair.substr(0, eq), &name) ||
            !Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                      &value)) {
            *error = "the query holds a broken %-escape";
            return false;
        }
        bool known = false;
        for (const char *allowed : required)
            known = known || name == allowed;
        for (const char *allowed : optional)
            known = known || name == allowed;
        if (!known) {
            *error = "unknown parameter \"" + name + "\"";
            return false;
        }
        if (!out->emplace(name, value).second) {
            *error = "parameter " + name + " given more than once";
            return false;
        }
    }
    for (const char *name : required)
        if (out->count(name) == 0) {
            *error = std::string("parameter ") + name + " is missing";
            return false;
        }
    return true;
}

// A device named by a client: as the command line takes it (a name in
// UTF-8, made the active code page's), never holding NUL.
Device ClientDevice(const std::string &text)
{
    if (text.find('\0') != std::string::npos)
        throw BadInput("a device name cannot hold NUL");
    return DeviceArgument(text);
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// application/json, with parameters or none (application/json; charset=utf-8).
bool IsJsonType(std::string_view type)
{
    const std::size_t semicolon = type.find(';');
    std::string_view media = type.substr(0, semicolon);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
        media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    return EqualNoCase(media, "application/json");
}

// The bytes of each device that the list's entries cover: a client may read
// these without the token.
class Coverage {
public:
    explicit Coverage(const std::vector<WatchEntry> &list)
    {
        for (const WatchEntry &entry : list)
            ranges_[Key(entry.device)].emplace_back(entry.offset,
                                                    std::uint64_t(entry.offset) + TypeWidth(entry.type));
        for (auto &[key, ranges] : ranges_) {
            std::sort(ranges.begin(), ranges.end());
            std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
            for (const auto &range : ranges) {
                if (!merged.empty() && range.first <= merged.back().second)
                    merged.back().second = std::max(merged.back().second, range.second);
                else
                    merged.push_back(range);
            }
            ranges = merged;
        }
    }
    // Whether every byte of [offset, offset + length) is an entry's.
    bool Covers(const Device &device, std::uint64_t offset, std::uint64_t length) const
    {
        auto it = ranges_.find(Key(device));
        if (it == ranges_.end())
            return false;
        for (const auto &[from, to] : it->second)
            if (from <= offset && offset + length <= to)
                return true;
        return false;
    }

private:
    static std::string Key(const Device &device)
    {
        return device.byName ? "n" + device.libraryName : "#" + std::to_string(device.number);
    }
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges_;
};

// The HTTP status for a failed call: the device unknown 404, the offset or
// range past its end 416, no provider 503, any other failure 502.
int StatusFor(int libraryStatus)
{
    switch (libraryStatus) {
    case -1005: return 404;
    case -1004: return 416;
    case -1000:
    case -1001:
    case -1002: return 503;
    default: return 502;
    }
}

Reply CallFailed(const std::string &request, int status)
{
    Reply reply;
    reply.status = StatusFor(status);
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("status");
    writer.Int(status);
    writer.Key("message");
    WriteString(writer, request + ": " + std::to_string(status) + " " + StatusMessage(status));
    writer.EndObject();
    reply.body = Text(buffer);
    return reply;
}

std::string BindMessage(const boost::system::error_code &error)
{
    switch (error.value()) {
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "this machine has no such address";
    case WSAEACCES: return "access denied (another program may hold the port)";
    default: return SystemError(static_cast<unsigned long>(error.value()));
    }
}

class Server;

// One client connection: requests read, checked and answered one after
// another (a pipelined one waits in the buffer until the one before is
// answered), or, once it asked for the stream, the samples as they come.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server &server, tcp::socket socket, const asio::ip::address &address);
    ~Connection();
    void Start() { NextRequest(); }
    // A new sample for a stream: sent now, or once the one in flight has
    // gone, in which case a sample still waiting is replaced and counted as
    // missed.
    void Push(const std::shared_ptr<const std::string> &event);
    void Close();
    bool streaming() const { return streaming_; }
    // Waiting for a request (its first or its next) or done, and since
    // when: at the connection limit the one idle longest makes room.
    bool idle() const
    {
        return !closed_ && (timerKind_ == Timer::Idle || timerKind_ == Timer::Linger);
    }
    Clock::time_point idleSince() const { return idleSince_; }
    const asio::ip::address &address() const { return address_; }
    // The client closed while its request waited for the worker.
    bool gone() const { return gone_; }

    // Called by the server when a reply is ready.
    void Answer(Reply reply);

    enum class Timer { None, Idle, Request, Write, Linger };

private:
    void NextRequest();
    void ReadMore();
    void Parse();
    void OnHead();
    void ReadBody();
    void ParseBody();
    void Arm(Timer kind, Clock::duration after);
    void Disarm();
    void Fail(const boost::system::error_code &error);
    void Send(std::string bytes, bool close);
    void SendPieces(std::string bytes, bool close);
    void Write(std::string bytes, bool close, bool morePieces);
    void AfterSend(bool close);
    void Linger();
    void Drain();
    void WatchWhileWorking();
    void StartStream(const std::shared_ptr<const std::string> &first);
    void StreamRead();
    void WriteEvent();

    Server &server_;
    tcp::socket socket_;
    asio::ip::address address_;
    asio::steady_timer timer_;
    Timer timerKind_ = Timer::None;
    Clock::time_point idleSince_ = Clock::now();
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool requestBegan_ = false;
    bool longLine_ = false;
    bool lineTaken_ = false;
    bool headOnly_ = false;
    bool keepAlive_ = true;
    bool http10_ = false;
    bool closed_ = false;
    bool listed_ = true;  // counted in the server's connections
    bool writing_ = false;
    // Waiting for the worker: the client's closing is watched for.
    bool working_ = false;
    std::uint64_t generation_ = 0;
    std::atomic<bool> gone_{false};
    // The pieces of the answer being sent, chunked or not.
    std::shared_ptr<HistoryText> pieces_;
    bool chunked_ = false;
    Clock::time_point piecesBegan_;
    // The stream's state.
    bool streaming_ = false;
    std::shared_ptr<const std::string> waiting_;  // the next event to send
    std::shared_ptr<const std::string> sending_;
    std::string missedNote_;
    unsigned long long missed_ = 0;
    unsigned long long missedTotal_ = 0;
    char drain_[4096];
    std::size_t drained_ = 0;

    friend class Server;
};

// One request being routed: its connection, its head (and body, once read)
// and its target split.
struct Call {
    std::shared_ptr<Connection> connection;
    const http::request<http::string_body> &request;
    std::string path;
    std::string query;
    bool bodyRead;
};

class Server {
public:
    Server(const std::vector<WatchEntry> &list, const ServeSettings &settings)
        : list_(list), settings_(settings), coverage_(list), rate_(settings.maxRate),
          token_(NewToken()), sampler_(list, double(settings.interval), calls_),
          acceptor_(io_), worker_(1)
    {
    }

    void Run();

    // The request in the connection's parser, its head read: a reply now
    // (refused, or answered from the samples), none when it needs its body
    // first (then Route runs again once the body is in) or when a library
    // call answers it later.
    void Route(const std::shared_ptr<Connection> &connection,
               const http::request<http::string_body> &request, bool bodyRead);

    // A connection leaves the counts (once, on its close or its end).
    void Forget(Connection *connection);
    void StreamStarted(Connection *connection);

    // What each client address holds.
    struct Share {
        std::size_t connections = 0;
        std::size_t streams = 0;
    };
    // Declared before the io_context, so that connections whose handlers
    // the io_context still holds when it goes can leave them.
    std::set<Connection *> connections_;
    std::map<asio::ip::address, Share> shares_;
    std::size_t streams_ = 0;
    asio::io_context io_;

private:
    using Handler = void (Server::*)(Call &);
    struct RouteEntry {
        const char *path;
        Handler handle;
    };
    static const RouteEntry kRoutes[];

    void Accept();
    void Admit(tcp::socket socket);
    Connection *LongestIdle(const asio::ip::address *from) const;
    void Broadcast(const std::shared_ptr<const std::string> &event);
    std::string EventOf(const SampleSet &set) const;
    std::string ValuesJson(const SampleSet &set) const;
    std::string MetricsText(const SampleSet &set) const;
    // Runs 'call' on the worker thread and answers the connection with what
    // it returns; a call whose client has gone by its turn is not made.
    void Later(Call &call, std::function<Reply()> work);
    bool HasToken(const http::request<http::string_body> &request) const;

    // Refusals that every request gets before any work; true when it was
    // refused.
    bool Checked(Call &call);
    void Refuse(Call &call, int status, const std::string &error,
                std::vector<std::pair<std::string, std::string>> headers = {});
    bool NoParameters(Call &call);
    void Asset(Call &call, const PageAsset &asset);
    void Values(Call &call);
    void Metrics(Call &call);
    void Info(Call &call);
    void Stream(Call &call);
    void HistoryAnswer(Call &call);
    void Read(Call &call);
    void Write(Call &call);
    void WriteBody(Call &call);

    const std::vector<WatchEntry> &list_;
    const ServeSettings &settings_;
    Coverage coverage_;
    RateLimit rate_;
    std::string token_;
    std::vector<std::string> allowedHosts_;
    std::mutex calls_;  // one library call at a time
    Sampler sampler_;
    tcp::acceptor acceptor_;
    asio::steady_timer acceptPause_{io_};
    asio::thread_pool worker_;
    std::atomic<std::size_t> waiting_{0};  // calls queued for the worker
    std::shared_ptr<const std::string> lastEvent_;
    friend class Connection;
};

Connection::Connection(Server &server, tcp::socket socket, const asio::ip::address &address)
    : server_(server), socket_(std::move(socket)), address_(address), timer_(server.io_)
{
    // A client that has already gone makes this fail, which the first read
    // then sees.
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
}

Connection::~Connection() { server_.Forget(this); }

void Connection::Close()
{
    if (closed_)
        return;
    closed_ = true;
    gone_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    pieces_.reset();
    server_.Forget(this);
}

void Connection::Arm(Timer kind, Clock::duration after)
{
    timerKind_ = kind;
    if (kind == Timer::Idle || kind == Timer::Linger)
        idleSince_ = Clock::now();
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), kind](const boost::system::error_code &error) {
        if (error || self->closed_ || self->timerKind_ != kind)
            return;
        if (kind == Timer::Request) {
            Reply reply = Refusal(408, "the request did not arrive whole within 10 seconds");
            reply.close = true;
            self->Send(Serialize(reply, false, false), true);
        } else {
            self->Close();
        }
    });
}

void Connection::Disarm()
{
    timerKind_ = Timer::None;
    timer_.cancel();
}

void Connection::NextRequest()
{
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHead));
    parser_->body_limit(kMaxBody);
    parser_->eager(false);
    requestBegan_ = false;
    longLine_ = lineTaken_ = false;
    Arm(Timer::Idle, kIdleTime);
    Parse();
}

void Connection::ReadMore()
{
    socket_.async_read_some(
        buffer_.prepare(16 * 1024),
        [self = shared_from_this()](const boost::system::error_code &error, std::size_t got) {
            if (self->closed_)
                return;
            if (error) {
                self->Close();
                return;
            }
            self->buffer_.commit(got);
            if (self->parser_->is_header_done())
                self->ParseBody();
            else
                self->Parse();
        });
}

void Connection::Parse()
{
    if (buffer_.size() == 0) {
        ReadMore();
        return;
    }
    if (!requestBegan_) {
        // The time runs from the request's first byte.
        requestBegan_ = true;
        Arm(Timer::Request, kRequestTime);
    }
    // A request line longer than the head may be is a long URL. The parser
    // takes the request line off the buffer once it is whole.
    if (!lineTaken_) {
        const std::string_view seen(static_cast<const char *>(buffer_.data().data()),
                                    buffer_.size());
        longLine_ = seen.substr(0, kMaxTarget + 32).find('\n') == std::string_view::npos &&
                    seen.size() > kMaxTarget + 32;
    }
    boost::system::error_code error;
    const std::size_t used = parser_->put(buffer_.data(), error);
    buffer_.consume(used);
    lineTaken_ = lineTaken_ || used > 0;
    if (error == http::error::need_more) {
        ReadMore();
        return;
    }
    if (error) {
        Fail(error);
        return;
    }
    if (parser_->is_header_done())
        OnHead();
    else
        ReadMore();
}

void Connection::Fail(const boost::system::error_code &error)
{
    Reply reply;
    if (error == http::error::header_limit) {
        reply = longLine_ ? Refusal(414, "the URL is longer than 2048 bytes")
                          : Refusal(431, "the headers are larger than 16384 bytes");
    } else if (error == http::error::body_limit) {
        reply = Refusal(413, "the body is larger than 4096 bytes");
    } else if (error == http::error::bad_content_length) {
        reply = Refusal(400, "a bad Content-Length: not a number, given twice with different "
                             "values, or given with chunked encoding");
    } else if (error == http::error::bad_transfer_encoding) {
        reply = Refusal(400, "a bad Transfer-Encoding: given twice, or with Content-Length");
    } else {
        reply = Refusal(400, "a malformed request: " + error.message());
    }
    reply.close = true;
    Send(Serialize(reply, false, false), true);
}

void Connection::OnHead()
{
    const auto &request = parser_->get();
    headOnly_ = request.method() == http::verb::head;
    keepAlive_ = request.keep_alive();
    http10_ = request.version() < 11;
    // The request has arrived: its time ends here, whatever its answer
    // takes.
    Disarm();
    server_.Route(shared_from_this(), request, false);
}

// The body of a request whose head passed every check: a client that
// asked is told to send it.
void Connection::ReadBody()
{
    // The body has a time of its own.
    Arm(Timer::Request, kRequestTime);
    const auto expect = parser_->get()[http::field::expect];
    if (http10_ || parser_->is_done() ||
        !EqualNoCase(std::string_view(expect.data(), expect.size()), "100-continue")) {
        ParseBody();
        return;
    }
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    writing_ = true;
    asio::async_write(socket_, asio::buffer(kContinue, sizeof kContinue - 1),
                      [self = shared_from_this()](const boost::system::error_code &error, std::size_t) {
                          self->writing_ = false;
                          if (self->closed_)
                              return;
                          if (error)
                              return self->Close();
                          self->ParseBody();
                      });
}

void Connection::ParseBody()
{
    while (!parser_->is_done()) {
        if (buffer_.size() == 0) {
            ReadMore();
            return;
        }
        boost::system::error_code error;
        parser_->eager(true);
        const std::size_t used = parser_->put(buffer_.data(), error);
        buffer_.consume(used);
        if (error == http::error::need_more) {
            if (used == 0) {
                ReadMore();
                return;
            }
            continue;
        }
        if (error) {
            Fail(error);
            return;
        }
    }
    Disarm();
    server_.Route(shared_from_this(), parser_->get(), true);
}

// While the worker has its request, a client that closes is seen, so that
// its call is dropped rather than made. A client that sends its next
// request meanwhile is not watched further: those bytes wait for the
// parser.
void Connection::WatchWhileWorking()
{
    working_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), generation = generation_](
                                                   const boost::system::error_code &error) {
        if (self->closed_ || !self->working_ || self->generation_ != generation)
            return;
        if (error)
            return self->Close();
        char byte;
        boost::system::error_code peeked;
        const std::size_t got =
            self->socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peeked);
        if (peeked == asio::error::would_block)
            return self->WatchWhileWorking();
        if (peeked || got == 0)
            self->Close();
    });
}

void Connection::Answer(Reply reply)
{
    if (closed_)
        return;
    working_ = false;
    ++generation_;
    if (!keepAlive_)
        reply.close = true;
    // To HTTP/1.0 a body of unknown length ends with the connection.
    if (reply.pieces && http10_)
        reply.close = true;
    std::string head = Serialize(reply, headOnly_, http10_);
    if (!reply.pieces || headOnly_)
        return Send(std::move(head), reply.close);
    pieces_ = std::move(reply.pieces);
    chunked_ = !http10_;
    piecesBegan_ = Clock::now();
    SendPieces(std::move(head), reply.close);
}

void Connection::Send(std::string bytes, bool close) { Write(std::move(bytes), close, false); }

// Writes the bytes within the write time, then goes on with the answer's
// next piece or with what follows a whole answer.
void Connection::Write(std::string bytes, bool close, bool morePieces)
{
    auto text = std::make_shared<std::string>(std::move(bytes));
    writing_ = true;
    Arm(Timer::Write, kWriteTime);
    asio::async_write(socket_, asio::buffer(*text),
                      [self = shared_from_this(), text, close,
                       morePieces](const boost::system::error_code &error, std::size_t) {
                          self->writing_ = false;
                          if (self->closed_)
                              return;
                          if (error)
                              return self->Close();
                          if (morePieces)
                              self->SendPieces(std::string(), close);
                          else
                              self->AfterSend(close);
                      });
}

// The bytes, then each piece of the answer as the one before has gone,
// each within the write time and all within the pieces' time: a client
// that stops reading, or reads too slowly, is closed, and only one piece at
// a time is held for it.
void Connection::SendPieces(std::string bytes, bool close)
{
    constexpr std::size_t kPiece = 64 * 1024;
    if (Clock::now() - piecesBegan_ > kPiecesTime)
        return Close();
    const std::string piece = pieces_->Next(kPiece);
    bool last = piece.empty();
    if (!last && chunked_) {
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        bytes += size;
        bytes += piece;
        bytes += "\r\n";
    } else {
        bytes += piece;
    }
    if (last) {
        pieces_.reset();
        if (chunked_)
            bytes += "0\r\n\r\n";
        return Send(std::move(bytes), close);
    }
    Write(std::move(bytes), close, true);
}

void Connection::AfterSend(bool close)
{
    if (close)
        Linger();
    else
        NextRequest();
}

// After the last response: no more sending, and what the client still
// sends (a body that was refused unread) is read and dropped for a moment,
// so that closing does not reset the connection before the client has
// read the response.
void Connection::Linger()
{
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(Timer::Linger, std::chrono::seconds(2));
    Drain();
}

void Connection::Drain()
{
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](const boost::system::error_code &error,
                                                         std::size_t got) {
        if (self->closed_)
            return;
        self->drained_ += got;
        if (error || self->drained_ > 256 * 1024)
            self->Close();
        else
            self->Drain();
    });
}

void Connection::StartStream(const std::shared_ptr<const std::string> &first)
{
    streaming_ = true;
    server_.StreamStarted(this);
    // Little waits in the system for a reader that falls behind: it gets
    // the latest sample once it reads again, and a count of those missed.
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(64 * 1024), ignored);
    Disarm();
    auto head = std::make_shared<std::string>(
        Head(200, "text/event-stream; charset=utf-8") + "Connection: close\r\n\r\n" +
        // Where the stream breaks, the page tries again in a second.
        "retry: 1000\n\n");
    writing_ = true;
    Arm(Timer::Write, kWriteTime);
    asio::async_write(socket_, asio::buffer(*head),
                      [self = shared_from_this(), head](const boost::system::error_code &error,
                                                        std::size_t) {
                          self->writing_ = false;
                          if (error || self->closed_)
                              return self->Close();
                          self->WriteEvent();
                      });
    if (first)
        waiting_ = first;
    StreamRead();
}

// What the client sends on a stream is read and dropped, so that its
// closing is seen; the read pending keeps the connection.
void Connection::StreamRead()
{
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](
                                                      const boost::system::error_code &error,
                                                      std::size_t) {
        if (self->closed_)
            return;
        if (error)
            return self->Close();
        self->StreamRead();
    });
}

void Connection::Push(const std::shared_ptr<const std::string> &event)
{
    if (closed_)
        return;
    if (waiting_) {
        ++missed_;
        ++missedTotal_;
    }
    waiting_ = event;
    if (!writing_)
        WriteEvent();
}

void Connection::WriteEvent()
{
    if (closed_)
        return;
    if (!waiting_) {
        Disarm();
        return;
    }
    sending_ = std::move(waiting_);
    waiting_.reset();
    missedNote_.clear();
    if (missed_ > 0) {
        missedNote_ = "event: missed\ndata: {\"missed\":" + std::to_string(missed_) +
                      ",\"total\":" + std::to_string(missedTotal_) + "}\n\n";
        missed_ = 0;
    }
    writing_ = true;
    Arm(Timer::Write, kWriteTime);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(missedNote_), asio::buffer(*sending_)};
    asio::async_write(socket_, buffers,
                      [self = shared_from_this()](const boost::system::error_code &error, std::size_t) {
                          self->writing_ = false;
                          self->sending_.reset();
                          if (error || self->closed_)
                              return self->Close();
                          self->WriteEvent();
                      });
}

bool Server::HasToken(const http::request<http::string_body> &request) const
{
    auto range = request.equal_range("X-Pelmora-Token");
    if (range.first == range.second || std::next(range.first) != range.second)
        return false;
    const auto value = range.first->value();
    return SameSecret(std::string_view(value.data(), value.size()), token_);
}

void Server::Forget(Connection *connection)
{
    if (!connection->listed_)
        return;
    connection->listed_ = false;
    connections_.erase(connection);
    auto share = shares_.find(connection->address_);
    if (share != shares_.end()) {
        --share->second.connections;
        if (connection->streaming_)
            --share->second.streams;
        if (share->second.connections == 0)
            shares_.erase(share);
    }
    if (connection->streaming_)
        --streams_;
}

void Server::StreamStarted(Connection *connection)
{
    ++streams_;
    ++shares_[connection->address_].streams;
}

void Server::Later(Call &call, std::function<Reply()> work)
{
    // A queue that only grows would answer every request late: beyond its
    // bound the client is told to come back.
    if (waiting_ >= kMaxWaitingCalls)
        return Refuse(call, 503, "the server is busy: try again in a second", {{"Retry-After", "1"}});
    ++waiting_;
    auto connection = call.connection;
    connection->WatchWhileWorking();
    asio::post(worker_, [this, connection, work = std::move(work)] {
        --waiting_;
        if (connection->gone())
            return;
        Reply reply;
        try {
            reply = work();
        } catch (const std::exception &) {
            reply = Refusal(500, "internal error");
        }
        asio::post(io_, [connection, reply = std::move(reply)]() mutable {
            connection->Answer(std::move(reply));
        });
    });
}

void Server::Refuse(Call &call, int status, const std::string &error,
                    std::vector<std::pair<std::string, std::string>> headers)
{
    Reply reply = Refusal(status, error);
    reply.headers = std::move(headers);
    // A body left unread, or one whose end is unknown, would be taken for
    // the next request: the connection ends with the refusal.
    const auto &parser = *call.connection->parser_;
    if (!call.bodyRead && (!parser.is_done() || parser.chunked() ||
                           call.request.count(http::field::transfer_encoding) != 0 ||
                           parser.content_length().value_or(0) > 0))
        reply.close = true;
    call.connection->Answer(std::move(reply));
}

bool Server::NoParameters(Call &call)
{
    std::map<std::string, std::string> params;
    std::string error;
    if (Parameters(call.query, {}, {}, &params, &error))
        return true;
    Refuse(call, 400, error);
    return false;
}

bool Server::Checked(Call &call)
{
    const auto &request = call.request;
    const auto &parser = *call.connection->parser_;
    std::size_t lines = 0, bytes = 0;
    for (const auto &field : request) {
        ++lines;
        const std::size_t line = field.name_string().size() + field.value().size() + 2;
        bytes += line;
        if (line > kMaxHeaderLine)
            return Refuse(call, 431, "a header line is longer than 4096 bytes"), true;
    }
    if (lines > kMaxHeaders)
        return Refuse(call, 431, "more than 64 header lines"), true;
    if (bytes > kMaxHeaderBytes)
        return Refuse(call, 431, "the headers are larger than 16384 bytes"), true;
    const std::string_view target(request.target().data(), request.target().size());
    if (target.size() > kMaxTarget)
        return Refuse(call, 414, "the URL is longer than 2048 bytes"), true;
    auto hosts = request.equal_range(http::field::host);
    if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second ||
        !HostAllowed(std::string_view(hosts.first->value().data(), hosts.first->value().size()),
                     allowedHosts_))
        return Refuse(call, 421, "this server answers only to its own address as Host"), true;
    // An absolute target (as a proxy sends it) names the server as Host
    // does, and is taken only for this server's own authority.
    std::string_view path = target;
    constexpr std::string_view kScheme = "http://";
    if (!target.empty() && target.front() != '/' && target != "*") {
        if (target.size() < kScheme.size() || !EqualNoCase(target.substr(0, kScheme.size()), kScheme))
            return Refuse(call, 400, "the target is neither a path nor an http URL"), true;
        const std::string_view rest = target.substr(kScheme.size());
        const std::size_t end = rest.find_first_of("/?#");
        const std::string_view authority = rest.substr(0, end);
        if (!HostAllowed(authority, allowedHosts_))
            return Refuse(call, 421, "this server answers only to its own address as Host"), true;
        path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    const std::size_t question = path.find('?');
    call.path = std::string(path.substr(0, question));
    if (call.path.empty())
        call.path = "/";
    call.query = question == std::string_view::npos ? std::string() : std::string(path.substr(question + 1));
    // A Transfer-Encoding that is not chunked leaves the body's end
    // unknown.
    if (request.count(http::field::transfer_encoding) != 0 && !parser.chunked())
        return Refuse(call, 400, "a Transfer-Encoding other than chunked"), true;
    // Two types for one body: which one the body is in is anyone's guess.
    if (request.count(http::field::content_type) > 1)
        return Refuse(call, 400, "Content-Type is given more than once"), true;
    const bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
    if (call.path != "/api/write" && hasBody)
        return Refuse(call, 400, "this request takes no body"), true;
    if (!rate_.Take())
        return Refuse(call, 429, "too many requests", {{"Retry-After", "1"}}), true;
    return false;
}

const Server::RouteEntry Server::kRoutes[] = {
    {"/api/values", &Server::Values},    {"/metrics", &Server::Metrics},
    {"/api/info", &Server::Info},        {"/api/stream", &Server::Stream},
    {"/api/history", &Server::HistoryAnswer}, {"/api/read", &Server::Read},
    {"/api/bytes", &Server::Read},       {"/api/write", &Server::Write},
};

void Server::Route(const std::shared_ptr<Connection> &connection,
                   const http::request<http::string_body> &request, bool bodyRead)
{
    Call call{connection, request, {}, {}, bodyRead};
    if (bodyRead) {
        // The rest of a write, whose head passed its checks.
        call.path = "/api/write";
        return WriteBody(call);
    }
    if (Checked(call))
        return;
    for (const RouteEntry &route : kRoutes)
        if (call.path == route.path)
            return (this->*route.handle)(call);
    const http::verb method = request.method();
    if (method != http::verb::get && method != http::verb::head)
        return Refuse(call, 405, "only GET and HEAD are served here", {{"Allow", "GET, HEAD"}});
    for (unsigned i = 0; i < kPageAssetCount; ++i)
        if (call.path == kPageAssets[i].path)
            return Asset(call, kPageAssets[i]);
    Refuse(call, 404, "not found");
}

// Everything but a write is a GET or a HEAD.
#define PELMORA_GET_ONLY(call)                                                                  \
    do {                                                                                        \
        const http::verb method = (call).request.method();                                     \
        if (method != http::verb::get && method != http::verb::head)                           \
            return Refuse((call), 405, "only GET and HEAD are served here",                    \
                          {{"Allow", "GET, HEAD"}});                                            \
    } while (false)

void Server::Asset(Call &call, const PageAsset &asset)
{
    if (!call.query.empty())
        return Refuse(call, 400, "the page takes no parameters");
    Reply reply;
    reply.contentType = asset.contentType;
    reply.body.assign(reinterpret_cast<const char *>(asset.data), asset.size);
    call.connection->Answer(std::move(reply));
}

void Server::Values(Call &call)
{
    PELMORA_GET_ONLY(call);
    if (NoParameters(call))
        call.connection->Answer(JsonReply(ValuesJson(*sampler_.Latest())));
}

void Server::Metrics(Call &call)
{
    PELMORA_GET_ONLY(call);
    if (!NoParameters(call))
        return;
    Reply reply;
    reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
    reply.body = MetricsText(*sampler_.Latest());
    call.connection->Answer(std::move(reply));
}

void Server::Info(Call &call)
{
    PELMORA_GET_ONLY(call);
    if (!NoParameters(call))
        return;
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("allowWrite");
    writer.Bool(settings_.allowWrite);
    writer.Key("interval");
    writer.Uint64(settings_.interval);
    writer.Key("entries");
    writer.Uint64(list_.size());
    writer.EndObject();
    call.connection->Answer(JsonReply(Text(buffer)));
}

void Server::Stream(Call &call)
{
    PELMORA_GET_ONLY(call);
    if (!NoParameters(call))
        return;
    if (call.request.method() == http::verb::head)
        return Refuse(call, 405, "the stream is a GET");
    // Streams never end by themselves: they have a limit of their own, and
    // one address may hold only its share, so that streams leave room for
    // every other request and for other clients' streams.
    const std::size_t mine = shares_[call.connection->address_].streams;
    if (streams_ >= kMaxStreams || mine >= kMaxStreamsPerAddress) {
        Reply reply = Refusal(503, streams_ >= kMaxStreams
                                       ? "the server has as many streams as it takes: try again later"
                                       : "this address has as many streams as it may hold: try again later");
        reply.headers.emplace_back("Retry-After", "5");
        reply.close = true;
        return call.connection->Answer(std::move(reply));
    }
    call.connection->StartStream(lastEvent_);
}

void Server::HistoryAnswer(Call &call)
{
    PELMORA_GET_ONLY(call);
    std::map<std::string, std::string> params;
    std::string error;
    if (!Parameters(call.query, {"window"}, {"labels"}, &params, &error))
        return Refuse(call, 400, error);
    std::uint64_t seconds;
    try {
        seconds = ParseUnsigned(params["window"], std::uint64_t(History::kSecondsKept), "window");
    } catch (const BadInput &bad) {
        return Refuse(call, 400, bad.what());
    }
    if (seconds == 0)
        return Refuse(call, 400, "window must be at least 1 second");
    std::vector<std::size_t> which;
    if (params.count("labels") == 0) {
        for (std::size_t i = 0; i < list_.size(); ++i)
            which.push_back(i);
    } else {
        std::string_view labels = params["labels"];
        while (!labels.empty()) {
            const std::size_t comma = labels.find(',');
            const std::string_view label = labels.substr(0, comma);
            labels = comma == std::string_view::npos ? std::string_view() : labels.substr(comma + 1);
            std::size_t i = 0;
            while (i < list_.size() && list_[i].label != label)
                ++i;
            if (i == list_.size())
                return Refuse(call, 400, "the list has no label \"" + std::string(label) + "\"");
            which.push_back(i);
        }
    }
    // One answer stays a few megabytes: a long window asks for a few
    // labels at a time.
    const double points = seconds <= History::kFullRateSeconds
                              ? double(seconds) * 1000.0 / double(settings_.interval) + 1
                              : double(seconds) * 3;
    if (points * double(which.size()) > double(kMaxHistoryValues))
        return Refuse(call, 400, "the window holds more than " + std::to_string(kMaxHistoryValues) +
                                     " values for these labels: ask for fewer labels");
    // The snapshot is a copy of pointers to the history's blocks; the text
    // is written from it a piece at a time as the client takes it.
    std::vector<std::string> labels;
    for (const std::size_t i : which)
        labels.push_back(list_[i].label);
    Reply reply;
    reply.pieces = std::make_shared<HistoryText>(sampler_.Past().Take(double(seconds)),
                                                 std::move(labels), std::move(which));
    call.connection->Answer(std::move(reply));
}

void Server::Read(Call &call)
{
    PELMORA_GET_ONLY(call);
    const bool bytes = call.path == "/api/bytes";
    std::map<std::string, std::string> params;
    std::string error;
    if (!Parameters(call.query, {"device", bytes ? "length" : "type", "offset"}, {}, &params, &error))
        return Refuse(call, 400, error);
    Device device;
    std::uint32_t offset;
    ValueType type = ValueType::Int;
    std::uint64_t length;
    try {
        device = ClientDevice(params["device"]);
        offset = ParseOffset(params["offset"]);
        if (bytes)
            length = ParseUnsigned(params["length"], kMaxBytesRange, "length");
        else
            type = ParseType(params["type"]);
    } catch (const BadInput &bad) {
        return Refuse(call, 400, bad.what());
    }
    if (!bytes)
        length = TypeWidth(type);
    if (length == 0)
        return Refuse(call, 400, "length must be at least 1");
    if (std::uint64_t(offset) + length - 1 > 0xFFFFFFFFu)
        return Refuse(call, 400, bytes ? "the range would run past the last offset 0xffffffff"
                                       : "the value would run past the last offset 0xffffffff");
    // What the list watches anyone may read; the rest of the rig only
    // with the token, as writes.
    if (!coverage_.Covers(device, offset, length) && !HasToken(call.request))
        return Refuse(call, 403, "reading outside the list's entries needs the server's token in "
                                 "X-Pelmora-Token");
    const std::string what =
        bytes ? "reading " + std::to_string(length) + (length == 1 ? " byte" : " bytes") +
                    " from offset " + HexOffset(offset) + " of " + device.Describe()
              : "reading the " + std::string(TypeName(type)) + " at offset " + HexOffset(offset) +
                    " of " + device.Describe();
    Later(call, [this, bytes, device, offset, type, length, what] {
        if (sampler_.LibraryStatus() != 0)
            return CallFailed(what, sampler_.LibraryStatus());
        try {
            rapidjson::StringBuffer buffer;
            JsonWriter writer(buffer);
            writer.StartObject();
            writer.Key("status");
            writer.Int(0);
            std::lock_guard<std::mutex> lock(calls_);
            if (bytes) {
                std::vector<unsigned char> data(length);
                ReadBytes(device, offset, static_cast<std::uint32_t>(length), data.data());
                writer.Key("offset");
                writer.Uint(offset);
                writer.Key("hex");
                WriteString(writer, Hex(data.data(), data.size()));
            } else {
                const Value value = ReadValue(device, type, offset);
                writer.Key("value");
                WriteValueJson(writer, value);
                writer.Key("text");
                WriteString(writer, FormatValue(value));
            }
            writer.EndObject();
            return JsonReply(Text(buffer));
        } catch (const LibraryError &failed) {
            return CallFailed(what, failed.status());
        }
    });
}

// Everything a write needs but its body, before its body is read.
void Server::Write(Call &call)
{
    if (call.request.method() != http::verb::post)
        return Refuse(call, 405, "a write is a POST", {{"Allow", "POST"}});
    if (!settings_.allowWrite)
        return Refuse(call, 403, "writes are off: the server was started without --allow-write");
    if (!HasToken(call.request))
        return Refuse(call, 403, "a write needs the server's token in X-Pelmora-Token");
    const auto type = call.request[http::field::content_type];
    if (!IsJsonType(std::string_view(type.data(), type.size())))
        return Refuse(call, 415, "the body must be application/json");
    if (!call.query.empty())
        return Refuse(call, 400, "a write takes no parameters");
    call.connection->ReadBody();
}

void Server::WriteBody(Call &call)
{
    std::map<std::string, JsonMember> members;
    const std::string error = ParseFlatObject(call.request.body(), &members);
    if (!error.empty())
        return Refuse(call, 400, error);
    for (const auto &[name, member] : members)
        if (name != "device" && name != "offset" && name != "type" && name != "value")
            return Refuse(call, 400, "unknown member \"" + name + "\"");
    std::string texts[4];
    const char *names[4] = {"device", "offset", "type", "value"};
    for (int k = 0; k < 4; ++k) {
        const auto member = members.find(names[k]);
        const bool numberAllowed = k != 2;
        if (member == members.end())
            return Refuse(call, 400, std::string("member ") + names[k] + " is missing");
        if (member->second.other || (!member->second.isString && !numberAllowed))
            return Refuse(call, 400, std::string("member ") + names[k] +
                                         (numberAllowed ? " must be a number or a string"
                                                        : " must be a string"));
        texts[k] = member->second.text;
    }
    Device device;
    std::uint32_t offset;
    Value value;
    try {
        device = ClientDevice(texts[0]);
        offset = ParseOffset(texts[1]);
        value = ParseValue(ParseType(texts[2]), texts[3]);
    } catch (const BadInput &bad) {
        return Refuse(call, 400, std::string(bad.what()) + "; nothing was written");
    }
    if (std::uint64_t(offset) + TypeWidth(value.type) - 1 > 0xFFFFFFFFu)
        return Refuse(call, 400, "the value would run past the last offset 0xffffffff");
    const std::string what = "writing the " + std::string(TypeName(value.type)) + " " +
                             FormatValue(value) + " at offset " + HexOffset(offset) + " of " +
                             device.Describe();
    Later(call, [this, device, offset, value, what] {
        if (sampler_.LibraryStatus() != 0)
            return CallFailed(what, sampler_.LibraryStatus());
        try {
            std::lock_guard<std::mutex> lock(calls_);
            WriteValue(device, offset, value);
            return JsonReply("{\"status\":0}\n");
        } catch (const LibraryError &failed) {
            return CallFailed(what, failed.status());
        }
    });
}

std::string Server::ValuesJson(const SampleSet &set) const
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartArray();
    for (std::size_t i = 0; i < list_.size(); ++i) {
        const WatchEntry &entry = list_[i];
        const Sample &sample = set.samples[i];
        writer.StartObject();
        writer.Key("label");
        WriteString(writer, entry.label);
        writer.Key("device");
        WriteString(writer, entry.deviceText);
        writer.Key("offset");
        writer.Uint(entry.offset);
        writer.Key("type");
        writer.String(TypeName(entry.type));
        writer.Key("unit");
        WriteString(writer, entry.unit);
        writer.Key("status");
        writer.Int(sample.status);
        writer.Key("value");
        if (sample.status == 0) {
            WriteValueJson(writer, sample.value);
            writer.Key("text");
            WriteString(writer, FormatValue(sample.value));
        } else {
            writer.Null();
            writer.Key("message");
            WriteString(writer, sample.failure);
        }
        writer.EndObject();
    }
    writer.EndArray();
    return Text(buffer);
}

std::string Server::EventOf(const SampleSet &set) const
{
    // One line of data: the sample's number, its times, and per entry the
    // value (null for a failed read, a NaN or an infinity), the text as
    // read prints it and the status.
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("seq");
    writer.Uint64(set.sequence);
    writer.Key("time");
    WriteString(writer, set.time);
    writer.Key("t");
    writer.Int64(static_cast<long long>(set.unixMilliseconds));
    writer.Key("values");
    writer.StartArray();
    for (const Sample &sample : set.samples)
        if (sample.status == 0)
            WriteValueJson(writer, sample.value);
        else
            writer.Null();
    writer.EndArray();
    writer.Key("texts");
    writer.StartArray();
    for (const Sample &sample : set.samples)
        if (sample.status == 0)
            WriteString(writer, FormatValue(sample.value));
        else
            writer.Null();
    writer.EndArray();
    writer.Key("status");
    writer.StartArray();
    for (const Sample &sample : set.samples)
        writer.Int(sample.status);
    writer.EndArray();
    writer.Key("messages");
    writer.StartObject();
    for (std::size_t i = 0; i < set.samples.size(); ++i) {
        if (set.samples[i].status == 0)
            continue;
        const std::string key = std::to_string(i);
        writer.Key(key.c_str());
        WriteString(writer, set.samples[i].failure);
    }
    writer.EndObject();
    writer.EndObject();
    return "id: " + std::to_string(set.sequence) + "\ndata: " +
           std::string(buffer.GetString(), buffer.GetSize()) + "\n\n";
}

std::string Server::MetricsText(const SampleSet &set) const
{
    std::string out =
        "# HELP pelmora_value The value at a watch list entry's device and offset.\n"
        "# TYPE pelmora_value gauge\n";
    for (std::size_t i = 0; i < list_.size(); ++i) {
        const WatchEntry &entry = list_[i];
        const Sample &sample = set.samples[i];
        if (sample.status != 0)
            continue;
        out += "pelmora_value{label=\"" + PrometheusLabelValue(entry.label) + "\",device=\"" +
               PrometheusLabelValue(entry.deviceText) + "\",offset=\"" +
               std::to_string(entry.offset) + "\",type=\"" + TypeName(entry.type) + "\"";
        if (!entry.unit.empty())
            out += ",unit=\"" + PrometheusLabelValue(entry.unit) + "\"";
        out += "} " + PrometheusNumber(sample.value) + "\n";
    }
    out += "# HELP pelmora_read_failures_total Failed reads of the watch list's sampler, by the "
           "library's status.\n"
           "# TYPE pelmora_read_failures_total counter\n";
    for (const auto &[status, count] : sampler_.Failures())
        out += "pelmora_read_failures_total{status=\"" + std::to_string(status) + "\"} " +
               std::to_string(count) + "\n";
    return out;
}

void Server::Broadcast(const std::shared_ptr<const std::string> &event)
{
    lastEvent_ = event;
    // Push may close a connection, which then leaves the set.
    std::vector<std::shared_ptr<Connection>> streams;
    for (Connection *connection : connections_)
        if (connection->streaming())
            streams.push_back(connection->shared_from_this());
    for (const auto &stream : streams)
        stream->Push(event);
}

// The connection waiting longest for a request, of one address or of all;
// null when every one is busy.
Connection *Server::LongestIdle(const asio::ip::address *from) const
{
    Connection *found = nullptr;
    for (Connection *connection : connections_)
        if (connection->idle() && (from == nullptr || connection->address() == *from) &&
            (found == nullptr || connection->idleSince() < found->idleSince()))
            found = connection;
    return found;
}

// A new connection, within the limits: of all connections, and of the
// share one address may hold. At a limit the connection idle longest is
// closed to make room; when none is idle, the new one is.
void Server::Admit(tcp::socket socket)
{
    boost::system::error_code error;
    const tcp::endpoint remote = socket.remote_endpoint(error);
    if (error) {
        socket.close(error);
        return;
    }
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const auto share = shares_.find(address);
    const bool addressFull = share != shares_.end() && share->second.connections >= kMaxConnectionsPerAddress;
    if (addressFull || connections_.size() >= kMaxConnections) {
        Connection *room = LongestIdle(addressFull ? &address : nullptr);
        if (room == nullptr) {
            socket.close(error);
            return;
        }
        room->Close();
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket), address);
    connections_.insert(connection.get());
    ++shares_[address].connections;
    connection->Start();
}

void Server::Accept()
{
    acceptor_.async_accept([this](const boost::system::error_code &error, tcp::socket socket) {
        if (error == asio::error::operation_aborted)
            return;
        if (error) {
            // Out of sockets or memory: a moment's pause rather than a loop
            // of failing accepts.
            acceptPause_.expires_after(std::chrono::milliseconds(100));
            acceptPause_.async_wait([this](const boost::system::error_code &waited) {
                if (!waited)
                    Accept();
            });
            return;
        }
        Admit(std::move(socket));
        // The connections already waiting are taken now, a few dozen at a
        // time, rather than one a turn of the event loop: clients that
        // reconnect as fast as they are closed would otherwise keep a new
        // one waiting behind them.
        for (int more = 0; more < 64; ++more) {
            boost::system::error_code none;
            tcp::socket next(io_);
            acceptor_.accept(next, none);
            if (none)
                break;
            Admit(std::move(next));
        }
        Accept();
    });
}

void Server::Run()
{
    const ListenAddress &listen = settings_.listen;
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(listen.address, error);
    if (error)
        throw Failure("cannot listen on " + HostText(listen) + ":" + std::to_string(listen.port) +
                      ": " + BindMessage(error));
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(listen.port));
    acceptor_.open(endpoint.protocol(), error);
    if (!error) {
        // Another program's socket on the port is an error, never shared.
        BOOL exclusive = TRUE;
        setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
        if (listen.ipv6 && address.is_unspecified())
            acceptor_.set_option(asio::ip::v6_only(false), error);
    }
    if (!error)
        acceptor_.bind(endpoint, error);
    if (!error)
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
    // Accepts beyond the first of a wake-up must not wait.
    if (!error)
        acceptor_.non_blocking(true, error);
    if (error)
        throw Failure("cannot listen on " + HostText(listen) + ":" + std::to_string(listen.port) +
                      ": " + BindMessage(error));
    const unsigned port = acceptor_.local_endpoint().port();
    allowedHosts_ = AllowedHosts(listen, port, settings_.hostNames);

    sampler_.Start([this](const std::shared_ptr<const SampleSet> &set) {
        auto event = std::make_shared<const std::string>(EventOf(*set));
        asio::post(io_, [this, event] { Broadcast(event); });
    });
    lastEvent_ = std::make_shared<const std::string>(EventOf(*sampler_.Latest()));

    // On every address, the URL that reaches it from this machine, and the
    // token that writes and reads beyond the list need.
    const std::string banner =
        "http://" + allowedHosts_.front() + "\nX-Pelmora-Token: " + token_ + "\n";
    std::fputs(banner.c_str(), stdout);
    std::fflush(stdout);
    if (!IsLoopback(listen))
        PrintError("serve: listening on " + HostText(listen) + ":" + std::to_string(port) +
                   ", beyond this machine: anyone who can reach it can read the list's values");

    Accept();
    // Ctrl+C or the duration's end stops the server, from a thread of its
    // own.
    const UntilStopped running(settings_.duration);
    std::thread stopper([&] {
        while (running.Wait(100)) {
            if (io_.stopped())
                return;
        }
        asio::post(io_, [this] { io_.stop(); });
    });
    // A handler that fails ends its own connection, not the server.
    for (;;) {
        try {
            io_.run();
            break;
        } catch (const std::exception &failed) {
            PrintError(std::string("serve: a connection failed: ") + failed.what());
        }
    }
    stopper.join();
    sampler_.Stop();
    worker_.join();
    // Connections end with the io_context's handlers.
    for (Connection *connection : std::set<Connection *>(connections_))
        connection->Close();
}

}  // namespace

void Serve(const std::vector<WatchEntry> &list, const ServeSettings &settings)
{
    Server server(list, settings);
    server.Run();
}

}  // namespace pelmora::tool
