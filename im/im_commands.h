#pragma once
// The command handlers of the IM service, apart from sockets and pools: a
// message and its peer in, replies out through the sender.
#include "im/im_parse.h"
#include "im/im_service.h"

namespace im {

// Runs one whole message by the transport's command table: TCP takes 2, 6,
// 8 and 10; UDP 6, 8 and 10. 1002 for a command without a handler, else the
// handler's result (0; the file layer's own). files may be null: file opens
// then answer "prepare" and command 10 is dropped.
int im_run_message(im_sender& out, im_file_service* files, const im_sock& peer, const im_css_package* msg);

int im_css_service_rtt(im_sender& out, const im_sock& peer, const im_css_package* msg);
int im_css_service_open(im_sender& out, im_file_service* files, const im_sock& peer, const im_css_package* msg);
int im_css_service_close(const im_css_package* msg);
int im_css_service_file(im_file_service* files, const im_sock& peer, const im_css_package* msg);

// the open reply of a request body, rendered; udp: copies only scalar keys
std::string im_open_reply(im_file_service* files, const im_sock& peer, const std::string& body);

}  // namespace im
