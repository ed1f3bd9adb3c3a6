"""What the tolk-invoke benchmark drivers share: the processor time of a
process, and reply lines read into one buffer written through beforehand
(a fresh buffer per 29-90 MB reply cost the driver more than tolk-invoke's
whole answer on a virtual machine, where every new page is slow)."""
import os
import sys


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Replies:
    """Reply lines from `fd`, each read into the same buffer of `room` bytes."""

    def __init__(self, fd, room):
        self.fd = fd
        self.buf = bytearray(room)
        for i in range(0, room, 4096):
            self.buf[i] = 1  # every page written once now, not while timed
        self.view = memoryview(self.buf)
        self.held = 0  # bytes read past the last line

    def line(self):
        """The next line's length; its bytes start the buffer."""
        n, scanned = self.held, 0
        while True:
            end = self.buf.find(b"\n", scanned, n)
            if end >= 0:
                break
            scanned = n
            if n == len(self.buf):
                sys.exit("a reply outgrew the driver's buffer")
            got = os.readv(self.fd, [self.view[n:]])
            if got == 0:
                sys.exit("tolk-invoke ended")
            n += got
        self.held = n - end - 1
        if self.held:
            self.buf[:self.held] = self.buf[end + 1:n]  # (the next line's start: a copy is fine)
        return end

    def starts(self, prefix):
        return self.buf.startswith(prefix)
