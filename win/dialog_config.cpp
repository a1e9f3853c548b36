/*
 * Edits the configuration in one load, change and save pass: each write searches again from the
 * first section, so writes need not follow the file's order.
 */
#include "win/dialog_config.h"

#include "core/markup.h"

namespace lumen_win {

bool write_config_elements(const std::string& path, const std::vector<ConfigWrite>& writes) {
    CMarkup xml;
    if (!xml.Load(path) || !xml.FindElem("config") || !xml.IntoElem()) return false;
    for (const ConfigWrite& w : writes) {
        xml.ResetMainPos();
        if (!xml.FindElem(w.section) || !xml.IntoElem()) continue;
        if (xml.FindElem(w.element)) xml.SetData(w.value);
        xml.OutOfElem();
    }
    xml.OutOfElem();
    return xml.Save(path);
}

}  // namespace lumen_win
