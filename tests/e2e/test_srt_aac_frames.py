"""SRT encoders hand AAC over in PES packets of many frames (tens at
96 kHz): the live HLS segments and the mp4 recording of such a stream keep
every frame, at times that follow the sample counts."""
import glob
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from test_hls import start_server  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SCALE = lumen.TIMEOUT_SCALE
RATE = 96000
SECONDS = 12


def audio_times(path):
    """The audio packets' times in seconds, in file order."""
    r = subprocess.run(["timeout", "60", "ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                        "packet=pts_time", "-of", "csv=p=0", path], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL)
    return [float(x.strip(",")) for x in r.stdout.split() if x.strip(",")]


def missing_frames(times):
    """Frames the span from the first packet to the last holds at the rate,
    less the packets there are: 0 when none is lost."""
    if len(times) < 2:
        return None
    frame = 1024 / RATE
    return round((times[-1] - times[0]) / frame) + 1 - len(times)


class SrtAacFrames(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        # long segments, kept long: the test copies them while the stream is live
        self.srv = start_server(self.wd, recmode=1, recduration=1, hlsduration=2, hlssegment=30)
        self.addCleanup(self.srv.stop)
        self.src = None
        self.addCleanup(self.stop_source)

    def stop_source(self):
        if self.src:
            lumen.stop_process(self.src)

    def test_aac_at_96k_keeps_every_frame_in_hls_and_mp4(self):
        self.src = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
             "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={RATE}", "-t", str(SECONDS),
             "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p",
             "-c:a", "aac", "-ac", "1", "-ar", str(RATE), "-f", "mpegts",
             f"srt://127.0.0.1:{self.wd.ports['srt']}?streamid=rec/a96,m=publisher"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        live = os.path.join(self.wd.path, "live")

        def segments():
            return sorted(glob.glob(os.path.join(live, "**", "*.ts"), recursive=True), key=os.path.getmtime)

        # every segment but the one being written, copied while the stream is live
        self.assertTrue(lumen.wait_until(lambda: len(segments()) >= 4, 30 * SCALE), self.wd.log_text()[-3000:])
        copies = []
        for i, seg in enumerate(segments()[:-1]):
            copies.append(os.path.join(self.wd.path, f"seg{i}.ts"))
            shutil.copy(seg, copies[-1])
        self.assertEqual(self.src.wait(timeout=SECONDS + 30 * SCALE), 0)

        for seg in copies:
            times = audio_times(seg)
            self.assertGreater(len(times), RATE // 1024, seg)
            self.assertEqual(missing_frames(times), 0, (seg, len(times), times[:3], times[-3:]))

        root = os.path.join(self.wd.path, "rec")

        def recorded():
            files = glob.glob(os.path.join(root, "**", "*.mp4"), recursive=True)
            return files and len(audio_times(files[0])) > 0 and files[0]

        self.assertTrue(lumen.wait_until(recorded, 20 * SCALE), self.wd.log_text()[-3000:])
        times = audio_times(recorded())
        # most of the stream: the encoder's last PES has no successor to end it
        self.assertGreater(len(times), (SECONDS - 2) * RATE // 1024)
        self.assertEqual(missing_frames(times), 0, len(times))


if __name__ == "__main__":
    unittest.main()
