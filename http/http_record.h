#pragma once
#include <string>

#include "http/http_file_sink.h"

class HttpPackage;

// Requests below "/rec/": listings, record playlists, MP4 downloads and
// segments out of box files.
namespace HttpFiles {

int handle_rec(HttpFileSink& sink, const std::string& path, const std::string& host, HttpPackage& request);
// path is the record path with the host inserted ("/rec/h/live/cam1/a.m3u8")
int handle_rec_meta(HttpFileSink& sink, const std::string& path, const std::string& host, HttpPackage& request);
// The deferred listing answer, run by the task worker that serves the queue.
int send_rec_query(HttpFileSink& sink);
// The listing JSON of dir: its sub-directories when name is empty, else its
// recording files. 0, or -1 with the library's error text in out.
int rec_query_text(const std::string& dir, const std::string& name, std::string& out);
// The deferred playlist answer: the file's text and content type, or false
// when it is empty or unreadable (then "500" "read async file failed.").
bool rec_playlist(const std::string& target, bool dash, std::string& body, std::string& content_type);

}  // namespace HttpFiles
