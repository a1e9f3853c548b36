// Policy, configuration, black-list and GB28181 commands, until they are
// served: local-only all the same, then 501.
#include "api/http_api.h"
#include "http/http_session.h"

namespace {
// The refusal comes first, so a remote caller gets 403 and does not learn that the command is
// unserved. One answer goes out on either path; a second send after refuse_remote returned true
// would break the rule of one answer per request.
int pending(HTTPSession* session, HttpPackage& request) {
    if (HTTPApi::refuse_remote(session, request)) return 0;
    session->send_failed("501", "Not Implemented");
    return 0;
}
}  // namespace

// The command table reaches policy, config, ipblack and gb28181; the get_ and set_ forms are not
// in it but give the same answer.
int HTTPApi::policy(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
int HTTPApi::get_policy(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
int HTTPApi::set_policy(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
int HTTPApi::config(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
int HTTPApi::get_config(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
int HTTPApi::set_config(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
int HTTPApi::ipblack(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
int HTTPApi::get_ipblack(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
int HTTPApi::set_ipblack(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
int HTTPApi::gb28181(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
int HTTPApi::get_gb28181(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
int HTTPApi::set_gb28181(HTTPSession* s, HttpPackage& r) { return pending(s, r); }
