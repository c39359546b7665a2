// The gateway's separable parts: the AllowFrom matcher and the client login's hashes and
// lock-out table. The dialogue with real clients is tested end to end (tests/e2e).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "server/AllowFrom.h"
#include "server/ClientLogin.h"

namespace {

sockaddr_storage Address(const char* text) {
    sockaddr_storage storage{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, text, &v4->sin_addr);
    }
    return storage;
}

bool Allows(const AllowList& list, const char* text) {
    const sockaddr_storage address = Address(text);
    return list.allows(reinterpret_cast<const sockaddr*>(&address));
}

TEST(AllowFromTest, PrefixesOfBothFamiliesAndLoopbackAlways) {
    AllowList list;
    std::string error;
    ASSERT_TRUE(list.parse("192.168.1.0/24, 10.0.0.5;fd00::/8  172.16.0.0/12", error));
    for (const char* allowed : {"192.168.1.1", "192.168.1.255", "10.0.0.5", "fd12::1",
                                "172.31.255.1", "127.0.0.9", "::1", "::ffff:192.168.1.7"}) {
        EXPECT_TRUE(Allows(list, allowed)) << allowed;
    }
    for (const char* refused :
         {"192.168.2.1", "10.0.0.6", "fe80::1", "172.32.0.1", "::ffff:10.0.0.6", "0.0.0.0"}) {
        EXPECT_FALSE(Allows(list, refused)) << refused;
    }
    // An empty list parses and still admits loopback, while everyone() admits any address at all.
    ASSERT_TRUE(list.parse("", error));
    EXPECT_FALSE(Allows(list, "192.168.1.1"));
    EXPECT_TRUE(Allows(list, "127.0.0.1"));
    EXPECT_TRUE(Allows(AllowList::everyone(), "203.0.113.9"));
}

TEST(AllowFromTest, AFaultyItemLeavesLoopbackOnly) {
    AllowList list;
    std::string error;
    for (const char* faulty : {"192.168.1.0/33", "printer.local", "10.0.0.1/", "fd00::/129"}) {
        EXPECT_FALSE(list.parse(std::string("10.0.0.1, ") + faulty, error)) << faulty;
        EXPECT_NE(error.find(faulty), std::string::npos);
        EXPECT_FALSE(Allows(list, "10.0.0.1"));
    }
}

TEST(ClientLoginTest, HashesCheckAndAddressesLockOut) {
    // The hash carries the crypt-style "$y$" prefix. Two hashes of one password differ, and a
    // trailing space, a stored clear text or two empty strings all fail the check.
    const std::string hash = hashClientPassword("pass word");
    ASSERT_EQ(hash.rfind("$y$", 0), 0u) << hash;
    EXPECT_NE(hashClientPassword("pass word"), hash) << "salted";
    EXPECT_TRUE(checkClientPassword("pass word", hash));
    EXPECT_FALSE(checkClientPassword("pass word ", hash));
    EXPECT_FALSE(checkClientPassword("pass word", "pass word")) << "a clear text is no hash";
    EXPECT_FALSE(checkClientPassword("", ""));

    LoginLockout table;
    const auto start = LoginLockout::Clock::now();
    const auto minutes = [&](int m) { return start + std::chrono::minutes(m); };
    // Ten failures at minute 0 and nine at minute 9 lock nothing. At minute 11 the first ten have
    // left the window, so this twentieth failure still locks nothing.
    for (int i = 0; i < 19; ++i) {
        EXPECT_FALSE(table.failed("192.0.2.1", minutes(i < 10 ? 0 : 9)));
    }
    EXPECT_FALSE(table.failed("192.0.2.1", minutes(11))) << "the first ten left the window";
    for (int i = 0; i < 10; ++i) {
        table.failed("192.0.2.1", minutes(12));
    }
    // After ten more failures at minute 12, the address is still locked at minute 21 but free at
    // 23. Another address is never affected.
    EXPECT_TRUE(table.locked("192.0.2.1", minutes(12)));
    EXPECT_FALSE(table.locked("192.0.2.2", minutes(12)));
    EXPECT_TRUE(table.locked("192.0.2.1", minutes(21)));
    EXPECT_FALSE(table.locked("192.0.2.1", minutes(23)));
}

} // namespace
