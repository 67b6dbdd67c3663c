/*
 * Tests CheckSftpHostKey, which decides whether an offered key fingerprint is trusted and fills
 * `error` when it is not. It decides from an SftpHostKeyTrust holding a pinned fingerprint, a
 * known-hosts path and an entry name. A pin is compared directly. Without one, the known-hosts
 * file records the first key seen under each entry name and refuses a different key for that name
 * later. Input that would put a line break or a space into a record is refused, and so is a
 * known-hosts path that is a symbolic link.
 */
#include "filetransfer/src/sftp/sftp_host_key_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace {

// Two distinct fingerprints in the prefixed form; only whether they are equal matters.
const std::string kKeyA = "SHA256:AAAAbbbbCCCCddddEEEEffffGGGGhhhhIIIIjjjjKKK";
const std::string kKeyB = "SHA256:ZZZZyyyyXXXXwwwwVVVVuuuuTTTTssssRRRRqqqqPPP";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SftpHostKeyTrust, PinnedKey) {
    struct Case {
        std::string pin;
        std::string offered;
        bool trusted;
    };
    const Case cases[] = {
        {kKeyA, kKeyA, true},        {kKeyA.substr(7), kKeyA, true},  // the prefix may be left out of the pin
        {kKeyA, kKeyB, false},       {kKeyA, "", false},
        {kKeyA, "MD5:ab:cd", false},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(CheckSftpHostKey({c.pin, "", ""}, c.offered, error), c.trusted)
            << c.pin << " " << c.offered;
        if (!c.trusted) {
            EXPECT_FALSE(error.empty());
        }
    }
    std::string error;
    // The refusal message names both the pinned key and the offered one.
    ASSERT_FALSE(CheckSftpHostKey({kKeyA, "", ""}, kKeyB, error));
    EXPECT_NE(error.find(kKeyA), std::string::npos) << error;
    EXPECT_NE(error.find(kKeyB), std::string::npos) << error;
}

TEST(SftpHostKeyTrust, NothingConfiguredTrustsNothing) {
    std::string error;
    // With no pin and no file, every key is refused.
    EXPECT_FALSE(CheckSftpHostKey({}, kKeyA, error));
    EXPECT_FALSE(error.empty());
}

TEST(SftpHostKeyTrust, AcceptNewRecordsThenRefusesChange) {
    KestroTest::TempDir dir("kestro-hostkey");
    const std::string file = dir.File("known_hosts");
    const SftpHostKeyTrust vm1{"", file, "vm-1 127.0.0.1:2222"};
    const SftpHostKeyTrust vm2{"", file, "vm-2 127.0.0.1:2222"};
    std::string error;

    // The first key seen is recorded as "<key> <name>\n", in a file created with mode 0600.
    ASSERT_TRUE(CheckSftpHostKey(vm1, kKeyA, error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadAll(file), kKeyA + " vm-1 127.0.0.1:2222\n");

    EXPECT_TRUE(CheckSftpHostKey(vm1, kKeyA, error)) << error;
    // A different key under the same name is refused, and the message names both keys.
    EXPECT_FALSE(CheckSftpHostKey(vm1, kKeyB, error));
    EXPECT_NE(error.find(kKeyA), std::string::npos) << error;
    EXPECT_NE(error.find(kKeyB), std::string::npos) << error;

    // Another VM behind the same address is its own record.
    EXPECT_TRUE(CheckSftpHostKey(vm2, kKeyB, error)) << error;
    EXPECT_FALSE(CheckSftpHostKey(vm2, kKeyA, error));
    // The refused key was never recorded.
    EXPECT_EQ(ReadAll(file), kKeyA + " vm-1 127.0.0.1:2222\n" + kKeyB + " vm-2 127.0.0.1:2222\n");
}

TEST(SftpHostKeyTrust, RefusesUnsafeInput) {
    KestroTest::TempDir dir("kestro-hostkey");
    const std::string file = dir.File("known_hosts");
    std::string error;
    // A newline in the name would let a second, forged record in. Offered keys containing a
    // newline or a space are refused the same way.
    EXPECT_FALSE(CheckSftpHostKey({"", file, "vm\nSHA256:x evil"}, kKeyA, error));
    EXPECT_FALSE(CheckSftpHostKey({"", file, "vm"}, kKeyA + "\nx", error));
    EXPECT_FALSE(CheckSftpHostKey({"", file, "vm"}, "SHA256:a b", error));
    // A known-hosts path that is a symbolic link is not followed.
    const std::string link = dir.File("link");
    ASSERT_EQ(::symlink(dir.File("target").c_str(), link.c_str()), 0);
    // The link is refused and its target never created.
    EXPECT_FALSE(CheckSftpHostKey({"", link, "vm"}, kKeyA, error));
    EXPECT_FALSE(std::filesystem::exists(dir.File("target")));
}

}  // namespace
