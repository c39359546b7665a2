// The login at the upstream server: EHLO, then SMTP AUTH with LOGIN, PLAIN or CRAM-MD5 (or, for
// AUTO, the best of these that the server offers), or XOAUTH2 with an OAuth access token.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Limits.h"
#include "codec/Base64.h"
#include "codec/Hmac.h"
#include "common/Wipe.h"
#include "config/Inifile.h"
#include "diag/Proginit.h"
#include "server/Extensions.h"
#include "server/Server.h"

namespace {

// Where the login stands: the reply it waits for next. The number is traced ("mode=%d").
enum LoginStep : int {
    AwaitGreeting = 0,
    AwaitEhloReply = 1,
    AwaitFirstChallenge = 2,  // LOGIN: the user name prompt; CRAM-MD5: the challenge
    AwaitSecondChallenge = 3, // LOGIN: the password prompt
    AwaitLoginResult = 4,
    LoggedIn = 5,
};
// Every line built from the user name or password must fit the line buffer, LF included.
constexpr std::size_t kLineMax = limits::kLineBuffer - 1;
constexpr const char* kTooLong = "Auth user or password too long";

// Without TLS the strongest mechanism wins: CRAM-MD5 keeps the password off the wire. Under TLS
// the password is protected anyway, and PLAIN, which carries it with the command, saves the
// round trips of the others.
std::int32_t methodFromAuthLine(const char* mechanisms, bool underTls) {
    const bool cramMd5 = findText(mechanisms, "CRAM-MD5") != nullptr;
    const bool plain = findText(mechanisms, "PLAIN") != nullptr;
    std::int32_t method = MethodLogin; // an AUTH line naming none of the three, or LOGIN
    if (plain && (underTls || !cramMd5)) {
        method = MethodPlain;
    } else if (cramMd5) {
        method = MethodCramMd5;
    }
    DebugLog("Auto selected Method=%s", IniFile::MethodName(method));
    return method;
}

class UpstreamLogin {
  public:
    UpstreamLogin(const ProxyData& entry, SocketTask& task, char* line, std::size_t size)
        : entry_(entry), task_(task), server_(task.PeerSocket), line_(line), size_(size) {
        firstWord(line_, word_, sizeof word_);
        method_ = entry_.Method;
        // Codes outside the known ones are named "AUTO" and behave as AUTO.
        if (method_ != MethodNone && method_ != MethodLogin && method_ != MethodPlain &&
            method_ != MethodCramMd5 && method_ != MethodXoauth2) {
            method_ = MethodAuto;
        }
    }
    ~UpstreamLogin() {
        Wipe(scratch_, sizeof scratch_);
        Wipe(token_);
    }

    // The secret the login needs, before anything is sent: the entry's own (unless the desktop
    // program could not get it), and for XOAUTH2 a bearer token that is valid now, only over
    // TLS. Gives false, with the login failed, when it cannot be had.
    bool prepareSecret() {
        if (method_ != MethodNone && !entry_.SecretProblem.empty()) {
            // The desktop program could not get the secret (a locked or missing keyring):
            // nothing is sent rather than an empty password. The mail client is to try again
            // (a bounce would lose the mail), and the program is asked to look again: a
            // keyring unlocked since is then enough.
            DebugLog("Auth secret not available: %s", entry_.SecretProblem.c_str());
            task_.fail(UpstreamFailure::Temporary,
                       "the password is not available: " + entry_.SecretProblem);
            if (task_.Services != nullptr) {
                task_.Services->events.push(EngineEvent(EngineEvent::Kind::SecretWanted, entry_));
            }
            return false;
        }
        if (method_ != MethodXoauth2) {
            return true;
        }
        if (entry_.Security == SecurityNone) {
            fail("Auth XOAUTH2 needs TLS");
            return false;
        }
        if (task_.Services == nullptr) {
            fail("Auth XOAUTH2 has no token service");
            return false;
        }
        const TokenOutcome outcome =
            task_.Services->tokens.accessToken(entry_, token_, engineDeadlines().replyMillis);
        if (!outcome.ok) {
            DebugLog("Auth XOAUTH2 token: %s", outcome.error.c_str());
            task_.fail(outcome.temporary ? UpstreamFailure::Temporary : UpstreamFailure::Permanent,
                       outcome.error);
            return false;
        }
        return true;
    }

    // After STARTTLS the greeting is behind us: the dialogue starts as if it had just come.
    void greetingAlreadyRead() {
        if (method_ == MethodNone) {
            step_ = LoggedIn;
            return;
        }
        step_ = AwaitEhloReply;
        sendEhlo();
    }

    int run() {
        while (task_.running() && step_ < LoggedIn) {
            if (getLine(task_, server_, line_, size_) != 0) {
                task_.stop();
                break;
            }
            const int code = replyCode(line_);
            DebugLog("mode=%d,code=%d", static_cast<int>(step_), code);
            switch (step_) {
            case AwaitGreeting:
                onGreeting(code);
                break;
            case AwaitEhloReply:
                onEhloReply(code);
                break;
            case AwaitFirstChallenge:
                onFirstChallenge(code);
                break;
            case AwaitSecondChallenge:
                onSecondChallenge(code);
                break;
            default:
                onLoginResult(code);
                break;
            }
        }
        return task_.running() ? 0 : -1;
    }

  private:
    // A refusal with 4xx is worth a retry by the mail client; anything else is not.
    bool expect(int code, int expected) {
        if (code != expected) {
            task_.fail(code / 100 == 4 ? UpstreamFailure::Temporary : UpstreamFailure::Permanent,
                       line_);
            return false;
        }
        return true;
    }

    void fail(const char* trace) {
        DebugLog("%s", trace);
        task_.fail(UpstreamFailure::Permanent, trace);
    }

    void sendEhlo() { sendServerLine(task_, ("EHLO " + std::string(word_) + "\n").c_str(), true); }

    void onGreeting(int code) {
        if (!expect(code, ReplyServiceReady)) {
            return;
        }
        // A greeting of several lines is read to its last line before EHLO goes out.
        if (skipContinuation(task_, server_, line_, size_, nullptr) != 0) {
            return;
        }
        step_ = AwaitEhloReply;
        if (method_ == MethodNone) {
            step_ = LoggedIn;
            return;
        }
        sendEhlo();
    }

    void onEhloReply(int code) {
        if (!expect(code, ReplyOk)) {
            return;
        }
        std::int32_t* choice = method_ == MethodAuto ? &method_ : nullptr;
        task_.UpstreamExtensions.clear();
        if (skipContinuation(task_, server_, line_, size_, choice, &task_.UpstreamExtensions) !=
            0) {
            return;
        }
        if (method_ == MethodAuto) {
            // No reply line is left to wait for: the server offers no login at all.
            fail("Auth no AUTH offered");
            return;
        }
        step_ = AwaitFirstChallenge;
        if ((method_ == MethodLogin || method_ == MethodPlain) && !task_.PeerTls) {
            // Stored entries rely on it, so it goes on; but never without a word.
            DebugLog("Password sent without TLS");
            task_.PasswordInClear = true;
        }
        switch (method_) {
        case MethodLogin:
            sendServerLine(task_, "AUTH LOGIN\n", true);
            break;
        case MethodPlain:
            step_ = AwaitLoginResult;
            sendPlain();
            break;
        case MethodXoauth2:
            step_ = AwaitLoginResult;
            sendXoauth2();
            break;
        default:
            sendServerLine(task_, "AUTH CRAM-MD5\n", true);
            break;
        }
    }

    void onFirstChallenge(int code) {
        if (!expect(code, ReplyAuthChallenge)) {
            return;
        }
        step_ = AwaitSecondChallenge;
        if (method_ == MethodLogin) {
            if (encodeLine(entry_.User)) {
                task_.MaskNextSend = true;
                sendServerLine(task_, scratch_, true);
            }
        } else if (method_ == MethodCramMd5) {
            step_ = AwaitLoginResult;
            sendCramMd5Response();
        }
    }

    void onSecondChallenge(int code) {
        if (!expect(code, ReplyAuthChallenge)) {
            return;
        }
        step_ = AwaitLoginResult;
        if (method_ == MethodLogin && encodeLine(entry_.Passwd)) {
            sendServerLine(task_, scratch_, false);
            Wipe(scratch_, sizeof scratch_);
            DebugLog("Send Password");
        }
    }

    void onLoginResult(int code) {
        // A refused token comes back as 334 with the server's error in Base64 JSON; an empty
        // line asks for the final 535.
        if (method_ == MethodXoauth2 && code == ReplyAuthChallenge && !tokenErrorAnswered_) {
            tokenErrorAnswered_ = true;
            DebugLog("Auth XOAUTH2 refused: %s", line_);
            sendServerLine(task_, "\n", true);
            return;
        }
        if (expect(code, ReplyAuthenticated)) {
            step_ = LoggedIn;
        } else if (method_ == MethodXoauth2 && task_.Services != nullptr) {
            task_.Services->tokens.drop(entry_);
        }
    }

    void sendXoauth2() {
        // "\x01" stands alone: "\x01a..." would read as the escape \x01a.
        std::string message = "user=" + entry_.User + "\x01" + "auth=Bearer " + token_ + "\x01\x01";
        std::string encoded(Base64EncodedSize(message.size()), '\0');
        const bool fits = Base64EncodeBytes(message.data(), encoded.data(),
                                            static_cast<int>(message.size()), encoded.size());
        Wipe(message);
        encoded.resize(std::strlen(encoded.c_str()));
        std::string text = "AUTH XOAUTH2 " + encoded + "\n";
        Wipe(encoded);
        if (!fits || text.size() > limits::kAuthLineMax) {
            Wipe(text);
            fail(kTooLong);
            return;
        }
        sendServerLine(task_, text.c_str(), false);
        Wipe(text);
        DebugLog("Send AUTH XOAUTH2");
    }

    // Base64 of `text` and a LF into the scratch buffer; fails the login when it does not fit.
    bool encodeLine(const std::string& text) {
        if (!Base64EncodeText(text.c_str(), scratch_, kLineMax)) {
            fail(kTooLong);
            return false;
        }
        std::strcat(scratch_, "\n");
        return true;
    }

    void sendPlain() {
        // Authorization identity and user name are both the entry's user name.
        std::string message = entry_.User;
        message.push_back('\0');
        message += entry_.User;
        message.push_back('\0');
        message += entry_.Passwd;
        constexpr const char* kCommand = "AUTH PLAIN ";
        const std::size_t room = kLineMax - std::strlen(kCommand) - 1 + 1; // LF out, NUL in
        const bool encoded =
            Base64EncodeBytes(message.data(), scratch_, static_cast<int>(message.size()), room);
        Wipe(message);
        if (!encoded) {
            fail(kTooLong);
            return;
        }
        std::string text = kCommand + std::string(scratch_) + "\n";
        Wipe(scratch_, sizeof scratch_);
        // AUTH may lead a pipelined group only with an initial response, a mechanism that ends
        // in one exchange and no security layer: PLAIN. A refused login then gets the MAIL FROM
        // refused too, and the session ends with the login's failure as it would have anyway.
        const bool pipeline =
            !task_.PipelinedLine.empty() && offersExtension(task_.UpstreamExtensions, "PIPELINING");
        if (pipeline) {
            text.back() = '\r';
            text += "\n" + task_.PipelinedLine + "\n";
        }
        sendServerLine(task_, text.c_str(), false);
        Wipe(text);
        DebugLog("Send AUTH PLAIN");
        if (pipeline) {
            DebugLogRaw("send:%s\n", task_.PipelinedLine.c_str());
            task_.PipelinedSent = true;
        }
    }

    void sendCramMd5Response() {
        const char* encoded = std::strlen(line_) >= 4 ? line_ + 4 : "";
        // A challenge that does not decode has no salt to answer; an HMAC of what did decode
        // would only give the server (or whoever sent it) a digest of the password.
        if (Base64Decode(encoded, reinterpret_cast<unsigned char*>(scratch_), sizeof scratch_) <
            0) {
            fail("Auth CRAM-MD5 challenge is not Base64");
            return;
        }
        DebugLog("key=[%s]", scratch_);
        unsigned char digest[16];
        HmacMd5(reinterpret_cast<const unsigned char*>(scratch_),
                static_cast<int>(std::strlen(scratch_)),
                reinterpret_cast<const unsigned char*>(entry_.Passwd.data()),
                static_cast<int>(entry_.Passwd.size()), digest);
        std::string response = entry_.User + " ";
        char hex[3];
        for (const unsigned char byte : digest) {
            std::snprintf(hex, sizeof hex, "%02x", byte);
            response += hex;
        }
        Wipe(digest, sizeof digest);
        // The digest beside the challenge would let anyone who reads the trace try passwords
        // offline: only the user name is shown, and the response line leaves untraced.
        DebugLog("CODE=%s", entry_.User.c_str());
        const bool responseFits = encodeLine(response);
        Wipe(response);
        if (responseFits) {
            sendServerLine(task_, scratch_, false);
            Wipe(scratch_, sizeof scratch_);
            DebugLog("Send CRAM-MD5 response");
        }
    }

    const ProxyData& entry_;
    SocketTask& task_;
    const int server_;
    char* line_;
    const std::size_t size_;
    char word_[limits::kLineBuffer] = {};
    char scratch_[limits::kLineBuffer] = {};
    std::int32_t method_ = MethodAuto;
    LoginStep step_ = AwaitGreeting;
    std::string token_; // XOAUTH2 access token
    bool tokenErrorAnswered_ = false;
};

} // namespace

int skipContinuation(SocketTask& task, int serverSocket, char* line, std::size_t size,
                     std::int32_t* method, std::vector<std::string>* extensions) {
    bool choose = method != nullptr;
    const bool underTls = task.PeerTls != nullptr;
    while (std::strlen(line) > 3 && line[3] == '-') {
        if (getLine(task, serverSocket, line, size) != 0) {
            task.stop();
            break;
        }
        if (extensions != nullptr && std::strlen(line) > 4) {
            extensions->emplace_back(line + 4);
        }
        if (choose && isCommand(line, "250-AUTH")) {
            *method = methodFromAuthLine(line + 8, underTls);
            choose = false;
        }
    }
    // A server may list AUTH on its reply's last line only.
    if (choose && task.running() && isCommand(line, "250 AUTH")) {
        *method = methodFromAuthLine(line + 8, underTls);
    }
    return task.running() ? 0 : -1;
}

int authServer(const ProxyData& entry, SocketTask& task, char* line, std::size_t size,
               bool greetingRead) {
    UpstreamLogin login(entry, task, line, size);
    if (!login.prepareSecret()) {
        return -1;
    }
    if (greetingRead) {
        login.greetingAlreadyRead();
    }
    return login.run();
}
