/*
 * Checks that the factory builds a file-transfer manager only when the granted port plus the
 * offset is still a valid port. Also checks that the known-hosts path is built under the given
 * home folder, or under the current folder when the home is null or empty.
 */
#include <gtest/gtest.h>

#include "channel_manager/channel_manager.h"
#include "events/manual_event_loop.h"
#include "session_managers/session_file_transfer_manager.h"
#include "session_managers/session_manager_factory.h"

namespace {

QOZ::ManagerRequest FilesRequest(std::uint32_t port, std::uint16_t offset) {
    QOZ::ManagerRequest request;
    request.clientId = 5;
    request.host = "127.0.0.1";
    request.portOffset = offset;
    request.session.fileTransfer.present = true;
    request.session.fileTransfer.granted = true;
    request.session.fileTransfer.port = port;
    request.eventLoop = std::make_shared<ManualEventLoop>();
    return request;
}

TEST(SessionFileTransferManager, MadeForTheGrantedPortWithItsControlInterface) {
    QOZ::SessionManagerFactory factory;
    auto manager = factory.MakeFileTransfer(FilesRequest(7030, 5));
    ASSERT_NE(manager, nullptr);
    EXPECT_NE(dynamic_cast<QOZ::FileTransferControl*>(manager.get()), nullptr);
    // 65535 plus offset 5 gives 65540, which is past the 16-bit range, so no manager is made.
    EXPECT_EQ(factory.MakeFileTransfer(FilesRequest(65535, 5)), nullptr);
}

TEST(SessionFileTransferManager, KnownHostsLiveInTheUsersKestroFolder) {
    EXPECT_EQ(QOZ::SftpKnownHostsPath("/home/ada"), "/home/ada/.kestro/sftp_known_hosts");
    EXPECT_EQ(QOZ::SftpKnownHostsPath(nullptr), "./.kestro/sftp_known_hosts");
    EXPECT_EQ(QOZ::SftpKnownHostsPath(""), "./.kestro/sftp_known_hosts");
}

}  // namespace
