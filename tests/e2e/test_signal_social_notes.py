"""Notes and the file repository over the signalling socket against the
real server: a note uploaded with curl goes with its row, a name that
climbs out deletes no file, repository listings stay inside ims/repo and
show hidden entries."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from signal_ws import SignalClient, digest  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))


class SignalNotes(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config()
        self.wd.write("ice_server.json", "{}")
        self.server = lumen.Server(self.wd)
        self.addCleanup(lambda: lumen.kill_leftovers(self.wd))
        self.addCleanup(self.server.stop)
        self.assertTrue(lumen.wait_until(lambda: "the ims server ip" in self.wd.log_text(), 15), self.server.console())

    def client(self):
        c = SignalClient(self.wd.ports["http"])
        self.addCleanup(c.close)
        return c

    def call(self, c, word, data):
        c.send(word, data)
        return c.expect(word)

    def test_notes_files_and_repository(self):
        c = self.client()
        c.send("register", {"name": "n", "pwd": "pw", "sex": 0})
        uid = c.expect("register")["data"]["id"]
        self.assertEqual(self.call(c, "add_notegroup", {"id": 2, "name": "x"})["code"], "notegroup id error.")
        self.assertEqual(self.call(c, "add_notegroup", {"id": 3, "name": "n" * 127})["code"], "0")
        self.assertEqual(self.call(c, "add_notebook", {"id": 3, "time": 1700000000999, "name": "a.txt"})["code"], "0")
        book = self.call(c, "get_notegroup", {"id": 3})["data"]["book"]
        self.assertEqual(book, [{"name": "a.txt", "ctime": 1700000000999, "mtime": 1700000000999}])

        src = os.path.join(self.wd.path, "a.txt")
        with open(src, "w") as f:
            f.write("note body\n")
        url = "http://127.0.0.1:%d/ims/note/%d" % (self.wd.ports["http"], uid)
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-F", "f=@" + src, url],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout, "200", out.stderr)
        note = os.path.join(self.wd.path, "ims", "note", str(uid), "a.txt")
        self.assertTrue(os.path.exists(note))
        self.assertEqual(self.call(c, "del_notebook", {"id": 3, "name": "a.txt"})["code"], "0")
        self.assertFalse(os.path.exists(note))

        sentinel = os.path.join(self.wd.path, "ims", "note", "x")
        with open(sentinel, "w") as f:
            f.write("keep")
        self.assertEqual(self.call(c, "del_notebook", {"id": 3, "name": "../x"})["code"], "0")
        self.assertTrue(os.path.exists(sentinel))

        repo = os.path.join(self.wd.path, "ims", "repo")
        os.makedirs(os.path.join(repo, "docs", ".git"), exist_ok=True)
        for name in ("r.bin", ".hidden", "docs/d.txt"):
            with open(os.path.join(repo, name), "w") as f:
                f.write("x")
        r = self.call(c, "get_repo", {"path": ""})["data"]
        self.assertEqual((sorted(r["files"]), r["dirs"]), ([".hidden", "r.bin"], ["docs"]))
        r = self.call(c, "get_repo", {"path": "/docs"})["data"]
        self.assertEqual((r["files"], r["dirs"]), (["d.txt"], [".git"]))
        for path in ("/../..", "/..", "x", "/missing", "/docs/../../ims"):
            r = self.call(c, "get_repo", {"path": path})
            self.assertEqual((r["code"], r["data"]["path"], r["data"]["files"], r["data"]["dirs"]),
                             ("0", path, None, None), path)
        # links inside the repository are names, never ways out of it
        outside = os.path.join(self.wd.path, "outside")
        os.makedirs(os.path.join(outside, "inner"))
        with open(os.path.join(outside, "secret.txt"), "w") as f:
            f.write("x")
        os.symlink(outside, os.path.join(repo, "out"))
        os.symlink("../..", os.path.join(repo, "docs", "up"))
        for path in ("/out", "/out/", "/out/inner", "/docs/up", "/docs/up/outside"):
            r = self.call(c, "get_repo", {"path": path})["data"]
            self.assertEqual((r["files"], r["dirs"]), (None, None), path)
        r = self.call(c, "get_repo", {"path": ""})["data"]
        self.assertEqual(sorted(r["dirs"]), ["docs", "out"])

    def test_a_name_two_groups_list_keeps_its_file_and_a_deleted_group_leaves_no_note(self):
        c = self.client()
        c.send("register", {"name": "n", "pwd": "pw", "sex": 0})
        uid = c.expect("register")["data"]["id"]
        notes = os.path.join(self.wd.path, "ims", "note", str(uid))
        os.makedirs(notes)
        for gid in (3, 4, 5):
            self.assertEqual(self.call(c, "add_notegroup", {"id": gid, "name": "g%d" % gid})["code"], "0")
        for gid, name in ((3, "shared"), (4, "shared"), (4, "moved"), (5, "moved"), (5, "own")):
            self.assertEqual(self.call(c, "add_notebook", {"id": gid, "time": gid, "name": name})["code"], "0")
        for name in ("shared", "moved", "own"):
            with open(os.path.join(notes, name), "w") as f:
                f.write(name)
        # the file goes with the last row that names it
        self.assertEqual(self.call(c, "del_notebook", {"id": 3, "name": "shared"})["code"], "0")
        self.assertTrue(os.path.exists(os.path.join(notes, "shared")))
        self.assertEqual(self.call(c, "del_notebook", {"id": 4, "name": "shared"})["code"], "0")
        self.assertFalse(os.path.exists(os.path.join(notes, "shared")))
        # group 0 gets 4's "moved"; 5's "moved" then meets it there
        for gid in (4, 5):
            self.assertEqual(self.call(c, "del_notegroup", gid)["code"], "0", gid)
        self.assertEqual(self.call(c, "get_notegroup", {"id": 0})["data"]["list"], [{"id": 3, "name": "g3"}])
        # a new group of a deleted id starts empty
        self.assertEqual(self.call(c, "add_notegroup", {"id": 5, "name": "fresh"})["code"], "0")
        self.assertIsNone(self.call(c, "get_notegroup", {"id": 5})["data"]["book"])
        db = os.path.join(self.wd.path, "ims.db")
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 2000", db, "select cid, name from note_book order by name"],
                             capture_output=True, text=True, timeout=20)
        self.assertEqual(out.stdout.split(), ["0|moved", "0|own"])
        self.assertTrue(os.path.exists(os.path.join(notes, "moved")))


if __name__ == "__main__":
    unittest.main()
