/*
 * Checks the server-sent-events parser by feeding text and comparing the (type, data) deliveries
 * it appends to an output vector. One case table is fed whole, then split at every byte offset and
 * byte by byte, so chunk boundaries must never change the result. The remaining tests cover the
 * size cap. An event over the limit is discarded up to its separator and counted in DroppedEvents,
 * and the buffer stays bounded while the parser waits for that separator.
 */
#include "network/sse_event_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kestro::SseDelivery;
using Kestro::SseEventParser;
using Type = Kestro::HttpMessage::SSEType;

// A single parser takes every chunk in order, so state carried between Feed calls is exercised,
// and deliveries accumulate across calls.
std::vector<SseDelivery> FeedAll(const std::vector<std::string>& chunks) {
    SseEventParser parser;
    std::vector<SseDelivery> out;
    for (const auto& chunk : chunks) parser.Feed(chunk, out);
    return out;
}

struct Case {
    const char* name;
    std::string stream;
    std::vector<SseDelivery> expected;
};

const std::vector<Case>& Cases() {
    // A ping event name or a comment yields a KeepAlive that comes before the event's Data. An
    // event with only an id and a name yields nothing, and an event with no closing blank line is
    // never delivered.
    static const std::vector<Case> cases = {
        {"multi-line data joined by LF", "data: a\ndata: b\n\n", {{Type::Data, "a\nb"}}},
        {"ping event name before data",
         "event: ping\ndata: x\n\n",
         {{Type::KeepAlive, ""}, {Type::Data, "x"}}},
        {"keep-alive comment", ": keep-alive\n\n", {{Type::KeepAlive, ""}}},
        {"id and event name only", "id: 7\nevent: status\n\n", {}},
        {"CRLF endings", "data: a\r\ndata: b\r\n\r\n", {{Type::Data, "a\nb"}}},
        {"CR endings", "data: a\rdata: b\r\r", {{Type::Data, "a\nb"}}},
        {"line without colon swallows the next field name", "garbage\ndata: x\n\n", {}},
        {"two events and a partial third",
         "data: 1\n\ndata: 2\n\ndata: 3\n",
         {{Type::Data, "1"}, {Type::Data, "2"}}},
        {"value keeps its colons", "data: {\"a\":1}\n\n", {{Type::Data, "{\"a\":1}"}}},
        {"empty data field", "data:\n\n", {{Type::Data, ""}}},
        {"data ping is data", "data: ping\n\n", {{Type::Data, "ping"}}},
        {"keep-alive after data comes first",
         "data: x\n: ping\n\n",
         {{Type::KeepAlive, ""}, {Type::Data, "x"}}},
        {"field name is case-sensitive", "Data: x\n\n", {}},
    };
    return cases;
}

TEST(SseEventParser, EventsAndFields) {
    for (const auto& c : Cases()) {
        EXPECT_EQ(FeedAll({c.stream}), c.expected) << c.name;
    }
}

// Reads may end anywhere: in a field, between CR and LF, inside the blank
// line. Every split point must give the same deliveries.
TEST(SseEventParser, SplitAtEveryByteOffsetGivesTheSameDeliveries) {
    for (const auto& c : Cases()) {
        // Cuts at 0 and at the full length make one chunk empty, so Feed must also accept empty
        // input.
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            EXPECT_EQ(FeedAll({c.stream.substr(0, cut), c.stream.substr(cut)}), c.expected)
                << c.name << " cut at " << cut;
        }
        std::vector<std::string> bytes;
        for (char ch : c.stream) bytes.emplace_back(1, ch);
        EXPECT_EQ(FeedAll(bytes), c.expected) << c.name << " byte by byte";
    }
}

TEST(SseEventParser, TenMegabyteLineWithoutSeparatorStaysBounded) {
    SseEventParser parser;
    std::vector<SseDelivery> out;
    parser.Feed("data: ", out);
    const std::string block(16 * 1024, 'a');
    size_t largest = 0;
    for (size_t sent = 0; sent < 10 * 1024 * 1024; sent += block.size()) {
        parser.Feed(block, out);
        largest = std::max(largest, parser.BufferedBytes());
    }
    // The bound tolerates one 16 KiB block over kMaxSseEventBytes.
    EXPECT_LE(largest, Kestro::kMaxSseEventBytes + block.size());
    EXPECT_TRUE(out.empty());
    // The oversized event ends at its separator; the stream goes on.
    parser.Feed("\n\ndata: after\n\n", out);
    EXPECT_EQ(out, (std::vector<SseDelivery>{{Type::Data, "after"}}));
    EXPECT_EQ(parser.DroppedEvents(), 1u);
    EXPECT_EQ(parser.BufferedBytes(), 0u);
}

TEST(SseEventParser, SeparatorSplitAfterAnOversizedEventIsStillFound) {
    // A 64-byte cap makes the 100-byte data line oversized. The separator is split between CR and
    // LF across two reads, and the discard must still end at it.
    SseEventParser parser(64);
    std::vector<SseDelivery> out;
    parser.Feed("data: " + std::string(100, 'z') + "\r\n\r", out);
    parser.Feed("\ndata: next\r\n\r\n", out);
    EXPECT_EQ(out, (std::vector<SseDelivery>{{Type::Data, "next"}}));
    EXPECT_EQ(parser.DroppedEvents(), 1u);
}

TEST(SseEventParser, OversizedEventArrivingInOneReadIsDropped) {
    SseEventParser parser(64);
    std::vector<SseDelivery> out;
    // The oversized event and the next one arrive in a single read, and only the first is dropped.
    parser.Feed("data: " + std::string(100, 'z') + "\n\ndata: small\n\n", out);
    EXPECT_EQ(out, (std::vector<SseDelivery>{{Type::Data, "small"}}));
    EXPECT_EQ(parser.DroppedEvents(), 1u);
}

}  // namespace
