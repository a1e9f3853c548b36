// recording and upload listings
#include "api/http_api.h"
#include "http/http_session.h"

int HTTPApi::reclist(HTTPSession* session, HttpPackage&) {
    session->send_failed("501", "Not Implemented");
    return 0;
}

int HTTPApi::vodlist(HTTPSession* session, HttpPackage&) {
    session->send_failed("501", "Not Implemented");
    return 0;
}
