// Direction and end status of one file copy. Defined with the framework's
// file-transfer vocabulary, which the channel below the engine shares.
// Plain values: any thread.
#pragma once

#include "filetransfer/file_transfer_types.h"
