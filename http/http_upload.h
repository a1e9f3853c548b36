#pragma once
#include <cstdio>
#include <string>

#include "http/http_file_sink.h"

class HttpPackage;

// Static web files, downloads from "vod" and "ims", multipart uploads into them.
// Each handler takes the request path (decoded, no query), the Host value and
// the request; it answers on the sink and returns 0, or -1 when the
// authorisation hook refused.
namespace HttpFiles {

int handle_web(HttpFileSink& sink, const std::string& path, const std::string& host, HttpPackage& request);
int handle_vod(HttpFileSink& sink, const std::string& path, const std::string& host, HttpPackage& request);
int handle_ims(HttpFileSink& sink, const std::string& path, const std::string& host, HttpPackage& request);
// path is below the working directory ("/vod/a.mp4", "/rec/h/live/c/a.mp4")
int handle_download(HttpFileSink& sink, const std::string& path, const std::string& host, HttpPackage& request);
int handle_upload(HttpFileSink& sink, const std::string& path, const std::string& host, HttpPackage& request);

// "text/html", "text/javascript", "text/css" or "application/octet-stream"
std::string web_content_type(const std::string& path);
// quoted MD5 hex of the modification date text
std::string entity_tag(const std::string& date);

// One stored part of an upload.
struct upload_result {
    int code{0};                // 0, or the failure below
    std::string status_code;    // answer for a failure ("400", "500")
    std::string status_reason;
    std::string stored;         // names stored, each followed by "\r\n"
};

// Where a part named by its head is stored below the request directory dir
// ("/vod", "/ims/x"): target is a new empty file created exclusively. 0, or
// 2018 for no usable name, a refused directory, or one that cannot be made.
int upload_target(const std::string& dir, const std::string& head, std::string& target);
// The parts of a multipart body held in memory / spilled to an open file.
upload_result upload_memory(const std::string& dir, const std::string& body, const std::string& boundary);
upload_result upload_file(const std::string& dir, FILE* body, const std::string& boundary);

}  // namespace HttpFiles
