#pragma once

// The names the network and transport tests know the shared test support by
// (testing/): the peer process, the awaited event log, the temporary folder
// and the test CA.

#include "testing/await_limit.h"
#include "testing/awaiter.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace PeerTest {

inline const auto kPeerLimit = KestroTest::kAwaitLimit;

using KestroTest::MakeTestCa;
using KestroTest::PeerProcess;
using KestroTest::PeerScript;
using KestroTest::SourceDir;
using EventLog = KestroTest::Awaiter;
using ScratchDir = KestroTest::TempDir;

}  // namespace PeerTest
