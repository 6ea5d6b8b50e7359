// Fuzz target for the DNS message reader: any bytes either read or fail with DnsFormatError,
// and what reads stays within what the header can say.
#include <cstddef>
#include <cstdint>

#include "dns/dns_message_codec.h"
#include "fuzz_support.h"

using namespace Halvorn::Client::DnsProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DnsResponse response;
    try {
        response = DnsMessageCodec::Parse(data, size);
    } catch (const DnsFormatError&) {
        return 0;
    }
    if (response.Rcode < 0 || response.Rcode > 15) ZcFuzz::Broken("response code beyond four bits");
    // Every record needs at least its fixed 10 bytes and a one-byte name on the wire.
    if (response.Answers.size() * 11 > size) ZcFuzz::Broken("more answers than the message can hold");
    (void)response.ToString();
    (void)response.RcodeName();
    return 0;
}
