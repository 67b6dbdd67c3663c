// Any datagram of up to 2048 bytes into the KUFP channel's receive entry, on
// a plain channel and on an encrypted one. Both channels live across inputs,
// so the reassembly state built by earlier inputs is exercised too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/crypto_factory.h"
#include "protocols/tests/kufp_test_channel.h"

namespace {

std::shared_ptr<CryptoCipher> MakeCipher() {
    static CryptoFactory factory(CryptoCipherType::ChaCha20Poly1305);
    factory.GenerateKey();
    factory.SetRxConfig({factory.GetTxConfig().key, 12, 16});
    return factory.NewCipher("fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static KufpTest::TestKufpChannel plain(9, nullptr);
    static KufpTest::TestKufpChannel encrypted(9, MakeCipher());
    size = std::min(size, UdpDataChunk::kDatagramBufferSize);
    for (KufpTest::TestKufpChannel* channel : {&plain, &encrypted}) {
        auto* buffer = new std::uint8_t[UdpDataChunk::kDatagramBufferSize];
        std::copy(data, data + size, buffer);
        channel->OnDataReceived(buffer, size);
    }
    return 0;
}
