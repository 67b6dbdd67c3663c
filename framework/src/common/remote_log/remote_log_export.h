#pragma once

namespace Kestro {

// Any thread, before SpdlogLogger::Init: lets the logger export to the remote
// collectors its Init is given (the ELK sink over platform/logexport). A
// program that never calls it does not link libcurl for logging.
void EnableRemoteLogExport();

}  // namespace Kestro
