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
constexpr std::size_t kMaxConnections = 1000;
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

std::string JsonString(std::string_view text)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        } else {
            out += char(c);
        }
    }
    // Bytes that are not UTF-8 (a device name in another code page) are
    // left as they are: every text here comes from the list or the library.
    return out + "\"";
}

// A value read as a JSON number: the text that read prints, which is one
// for every finite value; null for a NaN or an infinity, which JSON has no
// numbers for (the text beside it says which).
std::string JsonNumber(const Value &value)
{
    const bool floating = value.type == ValueType::Float || value.type == ValueType::Double;
    const double number = value.type == ValueType::Float ? value.single : value.real;
    return floating && !std::isfinite(number) ? "null" : FormatValue(value);
}

std::string ErrorJson(const std::string &error) { return "{\"error\":" + JsonString(error) + "}\n"; }

// A response, written out as HTTP/1.1.
struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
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

std::string Serialize(const Reply &reply, bool headOnly)
{
    std::string out = Head(reply.status, reply.contentType);
    for (const auto &[name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.close)
        out += "Connection: close\r\n";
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

// A write's body: a JSON object whose members are strings or numbers, each
// number kept as its text (so that -0 stays -0 and 1e-400 is refused as the
// command line refuses it), no name twice.
class FlatJson {
public:
    struct Member {
        bool isString;
        std::string text;  // the string decoded, or the number's text
    };

    // The error, or empty when the object was taken.
    std::string Parse(std::string_view text)
    {
        text_ = text;
        at_ = 0;
        Blank();
        if (!Take('{'))
            return "the body is not a JSON object";
        Blank();
        if (Take('}'))
            return End();
        for (;;) {
            Blank();
            std::string name;
            if (Peek() != '"' || !String(&name))
                return "the body is not a JSON object";
            Blank();
            if (!Take(':'))
                return "the body is not a JSON object";
            Blank();
            Member member;
            const char c = Peek();
            if (c == '"') {
                member.isString = true;
                if (!String(&member.text))
                    return "the body is not a JSON object";
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                member.isString = false;
                if (!Number(&member.text))
                    return "the body is not a JSON object";
            } else if (c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n') {
                if (!Skip())
                    return "the body is not a JSON object";
                member.isString = false;
                member.text.clear();
                kinds_[name] = true;  // neither a string nor a number
            } else {
                return "the body is not a JSON object";
            }
            if (!members_.emplace(name, member).second)
                return "member " + name + " is given twice";
            Blank();
            if (Take(','))
                continue;
            if (Take('}'))
                return End();
            return "the body is not a JSON object";
        }
    }

    const Member *Find(const std::string &name) const
    {
        auto it = members_.find(name);
        return it == members_.end() ? nullptr : &it->second;
    }
    bool Other(const std::string &name) const { return kinds_.count(name) != 0; }
    const std::map<std::string, Member> &Members() const { return members_; }

private:
    char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool Take(char c)
    {
        if (Peek() != c || at_ >= text_.size())
            return false;
        ++at_;
        return true;
    }
    void Blank()
    {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
            ++at_;
    }
    std::string End()
    {
        Blank();
        return at_ == text_.size() ? std::string() : "the body is not a JSON object";
    }
    bool Hex4(unsigned *out)
    {
        if (at_ + 4 > text_.size())
            return false;
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = HexDigit(text_[at_++]);
            if (digit < 0)
                return false;
            value = value * 16 + unsigned(digit);
        }
        *out = value;
        return true;
    }
    static void Utf8(unsigned code, std::string *out)
    {
        if (code < 0x80) {
            *out += char(code);
        } else if (code < 0x800) {
            *out += char(0xC0 | (code >> 6));
            *out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += char(0xE0 | (code >> 12));
            *out += char(0x80 | ((code >> 6) & 0x3F));
            *out += char(0x80 | (code & 0x3F));
        } else {
            *out += char(0xF0 | (code >> 18));
            *out += char(0x80 | ((code >> 12) & 0x3F));
            *out += char(0x80 | ((code >> 6) & 0x3F));
            *out += char(0x80 | (code & 0x3F));
        }
    }
    bool String(std::string *out)
    {
        out->clear();
        if (!Take('"'))
            return false;
        while (at_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                *out += char(c);
                continue;
            }
            if (at_ >= text_.size())
                return false;
            const char e = text_[at_++];
            switch (e) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                unsigned code;
                if (!Hex4(&code))
                    return false;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    unsigned low;
                    if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return false;
                }
                Utf8(code, out);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }
    bool Number(std::string *out)
    {
        const std::size_t start = at_;
        auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
                ++at_;
            return at_ > from;
        };
        Take('-');
        if (Peek() == '0')
            ++at_;
        else if (!digits())
            return false;
        if (Take('.') && !digits())
            return false;
        if (Peek() == 'e' || Peek() == 'E') {
            ++at_;
            if (!Take('+'))
                Take('-');
            if (!digits())
                return false;
        }
        *out = std::string(text_.substr(start, at_ - start));
        return true;
    }
    // A value of another kind, skipped over: true, false, null, an object
    // or an array, nested at most 32 deep.
    bool Skip(int depth = 0)
    {
        if (depth > 32)
            return false;
        Blank();
        for (const char *word : {"true", "false", "null"}) {
            const std::string_view w(word);
            if (text_.substr(at_, w.size()) == w) {
                at_ += w.size();
                return true;
            }
        }
        std::string ignored;
        if (Peek() == '"')
            return String(&ignored);
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9'))
            return Number(&ignored);
        const bool object = Peek() == '{';
        if (!Take('{') && !Take('['))
            return false;
        Blank();
        if (Take(object ? '}' : ']'))
            return true;
        for (;;) {
            Blank();
            if (object) {
                if (!String(&ignored))
                    return false;
                Blank();
                if (!Take(':'))
                    return false;
            }
            if (!Skip(depth + 1))
                return false;
            Blank();
            if (Take(','))
                continue;
            return Take(object ? '}' : ']');
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::map<std::string, Member> members_;
    std::map<std::string, bool> kinds_;
};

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
    reply.body = "{\"status\":" + std::to_string(status) + ",\"message\":" +
                 JsonString(request + ": " + std::to_string(status) + " " + StatusMessage(status)) +
                 "}\n";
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
    Connection(Server &server, tcp::socket socket);
    ~Connection();
    void Start() { NextRequest(); }
    // A new sample for a stream: sent now, or once the one in flight has
    // gone, in which case a sample still waiting is replaced and counted as
    // missed.
    void Push(const std::shared_ptr<const std::string> &event);
    void Close();
    bool streaming() const { return streaming_; }

    // Called by the server when a reply is ready.
    void Answer(Reply reply);

    enum class Timer { None, Idle, Request, Write };

private:
    void NextRequest();
    void ReadMore();
    void Parse();
    void OnHead();
    void ParseBody();
    void Arm(Timer kind, Clock::duration after);
    void Fail(const boost::system::error_code &error);
    void Send(std::string bytes, bool close);
    void Linger();
    void Drain();
    void StartStream(const std::shared_ptr<const std::string> &first);
    void StreamRead();
    void WriteEvent();

    Server &server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    Timer timerKind_ = Timer::None;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool requestBegan_ = false;
    bool longLine_ = false;
    bool lineTaken_ = false;
    bool headOnly_ = false;
    bool keepAlive_ = true;
    bool closed_ = false;
    bool writing_ = false;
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

class Server {
public:
    Server(const std::vector<WatchEntry> &list, const ServeSettings &settings)
        : list_(list), settings_(settings), coverage_(list), rate_(settings.maxRate),
          token_(NewToken()), sampler_(list, double(settings.interval), calls_),
          acceptor_(io_), worker_(1)
    {
    }

    void Run();

    // The request in 'parser', its head read: a reply now (refused, or
    // answered from the samples), none when it needs its body first (then
    // Request runs again once the body is in) or when a library call answers
    // it later.
    void Route(const std::shared_ptr<Connection> &connection,
               const http::request<http::string_body> &request, bool bodyRead);

    void Forget(Connection *connection)
    {
        connections_.erase(connection);
    }

    // Declared before the io_context, so that connections whose handlers
    // the io_context still holds when it goes can leave it.
    std::set<Connection *> connections_;
    asio::io_context io_;

private:
    void Accept();
    void Broadcast(const std::shared_ptr<const std::string> &event);
    std::string EventOf(const SampleSet &set) const;
    std::string ValuesJson(const SampleSet &set) const;
    std::string MetricsText(const SampleSet &set) const;
    // Runs 'call' on the worker thread and answers the connection with what
    // it returns.
    void Later(const std::shared_ptr<Connection> &connection, std::function<Reply()> call);
    bool HasToken(const http::request<http::string_body> &request) const;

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
    std::shared_ptr<const std::string> lastEvent_;
    friend class Connection;
};

Connection::Connection(Server &server, tcp::socket socket)
    : server_(server), socket_(std::move(socket)), timer_(server.io_)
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
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
}

void Connection::Arm(Timer kind, Clock::duration after)
{
    timerKind_ = kind;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), kind](const boost::system::error_code &error) {
        if (error || self->closed_ || self->timerKind_ != kind)
            return;
        if (kind == Timer::Request) {
            Reply reply = Refusal(408, "the request did not arrive whole within 10 seconds");
            reply.close = true;
            self->Send(Serialize(reply, false), true);
        } else {
            self->Close();
        }
    });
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
    Send(Serialize(reply, false), true);
}

void Connection::OnHead()
{
    const auto &request = parser_->get();
    headOnly_ = request.method() == http::verb::head;
    keepAlive_ = request.keep_alive();
    server_.Route(shared_from_this(), request, false);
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
    server_.Route(shared_from_this(), parser_->get(), true);
}

void Connection::Answer(Reply reply)
{
    if (closed_)
        return;
    if (!keepAlive_)
        reply.close = true;
    Send(Serialize(reply, headOnly_), reply.close);
}

void Connection::Send(std::string bytes, bool close)
{
    auto text = std::make_shared<std::string>(std::move(bytes));
    writing_ = true;
    Arm(Timer::Write, kWriteTime);
    asio::async_write(socket_, asio::buffer(*text),
                      [self = shared_from_this(), text, close](const boost::system::error_code &error,
                                                               std::size_t) {
                          self->writing_ = false;
                          if (self->closed_)
                              return;
                          if (error) {
                              self->Close();
                          } else if (close) {
                              self->Linger();
                          } else {
                              self->NextRequest();
                          }
                      });
}

// After the last response: no more sending, and what the client still
// sends (a body that was refused unread) is read and dropped for a moment,
// so that closing does not reset the connection before the client has
// read the response.
void Connection::Linger()
{
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(Timer::Idle, std::chrono::seconds(2));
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
    // Little waits in the system for a reader that falls behind: it gets
    // the latest sample once it reads again, and a count of those missed.
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(64 * 1024), ignored);
    timer_.cancel();
    timerKind_ = Timer::None;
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
        timerKind_ = Timer::None;
        timer_.cancel();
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

void Server::Later(const std::shared_ptr<Connection> &connection, std::function<Reply()> call)
{
    asio::post(worker_, [this, connection, call = std::move(call)] {
        Reply reply;
        try {
            reply = call();
        } catch (const std::exception &) {
            reply = Refusal(500, "internal error");
        }
        asio::post(io_, [connection, reply = std::move(reply)]() mutable {
            connection->Answer(std::move(reply));
        });
    });
}

void Server::Route(const std::shared_ptr<Connection> &connection,
                   const http::request<http::string_body> &request, bool bodyRead)
{
    const auto refuse = [&](int status, const std::string &error) {
        Reply reply = Refusal(status, error);
        // A body left unread would be taken for the next request.
        if (!bodyRead && !connection->parser_->is_done())
            reply.close = true;
        connection->Answer(std::move(reply));
    };
    const std::string target(request.target());
    const std::size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    const http::verb method = request.method();
    const bool isWrite = path == "/api/write";

    if (!bodyRead) {
        // Refusals that every request gets before any work.
        std::size_t lines = 0, bytes = 0;
        for (const auto &field : request) {
            ++lines;
            const std::size_t line = field.name_string().size() + field.value().size() + 2;
            bytes += line;
            if (line > kMaxHeaderLine)
                return refuse(431, "a header line is longer than 4096 bytes");
        }
        if (lines > kMaxHeaders)
            return refuse(431, "more than 64 header lines");
        if (bytes > kMaxHeaderBytes)
            return refuse(431, "the headers are larger than 16384 bytes");
        if (target.size() > kMaxTarget)
            return refuse(414, "the URL is longer than 2048 bytes");
        auto hosts = request.equal_range(http::field::host);
        if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second ||
            !HostAllowed(std::string_view(hosts.first->value().data(), hosts.first->value().size()),
                         allowedHosts_))
            return refuse(421, "this server answers only to its own address as Host");
        // A Transfer-Encoding that is not chunked leaves the body's end
        // unknown.
        if (request.count(http::field::transfer_encoding) != 0 && !connection->parser_->chunked())
            return refuse(400, "a Transfer-Encoding other than chunked");
        const bool hasBody = connection->parser_->chunked() ||
                             connection->parser_->content_length().value_or(0) > 0;
        if (!isWrite && hasBody)
            return refuse(400, "this request takes no body");
        if (!rate_.Take()) {
            Reply reply = Refusal(429, "too many requests");
            reply.headers.emplace_back("Retry-After", "1");
            if (!connection->parser_->is_done())
                reply.close = true;
            return connection->Answer(std::move(reply));
        }
        if (isWrite) {
            // Everything a write needs but its body, before its body is read.
            if (method != http::verb::post) {
                Reply reply = Refusal(405, "a write is a POST");
                reply.headers.emplace_back("Allow", "POST");
                reply.close = !connection->parser_->is_done();
                return connection->Answer(std::move(reply));
            }
            if (!settings_.allowWrite)
                return refuse(403, "writes are off: the server was started without --allow-write");
            if (!HasToken(request))
                return refuse(403, "a write needs the server's token in X-Pelmora-Token");
            const auto type = request[http::field::content_type];
            if (!IsJsonType(std::string_view(type.data(), type.size())))
                return refuse(415, "the body must be application/json");
            if (!query.empty())
                return refuse(400, "a write takes no parameters");
            // The body has a time of its own.
            connection->Arm(Connection::Timer::Request, kRequestTime);
            return connection->ParseBody();
        }
    }

    if (isWrite) {
        FlatJson body;
        const std::string error = body.Parse(request.body());
        if (!error.empty())
            return refuse(400, error);
        for (const auto &[name, member] : body.Members())
            if (name != "device" && name != "offset" && name != "type" && name != "value")
                return refuse(400, "unknown member \"" + name + "\"");
        std::string texts[4];
        const char *names[4] = {"device", "offset", "type", "value"};
        for (int k = 0; k < 4; ++k) {
            const FlatJson::Member *member = body.Find(names[k]);
            const bool numberAllowed = k != 2;
            if (member == nullptr)
                return refuse(400, std::string("member ") + names[k] + " is missing");
            if (body.Other(names[k]) || (!member->isString && !numberAllowed))
                return refuse(400, std::string("member ") + names[k] +
                                       (numberAllowed ? " must be a number or a string"
                                                      : " must be a string"));
            texts[k] = member->text;
        }
        Device device;
        std::uint32_t offset;
        Value value;
        try {
            device = ClientDevice(texts[0]);
            offset = ParseOffset(texts[1]);
            value = ParseValue(ParseType(texts[2]), texts[3]);
        } catch (const BadInput &bad) {
            return refuse(400, std::string(bad.what()) + "; nothing was written");
        }
        if (std::uint64_t(offset) + TypeWidth(value.type) - 1 > 0xFFFFFFFFu)
            return refuse(400, "the value would run past the last offset 0xffffffff");
        const std::string what = "writing the " + std::string(TypeName(value.type)) + " " +
                                 FormatValue(value) + " at offset " + HexOffset(offset) + " of " +
                                 device.Describe();
        return Later(connection, [this, device, offset, value, what] {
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

    if (method != http::verb::get && method != http::verb::head) {
        Reply reply = Refusal(405, "only GET and HEAD are served here");
        reply.headers.emplace_back("Allow", "GET, HEAD");
        return connection->Answer(std::move(reply));
    }
    std::map<std::string, std::string> params;
    std::string error;
    const auto noParameters = [&] {
        return Parameters(query, {}, {}, &params, &error);
    };

    for (unsigned i = 0; i < kPageAssetCount; ++i) {
        const PageAsset &asset = kPageAssets[i];
        if (path != asset.path)
            continue;
        if (!query.empty())
            return refuse(400, "the page takes no parameters");
        Reply reply;
        reply.contentType = asset.contentType;
        reply.body.assign(reinterpret_cast<const char *>(asset.data), asset.size);
        return connection->Answer(std::move(reply));
    }
    if (path == "/api/values" || path == "/metrics") {
        if (!noParameters())
            return refuse(400, error);
        const auto latest = sampler_.Latest();
        if (path == "/api/values")
            return connection->Answer(JsonReply(ValuesJson(*latest)));
        Reply reply;
        reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
        reply.body = MetricsText(*latest);
        return connection->Answer(std::move(reply));
    }
    if (path == "/api/info") {
        if (!noParameters())
            return refuse(400, error);
        return connection->Answer(JsonReply(
            std::string("{\"allowWrite\":") + (settings_.allowWrite ? "true" : "false") +
            ",\"interval\":" + std::to_string(settings_.interval) +
            ",\"entries\":" + std::to_string(list_.size()) + "}\n"));
    }
    if (path == "/api/stream") {
        if (!noParameters())
            return refuse(400, error);
        if (method == http::verb::head)
            return refuse(405, "the stream is a GET");
        return connection->StartStream(lastEvent_);
    }
    if (path == "/api/history") {
        if (!Parameters(query, {"window"}, {"labels"}, &params, &error))
            return refuse(400, error);
        std::uint64_t seconds;
        try {
            seconds = ParseUnsigned(params["window"], std::uint64_t(History::kSecondsKept), "window");
        } catch (const BadInput &bad) {
            return refuse(400, bad.what());
        }
        if (seconds == 0)
            return refuse(400, "window must be at least 1 second");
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
                    return refuse(400, "the list has no label \"" + std::string(label) + "\"");
                which.push_back(i);
            }
        }
        // One answer stays a few megabytes: a long window asks for a few
        // labels at a time.
        const double points = seconds <= History::kFullRateSeconds
                                  ? seconds * 1000.0 / double(settings_.interval) + 1
                                  : double(seconds) * 3;
        if (points * double(which.size()) > double(kMaxHistoryValues))
            return refuse(400, "the window holds more than " + std::to_string(kMaxHistoryValues) +
                                   " values for these labels: ask for fewer labels");
        // Built on the worker thread: a large answer takes a while, and the
        // server's own thread serves everyone else meanwhile.
        return Later(connection, [this, seconds, which] {
            return JsonReply(sampler_.Past().Json(list_, double(seconds), which));
        });
    }
    if (path == "/api/read" || path == "/api/bytes") {
        const bool bytes = path == "/api/bytes";
        if (!Parameters(query, {"device", bytes ? "length" : "type", "offset"}, {}, &params, &error))
            return refuse(400, error);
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
            return refuse(400, bad.what());
        }
        if (!bytes)
            length = TypeWidth(type);
        if (length == 0)
            return refuse(400, "length must be at least 1");
        if (std::uint64_t(offset) + length - 1 > 0xFFFFFFFFu)
            return refuse(400, bytes ? "the range would run past the last offset 0xffffffff"
                                     : "the value would run past the last offset 0xffffffff");
        // What the list watches anyone may read; the rest of the rig only
        // with the token, as writes.
        if (!coverage_.Covers(device, offset, length) && !HasToken(request))
            return refuse(403, "reading outside the list's entries needs the server's token in "
                               "X-Pelmora-Token");
        const std::string what =
            bytes ? "reading " + std::to_string(length) + (length == 1 ? " byte" : " bytes") +
                        " from offset " + HexOffset(offset) + " of " + device.Describe()
                  : "reading the " + std::string(TypeName(type)) + " at offset " +
                        HexOffset(offset) + " of " + device.Describe();
        return Later(connection, [this, bytes, device, offset, type, length, what] {
            if (sampler_.LibraryStatus() != 0)
                return CallFailed(what, sampler_.LibraryStatus());
            try {
                std::lock_guard<std::mutex> lock(calls_);
                if (bytes) {
                    std::vector<unsigned char> data(length);
                    ReadBytes(device, offset, static_cast<std::uint32_t>(length), data.data());
                    return JsonReply("{\"status\":0,\"offset\":" + std::to_string(offset) +
                                     ",\"hex\":\"" + Hex(data.data(), data.size()) + "\"}\n");
                }
                const Value value = ReadValue(device, type, offset);
                return JsonReply("{\"status\":0,\"value\":" + JsonNumber(value) +
                                 ",\"text\":" + JsonString(FormatValue(value)) + "}\n");
            } catch (const LibraryError &failed) {
                return CallFailed(what, failed.status());
            }
        });
    }
    return refuse(404, "not found");
}

std::string Server::ValuesJson(const SampleSet &set) const
{
    std::string out = "[";
    for (std::size_t i = 0; i < list_.size(); ++i) {
        const WatchEntry &entry = list_[i];
        const Sample &sample = set.samples[i];
        if (i > 0)
            out += ",";
        out += "{\"label\":" + JsonString(entry.label) + ",\"device\":" +
               JsonString(entry.deviceText) + ",\"offset\":" + std::to_string(entry.offset) +
               ",\"type\":\"" + TypeName(entry.type) + "\",\"unit\":" + JsonString(entry.unit) +
               ",\"status\":" + std::to_string(sample.status);
        if (sample.status == 0)
            out += ",\"value\":" + JsonNumber(sample.value) +
                   ",\"text\":" + JsonString(FormatValue(sample.value)) + "}";
        else
            out += ",\"value\":null,\"message\":" + JsonString(sample.failure) + "}";
    }
    return out + "]\n";
}

std::string Server::EventOf(const SampleSet &set) const
{
    // One line of data: the sample's number, its times, and per entry the
    // value (null for a failed read, a NaN or an infinity), the text as
    // read prints it and the status.
    std::string out = "id: " + std::to_string(set.sequence) + "\ndata: {\"seq\":" +
                      std::to_string(set.sequence) + ",\"time\":\"" + set.time + "\",\"t\":" +
                      std::to_string(static_cast<long long>(set.unixMilliseconds)) +
                      ",\"values\":[";
    for (std::size_t i = 0; i < set.samples.size(); ++i) {
        if (i > 0)
            out += ",";
        out += set.samples[i].status == 0 ? JsonNumber(set.samples[i].value) : "null";
    }
    out += "],\"texts\":[";
    for (std::size_t i = 0; i < set.samples.size(); ++i) {
        if (i > 0)
            out += ",";
        out += set.samples[i].status == 0 ? JsonString(FormatValue(set.samples[i].value)) : "null";
    }
    out += "],\"status\":[";
    for (std::size_t i = 0; i < set.samples.size(); ++i) {
        if (i > 0)
            out += ",";
        out += std::to_string(set.samples[i].status);
    }
    out += "],\"messages\":{";
    bool first = true;
    for (std::size_t i = 0; i < set.samples.size(); ++i) {
        if (set.samples[i].status == 0)
            continue;
        out += (first ? "\"" : ",\"") + std::to_string(i) + "\":" + JsonString(set.samples[i].failure);
        first = false;
    }
    return out + "}}\n\n";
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
        if (connections_.size() >= kMaxConnections) {
            boost::system::error_code ignored;
            socket.close(ignored);
        } else {
            auto connection = std::make_shared<Connection>(*this, std::move(socket));
            connections_.insert(connection.get());
            connection->Start();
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
