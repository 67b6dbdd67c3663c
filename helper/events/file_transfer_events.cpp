/*
 * Layouts of the six file-transfer events, at batch and per-file level. Every one carries the
 * batch id as a string, and the per-file events also carry the file id and both paths.
 */
#include "helper/events/event_groups.h"
#include "helper/events/shared_records.h"

namespace KestroHelper {

namespace {

using K = FieldKind;

// Byte counts in kilobytes can pass 2^31: they reach the page as the
// viewer sends them, a double when it sends one.
constexpr FieldSpec kBatchStarted[] = {{"direction", K::String}, {"batchId", K::String}};
constexpr FieldSpec kBatchReady[] = {{"batchId", K::String},
                                     {"fileCount", K::Int},
                                     {"directoryCount", K::Int},
                                     {"totalKiloBytesSize", K::Number}};
constexpr FieldSpec kBatchEnded[] = {{"batchId", K::String}};
constexpr FieldSpec kStarted[] = {
    {"direction", K::String}, {"localPath", K::String}, {"remotePath", K::String},
    {"id", K::String},        {"batchId", K::String},   {"fileKiloBytesSize", K::Number},
};
// The percentage is read as an Int, while the kilobytes sent so far use Number.
constexpr FieldSpec kProgress[] = {
    {"direction", K::String}, {"localPath", K::String}, {"remotePath", K::String},    {"id", K::String},
    {"batchId", K::String},   {"progress", K::Int},     {"sentKiloBytes", K::Number},
};
// The ended event reports its outcome as a status string in place of a size.
constexpr FieldSpec kEnded[] = {
    {"direction", K::String}, {"localPath", K::String}, {"remotePath", K::String},
    {"id", K::String},        {"batchId", K::String},   {"status", K::String},
};

// The page's placement of these events comes from their names in the event table, not from this
// array's order.
constexpr EventSpec kEvents[] = {
    {"fileTransferBatchStarted", kBatchStarted}, {"fileTransferBatchReady", kBatchReady},
    {"fileTransferBatchEnded", kBatchEnded},     {"fileTransferStarted", kStarted},
    {"fileTransferProgress", kProgress},         {"fileTransferEnded", kEnded},
};

}  // namespace

std::span<const EventSpec> FileTransferEvents() {
    return kEvents;
}

}  // namespace KestroHelper
