/*
 * Records a wish to upgrade, from a signal or an admin command, in the shared upgradeAsk. The
 * command checks the path and refuses a second ask before it stores anything.
 */
#include "operator/upgrade_ask.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "operator/admin.h"
#include "operator/admin_commands.h"
#include "server/console.h"

UpgradeAsk upgradeAsk;

// Sets just a flag, as little else is allowed in a signal handler.
void requestUpgrade(int) { upgradeAsk.signalled = 1; }

bool executableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

json upgradeCommand(const json& request) {
    std::string path = upgradeAsk.startPath;
    if (request.contains("path")) {
        const json& given = request["path"];
        if (!given.is_string() || given.get<std::string>().empty())
            return errorReply("upgrade needs \"path\" to be the path of the new program file");
        path = given.get<std::string>();
    }
    // A signal still waiting counts as an upgrade too.
    if (upgradeAsk.running || upgradeAsk.asked || upgradeAsk.signalled)
        return errorReply("another upgrade is running");
    if (!executableFile(path)) return errorReply(path + " is not a program file this server may run");
    upgradeAsk.asked = true;
    upgradeAsk.path = path;
    upgradeAsk.adminIndex = answeringAdmin();
    upgradeAsk.adminFd = adminDescriptor(upgradeAsk.adminIndex);
    upgradeAsk.askedMs = monotonicMs();
    // A null reply means the ask was accepted; refusals return an error.
    return nullptr;
}
