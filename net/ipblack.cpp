/*
 * Fills the TCP and UDP address blacklists from ipblack.xml and hands the socket layer its
 * configuration setters. loadIPBlack walks the root element, then tcp and udp, and load_section
 * adds each ip entry under them. install_sock_config passes loadIPBlack on as a hook beside the
 * CBaseSock setters and does not call it itself.
 */
#include "net/sock_config.h"

#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/markup.h"
#include "net/address.h"
#include "net/base_sock.h"

namespace {

std::string trim_blank(const std::string& s) {
    static const char* kBlank = " \t\r\n";
    auto b = s.find_first_not_of(kBlank);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Each entry lands in the list of its own family, whichever of ipv4/ipv6 it
// was written under, so IPv4 clients are still filtered in IPv6 mode.
void load_section(CMarkup& xml, const char* file, bool tcp) {
    for (const char* family : {"ipv4", "ipv6"}) {
        // FindElem searches forward from the current position, so without this reset an ipv6
        // element written before ipv4 would be missed.
        xml.ResetMainPos();
        if (!xml.FindElem(family)) continue;
        xml.IntoElem();
        while (xml.FindElem("ip")) {
            std::string text = trim_blank(xml.GetData());
            // an empty text would resolve to the any-address
            bool ok = !text.empty() &&
                      (tcp ? Ferrolite::add_tcp_black(text.c_str()) : Ferrolite::add_udp_black(text.c_str()));
            if (!ok) log_info("ipblack skip invalid address( %s ) in %s", text.c_str(), file);
        }
        xml.OutOfElem();
    }
}

}  // namespace

void loadIPBlack() {
    static const char* kFile = "ipblack.xml";
    CMarkup xml;
    // A file that can't be loaded leaves both lists as they were.
    if (!xml.Load(kFile)) return;
    xml.ResetMainPos();
    if (!xml.FindElem("ipblack")) return;
    xml.IntoElem();
    for (bool tcp : {true, false}) {
        xml.ResetMainPos();
        if (!xml.FindElem(tcp ? "tcp" : "udp")) continue;
        xml.IntoElem();
        load_section(xml, kFile, tcp);
        xml.OutOfElem();
    }
    xml.OutOfElem();
}

void Ferrolite::install_sock_config() {
    sock_config_hooks hooks;
    hooks.timeout_connect = &CBaseSock::setTimeoutConnect;
    hooks.max_read_buffer = &CBaseSock::setMaxReadBuffer;
    hooks.max_write_buffer = &CBaseSock::setMaxWriteBuffer;
    hooks.udp_mtu_size = &CBaseSock::setUdpMtuSize;
    hooks.tcp_send_cache = &CBaseSock::setTcpSendCache;
    hooks.tcp_recv_cache = &CBaseSock::setTcpRecvCache;
    hooks.load_black = &loadIPBlack;
    set_sock_config_hooks(hooks);
}
