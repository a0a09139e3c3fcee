// The end of an upload ("logend") and its description file.
#pragma once

#include <string>

#include "server/console.h"
#include "server/json_name.h"

struct ActiveUpload;

// Hands a complete upload to the worker; "logsaved" goes out once it is durable.
void finishUpload(int index, const json& message);

// The text of "info.txt" for a complete upload received at that local time.
std::string describeUpload(const ActiveUpload& upload, const LocalTime& received);
