"""The SIPp device flows of test_gb28181_sipp over TCP (sip/mode tcp,
sipp -t t1): our requests go back on the device's connection."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_gb28181_sipp as flows  # noqa: E402  (takes the binary argument)


class SippTcp(flows.SippFlows, unittest.TestCase):
    MODE = "tcp"
    TRANSPORT = "t1"


if __name__ == "__main__":
    unittest.main()
