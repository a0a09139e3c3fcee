// The log store on disk: the folder, its count of uploads, finishing an upload.
#pragma once

#include "server/envelope.h"

void ensureLogFolder();
void countStoredUploads();
void finishUpload(int slot, const json& message);
