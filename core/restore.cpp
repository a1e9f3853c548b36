/*
 * Swaps config.xml and apicall.xml through config.bak. The backup must come first, since the next
 * copy overwrites config.xml. The last copy may fail without changing the result, because
 * config.xml already holds the saved contents by then.
 */
#include "core/restore.h"

#include "core/files.h"
#include "core/log.h"

namespace Ferrolite {

bool restore_rotation(const std::string& dir) {
    const std::string config = dir + "config.xml";
    const std::string saved = dir + "apicall.xml";
    const std::string backup = dir + "config.bak";
    if (!exists_file(saved)) return false;
    if (!copy_file(config, backup)) {
        log_info("restore stopped: copy config.xml to config.bak failed");
        return false;
    }
    if (!copy_file(saved, config)) {
        log_info("restore stopped: copy apicall.xml to config.xml failed");
        return false;
    }
    if (!copy_file(backup, saved)) log_info("restore: copy config.bak to apicall.xml failed");
    return true;
}

}  // namespace Ferrolite
