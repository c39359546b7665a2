// What a mail client sees from the proxy in every state of its dialogue, and the hand-overs.
#include <gtest/gtest.h>

#include "Dialogue.h"
#include "server/Server.h"

namespace {

using namespace testnet;

// Refusal the proxy itself gives, before any hand-over, to lines it will not serve in the current
// state. The rows below use it for NOOP after a greeting that matched no entry, AUTH from the
// client, MAIL FROM out of order or without its colon, an empty line, and a failed upstream login.
const std::string kRefused = "550 Service not available\r\n";
// Single-line answer to an EHLO, or to a later HELO, that matches no configured domain. A matching
// EHLO is answered with a line naming the server instead.
const std::string kAuthOffer = "250 AUTH PLAIN LOGIN CRAM-MD5\r\n";

// The upstream side of a LOGIN for the entry's "user" / "secret", after the EHLO reply.
std::vector<Step> loginAfterEhlo() {
    // Scripted steps alternate: the upstream checks each line from the proxy byte for byte, then
    // sends its 334 prompt. The closing 235 ends the login, so the script can go on to MAIL FROM
    // or QUIT.
    return {serverExpects("AUTH LOGIN\r\n"), serverSends("334 VXNlcm5hbWU6\r\n"),
            serverExpects("dXNlcg==\r\n"),   serverSends("334 UGFzc3dvcmQ6\r\n"),
            serverExpects("c2VjcmV0\r\n"),   serverSends("235 ok\r\n")};
}

// The same login, greeted with `ehlo`.
std::vector<Step> loginUpstream(const std::string& ehlo) {
    // concat joins the step lists in order. The upstream greets with 220 and checks that the
    // proxy's EHLO equals `ehlo`. The rows pass the client's own greeting here, so this also
    // checks which greeting the proxy forwards. The upstream then offers only AUTH LOGIN, in a
    // two-line reply.
    return concat({{serverSends("220 upstream ready\r\n"), serverExpects(ehlo),
                    serverSends("250-upstream\r\n250 AUTH LOGIN\r\n")},
                   loginAfterEhlo()});
}

// Upstream half of a forwarded MAIL FROM for the example.com entry. Its 250 text is what
// kMailFromHandedOver expects back, so a match shows the upstream answered, not the proxy.
std::vector<Step> mailFromUpstream() {
    return {serverExpects("MAIL FROM:<a@example.com>\r\n"), serverSends("250 sender ok\r\n")};
}

// The proxy answers HELO on its own; no row expects an upstream step for it.
const Exchange kHelo{"HELO me\r\n", "250 OK\r\n"};
// Client half of mailFromUpstream(): the same line and the same reply text.
const Exchange kMailFromHandedOver{"MAIL FROM:<a@example.com>\r\n", "250 sender ok\r\n"};

// Every server script here is empty, so these replies come from the proxy alone. The last two rows
// have no upstream to reach and so expect the 421 that follows a failed connection.
TEST(Dialogue, ProxyAnswersBeforeTheHandOver) {
    // A row's client list pairs each line sent with the exact bytes expected back; its server list
    // is the upstream's script.
    const DialogueRow rows[] = {
        {.name = "connect, then QUIT (mended: 221, not 550)",
         .server = {},
         .client = {{"QUIT\r\n", "221 Bye\r\n"}}},
        {.name = "STARTTLS without TLS for clients (mended): 454, and the dialogue goes on",
         .server = {},
         .client = {{"EHLO host.example.org\r\n", kAuthOffer},
                    {"STARTTLS\r\n", "454 4.7.0 TLS not available\r\n"},
                    {"HELO b.org\r\n", kAuthOffer},
                    {"QUIT\r\n", "221 Bye\r\n"}}},
        {.name = "HELO before any EHLO", .server = {}, .client = {kHelo, {"NOOP\r\n", kRefused}}},
        {.name = "EHLO of no configured domain",
         .server = {},
         .client = {{"EHLO host.example.org\r\n", kAuthOffer}, {"NOOP\r\n", kRefused}}},
        {.name = "HELO after EHLO, no configured domain",
         .server = {},
         .client = {{"EHLO a.org\r\n", kAuthOffer},
                    {"HELO b.org\r\n", kAuthOffer},
                    {"NOOP\r\n", kRefused}}},
        {.name = "RSET",
         .server = {},
         .client = {{"RSET\r\n", "250 OK\r\n"},
                    {"rset\r\n", "250 OK\r\n"},
                    {"AUTH LOGIN\r\n", kRefused}}},
        {.name = "MAIL FROM before HELO",
         .server = {},
         .client = {{"MAIL FROM:<a@example.com>\r\n", kRefused}}},
        {.name = "MAIL FROM after two HELOs",
         .server = {},
         .client = {kHelo, kHelo, {"MAIL FROM:<a@example.com>\r\n", kRefused}}},
        {.name = "MAIL FROM of no configured domain",
         .server = {},
         .client = {kHelo, {"MAIL FROM:<a@example.org>\r\n", "550 domain name error\r\n"}}},
        {.name = "MAIL FROM without its colon",
         .server = {},
         .client = {kHelo, {"MAIL FROM <a@example.com>\r\n", kRefused}}},
        {.name = "an empty line", .server = {}, .client = {{"\r\n", kRefused}}},
        {.name = "client login", .server = {}, .client = {{"AUTH PLAIN AHUAcA==\r\n", kRefused}}},
        {.name = "upstream connect fails (EHLO)",
         .server = {},
         .client = {{"EHLO mx.example.com\r\n", "421 Can not be connected to SMTP server\r\n"}}},
        {.name = "upstream connect fails (MAIL FROM)",
         .server = {},
         .client = {kHelo,
                    {"MAIL FROM:<a@example.com>\r\n",
                     "421 Can not be connected to SMTP server\r\n"}}},
    };
    // Rows are played in array order, one runDialogue call each.
    for (const DialogueRow& row : rows) {
        runDialogue(row);
    }
}

// Each server script starts with the upstream's greeting and login, so every client reply after
// the hand-over is checked against what the upstream sent.
TEST(Dialogue, HandOverAfterLogin) {
    // The extensions row shows the proxy's EHLO answer: the upstream's lines with AUTH and
    // STARTTLS removed and its first line replaced by the server name. The pipelined AUTH PLAIN
    // rows show that only the MAIL FROM reply reaches the client. A refused login still gives
    // kRefused rather than the upstream's 530.
    const DialogueRow rows[] = {
        {.name = "EHLO ending in the domain: one-line answer naming the server",
         .server = concat({loginUpstream("EHLO client.example.com\r\n"), serverQuit()}),
         .client = {{"EHLO client.example.com\r\n", "250 127.0.0.1\r\n"}, clientQuit()}},
        {.name = "HELO after EHLO, the HELO ending in the domain",
         .server = concat({loginUpstream("EHLO c.example.com\r\n"), serverQuit()}),
         .client = {{"EHLO other.org\r\n", kAuthOffer},
                    {"HELO c.example.com\r\n", "250 127.0.0.1\r\n"},
                    clientQuit()}},
        {.name = "MAIL FROM after one HELO: the server answers the forwarded line",
         .server = concat({loginUpstream("EHLO me\r\n"), mailFromUpstream(), serverQuit()}),
         .client = {kHelo, kMailFromHandedOver, clientQuit()}},
        {.name = "HELO, unmatched EHLO, MAIL FROM: the EHLO line greets the server",
         .server = concat({loginUpstream("EHLO other.org\r\n"), mailFromUpstream(), serverQuit()}),
         .client = {kHelo,
                    {"EHLO other.org\r\n", kAuthOffer},
                    {"RSET\r\n", "250 OK\r\n"},
                    kMailFromHandedOver,
                    clientQuit()}},
        {.name = "MAIL FROM after an unmatched EHLO, as most mail clients send it",
         .server =
             concat({loginUpstream("EHLO host.example.org\r\n"), mailFromUpstream(), serverQuit()}),
         .client = {{"EHLO host.example.org\r\n", kAuthOffer}, kMailFromHandedOver, clientQuit()}},
        {.name = "EHLO: the upstream's extensions but AUTH and STARTTLS, and a pipelined group",
         .server = concat({{serverSends("220 up\r\n"), serverExpects("EHLO c.example.com\r\n"),
                            serverSends("250-up\r\n250-PIPELINING\r\n250-AUTH LOGIN\r\n"
                                        "250-STARTTLS\r\n250-SIZE 100\r\n250 SMTPUTF8\r\n")},
                           loginAfterEhlo(),
                           {serverExpects("MAIL FROM:<a@example.com>\r\n"),
                            serverExpects("RCPT TO:<b@c.org>\r\n"), serverExpects("DATA\r\n"),
                            serverSends("250 a\r\n250 b\r\n354 go\r\n")},
                           serverQuit()}),
         .client = {{"EHLO c.example.com\r\n",
                     "250-127.0.0.1\r\n250-PIPELINING\r\n250-SIZE 100\r\n250 SMTPUTF8\r\n"},
                    {"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@c.org>\r\nDATA\r\n",
                     "250 a\r\n250 b\r\n354 go\r\n"},
                    clientQuit()}},
        {.name = "MAIL FROM right behind AUTH PLAIN where the upstream pipelines",
         .method = MethodPlain,
         .server = concat({{serverSends("220 up\r\n"), serverExpects("EHLO me\r\n"),
                            serverSends("250-up\r\n250-PIPELINING\r\n250 AUTH PLAIN\r\n"),
                            serverExpects("AUTH PLAIN dXNlcgB1c2VyAHNlY3JldA==\r\n"),
                            serverExpects("MAIL FROM:<a@example.com>\r\n"),
                            serverSends("235 ok\r\n250 sender ok\r\n")},
                           serverQuit()}),
         .client = {kHelo, kMailFromHandedOver, clientQuit()}},
        {.name = "a pipelined MAIL FROM behind a refused AUTH PLAIN: the login's failure",
         .method = MethodPlain,
         .server = {serverSends("220 up\r\n"), serverExpects("EHLO me\r\n"),
                    serverSends("250-up\r\n250-PIPELINING\r\n250 AUTH PLAIN\r\n"),
                    serverExpects("AUTH PLAIN dXNlcgB1c2VyAHNlY3JldA==\r\n"),
                    serverExpects("MAIL FROM:<a@example.com>\r\n"),
                    serverSends("535 no\r\n530 log in first\r\n")},
         .client = {kHelo, {"MAIL FROM:<a@example.com>\r\n", kRefused}}},
        {.name = "upstream login fails",
         .server = {serverSends("220 up\r\n"), serverExpects("EHLO me\r\n"),
                    serverSends("250 AUTH LOGIN\r\n"), serverExpects("AUTH LOGIN\r\n"),
                    serverSends("535 no\r\n")},
         .client = {kHelo, {"MAIL FROM:<a@example.com>\r\n", kRefused}}},
    };
    // Same driver as above; rows do not share state through the loop.
    for (const DialogueRow& row : rows) {
        runDialogue(row);
    }
}

// With MethodNone there is no login: the client's own EHLO or HELO goes upstream after the full
// greeting is read. Replies, and greetings other than 220, are passed to the client unchanged. A
// close before the greeting gives 421.
TEST(Dialogue, MethodNoneReplaysTheClientsGreeting) {
    const DialogueRow rows[] = {
        {.name = "EHLO: the server's own reply",
         .method = MethodNone,
         .server = concat({{serverSends("220 up\r\n"), serverExpects("EHLO mx.example.com\r\n"),
                            serverSends("250-up\r\n250 SIZE 100\r\n")},
                           serverQuit()}),
         .client = {{"EHLO mx.example.com\r\n", "250-up\r\n250 SIZE 100\r\n"}, clientQuit()}},
        {.name = "EHLO: a greeting of three lines is read to its end",
         .method = MethodNone,
         .server = concat({{serverSends("220-up\r\n220-more\r\n220 ready\r\n"),
                            serverExpects("EHLO mx.example.com\r\n"), serverSends("250 up\r\n")},
                           serverQuit()}),
         .client = {{"EHLO mx.example.com\r\n", "250 up\r\n"}, clientQuit()}},
        {.name = "EHLO: a greeting other than 220 goes to the client",
         .method = MethodNone,
         .server = {serverSends("554 go away\r\n")},
         .client = {{"EHLO mx.example.com\r\n", "554 go away\r\n"}}},
        {.name = "EHLO: the server closes before its greeting",
         .method = MethodNone,
         .server = {serverCloses()},
         .client = {{"EHLO mx.example.com\r\n", "421 Can not be connected to SMTP server\r\n"}}},
        {.name = "MAIL FROM: greeting and HELO replies of several lines",
         .method = MethodNone,
         .server = concat({{serverSends("220-up\r\n220 ready\r\n"), serverExpects("HELO me\r\n"),
                            serverSends("250-up\r\n250 HELP\r\n")},
                           mailFromUpstream(),
                           serverQuit()}),
         .client = {kHelo, kMailFromHandedOver, clientQuit()}},
        {.name = "MAIL FROM: a HELO reply other than 250 goes to the client",
         .method = MethodNone,
         .server = {serverSends("220 up\r\n"), serverExpects("HELO me\r\n"),
                    serverSends("501 bad\r\n")},
         .client = {kHelo, {"MAIL FROM:<a@example.com>\r\n", "501 bad\r\n"}}},
        {.name = "MAIL FROM: a greeting other than 220 goes to the client",
         .method = MethodNone,
         .server = {serverSends("421 busy\r\n")},
         .client = {kHelo, {"MAIL FROM:<a@example.com>\r\n", "421 busy\r\n"}}},
    };
    // Each MethodNone row runs through the same driver.
    for (const DialogueRow& row : rows) {
        runDialogue(row);
    }
}

TEST(Dialogue, TheSendersDomainChoosesTheEntry) {
    // Only this server exists. Routing MAIL FROM anywhere but the second entry reaches a port with
    // no listener, and the expected 250 never arrives.
    ScriptedServer first(concat(
        {{serverSends("220 first\r\n"), serverExpects("HELO me\r\n"), serverSends("250 first\r\n")},
         mailFromUpstream(),
         serverQuit()}));
    // A port nothing in this test listens on, given to every entry that must not be chosen.
    const int unused = freePort();
    // A subdomain entry does not take its parent's senders; of two equal entries the first wins.
    setEntries({entryFor("mail.example.com", unused, MethodNone),
                entryFor("example.com", first.port(), MethodNone),
                entryFor("example.com", unused, MethodNone), entryFor("", unused, MethodNone)});
    // The proxy greets first, so the client reads before it sends.
    const int client = startSession();
    // Exactly 16 bytes: the 14 characters of the banner plus CRLF.
    EXPECT_EQ(readBytes(client, 16), "220 SMTP Proxy\r\n");
    sendText(client, "HELO me\r\n");
    // Exactly 8 bytes: "250 OK" plus CRLF, answered by the proxy without the upstream.
    EXPECT_EQ(readBytes(client, 8), "250 OK\r\n");
    sendText(client, "MAIL FROM:<a@example.com>\r\n");
    // Comes from the first server, proving the second entry was taken over the subdomain and the
    // duplicate.
    EXPECT_EQ(readLine(client), "250 sender ok\r\n");
    sendText(client, "QUIT\r\n");
    // The lowercase "bye" is not the proxy's own "221 Bye\r\n" seen before any hand-over.
    EXPECT_EQ(readLine(client), "221 bye\r\n");
    closeSocketQuietly(client);
    // finish waits for the script to end; no mismatches means each expected line arrived as
    // written.
    EXPECT_TRUE(first.finish());
    EXPECT_TRUE(first.mismatches().empty());
    // Checked last, once the client socket is closed.
    EXPECT_TRUE(waitForSessionsToEnd());
}

// findEntry returns 0 and fills `found` on a match, or -1 when nothing matches.
TEST(Dialogue, AnEmptyDomainMatchesEveryEhloButNoMailFrom) {
    ProxyData found;
    setEntries({entryFor("", 25, MethodNone)});
    // An empty domain takes any EHLO tail.
    EXPECT_EQ(findEntry(found, "EHLO anything.org", MatchEhloTail), 0);
    // An empty domain never takes a sender.
    EXPECT_EQ(findEntry(found, "MAIL FROM:<a@b.org>", MatchMailFromDomain), -1);
    setEntries({entryFor("example.com", 25, MethodNone, "first"),
                entryFor("mail.example.com", 26, MethodNone, "second")});
    // Trailing spaces do not stop the tail match. Both entries are tails of x.mail.example.com,
    // yet the EHLO lookup returns the first in the list.
    ASSERT_EQ(findEntry(found, "EHLO x.mail.example.com  ", MatchEhloTail), 0);
    // Confirms index 0 ("first") won, unlike MAIL FROM, where the most specific entry wins.
    EXPECT_EQ(found.User, "first");
    // Without the colon the line is not read as a sender, even though the domain would match.
    EXPECT_EQ(findEntry(found, "MAIL FROM <a@example.com>", MatchMailFromDomain), -1);
    // example.org does not end in example.com, so nothing matches.
    EXPECT_EQ(findEntry(found, "EHLO example.org", MatchEhloTail), -1);
}

// The sender's address chooses the most specific entry wherever it stands in the list; the
// older "contains" rule and then "*" take what nothing else takes.
TEST(Routing, TheMostSpecificEntryTakesTheSender) {
    struct Row {
        // Entry i gets User "e<i>", so the chosen entry's User names its position.
        std::vector<std::string> domains; // User of each entry: "e<position>"
        const char* line;
        // nullptr means findEntry is expected to return -1.
        const char* chosen; // nullptr: no entry
    };
    // gmail.com is not taken by "mail.com", although it ends in that string. A full address beats
    // its domain, case aside, with parameters ignored. A source route is skipped. "example" is a
    // contained-in match, so it wins for example.org over "*". The null sender reaches only "*",
    // even after a space. An EHLO never selects "*".
    const Row rows[] = {
        {{"mail.com", "gmail.com"}, "MAIL FROM:<a@gmail.com>", "e1"},
        {{"mail.com", "gmail.com"}, "MAIL FROM:<a@mail.com>", "e0"},
        {{"example.com", "alice@example.com", "bob@example.com"},
         "MAIL FROM:<Bob@Example.com> SIZE=10",
         "e2"},
        {{"alice@example.com", "example.com"}, "MAIL FROM:<carol@example.com>", "e1"},
        {{"example.com", "mail.example.com"}, "MAIL FROM:<a@mail.EXAMPLE.com>", "e1"},
        {{"example.com", "mail.example.com"}, "MAIL FROM:<a@x.example.com>", "e0"},
        {{"example.com"}, "MAIL FROM:<@relay.org:a@example.com>", "e0"},
        {{"*", "example"}, "MAIL FROM:<a@example.org>", "e1"}, // the older rule
        {{"*", "example.com"}, "MAIL FROM:<a@example.org>", "e0"},
        {{"example.com", "*"}, "MAIL FROM:<>", "e1"},
        {{"example.com", "*"}, "MAIL FROM: <> BODY=8BITMIME", "e1"},
        {{"example.com"}, "MAIL FROM:<>", nullptr},
        {{"*"}, "EHLO mx.example.com", nullptr},
    };
    for (const Row& row : rows) {
        std::vector<ProxyData> entries;
        for (const std::string& domain : row.domains) {
            // entries.size() is read before push_back, so the first entry is "e0", the second
            // "e1", and so on.
            entries.push_back(
                entryFor(domain, 25, MethodNone, "e" + std::to_string(entries.size())));
        }
        setEntries(entries);
        ProxyData found;
        // Lines starting with EHLO use tail matching; every other row is a sender lookup.
        const EntryMatch mode =
            std::string(row.line).starts_with("EHLO") ? MatchEhloTail : MatchMailFromDomain;
        const int result = findEntry(found, row.line, mode);
        // Both sides map "no match" to "none", so a -1 result passes where chosen is nullptr; the
        // line is printed to identify a failing row.
        EXPECT_EQ(result == 0 ? found.User : "none", row.chosen ? row.chosen : "none") << row.line;
    }
}

// A bounce from a mail server (the null sender) passes through a "*" entry.
TEST(Routing, TheNullSenderReachesTheCatchAll) {
    // With MethodNone the client's HELO is replayed as is. The null sender must arrive byte for
    // byte as "MAIL FROM:<>".
    ScriptedServer server(
        concat({{serverSends("220 first\r\n"), serverExpects("HELO mx.example.org\r\n"),
                 serverSends("250 first\r\n"), serverExpects("MAIL FROM:<>\r\n"),
                 serverSends("250 sender ok\r\n")},
                serverQuit()}));
    // The example.com entry points at a port with no listener, so the bounce succeeds only through
    // the "*" entry.
    setEntries({entryFor("example.com", freePort(), MethodNone),
                entryFor("*", server.port(), MethodNone)});
    const int client = startSession();
    EXPECT_EQ(readBytes(client, 16), "220 SMTP Proxy\r\n");
    sendText(client, "HELO mx.example.org\r\n");
    EXPECT_EQ(readBytes(client, 8), "250 OK\r\n");
    sendText(client, "MAIL FROM:<>\r\n");
    EXPECT_EQ(readLine(client), "250 sender ok\r\n");
    sendText(client, "QUIT\r\n");
    EXPECT_EQ(readLine(client), "221 bye\r\n");
    closeSocketQuietly(client);
    EXPECT_TRUE(server.finish());
    EXPECT_TRUE(server.mismatches().empty());
    EXPECT_TRUE(waitForSessionsToEnd());
}

TEST(Relay, PipelinedCommandsAndALargeBodyPassUnchanged) {
    std::string body;
    // About 1 MB of body with bytes above 0x7F. Every 97th line adds a dot-stuffed line, and every
    // 501st adds a bare LF and a bare CR. The relay must pass all of these untouched, with no
    // unstuffing or line-ending repair. At i = 0 both extras are added.
    for (int i = 0; body.size() < 1'000'000; ++i) {
        body += "line " + std::to_string(i) + " \xe9\xff\x80 text\r\n";
        if (i % 97 == 0) {
            body += "..dot-stuffed\r\n";
        }
        if (i % 501 == 0) {
            body += "bare LF\nand CR\r alone\r\n";
        }
    }
    // The terminating dot is part of the compared bytes.
    body += ".\r\n";
    // After the login and MAIL FROM, the upstream waits for all three pipelined commands before
    // sending the three replies at once. The script has no QUIT, because the client closes
    // instead.
    ScriptedServer server(
        concat({loginUpstream("EHLO me\r\n"),
                mailFromUpstream(),
                {serverExpects("RCPT TO:<b@example.org>\r\n"),
                 serverExpects("RCPT TO:<c@example.org>\r\n"), serverExpects("DATA\r\n"),
                 serverSends("250 ok\r\n250 ok\r\n354 go\r\n")}}));
    // MethodLogin makes the proxy log in with loginUpstream's steps. The EHLO it sends carries
    // "me" from the client's HELO.
    setEntries({entryFor("example.com", server.port(), MethodLogin)});
    const int client = startSession();
    EXPECT_EQ(readBytes(client, 16), "220 SMTP Proxy\r\n");
    // Two commands in one write: the proxy answers HELO itself, then MAIL FROM starts the
    // connection and login, so the replies arrive in that order.
    sendText(client, "HELO me\r\nMAIL FROM:<a@example.com>\r\n");
    EXPECT_EQ(readBytes(client, 8), "250 OK\r\n");
    EXPECT_EQ(readLine(client), "250 sender ok\r\n");
    sendText(client, "RCPT TO:<b@example.org>\r\nRCPT TO:<c@example.org>\r\nDATA\r\n");
    // 24 bytes are the three 8-byte replies sent together by the upstream.
    EXPECT_EQ(readBytes(client, 24), "250 ok\r\n250 ok\r\n354 go\r\n");
    ASSERT_TRUE(sendText(client, body));
    closeSocketQuietly(client); // the relay forwards all it read, then ends on the close
    // The longer wait lets the whole body cross the relay before the script is judged.
    ASSERT_TRUE(server.finish(10s));
    const std::string received = server.received();
    const std::string head = "RCPT TO:<b@example.org>\r\nRCPT TO:<c@example.org>\r\nDATA\r\n";
    // received holds the whole upstream conversation, so the body is located as whatever follows
    // the pipelined group.
    const std::size_t start = received.find(head);
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(received.substr(start + head.size()) == body) << "the body changed in the relay";
    // The client's close must lead the proxy to close its upstream connection as well.
    EXPECT_TRUE(server.sawClose());
    EXPECT_TRUE(waitForSessionsToEnd());
}

} // namespace
