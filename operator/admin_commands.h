// What the admin commands share between their files: the error reply and
// the ban commands that the request routes name.
#pragma once

#include <cstdint>
#include <string>

#include "server/envelope.h"

json errorReply(const std::string& msg);  // {"t":"error","msg":...}
// " -- reason" for a console line, or nothing without a reason.
std::string dashReason(const std::string& reason);

json banCommand(const json& message);    // "ban": a range, "for" and "reason"
json unbanCommand(const json& message);  // "unban": a range
json listBansCommand(const json&);       // "bans": the list in force
