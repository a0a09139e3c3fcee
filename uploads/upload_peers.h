// Each connection's log upload in progress, in a table of the uploads' own indexed
// like the slots (server/slots.h). Emptied when the peer is released
// (releasePeerState, server/hooks.h) and when its slot is filled.
#pragma once

#include <memory>

#include "server/slots.h"

struct ActiveUpload;
struct UploadDeleter {
    void operator()(ActiveUpload* upload) const;  // defined with the upload record
};
using UploadPointer = std::unique_ptr<ActiveUpload, UploadDeleter>;

extern UploadPointer peerUploads[MAX_SLOTS];  // none while the peer sends none
