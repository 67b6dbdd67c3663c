/*
 * Tests that enabling remote log export installs a sink factory where none was set, with its
 * installDiagnostics and createElkSink members both set.
 */
#include "remote_log/remote_log_export.h"

#include <gtest/gtest.h>

#include "logger/remote_sink_factory.h"

namespace {

TEST(RemoteLogExportTest, TheLoggerHasNoRemoteSinksUntilTheExportIsEnabled) {
    Kestro::SetRemoteSinkFactory(nullptr);
    EXPECT_EQ(Kestro::GetRemoteSinkFactory(), nullptr);
    Kestro::EnableRemoteLogExport();
    const Kestro::RemoteSinkFactory* factory = Kestro::GetRemoteSinkFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_NE(factory->installDiagnostics, nullptr);
    EXPECT_NE(factory->createElkSink, nullptr);
    // Resets the global factory so later tests start without one.
    Kestro::SetRemoteSinkFactory(nullptr);
}

}  // namespace
