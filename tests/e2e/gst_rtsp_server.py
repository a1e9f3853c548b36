"""A GStreamer RTSP server on loopback for the tests' RTSP clients.

    gst_rtsp_server.py [--auth none|basic|digest] [--user U] [--password P]
                       [--mount /test] [--port N] [--launch LINE]
                       [--tls CERT KEY] [--backlog N]

Serves the launch line (payloaders named pay0, pay1, ...) as one shared
media at the mount point. With --auth only the given user may play it, with
Basic or Digest authorisation; with --tls the port speaks RTSPS with the
given PEM certificate and key (needs --auth). The port defaults to 0: the system picks a
free one. Prints "ready <port>" once it listens and runs until killed.
"""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

DEFAULT_LAUNCH = (
    "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 "
    "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! rtph264pay name=pay0 pt=96 "
    "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! alawenc "
    "! rtppcmapay name=pay1 pt=8 )"
)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    ap.add_argument("--user", default="user")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--mount", default="/test")
    ap.add_argument("--port", default="0")
    ap.add_argument("--launch", default=DEFAULT_LAUNCH)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    # the library's own backlog of 5 leaves players of a load run waiting
    # for SYN retries
    ap.add_argument("--backlog", type=int, default=1024)
    args = ap.parse_args()
    if args.tls and args.auth == "none":
        ap.error("--tls needs --auth")

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(args.port)
    server.set_backlog(args.backlog)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(args.launch)
    factory.set_shared(True)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", args.user)
        if args.auth == "basic":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, args.password, token)
        if args.tls:
            auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(args.tls[0], args.tls[1]))
        server.set_auth(auth)
        factory.add_role_from_structure(
            Gst.Structure.new_from_string(
                "%s, media.factory.access=(boolean)true, media.factory.construct=(boolean)true" % args.user
            )
        )

    server.get_mount_points().add_factory(args.mount, factory)
    if server.attach(None) == 0:
        print("attach failed", flush=True)
        sys.exit(1)
    print("ready %d" % server.get_bound_port(), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
