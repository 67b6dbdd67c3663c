/*
 * Checks GetSshLogLevel, which reads KESTRO_DBG_SSH and maps exact libssh level names to their
 * constants. It falls back to SSH_LOG_WARNING when the variable is unset, empty or not spelled
 * exactly.
 */
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <cstdlib>

#include "filetransfer/src/sftp/sftp_client_channel.h"

namespace {

TEST(SftpLogLevel, FromEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        int level;
    };
    const Case cases[] = {
        {nullptr, SSH_LOG_WARNING},
        {"SSH_LOG_NOLOG", SSH_LOG_NOLOG},
        {"SSH_LOG_WARNING", SSH_LOG_WARNING},
        {"SSH_LOG_PROTOCOL", SSH_LOG_PROTOCOL},
        {"SSH_LOG_PACKET", SSH_LOG_PACKET},
        {"SSH_LOG_FUNCTIONS", SSH_LOG_FUNCTIONS},
        {"ssh_log_packet", SSH_LOG_WARNING},  // the spelling must match exactly
        {"", SSH_LOG_WARNING},
    };
    for (const auto& c : cases) {
        // The variable is set or removed for each case, and removed at the end so later tests see
        // it unset.
        if (c.value == nullptr) {
            ::unsetenv("KESTRO_DBG_SSH");
        } else {
            ::setenv("KESTRO_DBG_SSH", c.value, 1);
        }
        EXPECT_EQ(GetSshLogLevel(), c.level) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("KESTRO_DBG_SSH");
}

}  // namespace
