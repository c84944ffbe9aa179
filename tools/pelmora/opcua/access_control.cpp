/*
 * Turns log-ins into session contexts through two runs of Activate. The first run queues a Check
 * in waiting_ and holds the request; Poll moves it to ready_ once its delay is over, the worker
 * puts it in done_ with a Verdict, and a later Poll resumes the request, so that Activate runs
 * again and finds the verdict. mutex_ guards ready_, done_ and stopping_; the pending sets,
 * verdicts, failures and log counts stay on the server's thread without a lock. The worker reads
 * users_ and unknown_ unlocked, so they must not change after construction.
 */
#include "opcua/access_control.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include <mbedtls/sha1.h>

#include "opcua/stack.h"
#include "opcua/ua.h"
#include "output.h"

namespace pelmora::tool {

namespace {

// Lines of refused log-ins written in full per window of the log; the
// others are counted.
constexpr unsigned kLinesPerWindow = 5;
// Names kept for the count's line.
constexpr std::size_t kNamesShown = 5;

// Gives "cert:" and 40 upper-case hex digits, the high half of a byte first: 0xA7 becomes "A7".
// MayTransfer looks for this prefix to tell a certificate from an address.
std::string Thumbprint(const UA_ByteString &certificate)
{
    static const char digits[] = "0123456789ABCDEF";
    unsigned char sha1[20];
    mbedtls_sha1(certificate.data, certificate.length, sha1);
    std::string text = "cert:";
    for (unsigned char b : sha1) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

AccessControl::AccessControl(const std::vector<UserRecord> &users, bool allowWrite)
    : users_(users), allowWrite_(allowWrite)
{
    // An unknown name is checked against a record of its own, as many
    // iterations as the dearest user's, so that the time of the answer does
    // not tell which names exist.
    unknown_.iterations = kPasswordIterations;
    for (const UserRecord &user : users_)
        unknown_.iterations = std::max(unknown_.iterations, user.iterations);
    BCryptGenRandom(nullptr, unknown_.salt.data(), static_cast<ULONG>(unknown_.salt.size()),
                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Started last, because Work reads unknown_ as soon as a check arrives.
    worker_ = std::thread([this] { Work(); });
}

AccessControl::~AccessControl()
{
    {
        // Set under the lock, so that the worker cannot miss the wake-up between testing stopping_
        // and going to sleep.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
    // After the join no other thread is left, so ready_ is emptied without the lock. The worker
    // stops even when checks are still queued, which is why both queues are gone through here.
    for (Check &check : waiting_)
        Forget(check);
    for (Check &check : ready_)
        Forget(check);
    pelmora_ua_drop_held();
}

// A Check has no destructor that frees its node id, and moving one copies the id's pointer as it
// is. So a check's id must be cleared once, by its last holder: here, or at the end of Poll.
void AccessControl::Forget(Check &check)
{
    if (!check.password.empty())
        SecureZeroMemory(&check.password[0], check.password.size());
    check.password.clear();
    UA_NodeId_clear(&check.sessionId);
}

void AccessControl::Work()
{
    for (;;) {
        Check check;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
            // Tested before the queue, so that shutdown waits for one running check at most, not
            // for the whole queue.
            if (stopping_)
                return;
            check = std::move(ready_.front());
            ready_.pop_front();
        }
        Verdict verdict;
        bool matches = false;
        try {
            // Runs without the lock: the hash is slow, and Poll needs the mutex on the server's
            // thread.
            matches = CheckPassword(check.record ? *check.record : unknown_, check.password);
        } catch (const Failure &) {
            // PBKDF2 itself failed: the log-in is refused.
        }
        // A password that happened to match the unknown name's record would still be refused, as
        // there is no user behind it.
        verdict.ok = matches && check.record != nullptr;
        verdict.user = verdict.ok ? check.record : nullptr;
        verdict.client = check.client;
        verdict.name = check.name;
        // The password is wiped before the check goes to done_, since answering needs just the
        // session and the verdict.
        SecureZeroMemory(&check.password[0], check.password.size());
        check.password.clear();
        const std::lock_guard<std::mutex> lock(mutex_);
        done_.emplace_back(std::move(check), std::move(verdict));
    }
}

AccessControl::Clock::duration AccessControl::DelayFor(const std::string &client) const
{
    const auto found = failures_.find(client);
    if (found == failures_.end() || found->second.count == 0)
        return Clock::duration::zero();
    // With a first delay of 500 ms, one failure gives 500, two 1000, three 2000, and five or more
    // the cap of 8000. Limiting the shift to 16 keeps it defined and within 64 bits however high
    // the count climbs.
    const unsigned doublings = std::min(found->second.count - 1, 16u);
    const std::uint64_t ms =
        std::min<std::uint64_t>(LoginLimits::kMaxDelayMs,
                                std::uint64_t(LoginLimits::kFirstDelayMs) << doublings);
    const Clock::time_point due = found->second.last + std::chrono::milliseconds(ms);
    const Clock::time_point now = Clock::now();
    // The delay runs from the last failure, not from the new request: three seconds after a third
    // failure, its 2000 ms are over and the result is zero.
    return due > now ? due - now : Clock::duration::zero();
}

void AccessControl::Succeeded(const std::string &client)
{
    failures_.erase(client);
}

// Counts the failure against the client first, which lengthens its next delay, and then decides
// between a full log line and the count that Tidy writes.
void AccessControl::Refused(const std::string &name, const std::string &client, const char *why)
{
    const Clock::time_point now = Clock::now();
    Failures &failures = failures_[client];
    ++failures.count;
    failures.last = now;
    // One entry is added per call, so dropping one is enough to keep the map at its limit.
    if (failures_.size() > LoginLimits::kClients) {
        auto oldest = failures_.begin();
        for (auto it = failures_.begin(); it != failures_.end(); ++it)
            if (it->second.last < oldest->second.last)
                oldest = it;
        failures_.erase(oldest);
    }
    if (now - logWindow_ >= std::chrono::milliseconds(LoginLimits::kLogEveryMs)) {
        logWindow_ = now;
        logLines_ = 0;
    }
    const std::string user = "\"" + ua::Printable(name, kUserNameMaxLength) + "\"";
    // The sixth refusal within a window is the first that is merely counted. Names are kept in a
    // set, so one user tried many times takes a single place.
    if (logLines_ < kLinesPerWindow) {
        ++logLines_;
        PrintError("refused the log-in of user " + user + " from " + client.substr(0, 24) + ": " +
                   why);
        return;
    }
    ++logSuppressed_;
    if (logNames_.size() < kNamesShown)
        logNames_.insert(user);
}

// May run twice for one log-in. The first run returns a bad status that is not sent, as the
// request is held; the second returns the real answer. A refused run leaves *context alone, so an
// already active session keeps its user.
UA_StatusCode AccessControl::Activate(UA_Server *server, const UA_EndpointDescription *endpoint,
                                      const UA_ByteString *certificate,
                                      const UA_NodeId *sessionId, const UA_ExtensionObject *token,
                                      void **context)
{
    auto *old = static_cast<SessionUser *>(*context);
    const bool anonymous =
        token->encoding == UA_EXTENSIONOBJECT_ENCODED_NOBODY ||
        (token->encoding >= UA_EXTENSIONOBJECT_DECODED &&
         token->content.decoded.type == &UA_TYPES[UA_TYPES_ANONYMOUSIDENTITYTOKEN]);
    // A session may be activated again, so one that had a user becomes anonymous here and its old
    // context is freed.
    if (anonymous) {
        delete old;
        *context = nullptr;
        return UA_STATUSCODE_GOOD;
    }
    // The encoding is tested before the type, because the token's content is a union whose decoded
    // part is valid for decoded encodings alone.
    if (token->encoding < UA_EXTENSIONOBJECT_DECODED ||
        token->content.decoded.type != &UA_TYPES[UA_TYPES_USERNAMEIDENTITYTOKEN])
        return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
    if (endpoint == nullptr || endpoint->securityMode != UA_MESSAGESECURITYMODE_SIGNANDENCRYPT)
        return UA_STATUSCODE_BADIDENTITYTOKENREJECTED;
    const auto *user = static_cast<const UA_UserNameIdentityToken *>(token->content.decoded.data);
    const std::string name = ua::ToString(user->userName);
    const std::string session = ua::Key(*sessionId);

    // The second run of a held log-in: its check is done.
    const auto decided = verdicts_.find(session);
    if (decided != verdicts_.end()) {
        // Copied, because erasing the entry destroys the original that the lines below still use.
        const Verdict verdict = decided->second;
        verdicts_.erase(decided);
        pendingClients_.erase(verdict.client);
        pendingSessions_.erase(session);
        if (!verdict.ok) {
            Refused(verdict.name, verdict.client, "unknown user or wrong password");
            return UA_STATUSCODE_BADUSERACCESSDENIED;
        }
        Succeeded(verdict.client);
        delete old;
        *context = new SessionUser{verdict.user, verdict.client};
        return UA_STATUSCODE_GOOD;
    }

    // The certificate comes first as the client's identity; without one, the text that the stack
    // gives for the session stands in.
    std::string client;
    if (certificate != nullptr && certificate->length > 0) {
        client = Thumbprint(*certificate);
    } else {
        char text[64];
        pelmora_ua_session_client(server, sessionId, text, sizeof text);
        client = text;
    }
    if (pendingClients_.count(client) != 0 || pendingSessions_.count(session) != 0) {
        // One check at a time per client: a second log-in meanwhile is not
        // checked at all.
        Refused(name, client, "another log-in of this client is being checked");
        return UA_STATUSCODE_BADUSERACCESSDENIED;
    }
    // A full queue is not counted as the client's failure, so its next delay does not grow.
    if (pendingClients_.size() >= LoginLimits::kPending)
        return UA_STATUSCODE_BADTOOMANYOPERATIONS;
    // Comes before anything is queued or marked pending, so a failure here leaves nothing to undo.
    if (!pelmora_ua_hold_activation())
        return UA_STATUSCODE_BADINTERNALERROR;
    Check check;
    check.session = session;
    UA_NodeId_copy(sessionId, &check.sessionId);
    check.client = client;
    check.name = name;
    check.password.assign(reinterpret_cast<const char *>(user->password.data), user->password.length);
    // Stays nullptr for an unknown name, which is still queued and checked like the others, so
    // that the answer takes the same path.
    check.record = nullptr;
    for (const UserRecord &record : users_)
        if (record.name == name)
            check.record = &record;
    check.notBefore = Clock::now() + DelayFor(client);
    pendingClients_.insert(client);
    pendingSessions_.insert(session);
    waiting_.push_back(std::move(check));
    // Not the answer: the request is held, and answered when the check is
    // done.
    return UA_STATUSCODE_BADUSERACCESSDENIED;
}

void AccessControl::Close(void *context)
{
    delete static_cast<SessionUser *>(context);
}

// Takes and gives work in one short lock, then resumes the held requests after releasing it, so
// the worker is not blocked while the stack runs.
void AccessControl::Poll(UA_Server *server)
{
    const Clock::time_point now = Clock::now();
    bool handed = false;
    std::vector<std::pair<Check, Verdict>> done;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            // The queue is in order of arrival, not of due time, so it is searched to the end: a
            // client without failures may be due before one that came earlier.
            if (it->notBefore <= now) {
                ready_.push_back(std::move(*it));
                it = waiting_.erase(it);
                handed = true;
            } else {
                ++it;
            }
        }
        done.swap(done_);
    }
    if (handed)
        wake_.notify_one();
    for (auto &[check, verdict] : done) {
        // Must be stored before the resume, which runs Activate again; that run takes the verdict
        // out. One still present afterwards was not used, and its pending marks are removed here,
        // or the client would stay locked out.
        verdicts_[check.session] = verdict;
        pelmora_ua_resume_activation(server, &check.sessionId);
        // The session or its channel went away meanwhile: nobody to answer.
        const auto left = verdicts_.find(check.session);
        if (left != verdicts_.end()) {
            pendingClients_.erase(left->second.client);
            pendingSessions_.erase(check.session);
            if (!left->second.ok)
                Refused(left->second.name, left->second.client, "unknown user or wrong password");
            verdicts_.erase(left);
        }
        UA_NodeId_clear(&check.sessionId);
    }
}

void AccessControl::Tidy()
{
    const Clock::time_point now = Clock::now();
    // Waits until the window is over, so the count covers it whole, then starts a new one.
    if (logSuppressed_ > 0 && now - logWindow_ >= std::chrono::milliseconds(LoginLimits::kLogEveryMs)) {
        std::string names;
        for (const std::string &name : logNames_)
            names += (names.empty() ? "" : ", ") + name;
        PrintError("refused " + std::to_string(logSuppressed_) + " more log-in" +
                   (logSuppressed_ == 1 ? "" : "s") + " in " +
                   std::to_string(LoginLimits::kLogEveryMs / 1000) + " s (of users " + names +
                   (logSuppressed_ > logNames_.size() ? ", ..." : "") + ")");
        logSuppressed_ = 0;
        logNames_.clear();
        logWindow_ = now;
        logLines_ = 0;
    }
    for (auto it = failures_.begin(); it != failures_.end();) {
        if (now - it->second.last > std::chrono::milliseconds(LoginLimits::kForgetMs))
            it = failures_.erase(it);
        else
            ++it;
    }
}

bool AccessControl::MayTransfer(const UA_NodeId *oldSession, void *oldContext,
                                const UA_NodeId *newSession, void *newContext) const
{
    if (oldSession != nullptr && newSession != nullptr && UA_NodeId_equal(oldSession, newSession))
        return true;
    // Anonymous sessions are anybody's: theirs stay where they are.
    if (oldContext == nullptr || newContext == nullptr)
        return false;
    const auto *from = static_cast<const SessionUser *>(oldContext);
    const auto *to = static_cast<const SessionUser *>(newContext);
    // The user pointers can be compared because both point into users_. An address alone is not
    // enough, as several clients can share one.
    return from->user == to->user && from->client == to->client &&
           from->client.rfind("cert:", 0) == 0;
}

}  // namespace pelmora::tool
