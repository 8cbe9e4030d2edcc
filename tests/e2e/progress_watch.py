"""Every record written to a progress file, in order, although each one replaces the last: the
updater writes each record to a new file in the same folder and renames it over the progress
file. A fanotify watch on the folder reports every file closed after writing together with a
descriptor of that very file, so each record is read whole even after the next has replaced it.

    watch = RecordWatch(folder, "update_rate.log")   # starts watching at once
    ... run the updater ...
    watch.records()                                   # [b"20", b"60", ...]

    python3 progress_watch.py FOLDER NAME [UNTIL [READY]]
        prints each record on its own line as it is written, until the file UNTIL exists; makes
        the file READY once it watches
"""
import ctypes
import os
import select
import struct
import sys
import threading
import time

_libc = ctypes.CDLL(None, use_errno=True)
_libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                ctypes.c_char_p]
FAN_CLOEXEC, FAN_NONBLOCK, FAN_MARK_ADD = 0x1, 0x2, 0x1
FAN_CLOSE_WRITE, FAN_Q_OVERFLOW, FAN_EVENT_ON_CHILD = 0x8, 0x4000, 0x08000000
AT_FDCWD = -100
EVENT = struct.Struct("<IBBHQii")


class RecordWatch:
    def __init__(self, folder, name, on_record=None):
        self.name = name
        self.on_record = on_record
        self.fd = _libc.fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK, os.O_RDONLY)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        ok = _libc.fanotify_mark(self.fd, FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD,
                                 AT_FDCWD, str(folder).encode())
        assert ok == 0, os.strerror(ctypes.get_errno())
        self._records = []
        self.overflow = False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            self._drain(0.05)
        self._drain(0)

    def _drain(self, wait):
        while select.select([self.fd], [], [], wait)[0]:
            try:
                buf = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            off = 0
            while off + EVENT.size <= len(buf):
                length, _, _, _, mask, efd, _ = EVENT.unpack_from(buf, off)
                off += length
                if mask & FAN_Q_OVERFLOW:
                    self.overflow = True
                if efd < 0:
                    continue
                try:
                    # The file's name now: the scratch name, the progress file's, or gone.
                    if os.path.basename(os.readlink(f"/proc/self/fd/{efd}")).startswith(self.name):
                        record = os.pread(efd, 64, 0)
                        self._records.append(record)
                        if self.on_record:
                            self.on_record(record)
                finally:
                    os.close(efd)
            wait = 0

    def records(self):
        """The records written (bytes), in order; stops the watch."""
        if not self.done.is_set():
            self.done.set()
            self.thread.join(timeout=10)
            os.close(self.fd)
        assert not self.overflow, "the watch lost events"
        return list(self._records)


def main():
    folder, name = sys.argv[1], sys.argv[2]
    until = sys.argv[3] if len(sys.argv) > 3 else None
    watch = RecordWatch(folder, name,
                        on_record=lambda r: print(r.decode(errors="replace"), flush=True))
    if len(sys.argv) > 4:
        open(sys.argv[4], "w").close()
    while until is None or not os.path.exists(until):
        time.sleep(0.05)
    watch.records()


if __name__ == "__main__":
    main()
