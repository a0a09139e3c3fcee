// The log store on disk: the folder, its count of uploads, finishing an upload.
#pragma once

#include <string>

#include "server/console.h"
#include "server/json_name.h"

struct ActiveUpload;

void ensureLogFolder();
void countStoredUploads();
void finishUpload(int slot, const json& message);

// The text of "info.txt" for a complete upload received at that local time.
std::string describeUpload(const ActiveUpload& upload, const LocalTime& received);
